// The nonpaged arena: one sparse memfd, mapped once into the kernel's view. Every block gets its
// own run of whole pages followed by an inaccessible guard page. A freed run becomes inaccessible
// and waits in a FIFO quarantine before it is reused, so a stale pointer faults instead of reading
// someone else's block. Under AddressSanitizer the run is poisoned instead of protected: a stale
// access stops just the same, without the system call and the TLB shootdown a protection change
// costs every processor the process ran on.
//
// A quarantined run keeps its memory while the newest quarantined runs hold less than a budget;
// beyond it the oldest give theirs back (hole punched). Punching every free made each one a page
// table walk and a shootdown, and each reuse a page fault and a zeroed page.
//
// The memfd is what lets the I/O manager map part of a block into an emulated process at a second
// address that aliases this one.
//
// Recycling (the default of release builds, where streams make and free buffers all the time):
// a freed run keeps its memory and access and goes straight back to be reused, so the streaming
// paths make no system call; the guard pages stay, only stale pointers go unnoticed.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel/emu/LendingMutex.h"

namespace kern {

class PoolArena {
 public:
  // A run of `pages` accessible pages at file offset `offset`; the guard page follows it.
  struct Run {
    size_t offset = 0;
    size_t pages = 0;
  };

  PoolArena();
  ~PoolArena();
  PoolArena(const PoolArena&) = delete;
  PoolArena& operator=(const PoolArena&) = delete;

  // Makes a run of `pages` readable and writable; false when the arena has no room left.
  bool take(size_t pages, Run* out);
  // Drops the run's memory, makes it inaccessible and quarantines it; or, recycling, keeps it
  // for the next take of its size.
  void give_back(const Run& run);
  void set_recycling(bool on);
  // How many pages the newest quarantined runs may keep in memory.
  void set_committed_quarantine_pages(size_t pages);

  unsigned char* address(size_t offset) const { return base_ + offset; }
  bool contains(const void* p) const;
  size_t offset_of(const void* p) const;
  int memfd() const { return fd_; }

  static size_t page_size();

 private:
  void release_quarantine_locked();
  // Makes a run from the free lists (inaccessible or poisoned) usable again.
  bool reopen(size_t offset, size_t pages);
  // Gives the memory of the oldest quarantined runs back until the rest fit the budget.
  void punch_beyond_budget_locked();

  int fd_ = -1;
  unsigned char* base_ = nullptr;
  size_t size_ = 0;

  kern::LendingMutex lock_;
  size_t next_ = 0;  // file offset of the first never-used page
  std::deque<Run> quarantine_;
  size_t quarantined_pages_ = 0;
  // The quarantine's first `punched_runs_` runs gave their memory back; the newer ones, holding
  // `committed_pages_`, still have it.
  size_t punched_runs_ = 0;
  size_t committed_pages_ = 0;
  size_t committed_budget_;
  std::unordered_map<size_t, std::vector<size_t>> free_by_pages_;  // page count -> run offsets
  // Freed while recycling: still readable and writable.
  std::unordered_map<size_t, std::vector<size_t>> ready_by_pages_;
  bool recycling_ = false;
};

}  // namespace kern
