// Control side of the pool: accounting, leak report and fault injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/pool.h"

namespace kern {

struct PoolTagUsage {
  size_t blocks = 0;
  size_t bytes = 0;
};

// One leaked block, as the leak report lists it.
struct PoolLeak {
  std::string tag;  // four characters, e.g. "Wdm "
  POOL_TYPE type;
  size_t bytes;
  uint64_t sequence;  // n-th allocation of this pool (1-based)
};

class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void* allocate(POOL_TYPE type, size_t bytes, uint32_t tag);
  void free(void* block, uint32_t expected_tag /* 0 = any */);

  // True when `address..address+bytes` lies inside one live nonpaged block; `base`/`offset` then
  // give the arena offset of the page run that holds it (for mapping into a process).
  struct Placement {
    int memfd;
    size_t page_offset;  // offset in the arena file of the first page of the range
    size_t page_bytes;   // bytes of whole pages that cover the range
    size_t byte_offset;  // offset of `address` within the first page
  };
  bool locate_nonpaged(const void* address, size_t bytes, Placement* out) const;

  // Accounting.
  std::map<std::string, PoolTagUsage> usage_by_tag() const;
  std::vector<PoolLeak> live_blocks() const;
  uint64_t allocation_count() const;
  // Allocations made at DISPATCH_LEVEL or above (legal for nonpaged pool, but code that must
  // never fail there, like the packet engines, is held to making none).
  uint64_t dispatch_allocation_count() const;

  // Fault injection: the n-th allocation from now on fails (1 = the next one); tag-based failure
  // fails every allocation with that tag until cleared. Both are off by default.
  void fail_nth_allocation(uint64_t n);
  void fail_tag(uint32_t tag, bool on);
  void clear_faults();

  // Small nonpaged blocks (up to about 4 KiB) get their own pages and a guard page while fewer
  // than `blocks` of this pool's blocks have them, and the process's mapping budget allows;
  // beyond that they share slabs, with canaries checked at free instead of a guard page. No limit
  // of its own by default.
  void set_guarded_limit(size_t blocks);

  // Nonpaged blocks on their own pages: freed, they either lose their access (or are poisoned,
  // under AddressSanitizer) and wait in a quarantine, so that a stale pointer faults (debug and
  // sanitizer builds), or keep it and are reused by the next block of their size, with no system
  // call (release builds). Guard pages, canaries, the live-block checks and the accounting are
  // the same either way.
  void set_recycling(bool on);
  // Quarantined blocks keep their memory while the newest of them hold at most this many pages
  // (32 MiB by default); older ones give it back.
  void set_quarantine_memory_pages(size_t pages);

  // Called by the pool before a block is released, so other parts of the kernel can stop on a
  // block that still holds a live object (armed timer, owned mutex, queued DPC).
  using FreeCheck = void (*)(void* context, const void* begin, size_t bytes);
  void set_free_check(FreeCheck check, void* context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string tag_text(uint32_t tag);

}  // namespace kern
