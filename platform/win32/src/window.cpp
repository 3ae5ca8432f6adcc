// Window classes, message-only windows and the thread message queues.
#include "kernel/emu/Object.h"
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/thread.h"
#include "win32/window.h"
#include "window_state.h"

namespace {

using win32::WindowState;

// The executable's module handle: what GetModuleHandleA(NULL) gives every process here.
const HMODULE kExecutable = reinterpret_cast<HMODULE>(uintptr_t{0x00400000});

// A window's object in its process's handle table: the handle is the HWND.
struct WindowObject {
  // Stays null until CreateWindowExA fills it, and window_delete skips removal while it is null.
  kern::Kernel* kernel;
  uint32_t process;
  HWND handle;
};

// Delete routine of g_window_type: it removes the window's record from WindowState once the
// object's last reference is gone.
void window_delete(PVOID body) {
  auto* w = static_cast<WindowObject*>(body);
  if (w->kernel != nullptr) WindowState::of(*w->kernel).remove_window(w->process, w->handle);
}

OBJECT_TYPE g_window_type = {"Window", PoolTag("Wind"), window_delete, nullptr, 0, 0, 0, 0};

// Reports a failure the environment has planned for `function`, setting the last error; true means
// the caller must return at once.
bool planned_failure(kern::Process& process, const char* function) {
  if (const auto error = win32::Environment::of(process.kernel()).next_call_failure(function)) {
    win32::fail(*error);
    return true;
  }
  return false;
}

}  // namespace

namespace win32 {

// Forwards the waker for a thread's message queue to WindowState.
void Environment::set_message_waker(DWORD thread_id, std::function<void()> waker) {
  WindowState::of(kernel_).set_waker(thread_id, std::move(waker));
}

}  // namespace win32

