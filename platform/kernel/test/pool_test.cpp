// Pool: accounting and the leak list, fault injection, the nonpaged arena's guard pages and
// aliasing, and the verifier stops on bad frees and paged pool at DISPATCH_LEVEL.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "kernel/wdm.h"

namespace {

// Usage and leak reports give a tag back as its four-character string, e.g. "Test".
constexpr ULONG kTag = PoolTag("Test");
constexpr ULONG kOtherTag = PoolTag("Othr");

class PoolTest : public ::testing::Test {
 protected:
  kern::Kernel kernel;
  kern::ThreadScope scope{kernel, "test"};

  kern::Pool& pool() { return kernel.pool(); }
  // Byte view of a block, for pointer arithmetic and byte checks.
  static unsigned char* bytes(PVOID p) { return static_cast<unsigned char*>(p); }
};

using PoolDeathTest = PoolTest;

// Usage sums blocks and bytes per tag across both pool types; a tag's entry disappears once its
// last block is freed rather than staying at zero.
TEST_F(PoolTest, UsageByTagFollowsLiveBlocksOfBothPools) {
  const auto before = pool().usage_by_tag();
  EXPECT_EQ(before.count("Test"), 0u);

  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 50, kTag);
  PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
  ASSERT_TRUE(a && b && c);
  auto usage = pool().usage_by_tag();
  EXPECT_EQ(usage["Test"].blocks, 2u);
  EXPECT_EQ(usage["Test"].bytes, 150u);
  EXPECT_EQ(usage["Othr"].blocks, 1u);

  ExFreePoolWithTag(a, kTag);
  usage = pool().usage_by_tag();
  EXPECT_EQ(usage["Test"].blocks, 1u);
  EXPECT_EQ(usage["Test"].bytes, 50u);

  ExFreePool(b);
  ExFreePool(c);
  usage = pool().usage_by_tag();
  EXPECT_EQ(usage.count("Test"), 0u);
  EXPECT_EQ(usage.count("Othr"), 0u);
}

// Uses its own kernel, not the fixture, so the thread scope can end before teardown.
// allocation_count() right after the allocation equals the block's sequence number, which
// identifies the same block in the leak report.
TEST(PoolLeakTest, LeakedTaggedBlockIsListedLiveAndReportedAtTeardown) {
  kern::Kernel kernel;
  uint64_t sequence = 0;
  {
    kern::ThreadScope scope(kernel, "test");
    ASSERT_NE(ExAllocatePoolWithTag(PagedPool, 24, PoolTag("Leak")), nullptr);
    sequence = kernel.pool().allocation_count();
    const auto live = kernel.pool().live_blocks();
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back().tag, "Leak");
    EXPECT_EQ(live.back().type, PagedPool);
    EXPECT_EQ(live.back().bytes, 24u);
    EXPECT_EQ(live.back().sequence, sequence);
  }
  const auto leaks = kernel.teardown();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].tag, "Leak");
  EXPECT_EQ(leaks[0].sequence, sequence);
}

// fail_nth_allocation(3) counts from the call: the third allocation after it fails and later ones
// succeed. fail_tag fails every allocation with that tag in both pools until clear_faults; only
// the blocks that were allocated are freed.
TEST_F(PoolTest, NthAllocationAndTaggedAllocationsFailOnRequest) {
  pool().fail_nth_allocation(3);
  std::vector<PVOID> got;
  for (int i = 0; i < 4; ++i) got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr) << "the third allocation from the request fails";
  EXPECT_NE(got[3], nullptr) << "and only that one";

  pool().fail_tag(kOtherTag, true);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kOtherTag), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag), nullptr);
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_NE(other, nullptr);
  pool().clear_faults();
  PVOID again = ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag);
  EXPECT_NE(again, nullptr);

  for (PVOID p : got)
    if (p) ExFreePool(p);
  ExFreePool(other);
  ExFreePool(again);
}

