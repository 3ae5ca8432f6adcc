// Pool-backed objects: every kit and driver object lives in nonpaged pool under the tag drivers
// of this system use, so the verifier's leak report names them.
#pragma once

#include <cstddef>
#include <new>

#include "kernel/wdm.h"

namespace kit {

constexpr ULONG kPoolTag = PoolTag("Wdm ");

// A zeroed nonpaged block tagged "Wdm ", or null when the pool is exhausted.
void* pool_allocate(size_t bytes);
void pool_free(void* block);

// Base of objects created with `new (std::nothrow) T(...)`. Kernel code has no exceptions, so the
// throwing form of new is deleted: a failed allocation is a null pointer the caller checks and
// turns into STATUS_INSUFFICIENT_RESOURCES.
class PoolObject {
 public:
  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    return pool_allocate(bytes);
  }
  static void operator delete(void* block) noexcept { pool_free(block); }
  static void operator delete(void* block, const std::nothrow_t&) noexcept { pool_free(block); }
  static void* operator new(size_t bytes) = delete;
  static void* operator new[](size_t bytes) = delete;

 protected:
  PoolObject() = default;
  ~PoolObject() = default;
};

}  // namespace kit
