/*
 * Hooks the emulated message queue of the GUI thread into the wxWidgets loop: the constructor
 * installs a waker that asks the application to call drain(), and the destructor removes it.
 */
#include "message_pump.h"

#include <wx/app.h>

#include <mutex>

#include "win32/emu/Environment.h"
#include "win32/thread.h"
#include "win32/window.h"

namespace vorn_host {
namespace {

// The waker runs on the posting thread; the application may be going at the same time.
std::mutex g_lock;
bool g_attached = false;

// This runs on the posting thread; checking g_attached under g_lock stops a call racing the
// destructor from queuing a drain.
void request_drain() {
  std::lock_guard guard(g_lock);
  if (g_attached && wxTheApp != nullptr) wxTheApp->CallAfter([] { MessagePump::drain(); });
}

}  // namespace

MessagePump::MessagePump(kern::Kernel& kernel) : kernel_(kernel), thread_(GetCurrentThreadId()) {
  {
    std::lock_guard guard(g_lock);
    g_attached = true;
  }
  win32::Environment::of(kernel_).set_message_waker(thread_, request_drain);
}

MessagePump::~MessagePump() {
  win32::Environment::of(kernel_).set_message_waker(thread_, {});
  std::lock_guard guard(g_lock);
  g_attached = false;
}

int MessagePump::drain() {
  int count = 0;
  MSG msg;
  // With no window or message range, each drain empties the thread's whole queue.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    ++count;
  }
  return count;
}

}  // namespace vorn_host
