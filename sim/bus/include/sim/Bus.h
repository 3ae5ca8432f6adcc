// The simulated 1394 bus: a host node and up to six other nodes (devices, or a foreign host),
// node IDs and generations, bus resets, asynchronous transactions in both directions and fault
// knobs.
//
// Fault model the host's bus driver must survive: a reset at any time (generation + 1, node
// numbers re-assigned, the host's own included, every device's owner cleared); a device that
// vanishes (unplug) or leaves at the next reset (orderly removal); a request that is answered with
// no response (time-out) or fails with a chosen status, by device, by register (the node's
// intercept) or by bus-driver function; a request that carries a stale generation; another host
// that owns a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "ieee1394/1394.h"
#include "ieee1394/emu/Controller.h"
#include "sim/BusIsoch.h"
#include "sim/BusNode.h"
#include "sim/FunctionFaults.h"
#include "kernel/emu/LendingMutex.h"

namespace sim {

struct BusOptions {
  // What the host controller reports (HOST_INFO_* flags).
  uint32_t host_capabilities = HOST_INFO_PACKET_BASED | HOST_INFO_SUPPORTS_START_ON_CYCLE |
                               HOST_INFO_SUPPORTS_RETURNING_ISO_HDR |
                               HOST_INFO_SUPPORTS_ISO_HDR_INSERTION;
  uint64_t host_guid = 0x0000'5E00'0000'0001;
  // Cycle timer value at boot, in 24.576 MHz ticks (a real timer does not start at zero).
  uint64_t cycle_timer_start_ticks = 0;
  // Chance, in parts per million, that a request to a device gets no response (a time-out).
  // Drawn from a generator seeded with `seed`. 0 = never.
  uint32_t timeout_ppm = 0;
  uint64_t seed = 1;

  // ---- isochronous ----
  // Bandwidth the resource manager hands out, bytes per cycle at S400.
  uint32_t isoch_bandwidth_bytes = 4915;
  // Channels the resource manager may hand out (bit n = channel n).
  uint64_t isoch_channels = ~0ull;
  // Cycles the host's bus driver runs at each clock deadline (8 = one per millisecond).
  uint32_t isoch_batch_cycles = 8;
};

struct BusCounters {
  uint64_t resets = 0;
  uint64_t requests = 0;       // host -> device transactions attempted
  uint64_t stale = 0;          // refused for a stale generation
  uint64_t timeouts = 0;       // answered with no response
  uint64_t injected = 0;       // failed with an injected status
  uint64_t host_requests = 0;  // device -> host transactions
};

class Bus final : public ieee1394::Controller, public ieee1394::IsochLink {
 public:
  static constexpr size_t kMaxDevices = 6;
  static constexpr uint32_t kLocalBus = 0x3FF;
  // Machine interrupt time, 100 ns units.
  using Clock = std::function<int64_t()>;

  explicit Bus(Clock clock, BusOptions options = {});
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const BusOptions& options() const { return options_; }
  // Machine interrupt time, 100 ns units.
  int64_t now() const { return clock_(); }

  // ---- topology ------------------------------------------------------------------------------
  // Plugs `node` in (the bus resets). False when six devices are on it or `node` already is.
  bool add(BusNode& node);
  // Orderly removal: the node stays until the next reset, which this does not cause.
  void remove(BusNode& node);
  // The node leaves now and the bus resets.
  void unplug(BusNode& node);
  void reset();
  bool on_bus(const BusNode& node) const;
  std::vector<BusNode*> devices() const;
  std::optional<uint16_t> node_id_of(const BusNode& node) const;
  // Plugs in a second host (the bus resets): it takes a node number, sends requests to devices
  // and answers theirs, but is no device (the topology's device list leaves it out). It counts
  // toward the six nodes.
  bool add_foreign_host(BusNode& node);
  // From the next reset on, the local host takes node number `position` and the nodes from there
  // on move up one; nullopt (the default) = the last number, the root. A position past the last
  // node means the last.
  void set_host_position(std::optional<uint32_t> position);

  // ---- faults --------------------------------------------------------------------------------
  // The next `count` requests to `node` fail with `status` / get no response.
  void fail_next(const BusNode& node, uint32_t count, NTSTATUS status);
  void time_out_next(const BusNode& node, uint32_t count);
  // Faults of the bus driver's own requests (configuration ROM, node address, host information,
  // address ranges, ...), by IRB function number.
  FunctionFaults& function_faults() { return function_faults_; }
  // The next `count` cycle-time queries (REQUEST_ISOCH_QUERY_CYCLE_TIME, from any device's stack)
  // read `value` instead of the register, which runs on untouched: a cycle count no register
  // shows (8000), or a moment just before the 8-second boundary, without moving the bus there.
  void answer_cycle_time_queries(uint32_t value, uint32_t count);
  // What the host controller reports from now on (HOST_INFO_* flags; BusOptions gives the first).
  void set_host_capabilities(uint32_t flags) { host_capabilities_.store(flags); }

