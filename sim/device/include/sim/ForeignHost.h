// Another computer on the bus: a second host that can own Kova devices and hears the
// notifications they then send. It takes a node number but is no device (the local host's bus
// driver never sees it), so a device it owns is owned elsewhere for the local host. A reset
// clears its claims like anyone's: claim again, or give the device keep_owner_across_reset.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/BusNode.h"
#include "sim/KovaDevice.h"

namespace sim {

class ForeignHost final : public BusNode {
 public:
  static constexpr uint64_t kDefaultGuid = 0x0000'5E00'0000'00F0;
  // Where its notification quadlet lies in its own address space.
  static constexpr uint64_t kDefaultNotifyOffset = 0x0002'0000'0000;

  explicit ForeignHost(uint64_t guid = kDefaultGuid, uint64_t notify_offset = kDefaultNotifyOffset);

  // Its owner value in this generation (node ID and notification offset); nullopt off the bus.
  std::optional<uint64_t> owner_value() const;
  // The host's compare-swaps on `device`'s owner word: claim (no owner -> this host) and release
  // (this host -> no owner). The old value (equal to the compare value when the swap took place);
  // nullopt when either is off the bus or the request failed.
  std::optional<uint64_t> claim(const KovaDevice& device);
  std::optional<uint64_t> release(const KovaDevice& device);
  // Notification quadlets received, oldest first.
  std::vector<uint32_t> notifications() const;

  // ---- BusNode ------------------------------------------------------------------------------
  uint64_t guid() const override { return guid_; }
  ieee1394::Outcome read(uint64_t offset, std::span<uint8_t> data) override;
  ieee1394::Outcome write(uint64_t offset, std::span<const uint8_t> data) override;
  ieee1394::Outcome compare_swap64(uint64_t offset, uint64_t compare, uint64_t swap,
                                   uint64_t* old_value) override;
  void bus_reset(uint32_t generation, uint16_t node_id) override;

 private:
  std::optional<uint64_t> lock_owner(const KovaDevice& device, uint64_t compare, uint64_t swap);

  const uint64_t guid_;
  const uint64_t notify_offset_;
  mutable std::mutex lock_;
  uint32_t quadlet_ = 0;  // host order
  std::vector<uint32_t> received_;
};

}  // namespace sim
