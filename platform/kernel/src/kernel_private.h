// Internal helpers shared by the kernel's own source files.
#pragma once

#include <atomic>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"

namespace kern {

// Creates an object in a given kernel (for the kernel's own objects, made before any thread has
// joined it).
PVOID ob_create_object_in(Kernel& kernel, POBJECT_TYPE type, size_t body_bytes);

// Creates the KTHREAD object of a new thread of `kernel`; one reference for the caller.
PKTHREAD thread_object_create(Kernel& kernel, const std::string& name);

void set_current_thread(PKTHREAD thread);

// Sets a timer's or DPC's Inserted byte (under the dispatcher lock): kit::Timer reads it without
// the lock, with acquire.
template <class T>
void set_inserted(volatile T& inserted, T value) {
  std::atomic_ref<T>(const_cast<T&>(inserted)).store(value, std::memory_order_release);
}

}  // namespace kern
