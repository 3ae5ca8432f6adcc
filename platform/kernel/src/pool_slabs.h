// Slabs for small nonpaged blocks. A block with its own pages and guard page costs two of the
// process's memory mappings (vm.max_map_count, 65530 by default), so past a budget small blocks
// share slabs instead: a run of arena pages (with the arena's guard page after it) cut into slots
// of one size. A slot holds its block between two redzones the pool fills with its canary and
// checks at free. A freed slot is filled with a pattern and waits in a FIFO quarantine; a slot
// whose pattern changed by the time it leaves was written after it was freed. Under
// AddressSanitizer the redzones and freed slots are poisoned too, so such a write stops at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "pool_arena.h"
#include "kernel/emu/LendingMutex.h"

namespace kern {

class PoolSlabs {
 public:
  static constexpr size_t kRedzone = 16;  // at least this much on each side of a block
  static constexpr size_t kLargestSlot = 4096;
  static constexpr size_t kLargestBlock = kLargestSlot - 2 * kRedzone;

  // Who a freed slot belonged to, for the report when it was written after the free.
  struct Owner {
    uint32_t tag;
    size_t bytes;
    uint64_t sequence;
  };
  // Called with the owner of a slot found written in quarantine; does not return.
  using WrittenAfterFree = void (*)(const unsigned char* block, const Owner& owner);

  PoolSlabs(PoolArena& arena, WrittenAfterFree report) : arena_(arena), report_(report) {}
  // Lifts the poison: the arena's address range may be mapped again by the next machine.
  ~PoolSlabs();
  PoolSlabs(const PoolSlabs&) = delete;
  PoolSlabs& operator=(const PoolSlabs&) = delete;

  // A slot for a block of `bytes` (at most kLargestBlock): its first byte and its size, the
  // block to go at `*slot + kRedzone`. The whole slot is addressable. False when the arena is full.
  bool take(size_t bytes, unsigned char** slot, size_t* slot_bytes);
  // Makes the whole slot addressable again (the pool checks its redzones before giving it back).
  static void unpoison(unsigned char* slot, size_t slot_bytes);
  // Poisons the redzones around a block that now lives in the slot.
  static void poison_redzones(unsigned char* slot, size_t slot_bytes, const unsigned char* block,
                              size_t bytes);
  // Fills the slot with the freed pattern, poisons it and quarantines it.
  void give_back(unsigned char* slot, size_t slot_bytes, const Owner& owner);

 private:
  struct Freed {
    unsigned char* slot;
    size_t slot_bytes;
    Owner owner;
  };
  static constexpr size_t kClasses = 7;  // slots of 64 .. 4096 bytes
  static size_t class_of(size_t slot_bytes);
  bool refill_locked(size_t cls);
  void release_oldest_locked();

  PoolArena& arena_;
  WrittenAfterFree report_;
  kern::LendingMutex lock_;
  std::vector<unsigned char*> slabs_;
  std::vector<unsigned char*> free_[kClasses];
  std::deque<Freed> quarantine_;
  size_t quarantined_bytes_ = 0;
};

}  // namespace kern
