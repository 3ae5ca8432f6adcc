// Ranked kernel mutexes (see kit/Mutex.h).
#include "kit/Mutex.h"
#include "kit_private.h"

namespace kit {

Mutex::~Mutex() {
  // Freeing a mutex that is still owned is the pool's verifier stop.
  pool_free(mutex_);
}

// The KMUTEX lives in its own pool block; a second initialize is a verifier stop.
NTSTATUS Mutex::initialize(ULONG level) {
  if (mutex_ != nullptr) verifier_stop("kit::Mutex %p initialised twice", static_cast<void*>(this));
  mutex_ = static_cast<PKMUTEX>(pool_allocate(sizeof(KMUTEX)));
  if (mutex_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeMutex(mutex_, level);
  return STATUS_SUCCESS;
}

// Null when either the object or its KMUTEX cannot be allocated; a half-made mutex is deleted.
Mutex* Mutex::create(ULONG level) {
  auto* mutex = new (std::nothrow) Mutex();
  if (mutex != nullptr && !NT_SUCCESS(mutex->initialize(level))) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

// Waits with no time-out, so a mutex held elsewhere blocks the thread until it is released.
void Mutex::lock(kern::WaitSite site) {
  if (mutex_ == nullptr)
    verifier_stop("kit::Mutex %p used before initialize()", static_cast<void*>(this));
  KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr, site);
}

void Mutex::unlock() {
  if (mutex_ == nullptr)
    verifier_stop("kit::Mutex %p used before initialize()", static_cast<void*>(this));
  KeReleaseMutex(mutex_, FALSE);
}

// False before initialize(), as is level() giving 0.
bool Mutex::owned() const {
  return mutex_ != nullptr && KeIsMutexOwnedByCurrentThread(mutex_);
}

ULONG Mutex::level() const {
  return mutex_ != nullptr ? mutex_->Level : 0;
}

}  // namespace kit
