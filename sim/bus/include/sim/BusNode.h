// A device node as the simulated bus sees it: a guid, an address space that answers reads,
// writes and locks, and a bus-reset hook.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ieee1394/emu/Controller.h"
#include "sim/IsochNode.h"

namespace sim {

class Bus;

// The three kinds of request a host sends to a node.
enum class RequestKind : uint8_t { kRead, kWrite, kLock };

class BusNode {
 public:
  // A node must leave its bus (unplug) before it is destroyed; one still on a bus stops the
  // program.
  virtual ~BusNode();

  virtual uint64_t guid() const = 0;

  // Requests from the host. `data` is in wire order (big-endian quadlets). The bus calls these
  // one at a time (the wire carries one packet at a time) and a node must not call the bus from
  // inside them.
  virtual ieee1394::Outcome read(uint64_t offset, std::span<uint8_t> data) = 0;
  virtual ieee1394::Outcome write(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual ieee1394::Outcome compare_swap64(uint64_t offset, uint64_t compare, uint64_t swap,
                                           uint64_t* old_value) = 0;
  // The bus has reset and the node keeps `node_id` in `generation`. Same rule as above.
  virtual void bus_reset(uint32_t generation, uint16_t node_id) = 0;
  // Asked before every request the node would answer: a result fails the request on purpose
  // (fault injection) and the node does not carry it out. Same rule as above.
  virtual std::optional<ieee1394::Result> intercept(RequestKind /*kind*/, uint64_t /*offset*/,
                                                    size_t /*bytes*/) {
    return std::nullopt;
  }

  // Isochronous cycles: the bus calls these once per cycle, in this order, while it holds the bus
  // (same rule: no calls back into the bus). A node without isochronous traffic keeps the
  // defaults.
  virtual IsochNodeCycle isoch_begin_cycle(uint64_t /*cycle*/) { return {}; }
  virtual void isoch_talk(const IsochCycleContext& /*cycle*/, IsochTalker& /*out*/) {}
  virtual void isoch_receive(const IsochCycleContext& /*cycle*/,
                             const ieee1394::IsochPacket& /*packet*/) {}
  // After every node has talked: the cycle is over for this node (a node may hold its own state
  // from isoch_begin_cycle to here).
  virtual void isoch_end_cycle() {}

  // The bus the node is on (null when it is on none). Set by the bus.
  Bus* bus() const { return bus_.load(std::memory_order_acquire); }

 private:
  friend class Bus;
  std::atomic<Bus*> bus_{nullptr};
};

}  // namespace sim
