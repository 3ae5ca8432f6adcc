// Packet faults at a rate: the draws that decide which packets go wrong.
#include "KovaIsochState.h"

namespace sim {

namespace {

// One step of a 64-bit mixing generator: a fixed sequence from any seed, zero included.
uint64_t next_draw(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr uint32_t kMillion = 1'000'000;

}  // namespace

bool PacketFaults::strikes(PacketFault fault, uint64_t cycle) {
  const size_t kind = size_t(fault);
  const PacketFaultSpan& span = spans[kind];
  if (span.per_million == 0 || cycle >= span.until) return false;
  return next_draw(state[kind]) % kMillion < span.per_million;
}

uint32_t PacketFaults::pick(PacketFault fault, uint32_t bound) {
  return uint32_t(next_draw(state[size_t(fault)]) % bound);
}

void KovaIsoch::fault_packets(PacketFault fault, uint32_t per_million, uint64_t cycles,
                              uint64_t seed) {
  std::lock_guard guard(lock_);
  State& s = *state_;
  const size_t kind = size_t(fault);
  if (kind >= kPacketFaultKinds) return;
  PacketFaultSpan& span = s.packet_faults.spans[kind];
  span.per_million = per_million < kMillion ? per_million : kMillion;
  span.until = cycles > UINT64_MAX - s.cycle - 1 ? UINT64_MAX : s.cycle + 1 + cycles;
  s.packet_faults.state[kind] = seed;
}

}  // namespace sim