// Sizes from zero past one page: every block, including a zero-sized one, is non-null, distinct
// and 16-byte aligned, and all of its size bytes are writable.
TEST_F(PoolTest, BlocksAreAlignedDistinctAndZeroSizedOnesAreValid) {
  for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(15), SIZE_T(16), SIZE_T(4096), SIZE_T(10000)}) {
    SCOPED_TRACE(size);
    for (POOL_TYPE type : {NonPagedPool, PagedPool}) {
      PVOID a = ExAllocatePoolWithTag(type, size, kTag);
      PVOID b = ExAllocatePoolWithTag(type, size, kTag);
      ASSERT_TRUE(a && b);
      EXPECT_NE(a, b);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
      std::memset(a, 0x11, size);  // the whole block is writable (the checks at free agree)
      ExFreePoolWithTag(a, kTag);
      ExFreePoolWithTag(b, kTag);
    }
  }
}

// locate_nonpaged maps a byte range of a nonpaged block to its place in the memfd: a page-aligned
// page_offset, the range's offset within the page, and whole pages covering it. A second mapping
// of those pages shows the same memory.
TEST_F(PoolTest, LocatedNonpagedRangeAliasesTheBlockThroughTheMemfd) {
  const SIZE_T size = 6000;
  auto* block = bytes(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
  ASSERT_NE(block, nullptr);

  kern::Pool::Placement where{};
  ASSERT_TRUE(pool().locate_nonpaged(block + 100, 200, &where));
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(where.page_offset % page, 0u);
  EXPECT_EQ(where.byte_offset, reinterpret_cast<uintptr_t>(block + 100) % page);
  EXPECT_GE(where.page_bytes, where.byte_offset + 200);
  EXPECT_EQ(where.page_bytes % page, 0u);

  void* view = mmap(nullptr, where.page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, where.memfd,
                    off_t(where.page_offset));
  ASSERT_NE(view, MAP_FAILED);
  auto* alias = static_cast<unsigned char*>(view) + where.byte_offset;
  block[100] = 0xAB;
  EXPECT_EQ(alias[0], 0xAB);
  alias[199] = 0xCD;
  EXPECT_EQ(block[299], 0xCD);
  munmap(view, where.page_bytes);

  // Starting 10 bytes before the end, 11 bytes run one byte past the block.
  EXPECT_FALSE(pool().locate_nonpaged(block + size - 10, 11, &where)) << "runs past the block";
  EXPECT_FALSE(pool().locate_nonpaged(block - 1, 1, &where));
  PVOID paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
  EXPECT_FALSE(pool().locate_nonpaged(paged, 1, &where)) << "paged pool cannot be mapped";
  ExFreePool(paged);
  ExFreePool(block);
  EXPECT_FALSE(pool().locate_nonpaged(block, 1, &where)) << "freed";
}

// Four threads allocate 300 blocks each, every third in paged pool, with sizes 1 + (i * 37) %
// 5000; each keeps at most 8 blocks after a round and marks them with its index to detect a block
// given to two threads.
TEST_F(PoolTest, ConcurrentUseKeepsTheBooksStraight) {
  const uint64_t before = pool().allocation_count();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::vector<unsigned char*> held;
      for (int i = 0; i < kRounds; ++i) {
        const POOL_TYPE type = (i + t) % 3 == 0 ? PagedPool : NonPagedPool;
        auto* p = bytes(pool().allocate(type, size_t(1 + (i * 37) % 5000), kTag));
        ASSERT_NE(p, nullptr);
        p[0] = static_cast<unsigned char>(t);
        held.push_back(p);
        if (held.size() > 8) {
          EXPECT_EQ(held.front()[0], t) << "no other thread got this block";
          pool().free(held.front(), kTag);
          held.erase(held.begin());
        }
      }
      for (unsigned char* p : held) pool().free(p, kTag);
    });
  }
  for (auto& thread : threads) thread.join();
  // Every allocation is counted once: 4 * 300 = 1200.
  EXPECT_EQ(pool().allocation_count() - before, uint64_t(kThreads * kRounds));
  EXPECT_EQ(pool().usage_by_tag().count("Test"), 0u);
}

