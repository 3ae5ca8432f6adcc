// Pool allocations: the live-block table, per-tag accounting, fault injection and the verifier
// checks around ExAllocatePoolWithTag and ExFreePool. Nonpaged blocks come from the guarded
// arena (pool_arena.h): each on its own pages with a guard page while the process's mapping budget
// allows, small ones in shared slabs beyond it (pool_slabs.h). Paged blocks come from the heap, so
// AddressSanitizer watches them.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Pool.h"
#include "pool_arena.h"
#include "pool_slabs.h"
#include "kernel/emu/LendingMutex.h"

namespace kern {

namespace {

constexpr size_t kAlignment = 16;
// Larger requests fail like an exhausted pool.
constexpr size_t kMaxBlockBytes = size_t(1) << 30;
// A new block is filled with this, not zeros, so code that reads memory it never wrote fails the
// same way on every run.
constexpr unsigned char kFreshByte = 0xC3;
// Fills the rest of a nonpaged block's pages (before the block, and the padding up to the guard
// page); checked at free to catch small overruns the guard page cannot see.
constexpr unsigned char kCanaryByte = 0x5A;
// A freed block in the arena's quarantine under AddressSanitizer: poisoned rather than unmapped,
// it keeps its memory, and the leak checker (which reads the arena) must find no pointers there.
constexpr unsigned char kFreedByte = 0xF5;
// Freed blocks remembered for the double-free message.
constexpr size_t kRecentFrees = 4096;

// Sanitizer and debug builds (the tests) keep freed blocks inaccessible for a while; release
// builds reuse them at once.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_POOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOVA_POOL_SANITIZED)
#define KOVA_POOL_SANITIZED 1
#endif
#if defined(NDEBUG) && !defined(KOVA_POOL_SANITIZED)
constexpr bool kRecyclesByDefault = true;
#else
constexpr bool kRecyclesByDefault = false;
#endif

// Blocks on their own guarded pages in this process, over every machine in it. Each costs two
// memory mappings; together they may use half of what the process is allowed.
std::atomic<size_t> guarded_in_process{0};

size_t guarded_process_budget() {
  static const size_t budget = [] {
    size_t mappings = 65530;  // the kernel's default
    std::ifstream("/proc/sys/vm/max_map_count") >> mappings;
    return mappings / 4;
  }();
  return budget;
}

// Precedes a paged block; 16 bytes keep the block 16-byte aligned.
struct PagedHeader {
  static constexpr uint32_t kMagic = 0x50414745;  // "PAGE"
  uint32_t magic;
  uint32_t tag;
  uint64_t bytes;
};
static_assert(sizeof(PagedHeader) == kAlignment);

size_t round_up(size_t value, size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// The pool is also used before any thread has joined the machine (the kernel's own objects).
KIRQL current_irql() {
  PKTHREAD thread = current_thread_or_null();
  return thread ? thread->irql : PASSIVE_LEVEL;
}

}  // namespace

std::string tag_text(uint32_t tag) {
  std::string text(4, '.');
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
    if (std::isprint(c)) text[size_t(i)] = char(c);
  }
  return text;
}

struct Pool::Impl {
  struct Block {
    uint32_t tag;
    POOL_TYPE type;
    size_t bytes;
    uint64_t sequence;
    PoolArena::Run run;            // nonpaged on its own pages
    unsigned char* slot = nullptr;  // nonpaged in a slab: the slot that holds it
    size_t slot_bytes = 0;
  };

  PoolArena arena;
  PoolSlabs slabs{arena, &stop_written_after_free};
  std::atomic<size_t> guarded_live{0};
  std::atomic<size_t> guarded_limit{SIZE_MAX};
  mutable kern::LendingMutex lock;
  std::map<uintptr_t, Block> live;  // ordered: locate_nonpaged looks up interior addresses
  std::map<uint32_t, PoolTagUsage> usage;
  std::unordered_map<uintptr_t, Block> recent_frees;
  std::deque<std::pair<uintptr_t, uint64_t>> recent_order;  // (address, sequence), oldest first
  uint64_t allocations = 0;
  uint64_t dispatch_allocations = 0;  // made at DISPATCH_LEVEL or above
  uint64_t fail_at = 0;  // sequence number that fails; 0 = none
  std::set<uint32_t> failing_tags;
  FreeCheck free_check = nullptr;
  void* free_check_context = nullptr;

