// The nonpaged arena (see pool_arena.h).
#include "pool_arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOVA_POOL_ASAN)
#define KOVA_POOL_ASAN 1
#endif
#ifdef KOVA_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace kern {

namespace {

// Address space only: the file is sparse and the mapping reserves nothing, so a machine pays for
// the pages its live blocks touch.
constexpr size_t kArenaBytes = size_t(16) << 30;
// A freed run stays inaccessible until this many runs or pages were freed after it. It costs
// address space, not memory.
constexpr size_t kQuarantineRuns = 4096;
constexpr size_t kQuarantinePages = 65536;
// The newest quarantined runs keep their memory up to this many pages (32 MiB): the churn of
// small blocks (IRPs, MDLs) never gives memory back and takes it again, large buffers do.
constexpr size_t kDefaultCommittedQuarantinePages = 8192;

[[noreturn]] void arena_fatal(const char* what) {
  std::fprintf(stderr, "nonpaged pool: %s failed: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

size_t PoolArena::page_size() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

PoolArena::PoolArena() : committed_budget_(kDefaultCommittedQuarantinePages) {
  fd_ = memfd_create("kova-nonpaged-pool", MFD_CLOEXEC);
  if (fd_ < 0) arena_fatal("memfd_create");
  if (ftruncate(fd_, off_t(kArenaBytes)) != 0) arena_fatal("ftruncate");
  void* base = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (base == MAP_FAILED) arena_fatal("mmap");
  base_ = static_cast<unsigned char*>(base);
  size_ = kArenaBytes;
#ifdef KOVA_POOL_ASAN
  // Kernel objects in the pool hold heap memory (vectors, strings): the leak checker must look
  // for pointers here too, or a machine that lives on (a fuzzer's) shows its heap as leaked. It
  // reads only the pages live blocks made accessible.
  __lsan_register_root_region(base_, size_);
#endif
}

PoolArena::~PoolArena() {
#ifdef KOVA_POOL_ASAN
  __lsan_unregister_root_region(base_, size_);
  // Lifts the poison of freed runs: the address range may be mapped again by the next machine.
  const size_t page = page_size();
  for (const Run& run : quarantine_) ASAN_UNPOISON_MEMORY_REGION(base_ + run.offset, run.pages * page);
  for (const auto& [pages, offsets] : free_by_pages_)
    for (size_t offset : offsets) ASAN_UNPOISON_MEMORY_REGION(base_ + offset, pages * page);
#endif
  munmap(base_, size_);
  close(fd_);
}

bool PoolArena::contains(const void* p) const {
  auto* byte = static_cast<const unsigned char*>(p);
  return byte >= base_ && byte < base_ + size_;
}

size_t PoolArena::offset_of(const void* p) const {
  return size_t(static_cast<const unsigned char*>(p) - base_);
}

bool PoolArena::take(size_t pages, Run* out) {
  const size_t page = page_size();
  size_t offset = 0;
  bool fresh = false;
  {
    std::lock_guard guard(lock_);
    if (auto ready = ready_by_pages_.find(pages);
        ready != ready_by_pages_.end() && !ready->second.empty()) {
      *out = Run{ready->second.back(), pages};
      ready->second.pop_back();
      return true;
    }
    auto reuse = [&]() {
      auto it = free_by_pages_.find(pages);
      if (it == free_by_pages_.end() || it->second.empty()) return false;
      offset = it->second.back();
      it->second.pop_back();
      return true;
    };
    const size_t span = (pages + 1) * page;  // the run and its guard page
    if (!reuse()) {
      if (span <= size_ - next_) {
        offset = next_;
        next_ += span;
        fresh = true;
      } else {
        // Out of fresh address space: give up the quarantine's protection rather than fail.
        release_quarantine_locked();
        if (!reuse()) return false;
      }
    }
  }
  if (fresh ? mprotect(base_ + offset, pages * page, PROT_READ | PROT_WRITE) != 0
            : !reopen(offset, pages)) {
    // Most likely the process ran out of mappings (two per live block). A fresh run that never
    // became accessible is not listed: a poisoned free run is taken to be accessible.
    if (!fresh) {
      std::lock_guard guard(lock_);
      free_by_pages_[pages].push_back(offset);
    }
    return false;
  }
  *out = Run{offset, pages};
  return true;
}

bool PoolArena::reopen(size_t offset, size_t pages) {
#ifdef KOVA_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(base_ + offset, pages * page_size());
  return true;
#else
  return mprotect(base_ + offset, pages * page_size(), PROT_READ | PROT_WRITE) == 0;
#endif
}

void PoolArena::set_recycling(bool on) {
  std::lock_guard guard(lock_);
  recycling_ = on;
}

void PoolArena::set_committed_quarantine_pages(size_t pages) {
  std::lock_guard guard(lock_);
  committed_budget_ = pages;
  punch_beyond_budget_locked();
}

void PoolArena::give_back(const Run& run) {
  {
    std::lock_guard guard(lock_);
    if (recycling_) {
      ready_by_pages_[run.pages].push_back(run.offset);
      return;
    }
  }
  const size_t bytes = run.pages * page_size();
#ifdef KOVA_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(base_ + run.offset, bytes);
#else
  if (mprotect(base_ + run.offset, bytes, PROT_NONE) != 0) arena_fatal("mprotect(PROT_NONE)");
#endif
  std::lock_guard guard(lock_);
  quarantine_.push_back(run);
  quarantined_pages_ += run.pages;
  committed_pages_ += run.pages;
  // Under the lock: a run whose memory is being given back must not leave the quarantine yet.
  punch_beyond_budget_locked();
  while (quarantine_.size() > kQuarantineRuns || quarantined_pages_ > kQuarantinePages) {
    const Run oldest = quarantine_.front();
    quarantine_.pop_front();
    quarantined_pages_ -= oldest.pages;
    if (punched_runs_ != 0)
      --punched_runs_;
    else
      committed_pages_ -= oldest.pages;
    free_by_pages_[oldest.pages].push_back(oldest.offset);
  }
}

void PoolArena::punch_beyond_budget_locked() {
  while (committed_pages_ > committed_budget_ && punched_runs_ < quarantine_.size()) {
    const Run& run = quarantine_[punched_runs_];
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(run.offset),
                  off_t(run.pages * page_size())) != 0)
      arena_fatal("fallocate(PUNCH_HOLE)");
    committed_pages_ -= run.pages;
    ++punched_runs_;
  }
}

void PoolArena::release_quarantine_locked() {
  for (const Run& run : quarantine_) free_by_pages_[run.pages].push_back(run.offset);
  quarantine_.clear();
  quarantined_pages_ = 0;
  punched_runs_ = 0;
  committed_pages_ = 0;
}

}  // namespace kern
