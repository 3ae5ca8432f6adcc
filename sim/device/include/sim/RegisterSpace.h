// A sparse space of quadlet registers: mapped runs of host-order values addressed by byte offset.
// Anything outside a mapped run is unmapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace sim {

class RegisterSpace {
 public:
  RegisterSpace() = default;
  RegisterSpace(const RegisterSpace& other) : runs_(other.runs_), version_(other.version()) {}
  RegisterSpace(RegisterSpace&& other) noexcept
      : runs_(std::move(other.runs_)), version_(other.version()) {}
  RegisterSpace& operator=(const RegisterSpace& other) {
    runs_ = other.runs_;
    version_.store(other.version(), std::memory_order_release);
    return *this;
  }
  RegisterSpace& operator=(RegisterSpace&& other) noexcept {
    runs_ = std::move(other.runs_);
    version_.store(other.version(), std::memory_order_release);
    return *this;
  }

  // Maps `quadlets` zeroed quadlets at `byte_offset` (quadlet aligned). Mapping over or next to a
  // mapped run merges with it and keeps its values.
  void map(uint32_t byte_offset, uint32_t quadlets);
  // True when every byte of `byte_offset .. + bytes` is mapped.
  bool mapped(uint32_t byte_offset, uint32_t bytes) const;

  // 0 when unmapped.
  uint32_t get(uint32_t byte_offset) const;
  // False (nothing written) when unmapped.
  bool set(uint32_t byte_offset, uint32_t value);
  bool set_run(uint32_t byte_offset, std::span<const uint32_t> values);
  // Empty when any quadlet of the run is unmapped.
  std::vector<uint32_t> get_run(uint32_t byte_offset, uint32_t quadlets) const;

  // One past the last mapped byte.
  uint32_t end() const;
  // Grows with every map and every store: readers that cache values know when to look again.
  // Readable without the owner's lock (once per bus cycle), the stores themselves are not.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  // The run holding `byte_offset .. + bytes`, or null.
  const std::vector<uint32_t>* run_at(uint32_t byte_offset, uint32_t bytes, uint32_t* index) const;

  std::map<uint32_t, std::vector<uint32_t>>
      runs_;  // first byte -> quadlets; disjoint, not adjacent
  std::atomic<uint64_t> version_{0};
};

}  // namespace sim
