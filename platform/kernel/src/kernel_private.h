// Internal helpers shared by the kernel's own source files.
#pragma once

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

}  // namespace kern
