// The remove lock (see kit/RemoveLock.h).
#include "kit/RemoveLock.h"

#include "kernel/timer.h"
#include "kit_private.h"

namespace kit {

RemoveLock::RemoveLock() {
  KeInitializeEvent(&drained_, NotificationEvent, FALSE);
}

NTSTATUS RemoveLock::acquire() {
  InterlockedIncrement(&count_);
  if (removing() && KeGetCurrentThread() != remover_) {
    // Counted first and checked after, so a removal that starts in between still waits for us.
    release();
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void RemoveLock::release() {
  const LONG left = InterlockedDecrement(&count_);
  if (left < 0)
    verifier_stop("kit::RemoveLock %p released more often than acquired", static_cast<void*>(this));
  if (left == 0) KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
}

void RemoveLock::release_and_wait() {
  // The remover is recorded before the flag, so whoever sees the flag also sees who removes.
  if (removing())
    verifier_stop("kit::RemoveLock %p: removal started twice", static_cast<void*>(this));
  remover_ = KeGetCurrentThread();
  InterlockedExchange(&removing_, 1);
  release();  // the caller's own acquisition
  release();  // the device's reference
  KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
  InterlockedIncrement(&count_);
}

bool RemoveLock::removing() const {
  return __atomic_load_n(&removing_, __ATOMIC_SEQ_CST) != 0;
}

LONG RemoveLock::holders() const {
  return __atomic_load_n(&count_, __ATOMIC_SEQ_CST);
}

}  // namespace kit