HMODULE GetModuleHandleA(LPCSTR name) {
  kern::Process& process = win32::user_process();
  if (planned_failure(process, "GetModuleHandleA")) return nullptr;
  // A null name always gives kExecutable; other names are looked up in the environment's loaded
  // modules of this process.
  if (name == nullptr) return kExecutable;
  if (HMODULE module = win32::Environment::of(process.kernel()).loaded_module(process.id(), name))
    return module;
  win32::fail(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

ATOM RegisterClassExA(const WNDCLASSEXA* window_class) {
  kern::Process& process = win32::user_process();
  if (planned_failure(process, "RegisterClassExA")) return 0;
  // A class needs the exact structure size, a procedure and a non-empty name.
  if (window_class == nullptr || window_class->cbSize != sizeof(WNDCLASSEXA) ||
      window_class->lpfnWndProc == nullptr || window_class->lpszClassName == nullptr ||
      window_class->lpszClassName[0] == 0) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ATOM atom = 0;
  // add_class fails when this process already has a class under the same key, which is made from
  // the instance and the name.
  if (!WindowState::of(process.kernel())
           .add_class(process.id(),
                      WindowState::class_key(window_class->hInstance, window_class->lpszClassName),
                      window_class->lpfnWndProc, &atom)) {
    win32::fail(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return atom;
}

// The key is built as in RegisterClassExA, so the instance must match the one the class was
// registered with.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance) {
  kern::Process& process = win32::user_process();
  if (class_name == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  const DWORD error = WindowState::of(process.kernel())
                          .remove_class(process.id(), WindowState::class_key(instance, class_name));
  if (error != ERROR_SUCCESS) return win32::fail(error);
  return TRUE;
}

HWND CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR, DWORD, int, int, int, int, HWND parent,
                     HMENU, HINSTANCE instance, LPVOID) {
  kern::Process& process = win32::user_process();
  if (planned_failure(process, "CreateWindowExA")) return nullptr;
  // Only message-only windows, those with HWND_MESSAGE as parent, are supported.
  if (parent != HWND_MESSAGE) {
    win32::fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (class_name == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WindowState& state = WindowState::of(process.kernel());
  std::string key = WindowState::class_key(instance, class_name);
  // The class is found by the same instance-and-name key, so a window of another instance's class
  // is not found.
  const auto procedure = state.class_procedure(process.id(), key);
  if (!procedure) {
    win32::fail(ERROR_CLASS_DOES_NOT_EXIST);
    return nullptr;
  }
  auto* body = static_cast<WindowObject*>(kern::ob_create_object(&g_window_type, sizeof(WindowObject)));
  if (body == nullptr) {
    win32::fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The handle table entry itself is the HWND.
  HANDLE handle = process.insert(body, 0);
  const HWND window = reinterpret_cast<HWND>(handle);
  state.add_window(process.id(), window,
                   WindowState::Window{*procedure, GetCurrentThreadId(), std::move(key)});
  // Registered first: the object's deletion is what removes it again.
  body->kernel = &process.kernel();
  body->process = process.id();
  body->handle = window;
  ObDereferenceObject(body);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return window;
}

// Only the thread that created the window may destroy it; closing the handle drops the last
// reference, and window_delete then removes the record.
BOOL DestroyWindow(HWND window) {
  kern::Process& process = win32::user_process();
  const auto record = WindowState::of(process.kernel()).window(process.id(), window);
  if (!record) return win32::fail(ERROR_INVALID_WINDOW_HANDLE);
  if (record->owner_thread != GetCurrentThreadId()) return win32::fail(ERROR_ACCESS_DENIED);
  process.close(reinterpret_cast<HANDLE>(window));
  return TRUE;
}

// Every message gets 0, and nothing else is done.
LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}

// Queues the message for the window's owner thread through WindowState; an unknown window fails.
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  kern::Process& process = win32::user_process();
  if (!WindowState::of(process.kernel()).post(process.id(), window, message, wparam, lparam))
    return win32::fail(ERROR_INVALID_WINDOW_HANDLE);
  return TRUE;
}

namespace {

// Looks in the calling thread's queue for a message matching the window and range; with `remove`,
// it also takes the message out.
bool take_message(kern::Process& process, LPMSG msg, HWND window, UINT first, UINT last,
                  bool remove) {
  WindowState& state = WindowState::of(process.kernel());
  const DWORD thread = GetCurrentThreadId();
  auto found = state.peek(thread, window, first, last, remove);
  if (!found) return false;
  *msg = found->msg;
  // A removed message's record is kept for the thread until DispatchMessageA calls release_taken
  // with the message's lParam.
  if (remove && found->record) state.keep_taken(thread, std::move(found->record));
  return true;
}

}  // namespace

// Only the PM_REMOVE bit of `remove` is read.
BOOL PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove) {
  kern::Process& process = win32::user_process();
  if (msg == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  return take_message(process, msg, window, first, last, (remove & PM_REMOVE) != 0) ? TRUE
                                                                                    : FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT first, UINT last) {
  kern::Process& process = win32::user_process();
  if (msg == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    // -1, not FALSE, reports a GetMessage error, so it is not mistaken for WM_QUIT.
    return -1;
  }
  PKEVENT ready = WindowState::of(process.kernel()).queue_event(GetCurrentThreadId());
  // The queue is tried first and then the thread waits on the queue's event with no time-out,
  // trying again after each wake.
  while (!take_message(process, msg, window, first, last, true))
    KeWaitForSingleObject(ready, UserRequest, UserMode, FALSE, nullptr);
  // WM_QUIT gives FALSE, which ends a caller's message loop.
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG*) {
  return FALSE;  // no keyboard messages here
}

LRESULT DispatchMessageA(const MSG* msg) {
  kern::Process& process = win32::user_process();
  if (msg == nullptr) return 0;
  WindowState& state = WindowState::of(process.kernel());
  const auto record = state.window(process.id(), msg->hwnd);
  LRESULT result = 0;
  // The procedure runs only for a known window owned by the calling thread; other messages give 0.
  if (record && record->owner_thread == GetCurrentThreadId())
    result = record->procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  // The taken record is released even when no procedure ran.
  state.release_taken(GetCurrentThreadId(), msg->lParam);
  return result;
}
