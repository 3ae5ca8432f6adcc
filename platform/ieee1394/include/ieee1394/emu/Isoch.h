// The isochronous side of the seam between the emulated 1394 bus driver and the bus. The bus
// (the simulator) owns the channel and bandwidth registers, the cycle timer and the devices'
// packets; the bus driver owns the host's resources and descriptor lists and runs the cycles:
// it asks the link to run one cycle at a time, and the link calls back with what the host sends
// and receives in that cycle.
#pragma once

#include <cstdint>
#include <span>

#include "kernel/types.h"

namespace ieee1394 {

inline constexpr uint32_t kIsochChannels = 64;
inline constexpr uint32_t kIsochAnyChannel = 0xFFFF'FFFF;
inline constexpr uint32_t kIsochTagCip = 1;  // tag of packets that carry a CIP header

// One stream packet on the wire. `data` is the packet's data field (CIP header and data blocks,
// wire order); the header's data_length is data.size().
struct IsochPacket {
  uint16_t source_node_id = 0;  // the talker; set by the bus
  uint8_t channel = 0;
  uint8_t tag = kIsochTagCip;
  uint8_t sy = 0;
  std::span<const uint8_t> data;
};

// One bus cycle as the link runs it, with the faults it asks the host to apply.
struct IsochCycle {
  uint64_t cycle = 0;       // running count of cycles since the bus's timer started
  uint32_t cycle_time = 0;  // the cycle-time register at the start of the cycle (offset 0)
  uint64_t talk_skip = 0;   // channels whose running host talker misses this cycle
};

// What the host sends in a cycle and which channels it listens to.
struct IsochHostCycle {
  std::span<const IsochPacket> talk;  // at most one packet per channel; valid until run_cycle ends
  uint64_t listen_channels = 0;       // bit n: the host takes packets of channel n
  uint64_t skipped = 0;               // talkers that missed this cycle as IsochCycle asked
};

// The host's side of a cycle (the bus driver). The link calls it while it holds the bus: it must
// not call the link or the controller back.
class IsochHost {
 public:
  virtual IsochHostCycle begin_cycle(const IsochCycle& cycle) = 0;
  // A packet on a channel the host listens to, sent by a device in this cycle.
  virtual void receive(const IsochCycle& cycle, const IsochPacket& packet) = 0;

 protected:
  ~IsochHost() = default;
};

// The link's isochronous side: the bus's resource registers, its cycle timer and its packets.
class IsochLink {
 public:
  // A channel: `requested` 0..63, or kIsochAnyChannel for the lowest free one. False when it is
  // taken (or none is left). `available` receives the free channels afterwards (bit n = channel n).
  virtual bool allocate_channel(uint32_t requested, uint32_t* channel, uint64_t* available) = 0;
  // False when the channel was not allocated.
  virtual bool free_channel(uint32_t channel) = 0;
  // Bytes per cycle at S400. False when the budget cannot hold them; `remaining` is what is left
  // afterwards either way.
  virtual bool allocate_bandwidth(uint32_t bytes, uint32_t* remaining) = 0;
  virtual void free_bandwidth(uint32_t bytes) = 0;

  // The cycle the bus's timer is in now (running count; the register's cycle is this mod 8000).
  virtual uint64_t current_cycle() const = 0;
  // How many cycles the host runs per clock deadline.
  virtual uint32_t batch_cycles() const = 0;
  // Runs one cycle: the host's packets go out, the devices' packets come in.
  virtual void run_cycle(uint64_t cycle, IsochHost& host) = 0;

  // An injected fault the bus driver applies itself: nonzero, the descriptor list of `channel`
  // that completes now ends with this status instead of success. Called from inside run_cycle's
  // callbacks, so it must not need the bus.
  virtual NTSTATUS list_fault(uint32_t channel) = 0;

 protected:
  ~IsochLink() = default;
};

}  // namespace ieee1394
