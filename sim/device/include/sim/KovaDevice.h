// A simulated Kova device node: configuration ROM, the register space at 0xFFFF'E000'0000 as
// big-endian quadlets, the owner word (compare-swap only, cleared at every bus reset) and the
// notification quadlet it writes to its owner.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/BusNode.h"
#include "sim/KovaModel.h"
#include "sim/RegisterSpace.h"

namespace sim {

struct KovaDeviceCounters {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t locks = 0;
  uint64_t notifications = 0;  // quadlets delivered to the owner
};

class KovaDevice final : public BusNode {
 public:
  explicit KovaDevice(KovaModel model);
  KovaDevice(const KovaDevice&) = delete;
  KovaDevice& operator=(const KovaDevice&) = delete;

  const KovaModel& model() const { return model_; }
  uint64_t guid() const override { return guid_; }
  const std::vector<uint32_t>& config_rom() const { return rom_; }

  // ---- the register space (byte offsets from the register base, host-order values) ----------
  uint32_t peek(uint32_t byte_offset) const;
  bool poke(uint32_t byte_offset, uint32_t value);  // false when unmapped
  void map(uint32_t byte_offset, uint32_t quadlets);
  KOVA_SECTIONS sections() const;
  uint32_t global_byte(uint32_t field) const;  // byte offset of a KOVA_GLOBAL field
  uint64_t owner() const;

  // Runs after every host write that landed, inside the bus transaction: it must not call the
  // bus (schedule instead). Arguments: byte offset and host-order value of each quadlet.
  using WriteHook = std::function<void(uint32_t byte_offset, uint32_t value)>;
  void set_write_hook(WriteHook hook);

  // Writes `quadlet` (big-endian on the wire) to the owner's notification address. kNoNode when
  // nobody owns the device or it is on no bus; otherwise what the host answered. Call it from a
  // thread of the machine: the host's side takes kernel locks.
  ieee1394::Outcome notify(uint32_t quadlet);

  KovaDeviceCounters counters() const;

  // ---- BusNode --------------------------------------------------------------------------------
  ieee1394::Outcome read(uint64_t offset, std::span<uint8_t> data) override;
  ieee1394::Outcome write(uint64_t offset, std::span<const uint8_t> data) override;
  ieee1394::Outcome compare_swap64(uint64_t offset, uint64_t compare, uint64_t swap,
                                   uint64_t* old_value) override;
  void bus_reset(uint32_t generation, uint16_t node_id) override;

 private:
  uint32_t owner_byte_locked() const;
  void set_owner_locked(uint64_t owner);
  uint64_t owner_locked() const;

  const KovaModel model_;
  const uint64_t guid_;
  const std::vector<uint32_t> rom_;
  mutable std::mutex lock_;
  RegisterSpace space_;
  WriteHook write_hook_;
  KovaDeviceCounters counters_;
};

}  // namespace sim
