// One simulated Kova device on a bus with a recording host and a hand-stepped clock: enough to
// watch what the device sends and when, without a machine.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "kova/byte_order.h"
#include "sim/Bus.h"
#include "sim/KovaDevice.h"
#include "sim/ManualScheduler.h"

namespace device_test {

// The host's side: one quadlet at kNotify that records what devices write (and when).
class RecordingHost final : public ieee1394::HostPort {
 public:
  static constexpr uint64_t kNotify = 0x0001'0000'0040;

  explicit RecordingHost(const sim::Scheduler& clock) : clock_(clock) {}
  void bus_reset(uint32_t) override {}
  // Only kNotify is answered. A read returns the last value written, big-endian, and a write is
  // recorded with the scheduler's time at that moment.
  ieee1394::Outcome host_request(uint16_t, ieee1394::Access access, uint64_t offset,
                                 std::span<uint8_t> data) override {
    if (offset != kNotify) return ieee1394::Outcome::kAddressError;
    std::lock_guard guard(lock_);
    if (access == ieee1394::Access::kRead) {
      ++reads_;
      kova::store_be32(data.data(), last_);
    } else {
      last_ = kova::load_be32(data.data());
      received_.push_back({last_, clock_.now()});
    }
    return ieee1394::Outcome::kComplete;
  }
  struct Quadlet {
    uint32_t value;
    int64_t time;
    bool operator==(const Quadlet&) const = default;
  };
  // Returns a copy taken under the lock, so a test can inspect it while devices keep writing.
  std::vector<Quadlet> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  std::vector<uint32_t> values() const {
    std::vector<uint32_t> out;
    for (const Quadlet& q : received()) out.push_back(q.value);
    return out;
  }
  int reads() const {
    std::lock_guard guard(lock_);
    return reads_;
  }

 private:
  const sim::Scheduler& clock_;
  mutable std::mutex lock_;
  std::vector<Quadlet> received_;
  uint32_t last_ = 0;
  int reads_ = 0;
};

class DeviceFixture : public ::testing::Test {
 public:
  explicit DeviceFixture(const char* model = "quel", sim::KovaDeviceOptions options = {})
      : device(*sim::kova_preset(model), options) {
    // The scheduler and host port are set before the device joins the bus. The destructor undoes
    // this in reverse order, unplugging the device before clearing the port.
    device.set_scheduler(&clock);
    bus.set_host_port(&host);
    bus.add(device);
  }
  ~DeviceFixture() override {
    bus.unplug(device);
    bus.set_host_port(nullptr);
  }

  // Dereferences the optional node id, so the device must still be on the bus.
  uint16_t node() { return *bus.node_id_of(device); }
  uint64_t mine() {
    return kova::owner_value(bus.topology().local_node_id, RecordingHost::kNotify);
  }
  // The compare-swap from no owner to this host returns the old owner. The assertion passes only
  // if the device had no owner before.
  void own() { ASSERT_EQ(lock_owner(kVESK_KOVA_NO_OWNER, mine()), kVESK_KOVA_NO_OWNER); }

  // Host-side requests, at register byte offsets.
  ieee1394::Result read(uint32_t byte, uint32_t* value) {
    std::array<uint8_t, 4> wire{};
    // The request uses the bus's current generation. The zeroed buffer makes the value 0 when no
    // data comes back.
    const auto r = bus.read(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE + byte, wire);
    *value = kova::load_be32(wire.data());
    return r;
  }
  ieee1394::Result write(uint32_t byte, uint32_t value) {
    std::array<uint8_t, 4> wire;
    kova::store_be32(wire.data(), value);
    return bus.write(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE + byte, wire);
  }
  ieee1394::Result lock(uint64_t compare, uint64_t swap, uint64_t* old) {
    return bus.compare_swap64(bus.generation(), node(),
                              kVESK_KOVA_REGISTER_BASE + device.global_byte(kKovaGlobalOwner),
                              compare, swap, old);
  }
  uint64_t lock_owner(uint64_t compare, uint64_t swap) {
    uint64_t old = 0;
    // A failed lock is a nonfatal test failure, and then 0 is returned.
    EXPECT_TRUE(lock(compare, swap, &old).ok());
    return old;
  }

  // Members are constructed in declaration order, so the clock exists before the host and the bus
  // capture it.
  sim::ManualScheduler clock;  // before the bus, whose clock it is
  RecordingHost host{clock};
  sim::KovaDevice device;
  sim::Bus bus{[this] { return clock.now(); }};
};

}  // namespace device_test