// The free check is called before release with the block start and its requested size, while the
// memory is still readable; it is removed again right after the free.
TEST_F(PoolTest, FreeCheckSeesTheBlockBeforeItIsReleased) {
  struct Seen {
    const void* begin = nullptr;
    size_t bytes = 0;
    unsigned char first = 0;
  } seen;
  pool().set_free_check(
      [](void* context, const void* begin, size_t size) {
        auto* s = static_cast<Seen*>(context);
        s->begin = begin;
        s->bytes = size;
        s->first = *static_cast<const unsigned char*>(begin);  // still readable
      },
      &seen);
  auto* block = bytes(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
  block[0] = 0x5C;
  ExFreePool(block);
  pool().set_free_check(nullptr, nullptr);
  EXPECT_EQ(seen.begin, block);
  EXPECT_EQ(seen.bytes, 40u);
  EXPECT_EQ(seen.first, 0x5C);
}

// Each bad free ends the process with a verifier stop: freeing twice through either call, freeing
// with another tag, freeing a pointer 8 bytes inside a live block, and freeing memory not from the
// pool.
TEST_F(PoolDeathTest, BadFreesAreVerifierStopsNamingTheTag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
        ExFreePool(p);
        ExFreePool(p);
      },
      "VERIFIER STOP: ExFreePool.*double free of a 'Test' block");
  EXPECT_DEATH(
      {
        PVOID p = ExAllocatePoolWithTag(PagedPool, 32, kTag);
        ExFreePoolWithTag(p, kTag);
        ExFreePoolWithTag(p, kTag);
      },
      "VERIFIER STOP: ExFreePoolWithTag.*double free of a 'Test' block");
  EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 32, kTag), kOtherTag),
               "VERIFIER STOP: .*allocated with tag 'Test'");
  EXPECT_DEATH(ExFreePool(bytes(ExAllocatePoolWithTag(PagedPool, 32, kTag)) + 8),
               "VERIFIER STOP: .*8 bytes inside the live 'Test' block");
  int on_stack = 0;
  EXPECT_DEATH(ExFreePool(&on_stack), "VERIFIER STOP: .*not a pool block");
}

// IRQL 2 is DISPATCH_LEVEL: paged pool may be neither allocated nor freed there. The death tests
// run in child processes, so paged is still live here and is freed at the end.
TEST_F(PoolDeathTest, PagedPoolAtDispatchLevelIsAVerifierStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, kTag);
      },
      "VERIFIER STOP: paged pool allocation .*'Test' at IRQL 2");
  PVOID paged = ExAllocatePoolWithTag(PagedPool, 16, kTag);
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExFreePool(paged);
      },
      "VERIFIER STOP: paged pool block .* freed at IRQL 2");
  // Nonpaged pool is fine there, and counted as made there.
  const uint64_t at_dispatch = pool().dispatch_allocation_count();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PVOID nonpaged = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  ExFreePool(nonpaged);
  KeLowerIrql(old);
  EXPECT_NE(nonpaged, nullptr);
  // Only the allocation made at DISPATCH_LEVEL is counted; the one after lowering the IRQL leaves
  // the count unchanged.
  EXPECT_EQ(pool().dispatch_allocation_count(), at_dispatch + 1);
  ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
  EXPECT_EQ(pool().dispatch_allocation_count(), at_dispatch + 1);
  ExFreePool(paged);
}

// A 64-byte block fills its slot to the guard page, so byte 64 faults; after a free the block's
// memory faults too. The empty pattern accepts any death.
TEST_F(PoolDeathTest, NonpagedOverrunIntoTheGuardPageAndUseAfterFreeFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A size that is a multiple of 16 ends exactly at the guard page.
  auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
  block[63] = 1;
  EXPECT_DEATH(block[64] = 1, "");
  EXPECT_DEATH(
      {
        ExFreePool(const_cast<unsigned char*>(block));
        (void)block[0];
      },
      "");
  ExFreePool(const_cast<unsigned char*>(block));
}

