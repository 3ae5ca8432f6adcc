/*
 * Stores sparse registers as quadlet runs keyed by their start byte offset. map merges a new range
 * with every run it overlaps or touches and keeps their values. Reads and writes succeed only
 * inside a single run. version_ is bumped with release ordering on each map and each successful
 * write.
 */
#include "sim/RegisterSpace.h"

#include <algorithm>

namespace sim {

void RegisterSpace::map(uint32_t byte_offset, uint32_t quadlets) {
  if (quadlets == 0) return;
  // The offset is rounded down to a quadlet. The 64-bit bounds cannot wrap near the top of the
  // 32-bit space.
  uint64_t lo = byte_offset & ~3u;
  uint64_t hi = lo + uint64_t(quadlets) * 4;
  // Absorb every run that overlaps or touches [lo, hi).
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> absorbed;
  for (auto it = runs_.begin(); it != runs_.end();) {
    const uint64_t start = it->first;
    const uint64_t stop = start + it->second.size() * 4;
    // The comparisons are strict, so a run that ends exactly at lo or starts exactly at hi is
    // merged too. For example, mapping 8 quadlets at 0x20 next to a run at 0x40 gives one run from
    // 0x20.
    if (stop < lo || start > hi) {
      ++it;
      continue;
    }
    lo = std::min(lo, start);
    hi = std::max(hi, stop);
    absorbed.emplace_back(it->first, std::move(it->second));
    it = runs_.erase(it);
  }
  std::vector<uint32_t> run(size_t((hi - lo) / 4), 0);
  for (auto& [start, values] : absorbed)
    std::copy(values.begin(), values.end(), run.begin() + (start - lo) / 4);
  runs_.emplace(uint32_t(lo), std::move(run));
  version_.fetch_add(1, std::memory_order_release);
}

const std::vector<uint32_t>* RegisterSpace::run_at(uint32_t byte_offset, uint32_t bytes,
                                                   uint32_t* index) const {
  // Runs never overlap, so the last run starting at or before byte_offset is the only candidate.
  // The whole access must end inside it.
  auto it = runs_.upper_bound(byte_offset);
  if (it == runs_.begin()) return nullptr;
  --it;
  const uint64_t start = it->first;
  const uint64_t stop = start + it->second.size() * 4;
  if (uint64_t(byte_offset) + bytes > stop) return nullptr;
  *index = uint32_t((byte_offset - start) / 4);
  return &it->second;
}

bool RegisterSpace::mapped(uint32_t byte_offset, uint32_t bytes) const {
  uint32_t index;
  return run_at(byte_offset, bytes, &index) != nullptr;
}

uint32_t RegisterSpace::get(uint32_t byte_offset) const {
  uint32_t index;
  // An unmapped read gives 0.
  const auto* run = run_at(byte_offset & ~3u, 4, &index);
  return run ? (*run)[index] : 0;
}

bool RegisterSpace::set(uint32_t byte_offset, uint32_t value) {
  return set_run(byte_offset, std::span<const uint32_t>(&value, 1));
}

bool RegisterSpace::set_run(uint32_t byte_offset, std::span<const uint32_t> values) {
  uint32_t index;
  auto* run = const_cast<std::vector<uint32_t>*>(
      run_at(byte_offset & ~3u, uint32_t(values.size() * 4), &index));
  if (run == nullptr) return false;
  std::copy(values.begin(), values.end(), run->begin() + index);
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<uint32_t> RegisterSpace::get_run(uint32_t byte_offset, uint32_t quadlets) const {
  uint32_t index;
  const auto* run = run_at(byte_offset & ~3u, quadlets * 4, &index);
  if (run == nullptr) return {};
  return std::vector<uint32_t>(run->begin() + index, run->begin() + index + quadlets);
}

uint32_t RegisterSpace::end() const {
  if (runs_.empty()) return 0;
  const auto& last = *runs_.rbegin();
  // One past the highest mapped byte, or 0 when nothing is mapped.
  return uint32_t(last.first + last.second.size() * 4);
}

}  // namespace sim
