// A simulated Kova device node: configuration ROM, the register space at 0xFFFF'E000'0000 as
// big-endian quadlets, the owner word (compare-swap only, cleared at every bus reset) and the
// notification quadlets it writes to its owner: 0x20 after each `clock_select` write, 0x01/0x02
// when its stream layout follows the clock into another rate band or a test changes a stream
// section, 0x40 when its status changes, anything on demand. It logs every register access and
// fails chosen requests on purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/BusNode.h"
#include "sim/FirmwareLoader.h"
#include "sim/KovaDeviceOptions.h"
#include "sim/KovaIsoch.h"
#include "sim/KovaModel.h"
#include "sim/RegisterFaults.h"
#include "sim/RegisterLog.h"
#include "sim/RegisterSpace.h"
#include "sim/Scheduler.h"
#include "kernel/emu/LendingMutex.h"

namespace sim {

struct KovaDeviceCounters {
  // Requests the device met, refused and failed ones included (ROM reads among the reads).
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t locks = 0;
  uint64_t faults = 0;              // of those, failed on purpose
  uint64_t notifications = 0;       // quadlets delivered to the owner
  uint64_t notifications_lost = 0;  // quadlets that found no owner or no answer
  uint64_t clock_selects = 0;       // `clock_select` writes
  uint64_t clock_accepts = 0;       // clock-accepted quadlets delivered
  uint64_t band_changes = 0;        // applied clocks in another rate band than the last
};

class KovaDevice final : public BusNode {
 public:
  explicit KovaDevice(KovaModel model, KovaDeviceOptions options = {});
  KovaDevice(const KovaDevice&) = delete;
  KovaDevice& operator=(const KovaDevice&) = delete;

  const KovaModel& model() const { return model_; }
  KovaDeviceOptions options() const;
  void set_options(const KovaDeviceOptions& options);
  // Where delayed behaviour runs (clock acceptance, posted notifications); it must outlive the
  // device's tasks. Without one nothing delayed happens.
  void set_scheduler(Scheduler* scheduler);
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
  // nobody owns the device or it is on no bus; otherwise what the owner answered. Call it from a
  // thread of the machine: the host's side takes kernel locks.
  ieee1394::Outcome notify(uint32_t quadlet);

  // ---- behaviour while owned (machine threads, like notify) -----------------------------------
  // The quadlets back to back, as fast as the wire takes them; how many were delivered.
  size_t notify_burst(std::span<const uint32_t> quadlets);
  // The quadlets back to back, `delay_100ns` of machine time from now. False without a scheduler.
  bool post(std::vector<uint32_t> quadlets, int64_t delay_100ns = 0);
  // Reads the owner's notification address (the host must not take it for a notification).
  ieee1394::Outcome read_owner_address(uint32_t* value);
  // The entries as the registers hold them now, and the `count` a section reports.
  KovaStream stream(StreamDirection direction, uint32_t index) const;
  uint32_t stream_count(StreamDirection direction) const;
  // Rewrites a live entry through `edit` and tells the owner (TX 0x02, RX 0x01). kAddressError
  // (and nothing changed) for an entry the layout does not map; else the notification's outcome.
  ieee1394::Outcome change_stream(StreamDirection direction, uint32_t index,
                                  const std::function<void(KovaStream&)>& edit);
  // Reports another `count` (entries beyond the mapped ones read as unmapped) and tells the owner.
  ieee1394::Outcome change_stream_count(StreamDirection direction, uint32_t count);
  // New `status` and `ext_status`; when either changed, 0x40 goes to the owner and its outcome
  // comes back (nullopt: nothing changed, nothing sent).
  std::optional<ieee1394::Outcome> set_status(uint32_t status, uint32_t ext_status);
  // Sets `owner` as if some host had locked it.
  void force_owner(uint64_t owner);

  // ---- faults and the access log -----------------------------------------------------------
  void add_fault(const RegisterFault& fault);
  void clear_faults();
  // Every request the register space met, oldest first (bounded by options().log_capacity).
  std::vector<RegisterAccess> log() const;
  void clear_log();

  KovaDeviceCounters counters() const;

  // ---- the firmware loader --------------------------------------------------------------------
  // Installed firmware, staging image, operations so far. Knobs: options().loader.
  FirmwareLoaderState firmware_loader() const;
  uint32_t product_id() const { return model_.identity.rom().model_id; }

  // ---- isochronous streams (KovaIsoch) -------------------------------------------------------
  KovaIsoch& isoch() { return *isoch_; }
  const KovaIsoch& isoch() const { return *isoch_; }
  // Grows with every change of the register space; read without the lock, once per bus cycle.
  uint64_t register_version() const { return space_.version(); }

  // ---- BusNode --------------------------------------------------------------------------------
  ieee1394::Outcome read(uint64_t offset, std::span<uint8_t> data) override;
  ieee1394::Outcome write(uint64_t offset, std::span<const uint8_t> data) override;
  ieee1394::Outcome compare_swap64(uint64_t offset, uint64_t compare, uint64_t swap,
                                   uint64_t* old_value) override;
  void bus_reset(uint32_t generation, uint16_t node_id) override;
  std::optional<ieee1394::Result> intercept(RequestKind kind, uint64_t offset,
                                            size_t bytes) override;
  IsochNodeCycle isoch_begin_cycle(uint64_t cycle) override { return isoch_->begin_cycle(cycle); }
  void isoch_talk(const IsochCycleContext& cycle, IsochTalker& out) override {
    isoch_->talk(cycle, out);
  }
  void isoch_receive(const IsochCycleContext& cycle,
                     const ieee1394::IsochPacket& packet) override {
    isoch_->receive(cycle, packet);
  }
  void isoch_end_cycle() override { isoch_->end_cycle(); }

 private:
  uint32_t owner_byte_locked() const;
  void set_owner_locked(uint64_t owner);
  uint64_t owner_locked() const;
  void log_locked(RegisterAccess access);
  int64_t now() const;
  // Byte offset of the stream section of `direction`, in quadlets, and its entry size.
  uint32_t section_offset_locked(StreamDirection direction) const;
  uint32_t entry_quadlets_locked(StreamDirection direction) const;
  // After a `clock_select` write: the acceptance, on the scheduler, when the options say so.
  void schedule_clock_accept(uint32_t clock_select);
  void accept_clock(uint32_t clock_select);
  // A clock now in another rate band: the sections whose entries differ there are rewritten.
  // Returns the notification bits of the rewritten sections (0: none).
  uint32_t follow_rate_band_locked(uint32_t rate_index);
  // A write that landed on the loader's `opcode` word.
  void loader_opcode_written(uint32_t previous, uint32_t value);

  const KovaModel model_;
  const uint64_t guid_;
  const std::vector<uint32_t> rom_;
  mutable kern::LendingMutex lock_;
  KovaDeviceOptions options_;
  Scheduler* scheduler_ = nullptr;
  RegisterSpace space_;
  WriteHook write_hook_;
  RegisterFaults faults_;
  RegisterLog log_;
  FirmwareLoader loader_;
  KovaDeviceCounters counters_;
  uint32_t last_generation_ = 0;  // the last reset it saw, to tell a plug-in from a reset
  // The band whose entries the sections hold (none: a power-on rate outside every band).
  std::optional<RateBand> layout_band_ =
      rate_band(kova::clock_select_rate(model_.layout.clock_select));
  const std::unique_ptr<KovaIsoch> isoch_ = std::make_unique<KovaIsoch>(*this);
};

}  // namespace sim