  void* allocate_nonpaged(size_t bytes, Block* info);
  void* allocate_guarded(size_t bytes, PoolArena::Run* run);
  bool reserve_guarded(bool always);
  void release_guarded();
  void free_nonpaged(unsigned char* block, const Block& info);
  static void check_canaries(const unsigned char* block, const Block& info,
                             const unsigned char* begin, const unsigned char* end);
  [[noreturn]] static void stop_written_after_free(const unsigned char* block,
                                                   const PoolSlabs::Owner& owner);
  void remember_free(uintptr_t address, const Block& info);
  [[noreturn]] void stop_not_live(const void* block, uint32_t expected_tag) const;
};

bool Pool::Impl::reserve_guarded(bool always) {
  const size_t mine = guarded_live.fetch_add(1) + 1;
  const size_t all = guarded_in_process.fetch_add(1) + 1;
  if (always || (mine <= guarded_limit && all <= guarded_process_budget())) return true;
  release_guarded();
  return false;
}

void Pool::Impl::release_guarded() {
  guarded_live.fetch_sub(1);
  guarded_in_process.fetch_sub(1);
}

void* Pool::Impl::allocate_nonpaged(size_t bytes, Block* info) {
  // Larger blocks always get their own pages; there cannot be many of them.
  const bool small = bytes <= PoolSlabs::kLargestBlock;
  if (reserve_guarded(!small)) {
    if (void* block = allocate_guarded(bytes, &info->run)) return block;
    release_guarded();
    if (!small) return nullptr;  // else the process ran out of mappings: a slab may have room
  }
  unsigned char* slot = nullptr;
  size_t slot_bytes = 0;
  if (!slabs.take(bytes, &slot, &slot_bytes)) return nullptr;
  unsigned char* block = slot + PoolSlabs::kRedzone;
  std::memset(slot, kCanaryByte, PoolSlabs::kRedzone);
  std::memset(block + bytes, kCanaryByte, size_t(slot + slot_bytes - (block + bytes)));
  PoolSlabs::poison_redzones(slot, slot_bytes, block, bytes);
  info->slot = slot;
  info->slot_bytes = slot_bytes;
  return block;
}

void* Pool::Impl::allocate_guarded(size_t bytes, PoolArena::Run* run) {
  const size_t page = PoolArena::page_size();
  const size_t span = round_up(bytes == 0 ? 1 : bytes, kAlignment);
  if (!arena.take((span + page - 1) / page, run)) return nullptr;
  unsigned char* begin = arena.address(run->offset);
  unsigned char* end = begin + run->pages * page;
  // At the end of the run, so an overrun reaches the guard page as soon as alignment allows.
  unsigned char* block = end - span;
  std::memset(begin, kCanaryByte, size_t(block - begin));
  std::memset(block + bytes, kCanaryByte, size_t(end - (block + bytes)));
  return block;
}

void Pool::Impl::free_nonpaged(unsigned char* block, const Block& info) {
  if (info.slot_bytes != 0) {
    PoolSlabs::unpoison(info.slot, info.slot_bytes);
    check_canaries(block, info, info.slot, info.slot + info.slot_bytes);
    slabs.give_back(info.slot, info.slot_bytes,
                    PoolSlabs::Owner{info.tag, info.bytes, info.sequence});
    return;
  }
  const unsigned char* begin = arena.address(info.run.offset);
  check_canaries(block, info, begin, begin + info.run.pages * PoolArena::page_size());
#ifdef KOVA_POOL_SANITIZED
  std::memset(block, kFreedByte, info.bytes);
#endif
  arena.give_back(info.run);
  release_guarded();
}

void Pool::Impl::stop_written_after_free(const unsigned char* block,
                                         const PoolSlabs::Owner& owner) {
  verifier_stop("pool block %p ('%s', %zu bytes, allocation #%llu) was written after it was freed",
                static_cast<const void*>(block), tag_text(owner.tag).c_str(), owner.bytes,
                static_cast<unsigned long long>(owner.sequence));
}

void Pool::Impl::check_canaries(const unsigned char* block, const Block& info,
                                const unsigned char* begin, const unsigned char* end) {
  for (const unsigned char* p = block; p-- > begin;)
    if (*p != kCanaryByte)
      verifier_stop(
          "pool block %p ('%s', %zu bytes, allocation #%llu) was written %td bytes "
          "before its start",
          static_cast<const void*>(block), tag_text(info.tag).c_str(), info.bytes,
          static_cast<unsigned long long>(info.sequence), block - p);
  for (const unsigned char* p = block + info.bytes; p < end; ++p)
    if (*p != kCanaryByte)
      verifier_stop(
          "pool block %p ('%s', %zu bytes, allocation #%llu) was written %td bytes "
          "past its end",
          static_cast<const void*>(block), tag_text(info.tag).c_str(), info.bytes,
          static_cast<unsigned long long>(info.sequence), p - (block + info.bytes));
}

void Pool::Impl::remember_free(uintptr_t address, const Block& info) {
  recent_frees[address] = info;
  recent_order.emplace_back(address, info.sequence);
  if (recent_order.size() <= kRecentFrees) return;
  const auto [oldest, sequence] = recent_order.front();
  recent_order.pop_front();
  auto it = recent_frees.find(oldest);
  if (it != recent_frees.end() && it->second.sequence == sequence) recent_frees.erase(it);
}

void Pool::Impl::stop_not_live(const void* block, uint32_t expected_tag) const {
  const char* call = expected_tag != 0 ? "ExFreePoolWithTag" : "ExFreePool";
  const auto address = reinterpret_cast<uintptr_t>(block);
  if (auto freed = recent_frees.find(address); freed != recent_frees.end())
    verifier_stop("%s(%p): double free of a '%s' block (%zu bytes, allocation #%llu)", call, block,
                  tag_text(freed->second.tag).c_str(), freed->second.bytes,
                  static_cast<unsigned long long>(freed->second.sequence));
  if (auto it = live.upper_bound(address); it != live.begin()) {
    --it;
    const size_t extent = it->second.bytes == 0 ? 1 : it->second.bytes;
    if (address < it->first + extent)
      verifier_stop("%s(%p): the address lies %zu bytes inside the live '%s' block %p", call, block,
                    size_t(address - it->first), tag_text(it->second.tag).c_str(),
                    reinterpret_cast<void*>(it->first));
  }
  if (arena.contains(block))
    verifier_stop("%s(%p): not a live block of the nonpaged pool (freed long ago?)", call, block);
  verifier_stop("%s(%p): not a pool block of this machine", call, block);
}

Pool::Pool() : impl_(std::make_unique<Impl>()) {
  impl_->arena.set_recycling(kRecyclesByDefault);
}

Pool::~Pool() {
  // Leaks are reported by the machine before this; here the memory simply goes back.
  for (auto& [address, block] : impl_->live)
    if (block.type == PagedPool) std::free(reinterpret_cast<PagedHeader*>(address) - 1);
}

void* Pool::allocate(POOL_TYPE type, size_t bytes, uint32_t tag) {
  if (type != NonPagedPool && type != PagedPool)
    verifier_stop("pool allocation with tag '%s': pool type %d is not emulated",
                  tag_text(tag).c_str(), int(type));
  if (type == PagedPool && current_irql() > APC_LEVEL)
    verifier_stop(
        "paged pool allocation of %zu bytes with tag '%s' at IRQL %u (DISPATCH_LEVEL); "
        "paged pool needs IRQL <= APC_LEVEL",
        bytes, tag_text(tag).c_str(), unsigned(current_irql()));
  Impl::Block info{tag, type, bytes, 0, {}};
  {
    std::lock_guard guard(impl_->lock);
    info.sequence = ++impl_->allocations;
    if (current_irql() >= DISPATCH_LEVEL) ++impl_->dispatch_allocations;
    const bool nth = info.sequence == impl_->fail_at;
    if (nth) impl_->fail_at = 0;
    if (nth || impl_->failing_tags.count(tag) != 0) return nullptr;
  }
  if (bytes > kMaxBlockBytes) return nullptr;

  void* block = nullptr;
  if (type == NonPagedPool) {
    block = impl_->allocate_nonpaged(bytes, &info);
  } else if (auto* header = static_cast<PagedHeader*>(
                 std::malloc(sizeof(PagedHeader) + (bytes ? bytes : 1)))) {
    *header = PagedHeader{PagedHeader::kMagic, tag, bytes};
    block = header + 1;
  }
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshByte, bytes);

