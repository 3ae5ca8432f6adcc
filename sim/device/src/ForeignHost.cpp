/*
 * Plays a second host on the bus. It can claim or release a Kova device's owner register with a
 * 64-bit compare-swap, and it keeps every notification quadlet written to its notify offset. The
 * owner value it uses is built from its node number and that offset, and the node number is asked
 * of the bus on each call.
 */
#include "sim/ForeignHost.h"

#include "kova/byte_order.h"
#include "sim/Bus.h"

namespace sim {

using ieee1394::Outcome;

ForeignHost::ForeignHost(uint64_t guid, uint64_t notify_offset)
    : guid_(guid), notify_offset_(notify_offset) {}

std::optional<uint64_t> ForeignHost::owner_value() const {
  const Bus* bus = this->bus();
  if (bus == nullptr) return std::nullopt;
  const auto node = bus->node_id_of(*this);
  if (!node) return std::nullopt;
  return kova::owner_value(*node, notify_offset_);
}

std::optional<uint64_t> ForeignHost::lock_owner(const KovaDevice& device, uint64_t compare,
                                                uint64_t swap) {
  Bus* bus = this->bus();
  if (bus == nullptr) return std::nullopt;
  const auto node = bus->node_id_of(device);
  if (!node) return std::nullopt;
  uint64_t old = 0;
  const auto result = bus->compare_swap64(
      bus->generation(), *node, kVESK_KOVA_REGISTER_BASE + device.global_byte(kKovaGlobalOwner),
      compare, swap, &old);
  if (!result.ok()) return std::nullopt;
  return old;
}

std::optional<uint64_t> ForeignHost::claim(const KovaDevice& device) {
  const auto mine = owner_value();
  if (!mine) return std::nullopt;
  return lock_owner(device, kVESK_KOVA_NO_OWNER, *mine);
}

std::optional<uint64_t> ForeignHost::release(const KovaDevice& device) {
  const auto mine = owner_value();
  if (!mine) return std::nullopt;
  return lock_owner(device, *mine, kVESK_KOVA_NO_OWNER);
}

std::vector<uint32_t> ForeignHost::notifications() const {
  std::lock_guard guard(lock_);
  return received_;
}

// Only a single quadlet at the notify offset can be addressed. Reading it returns the last
// notification, big-endian.
Outcome ForeignHost::read(uint64_t offset, std::span<uint8_t> data) {
  if (offset != notify_offset_ || data.size() != 4) return Outcome::kAddressError;
  std::lock_guard guard(lock_);
  kova::store_be32(data.data(), quadlet_);
  return Outcome::kComplete;
}

Outcome ForeignHost::write(uint64_t offset, std::span<const uint8_t> data) {
  if (offset != notify_offset_ || data.size() != 4) return Outcome::kAddressError;
  std::lock_guard guard(lock_);
  quadlet_ = kova::load_be32(data.data());
  received_.push_back(quadlet_);
  return Outcome::kComplete;
}

// The lock request reaches none of this host's state, so the owner value stays the only thing that
// can be swapped.
Outcome ForeignHost::compare_swap64(uint64_t, uint64_t, uint64_t, uint64_t*) {
  return Outcome::kTypeError;  // it offers nothing to lock
}

void ForeignHost::bus_reset(uint32_t, uint16_t) {}

}  // namespace sim
