// Slabs for small nonpaged blocks (see pool_slabs.h).
#include "pool_slabs.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// GCC reports AddressSanitizer through __SANITIZE_ADDRESS__ and Clang through __has_feature;
// either one turns poison and unpoison from no-ops into real shadow-memory updates.
#define KOVA_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_POOL_ASAN 1
#endif
#endif
#ifdef KOVA_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kern {

namespace {

// Class 0 holds 64-byte slots and each class doubles, so class 6 is 4096 bytes, the largest slot,
// and kClasses is 7.
constexpr size_t kSmallestSlot = 64;
constexpr size_t kSlabPages = 16;  // plus the arena's guard page
// A freed slot waits until this many slots or bytes were freed after it.
constexpr size_t kQuarantineSlots = 4096;
constexpr size_t kQuarantineBytes = size_t(1) << 20;
// Every byte of a freed slot is set to this value; any other byte found when the slot leaves
// quarantine means a write after free.
constexpr unsigned char kFreedByte = 0xF7;

// Without AddressSanitizer this does nothing, and the freed pattern is then the only check on a
// freed slot.
void poison(const void* p, size_t bytes) {
#ifdef KOVA_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

PoolSlabs::~PoolSlabs() {
  // A slab is one contiguous run, so unpoisoning it whole covers every slot in it, whether free,
  // live or quarantined.
  for (unsigned char* slab : slabs_) unpoison(slab, kSlabPages * PoolArena::page_size());
}

// Counts doublings from 64 up to the size: 64 gives 0, 128 gives 1, 4096 gives 6.
size_t PoolSlabs::class_of(size_t slot_bytes) {
  size_t cls = 0;
  for (size_t size = kSmallestSlot; size < slot_bytes; size *= 2) ++cls;
  return cls;
}

void PoolSlabs::unpoison(unsigned char* slot, size_t slot_bytes) {
#ifdef KOVA_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(slot, slot_bytes);
#else
  (void)slot;
  (void)slot_bytes;
#endif
}

void PoolSlabs::poison_redzones(unsigned char* slot, size_t slot_bytes,
                                const unsigned char* block, size_t bytes) {
  // For a 128-byte slot with a 40-byte block at slot + 16, this poisons 16 bytes in front and 72
  // bytes behind.
  poison(slot, size_t(block - slot));
  poison(block + bytes, size_t(slot + slot_bytes - (block + bytes)));
}

bool PoolSlabs::refill_locked(size_t cls) {
  PoolArena::Run run;
  if (!arena_.take(kSlabPages, &run)) return false;
  const size_t slot_bytes = kSmallestSlot << cls;
  const size_t bytes = kSlabPages * PoolArena::page_size();
  unsigned char* begin = arena_.address(run.offset);
  // The whole slab starts poisoned, so a slot is addressable only after take unpoisons it.
  poison(begin, bytes);
  // Kept for the destructor. The loop pushes slot starts from the slab's end backwards, so the
  // slab's first slot sits at the back and is taken first.
  slabs_.push_back(begin);
  // Handed out from the start of the slab.
  for (size_t offset = bytes; offset >= slot_bytes; offset -= slot_bytes)
    free_[cls].push_back(begin + offset - slot_bytes);
  return true;
}

bool PoolSlabs::take(size_t bytes, unsigned char** slot, size_t* slot_bytes) {
  // Rounds up to the smallest power of two from 64 that holds the block and both redzones: 40
  // bytes needs 72 and gets 128, and kLargestBlock needs exactly 4096.
  size_t size = kSmallestSlot;
  while (size < bytes + 2 * kRedzone) size *= 2;
  const size_t cls = class_of(size);
  std::lock_guard guard(lock_);
  if (free_[cls].empty() && !refill_locked(cls)) {
    // Out of arena: give up the quarantine's protection rather than fail.
    while (!quarantine_.empty() && free_[cls].empty()) release_oldest_locked();
    // Releasing the oldest slots puts them back on their own classes' lists, so draining stops
    // only when this class has a slot or the quarantine is empty.
    if (free_[cls].empty()) return false;
  }
  *slot = free_[cls].back();
  free_[cls].pop_back();
  *slot_bytes = size;
  // The caller places its block and then narrows the poison back to the redzones with
  // poison_redzones.
  unpoison(*slot, size);
  return true;
}

void PoolSlabs::give_back(unsigned char* slot, size_t slot_bytes, const Owner& owner) {
  // The pattern is written before poisoning, because AddressSanitizer would stop a write to
  // poisoned memory.
  std::memset(slot, kFreedByte, slot_bytes);
  poison(slot, slot_bytes);
  std::lock_guard guard(lock_);
  quarantine_.push_back(Freed{slot, slot_bytes, owner});
  quarantined_bytes_ += slot_bytes;
  // The oldest slots leave once more than 4096 slots or 1 MiB are waiting.
  while (quarantine_.size() > kQuarantineSlots || quarantined_bytes_ > kQuarantineBytes)
    release_oldest_locked();
}

void PoolSlabs::release_oldest_locked() {
  const Freed oldest = quarantine_.front();
  quarantine_.pop_front();
  quarantined_bytes_ -= oldest.slot_bytes;
  // The slot is unpoisoned only so its pattern can be read, and it is poisoned again before it
  // goes back on the free list.
  unpoison(oldest.slot, oldest.slot_bytes);
  // A changed byte is reported with the block's address, slot + kRedzone, and the owner recorded
  // at free.
  for (size_t i = 0; i < oldest.slot_bytes; ++i)
    if (oldest.slot[i] != kFreedByte) report_(oldest.slot + kRedzone, oldest.owner);
  poison(oldest.slot, oldest.slot_bytes);
  free_[class_of(oldest.slot_bytes)].push_back(oldest.slot);
}

}  // namespace kern
