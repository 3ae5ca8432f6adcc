// Allocation for kit objects.
#include <cstring>

#include "kit/PoolObject.h"

namespace kit {

void* pool_allocate(size_t bytes) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag);
  // Zeroed, so a member the constructor does not set never carries garbage into a driver.
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void pool_free(void* block) {
  if (block != nullptr) ExFreePoolWithTag(block, kPoolTag);
}

}  // namespace kit
