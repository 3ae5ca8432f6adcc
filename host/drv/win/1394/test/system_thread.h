// A system thread a test starts on the machine (a kernel client, a racing caller) and waits for.
#pragma once

#include "kernel/object.h"
#include "kernel/sync.h"
#include "kernel/timer.h"

namespace orvane::testing {

class SystemThread {
 public:
  SystemThread() = default;
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  NTSTATUS start(PKSTART_ROUTINE body, PVOID context) {
    return PsCreateSystemThread(&thread_, 0x1F03FF, nullptr, nullptr, nullptr, body, context);
  }
  // Waits until the thread has ended (the caller lets the machine's time run first, when the
  // thread waits on it).
  void join() {
    if (thread_ == nullptr) return;
    PVOID object;
    ObReferenceObjectByHandle(thread_, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(thread_);
    thread_ = nullptr;
  }

 private:
  HANDLE thread_ = nullptr;
};

}  // namespace orvane::testing
