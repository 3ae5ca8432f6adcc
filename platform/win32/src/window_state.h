// The machine's windowing state: window classes and windows per process, one message queue per
// thread. Windows are objects in their process's handle table (the HWND is the handle); the
// state maps each to its class, procedure and owning thread. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/emu/Kernel.h"
#include "kernel/sync.h"
#include "win32/window.h"

namespace win32 {

class WindowState {
 public:
  explicit WindowState(kern::Kernel& kernel);
  static WindowState& of(kern::Kernel& kernel) { return kernel.extension<WindowState>(); }

  struct Window {
    WNDPROC procedure = nullptr;
    DWORD owner_thread = 0;
    std::string class_key;
  };

  // ---- classes (per process and module; names folded to lower case) ----
  static std::string class_key(HINSTANCE instance, const char* name);
  bool add_class(uint32_t process, std::string key, WNDPROC procedure, ATOM* atom);
  // ERROR_SUCCESS, ERROR_CLASS_DOES_NOT_EXIST or ERROR_CLASS_HAS_WINDOWS.
  DWORD remove_class(uint32_t process, const std::string& key);
  std::optional<WNDPROC> class_procedure(uint32_t process, const std::string& key) const;

  // ---- windows ----
  void add_window(uint32_t process, HWND window, Window record);
  // The window's queued messages go with it.
  void remove_window(uint32_t process, HWND window);
  std::optional<Window> window(uint32_t process, HWND window) const;
  size_t window_count() const;

  // ---- queues ----
  // A message with an owned record (freed once dispatched, or with the window or queue).
  struct Message {
    MSG msg{};
    std::shared_ptr<void> record;
  };
  // False when the window does not exist.
  bool post(uint32_t process, HWND window, UINT message, WPARAM wparam, LPARAM lparam,
            std::shared_ptr<void> record = {});
  // The first message of the thread's queue that matches; removed when `remove`.
  std::optional<Message> peek(DWORD thread, HWND window, UINT first, UINT last, bool remove);
  // The thread's queue-not-empty event (a synchronization event, set on every post).
  PKEVENT queue_event(DWORD thread);
  void set_waker(DWORD thread, std::function<void()> waker);
  // The record of the message the thread took last, kept until it is dispatched or the thread
  // takes another one.
  void keep_taken(DWORD thread, std::shared_ptr<void> record);
  void release_taken(DWORD thread, LPARAM lparam);

 private:
  struct Queue {
    Queue() { KeInitializeEvent(&ready, SynchronizationEvent, FALSE); }
    std::deque<Message> messages;
    KEVENT ready;
    std::function<void()> waker;
    std::shared_ptr<void> taken;
  };
  Queue& queue_locked(DWORD thread);

  mutable std::mutex lock_;
  std::map<std::pair<uint32_t, std::string>, ATOM> classes_;
  std::map<std::pair<uint32_t, std::string>, WNDPROC> procedures_;
  std::map<std::pair<uint32_t, uintptr_t>, Window> windows_;
  std::map<DWORD, std::unique_ptr<Queue>> queues_;
  ATOM next_atom_ = 0xC000;
};

}  // namespace win32