  std::lock_guard guard(impl_->lock);
  const auto address = reinterpret_cast<uintptr_t>(block);
  impl_->live.emplace(address, info);
  impl_->recent_frees.erase(address);
  PoolTagUsage& usage = impl_->usage[tag];
  usage.blocks += 1;
  usage.bytes += bytes;
  return block;
}

void Pool::free(void* block, uint32_t expected_tag) {
  if (block == nullptr)
    verifier_stop("%s(NULL)", expected_tag ? "ExFreePoolWithTag" : "ExFreePool");
  Impl::Block info;
  FreeCheck check;
  void* check_context;
  {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->live.find(reinterpret_cast<uintptr_t>(block));
    if (it == impl_->live.end()) impl_->stop_not_live(block, expected_tag);
    info = it->second;
    if (expected_tag != 0 && expected_tag != info.tag)
      verifier_stop(
          "ExFreePoolWithTag(%p, '%s'): the block was allocated with tag '%s' "
          "(%zu bytes, allocation #%llu)",
          block, tag_text(expected_tag).c_str(), tag_text(info.tag).c_str(), info.bytes,
          static_cast<unsigned long long>(info.sequence));
    if (info.type == PagedPool && current_irql() > APC_LEVEL)
      verifier_stop("paged pool block %p ('%s', %zu bytes) freed at IRQL %u (DISPATCH_LEVEL)",
                    block, tag_text(info.tag).c_str(), info.bytes, unsigned(current_irql()));
    impl_->live.erase(it);
    PoolTagUsage& usage = impl_->usage[info.tag];
    usage.blocks -= 1;
    usage.bytes -= info.bytes;
    if (usage.blocks == 0) impl_->usage.erase(info.tag);
    impl_->remember_free(reinterpret_cast<uintptr_t>(block), info);
    check = impl_->free_check;
    check_context = impl_->free_check_context;
  }
  if (check) check(check_context, block, info.bytes);

  if (info.type == NonPagedPool) {
    impl_->free_nonpaged(static_cast<unsigned char*>(block), info);
  } else {
    PagedHeader* header = static_cast<PagedHeader*>(block) - 1;
    if (header->magic != PagedHeader::kMagic)
      verifier_stop("paged pool block %p ('%s', %zu bytes) was written before its start", block,
                    tag_text(info.tag).c_str(), info.bytes);
    header->magic = 0;
    std::free(header);
  }
}