  // ---- device -> host ------------------------------------------------------------------------
  // A request from `from` to node `destination` (only the host answers). `data` in wire order; a
  // read fills it.
  ieee1394::Outcome request_from_device(const BusNode& from, uint16_t destination,
                                        ieee1394::Access access, uint64_t offset,
                                        std::span<uint8_t> data);

  BusCounters counters() const;

  // ---- isochronous (BusIsoch.cpp) ------------------------------------------------------------
  // Moves the cycle timer `cycles` ahead of the machine clock and wakes the host's bus driver,
  // which runs them at once (on its DPC; KeFlushQueuedDpcs waits for them).
  void step_cycles(uint32_t cycles);
  // The cycle-time register reads `value` from now on (the timer only ever moves forward: a
  // value behind the present one is reached by going round the 128-second circle).
  void set_cycle_time(uint32_t value);
  // Resource-manager limits from now on; what is allocated stays allocated.
  void set_isoch_channels(uint64_t allowed);
  void set_bandwidth_budget(uint32_t bytes);
  // The next `count` descriptor lists completing on `channel` end with `status`.
  void fail_lists(uint32_t channel, uint32_t count, NTSTATUS status);
  // The host's talker on `channel` misses the next `cycles` cycles.
  void skip_talk_cycles(uint32_t channel, uint32_t cycles);
  // Packets of `channel` no longer reach the host (or reach it again).
  void mute_listen(uint32_t channel, bool muted);
  IsochCounters isoch_counters() const;
  // 24.576 MHz ticks of the cycle timer since it started (the register is this, folded).
  uint64_t timer_ticks() const;

  // ---- ieee1394::IsochLink -------------------------------------------------------------------
  ieee1394::IsochLink* isoch() override { return this; }
  bool allocate_channel(uint32_t requested, uint32_t* channel, uint64_t* available) override;
  bool free_channel(uint32_t channel) override;
  bool allocate_bandwidth(uint32_t bytes, uint32_t* remaining) override;
  void free_bandwidth(uint32_t bytes) override;
  uint64_t current_cycle() const override;
  uint32_t batch_cycles() const override { return options_.isoch_batch_cycles; }
  void run_cycle(uint64_t cycle, ieee1394::IsochHost& host) override;
  NTSTATUS list_fault(uint32_t channel) override;

  // ---- ieee1394::Controller ------------------------------------------------------------------
  ieee1394::Topology topology() const override;
  uint32_t generation() const override;
  uint32_t cycle_time() const override;
  uint32_t cycle_time_query(uint64_t guid) override;
  uint32_t host_capabilities() const override { return host_capabilities_.load(); }
  uint64_t host_guid() const override { return options_.host_guid; }
  ieee1394::Result read(uint32_t generation, uint16_t node_id, uint64_t offset,
                        std::span<uint8_t> data) override;
  ieee1394::Result write(uint32_t generation, uint16_t node_id, uint64_t offset,
                         std::span<const uint8_t> data) override;
  ieee1394::Result compare_swap64(uint32_t generation, uint16_t node_id, uint64_t offset,
                                  uint64_t compare, uint64_t swap, uint64_t* old_value) override;
  void set_host_port(ieee1394::HostPort* port) override;
  NTSTATUS request_fault(uint64_t guid, uint32_t function) override;

 private:
  struct Entry {
    BusNode* node;
    uint16_t node_id = 0;
    bool leaving = false;
    uint32_t fail_count = 0;
    NTSTATUS fail_status = 0;
    uint32_t timeout_count = 0;
    bool host = false;  // a foreign host, not a device
  };
  // Holds the bus for one packet or one reset. A node or port that calls back into the bus from a
  // callback would deadlock; that is stopped with a message instead.
  class Busy {
   public:
    explicit Busy(const Bus& bus);
    ~Busy();

   private:
    const Bus& bus_;
  };

  void reset_locked();
  Entry* find_locked(const BusNode& node);
  const Entry* find_locked(const BusNode& node) const;
  uint16_t host_node_id_locked() const;
  template <typename Fn>
  ieee1394::Result transact(uint32_t generation, uint16_t node_id, RequestKind kind,
                            uint64_t offset, size_t bytes, Fn&& fn);
  bool plug_locked(BusNode& node, bool host);

  const Clock clock_;
  const BusOptions options_;
  mutable kern::LendingMutex lock_;
  mutable std::atomic<std::thread::id> holder_{};
  std::vector<Entry> devices_;
  uint32_t generation_ = 1;
  ieee1394::HostPort* port_ = nullptr;
  uint32_t host_node_ = 0;                 // the local host's node number this generation
  std::optional<uint32_t> host_position_;  // see set_host_position
  FunctionFaults function_faults_;
  kern::LendingMutex answers_lock_;
  uint32_t answer_value_ = 0;
  uint32_t answers_left_ = 0;
  std::atomic<uint32_t> host_capabilities_{options_.host_capabilities};
  std::mt19937_64 random_;
  BusCounters counters_;
  BusIsochState isoch_;
};

}  // namespace sim