// Freed large runs outgrow what the quarantine keeps in memory: the oldest give their memory back,
// yet stay out of reach until they leave the quarantine, and then come back filled afresh.
TEST_F(PoolDeathTest, AFreedRunThatGaveItsMemoryBackStillFaultsAndComesBackFresh) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Quarantine keeps at most 64 pages of freed memory; each run is 16 pages, so the 8 runs freed
  // after the first (128 pages) push the first run's memory out while its address still faults.
  pool().set_quarantine_memory_pages(64);
  constexpr size_t kBytes = 16 * 4096;
  constexpr int kLater = 8;  // 128 pages freed after the first: past the memory kept
  auto* first = bytes(ExAllocatePoolWithTag(NonPagedPool, kBytes, kTag));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x11, kBytes);
  ExFreePool(first);
  for (int i = 0; i < kLater; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, kBytes, kTag));
  const volatile unsigned char* stale = first;
  EXPECT_DEATH((void)stale[0], "");
  EXPECT_DEATH((void)stale[kBytes - 1], "");
  // The quarantine holds 4096 runs: as many small frees push the large runs out of it.
  for (int i = 0; i < 4096; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
  // Nine runs of the same size: one of them must be the first run back out of quarantine, filled
  // with 0xC3 rather than the old 0x11.
  std::vector<unsigned char*> again;
  for (int i = 0; i <= kLater; ++i) {
    auto* p = bytes(ExAllocatePoolWithTag(NonPagedPool, kBytes, kOtherTag));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xC3);
    EXPECT_EQ(p[kBytes - 1], 0xC3);
    p[kBytes / 2] = 1;
    again.push_back(p);
  }
  EXPECT_NE(std::find(again.begin(), again.end(), first), again.end());
  for (unsigned char* p : again) ExFreePool(p);
  EXPECT_EQ(pool().usage_by_tag().count("Test"), 0u);
  EXPECT_EQ(pool().usage_by_tag().count("Othr"), 0u);
}

// The canary checks at free report both the bytes past the requested size and bytes written before
// the block start.
TEST_F(PoolDeathTest, WritesBesideANonpagedBlockWithinItsPagesAreCaughtAtFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 10 bytes sit in a 16-byte slot: the six bytes after the block and everything before it on
  // the page hold a pattern that ExFreePool checks.
  EXPECT_DEATH(
      {
        auto* p = bytes(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        p[10] = 0;
        ExFreePool(p);
      },
      "VERIFIER STOP: pool block .*'Test', 10 bytes.* written 0 bytes past its end");
  EXPECT_DEATH(
      {
        auto* p = bytes(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        p[-3] = 0;
        ExFreePool(p);
      },
      "VERIFIER STOP: pool block .*'Test'.* written 3 bytes before its start");
}

// With recycling on, the next block of the same size reuses the freed run at once, refilled with
// 0xC3; the books move to the new tag. 5000 bytes round up to 5008, a multiple of 16, which ends
// at the guard page.
TEST_F(PoolDeathTest, RecyclingReusesAFreedRunAtOnceAndKeepsTheGuardPageCanariesAndBooks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pool().set_recycling(true);
  // Quarantined, a freed run comes back only after thousands of other frees; recycled, the next
  // block of its size takes it, filled afresh.
  void* first = ExAllocatePoolWithTag(NonPagedPool, 5000, kTag);
  std::memset(first, 0x11, 5000);
  ExFreePool(first);
  auto* again =
      static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 5000, kOtherTag));
  EXPECT_EQ(const_cast<unsigned char*>(again), first);
  EXPECT_EQ(again[0], 0xC3);
  EXPECT_EQ(pool().usage_by_tag().count("Test"), 0u);
  EXPECT_EQ(pool().usage_by_tag().at("Othr").bytes, 5000u);
  // 5008 bytes end exactly at the guard page.
  EXPECT_DEATH(again[5008] = 1, "");
  EXPECT_DEATH(
      {
        again[5000] = 1;
        ExFreePool(const_cast<unsigned char*>(again));
      },
      "VERIFIER STOP: pool block .*'Othr', 5000 bytes.* written 0 bytes past its end");
  ExFreePool(const_cast<unsigned char*>(again));
  // first now points at again's freed block, so the double free names the tag 'Othr'.
  EXPECT_DEATH(ExFreePool(first), "VERIFIER STOP: ExFreePool.*double free of a 'Othr' block");
  // Back to quarantining: the run just recycled is still handed out, accessible.
  pool().set_recycling(false);
  auto* last = bytes(ExAllocatePoolWithTag(NonPagedPool, 5000, kTag));
  EXPECT_EQ(last, first);
  last[4999] = 1;
  ExFreePool(last);
  EXPECT_EQ(pool().usage_by_tag().count("Test"), 0u);
  EXPECT_EQ(pool().usage_by_tag().count("Othr"), 0u);
}

