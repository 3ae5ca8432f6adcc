/*
 * Keeps per-process window classes and windows, and per-thread message queues, behind one mutex. A
 * class is registered under a key from class_key and gets an atom from a running counter plus a
 * procedure entry. Windows are keyed by process and handle value, and each names its owning
 * thread, whose queue receives the window's posts. Posting appends a message, sets the queue's
 * synchronization event and then calls the thread's waker outside the lock; peek scans the queue
 * oldest first. Removing a window drops its queued messages, and queues are made on first use and
 * never erased here.
 */
#include "window_state.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace win32 {

WindowState::WindowState(kern::Kernel&) {}

// The key joins the module handle's numeric value and the lower-cased name, so "Edit" and "EDIT"
// from one module collide while one name in two modules does not; instance 0x400000 with "Edit"
// gives "4194304:edit". The name must be non-null and zero-terminated.
std::string WindowState::class_key(HINSTANCE instance, const char* name) {
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(instance)) + ":";
  for (const char* c = name; *c != 0; ++c)
    key += char(std::tolower(static_cast<unsigned char>(*c)));
  return key;
}

// On a duplicate key within the process this returns false and leaves *atom unwritten. Otherwise
// it takes the next atom (0xC000 first) and records the procedure; atoms of removed classes are
// not handed out again.
bool WindowState::add_class(uint32_t process, std::string key, WNDPROC procedure, ATOM* atom) {
  std::lock_guard guard(lock_);
  // Emplacing with a placeholder atom checks for the key and inserts it in one lookup.
  auto [at, added] = classes_.emplace(std::make_pair(process, key), ATOM(0));
  if (!added) return false;
  at->second = next_atom_++;
  procedures_[{process, std::move(key)}] = procedure;
  *atom = at->second;
  return true;
}

DWORD WindowState::remove_class(uint32_t process, const std::string& key) {
  std::lock_guard guard(lock_);
  const auto at = classes_.find({process, key});
  if (at == classes_.end()) return ERROR_CLASS_DOES_NOT_EXIST;
  // Removal is refused while any window of the same process still names this key; the scan is
  // linear over all windows.
  for (const auto& [id, window] : windows_)
    if (id.first == process && window.class_key == key) return ERROR_CLASS_HAS_WINDOWS;
  classes_.erase(at);
  procedures_.erase({process, key});
  return ERROR_SUCCESS;
}

std::optional<WNDPROC> WindowState::class_procedure(uint32_t process,
                                                    const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto at = procedures_.find({process, key});
  if (at == procedures_.end()) return std::nullopt;
  return at->second;
}

void WindowState::add_window(uint32_t process, HWND window, Window record) {
  std::lock_guard guard(lock_);
  // A record already stored for the same handle is replaced, and its queued messages are left as
  // they are.
  windows_[{process, reinterpret_cast<uintptr_t>(window)}] = std::move(record);
}

void WindowState::remove_window(uint32_t process, HWND window) {
  std::lock_guard guard(lock_);
  const auto at = windows_.find({process, reinterpret_cast<uintptr_t>(window)});
  if (at == windows_.end()) return;
  // Only the owner thread's queue is searched; the window's messages are erased there, so their
  // records are released with them.
  const auto queue = queues_.find(at->second.owner_thread);
  if (queue != queues_.end())
    std::erase_if(queue->second->messages,
                  [window](const Message& m) { return m.msg.hwnd == window; });
  windows_.erase(at);
}

std::optional<WindowState::Window> WindowState::window(uint32_t process, HWND window) const {
  std::lock_guard guard(lock_);
  const auto at = windows_.find({process, reinterpret_cast<uintptr_t>(window)});
  if (at == windows_.end()) return std::nullopt;
  return at->second;
}

size_t WindowState::window_count() const {
  std::lock_guard guard(lock_);
  return windows_.size();
}

// The caller must hold lock_. Any thread id gets a queue on first reference, so peeking or asking
// for the event of an unknown thread creates an empty one. The unique_ptr keeps the returned
// reference and the event's address valid while the map grows.
WindowState::Queue& WindowState::queue_locked(DWORD thread) {
  std::unique_ptr<Queue>& queue = queues_[thread];
  if (!queue) queue = std::make_unique<Queue>();
  return *queue;
}

bool WindowState::post(uint32_t process, HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                       std::shared_ptr<void> record) {
  // The waker is copied under the lock so that it can be called after the lock is released.
  std::function<void()> waker;
  {
    std::lock_guard guard(lock_);
    const auto at = windows_.find({process, reinterpret_cast<uintptr_t>(window)});
    if (at == windows_.end()) return false;
    Queue& queue = queue_locked(at->second.owner_thread);
    Message m;
    m.msg.hwnd = window;
    m.msg.message = message;
    m.msg.wParam = wparam;
    m.msg.lParam = lparam;
    m.record = std::move(record);
    queue.messages.push_back(std::move(m));
    // The event is set on every post, not only when the queue was empty.
    KeSetEvent(&queue.ready, IO_NO_INCREMENT, FALSE);
    waker = queue.waker;
  }
  // Outside the lock: a waker may pump at once.
  if (waker) waker();
  return true;
}

std::optional<WindowState::Message> WindowState::peek(DWORD thread, HWND window, UINT first,
                                                      UINT last, bool remove) {
  std::lock_guard guard(lock_);
  Queue& queue = queue_locked(thread);
  // First and last both zero means any message number; otherwise the range is inclusive at both
  // ends, so 0x100..0x108 accepts 0x100 and 0x108.
  const bool any_number = first == 0 && last == 0;
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    // A null window matches messages for every window of the thread.
    if (window != nullptr && it->msg.hwnd != window) continue;
    if (!any_number && (it->msg.message < first || it->msg.message > last)) continue;
    // The message is copied before the erase, because erasing invalidates the iterator; the result
    // is the first match in post order.
    Message found = *it;
    if (remove) queue.messages.erase(it);
    return found;
  }
  return std::nullopt;
}

PKEVENT WindowState::queue_event(DWORD thread) {
  std::lock_guard guard(lock_);
  return &queue_locked(thread).ready;  // queues live as long as the machine
}

void WindowState::set_waker(DWORD thread, std::function<void()> waker) {
  std::lock_guard guard(lock_);
  queue_locked(thread).waker = std::move(waker);
}

void WindowState::keep_taken(DWORD thread, std::shared_ptr<void> record) {
  // previous is declared before the guard, so the guard is destroyed first and the old record's
  // destructor runs after lock_ is released.
  std::shared_ptr<void> previous;
  std::lock_guard guard(lock_);
  previous = std::exchange(queue_locked(thread).taken, std::move(record));
}

void WindowState::release_taken(DWORD thread, LPARAM lparam) {
  // This uses the same destruction order; the kept record is released only when lparam equals its
  // address, so dispatching some other message leaves it kept.
  std::shared_ptr<void> taken;
  std::lock_guard guard(lock_);
  Queue& queue = queue_locked(thread);
  if (queue.taken && reinterpret_cast<LPARAM>(queue.taken.get()) == lparam)
    taken = std::move(queue.taken);
}

}  // namespace win32
