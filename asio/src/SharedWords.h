// The words the bus driver shares with a session, reached at the user addresses the open
// reported. The driver writes them at DISPATCH level while the host's threads read them, so every
// access is atomic: acquire loads of what the driver writes, release stores of what the session
// writes.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::asio {

template <typename Word>
Word& word_at(uint32_t address) {
  return *reinterpret_cast<Word*>(static_cast<uintptr_t>(address));
}

inline uint32_t shared_load(uint32_t address) {
  return std::atomic_ref<uint32_t>(word_at<uint32_t>(address)).load(std::memory_order_acquire);
}

inline uint64_t shared_load64(uint32_t address) {
  return std::atomic_ref<uint64_t>(word_at<uint64_t>(address)).load(std::memory_order_acquire);
}

inline void shared_store(uint32_t address, uint32_t value) {
  std::atomic_ref<uint32_t>(word_at<uint32_t>(address)).store(value, std::memory_order_release);
}

}  // namespace orvane::asio