bool Pool::locate_nonpaged(const void* address, size_t bytes, Placement* out) const {
  const auto begin = reinterpret_cast<uintptr_t>(address);
  std::lock_guard guard(impl_->lock);
  auto it = impl_->live.upper_bound(begin);
  if (it == impl_->live.begin()) return false;
  --it;
  const Impl::Block& block = it->second;
  if (block.type != NonPagedPool) return false;
  const uintptr_t block_end = it->first + block.bytes;
  if (begin >= block_end && !(bytes == 0 && begin == it->first)) return false;
  if (bytes > block_end - begin) return false;

  const size_t page = PoolArena::page_size();
  const size_t offset = impl_->arena.offset_of(address);
  out->memfd = impl_->arena.memfd();
  out->byte_offset = offset % page;
  out->page_offset = offset - out->byte_offset;
  out->page_bytes = round_up(out->byte_offset + (bytes ? bytes : 1), page);
  return true;
}

std::map<std::string, PoolTagUsage> Pool::usage_by_tag() const {
  std::lock_guard guard(impl_->lock);
  std::map<std::string, PoolTagUsage> out;
  for (const auto& [tag, usage] : impl_->usage) {
    PoolTagUsage& entry = out[tag_text(tag)];
    entry.blocks += usage.blocks;
    entry.bytes += usage.bytes;
  }
  return out;
}

std::vector<PoolLeak> Pool::live_blocks() const {
  std::lock_guard guard(impl_->lock);
  std::vector<PoolLeak> out;
  out.reserve(impl_->live.size());
  for (const auto& [address, block] : impl_->live)
    out.push_back(PoolLeak{tag_text(block.tag), block.type, block.bytes, block.sequence});
  std::sort(out.begin(), out.end(),
            [](const PoolLeak& a, const PoolLeak& b) { return a.sequence < b.sequence; });
  return out;
}

uint64_t Pool::allocation_count() const {
  std::lock_guard guard(impl_->lock);
  return impl_->allocations;
}

uint64_t Pool::dispatch_allocation_count() const {
  std::lock_guard guard(impl_->lock);
  return impl_->dispatch_allocations;
}

void Pool::fail_nth_allocation(uint64_t n) {
  std::lock_guard guard(impl_->lock);
  impl_->fail_at = n == 0 ? 0 : impl_->allocations + n;
}

void Pool::fail_tag(uint32_t tag, bool on) {
  std::lock_guard guard(impl_->lock);
  if (on)
    impl_->failing_tags.insert(tag);
  else
    impl_->failing_tags.erase(tag);
}

void Pool::clear_faults() {
  std::lock_guard guard(impl_->lock);
  impl_->fail_at = 0;
  impl_->failing_tags.clear();
}

void Pool::set_guarded_limit(size_t blocks) {
  impl_->guarded_limit = blocks;
}

void Pool::set_recycling(bool on) {
  impl_->arena.set_recycling(on);
}

void Pool::set_quarantine_memory_pages(size_t pages) {
  impl_->arena.set_committed_quarantine_pages(pages);
}

void Pool::set_free_check(FreeCheck check, void* context) {
  std::lock_guard guard(impl_->lock);
  impl_->free_check = check;
  impl_->free_check_context = context;
}

}  // namespace kern

// ---- driver API --------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return kern::current_kernel().pool().allocate(type, bytes, tag);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
  return ExAllocatePoolWithTag(type, bytes, PoolTag("None"));
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  kern::current_kernel().pool().free(block, tag);
}

void ExFreePool(PVOID block) {
  kern::current_kernel().pool().free(block, 0);
}