// 200000 blocks of 8 to 207 bytes, each filled with its index's low byte; the first and last byte
// of each are checked before freeing, so no block overlaps another.
TEST_F(PoolTest, TwoHundredThousandSmallNonpagedBlocksLiveAtOnce) {
  // Far more than the process may have mappings for, were each on its own guarded pages.
  constexpr size_t kBlocks = 200'000;
  const size_t before = pool().live_blocks().size();
  std::vector<unsigned char*> blocks(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    const size_t size = 8 + i % 200;
    blocks[i] = bytes(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    ASSERT_NE(blocks[i], nullptr) << "block " << i;
    std::memset(blocks[i], int(i & 0xFF), size);
  }
  EXPECT_EQ(pool().usage_by_tag()["Test"].blocks, kBlocks);
  EXPECT_EQ(pool().live_blocks().size(), before + kBlocks) << "the leak report sees them all";
  for (size_t i = 0; i < kBlocks; ++i) {
    const size_t size = 8 + i % 200;
    ASSERT_EQ(blocks[i][0], i & 0xFF) << "block " << i;
    ASSERT_EQ(blocks[i][size - 1], i & 0xFF) << "block " << i;
    ExFreePool(blocks[i]);
  }
  EXPECT_EQ(pool().usage_by_tag().count("Test"), 0u);
}

// A guarded limit of 0 puts small blocks in slabs instead of on guarded pages; overruns are then
// caught by the canary at free or by AddressSanitizer's poison, hence the alternatives in each
// pattern.
TEST_F(PoolDeathTest, SmallBlocksBeyondTheGuardedBudgetKeepTheirOverrunAndStaleWriteChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pool().set_guarded_limit(0);
  // AddressSanitizer sees the poisoned redzone at once; without it, the free finds the canary.
  EXPECT_DEATH(
      {
        auto* p = bytes(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        p[10] = 0;
        ExFreePool(p);
      },
      "VERIFIER STOP: pool block .*'Test', 10 bytes.* written 0 bytes past its end|"
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto* p = bytes(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        p[-3] = 0;
        ExFreePool(p);
      },
      "VERIFIER STOP: pool block .*'Test'.* written 3 bytes before its start|use-after-poison");
  // A write through a stale pointer is found when the slot leaves its quarantine.
  EXPECT_DEATH(
      {
        auto* stale = bytes(ExAllocatePoolWithTag(NonPagedPool, 24, kTag));
        ExFreePool(stale);
        stale[4] = 1;
        for (int i = 0; i < 5000; ++i) ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 24, kTag));
      },
      "VERIFIER STOP: pool block .*'Test', 24 bytes.* written after it was freed|"
      "use-after-poison");
  // Blocks in a slab are apart, aligned and intact.
  auto* a = bytes(ExAllocatePoolWithTag(NonPagedPool, 100, kTag));
  auto* b = bytes(ExAllocatePoolWithTag(NonPagedPool, 100, kTag));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  // The two blocks lie at least 100 bytes plus 16 on each side apart.
  EXPECT_GE(b > a ? size_t(b - a) : size_t(a - b), 100u + 2 * 16);
  std::memset(a, 1, 100);
  std::memset(b, 2, 100);
  ExFreePool(a);
  ExFreePool(b);
}

}  // namespace
