// The seam between the emulated 1394 bus driver and the bus it drives. The simulator implements
// `Controller` (the host's link to the bus); the bus driver implements `HostPort` (what the host
// does when the bus calls it). The driver finds the controller of its machine through
// `controller_for(kern::current_kernel())`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ieee1394/emu/Isoch.h"
#include "kernel/types.h"

namespace kern {
class Kernel;
}

namespace ieee1394 {

// How a transaction ended, as the link reports it.
enum class Outcome : uint8_t {
  kComplete,         // ack/response complete
  kStaleGeneration,  // the request's generation is not the bus's
  kNoNode,           // no node with that ID answers in this generation
  kTimeout,          // no response within the split time-out
  kAddressError,     // the node has nothing at that offset
  kTypeError,        // the node refuses this kind of access there
  kInjected,         // a fault injected by the simulator; `status` says what to report
};

struct Result {
  Outcome outcome = Outcome::kComplete;
  NTSTATUS status = 0;  // only for kInjected
  bool ok() const { return outcome == Outcome::kComplete; }
};

struct DeviceNode {
  uint16_t node_id;  // valid in the topology's generation only
  uint64_t guid;
};

// The bus as it stands after the last reset.
struct Topology {
  uint32_t generation = 0;
  uint16_t local_node_id = 0;
  std::vector<DeviceNode> devices;
};

// What the host's side of the bus does for requests that come from devices.
enum class Access : uint8_t { kRead, kWrite };

class HostPort {
 public:
  // After every reset, with the new topology in place. Runs on the thread that reset the bus, with
  // the bus busy: queue work, do not call the controller from here.
  virtual void bus_reset(uint32_t generation) = 0;
  // A device reads or writes the host's address space (`data` holds big-endian bytes; a read
  // fills it). Same rule: no calls back into the controller.
  virtual Outcome host_request(uint16_t source_node_id, Access access, uint64_t offset,
                               std::span<uint8_t> data) = 0;
  // The bus's timer jumped ahead (a test stepped it): run the cycles that are due now.
  virtual void isoch_wake() {}

 protected:
  ~HostPort() = default;
};

class Controller {
 public:
  virtual ~Controller() = default;

  virtual Topology topology() const = 0;
  virtual uint32_t generation() const = 0;
  // The 32-bit cycle time register, read now.
  virtual uint32_t cycle_time() const = 0;
  // What REQUEST_ISOCH_QUERY_CYCLE_TIME reports to the stack of the device with `guid`: the
  // register, unless the controller was told to answer otherwise.
  virtual uint32_t cycle_time_query(uint64_t /*guid*/) { return cycle_time(); }
  virtual uint32_t host_capabilities() const = 0;  // HOST_INFO_* flags
  virtual uint64_t host_guid() const = 0;

  // Asynchronous transactions to a device node, in `generation`. Data in wire order.
  virtual Result read(uint32_t generation, uint16_t node_id, uint64_t offset,
                      std::span<uint8_t> data) = 0;
  virtual Result write(uint32_t generation, uint16_t node_id, uint64_t offset,
                       std::span<const uint8_t> data) = 0;
  // 8-byte compare-swap; operands and `old_value` as numbers (the wire carries them high quadlet
  // first). `old_value` is set whenever the outcome is kComplete.
  virtual Result compare_swap64(uint32_t generation, uint16_t node_id, uint64_t offset,
                                uint64_t compare, uint64_t swap, uint64_t* old_value) = 0;

  // Attaches the host's side; null detaches. Once this returns, no earlier call into the previous
  // port is still running.
  virtual void set_host_port(HostPort* port) = 0;

  // The isochronous side; null when the link has none.
  virtual IsochLink* isoch() { return nullptr; }

  // Fault injection at the bus driver's door: asked once per request block sent down the stack
  // of the device with `guid`, before it is carried out; a status other than STATUS_SUCCESS
  // fails the request with that status.
  virtual NTSTATUS request_fault(uint64_t /*guid*/, uint32_t /*function*/) { return 0; }
};

// The controller of a machine. The machine registers it before the bus driver loads and removes
// it after the driver is gone.
void register_controller(kern::Kernel& kernel, Controller* controller);
void unregister_controller(kern::Kernel& kernel);
Controller* controller_for(kern::Kernel& kernel);

}  // namespace ieee1394
