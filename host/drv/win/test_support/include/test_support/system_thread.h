// A system thread a test starts on the machine (a kernel client, a racing caller, a second
// request in flight) and waits for.
#pragma once

#include <functional>
#include <utility>

#include "kernel/object.h"
#include "kernel/sync.h"
#include "kernel/timer.h"

namespace orvane::testing {

class SystemThread {
 public:
  SystemThread() = default;
  // Starts `body` at once; check `started()`.
  explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
    start([](PVOID self) { static_cast<SystemThread*>(self)->body_(); }, this);
  }
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  // The thread may use its owner's state until it ends.
  ~SystemThread() { join(); }

  NTSTATUS start(PKSTART_ROUTINE body, PVOID context) {
    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, 0x1F03FF, nullptr, nullptr, nullptr, body, context);
    if (!NT_SUCCESS(status)) return status;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread_, nullptr);
    ZwClose(handle);
    return status;
  }
  bool started() const { return thread_ != nullptr; }
  // Waits until the thread has ended (the caller lets the machine's time run first, when the
  // thread waits on it).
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

}  // namespace orvane::testing
