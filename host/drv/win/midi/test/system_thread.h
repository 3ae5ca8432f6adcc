// A platform thread for tests that need two requests in flight at once.
#pragma once

#include <functional>

#include "kernel/wdm.h"

namespace orvane::midi_test {

// Runs a given function on a kernel system thread and lets the test wait for it. The constructor
// passes `this` to the thread, whose start routine calls the stored body, then keeps a referenced
// thread object for join to wait on and release. When creation fails the pointer stays null, so
// started() is false and join returns at once. The destructor joins, and copying is deleted
// because the thread holds this object's address.
class SystemThread {
 public:
  explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(
            &handle, 0x1F03FF, nullptr, nullptr, nullptr,
            [](PVOID self) { static_cast<SystemThread*>(self)->body_(); }, this)))
      return;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread_, nullptr);
    ZwClose(handle);
  }
  ~SystemThread() { join(); }
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  bool started() const { return thread_ != nullptr; }
  void join() {
    if (thread_ == nullptr) return;
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }

 private:
  std::function<void()> body_;
  PVOID thread_ = nullptr;
};

}  // namespace orvane::midi_test
