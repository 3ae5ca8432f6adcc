// Devices on a bus with no machine around it: the test plays the host's side of each cycle and
// runs the cycles itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "kova/registers.h"
#include "sim/Bus.h"
#include "sim/IsochWire.h"
#include "sim/KovaDevice.h"

namespace sim::testing {

// The host's side: sends what a test queues, keeps every packet of the channels it listens to.
class HostDouble final : public ieee1394::IsochHost {
 public:
  struct Received {
    uint64_t cycle;
    std::vector<uint8_t> data;
  };

  uint64_t listen = 0;
  // Per channel, the packet to send in the next cycle (sent once).
  std::map<uint8_t, std::vector<uint8_t>> next;
  std::map<uint8_t, std::vector<Received>> received;

  ieee1394::IsochHostCycle begin_cycle(const ieee1394::IsochCycle&) override {
    sending_.clear();
    packets_.clear();
    for (auto& [channel, data] : next) sending_.push_back({channel, std::move(data)});
    next.clear();
    for (auto& [channel, data] : sending_) {
      ieee1394::IsochPacket p;
      p.channel = channel;
      p.data = data;
      packets_.push_back(p);
    }
    return {packets_, listen, 0};
  }
  void receive(const ieee1394::IsochCycle& cycle, const ieee1394::IsochPacket& packet) override {
    received[packet.channel].push_back(
        {cycle.cycle, std::vector<uint8_t>(packet.data.begin(), packet.data.end())});
  }

 private:
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sending_;
  std::vector<ieee1394::IsochPacket> packets_;
};

class IsochBusTest : public ::testing::Test {
 protected:
  IsochBusTest() : bus([] { return int64_t(0); }) {}
  ~IsochBusTest() override {
    for (auto& d : devices) bus.unplug(*d);
  }

  KovaDevice& plug(const char* model, uint32_t rate_index = kVESK_KOVA_RATE_48K,
                   uint32_t source = kVESK_KOVA_CLOCK_INTERNAL) {
    auto preset = kova_preset(model, uint32_t(devices.size()));
    preset->layout.clock_select = kova::clock_select(source, rate_index);
    devices.push_back(std::make_unique<KovaDevice>(std::move(*preset)));
    EXPECT_TRUE(bus.add(*devices.back()));
    return *devices.back();
  }

  // Entry `entry` of the TX (or RX) section on `channel`, and streaming on.
  static void stream_on(KovaDevice& device, bool tx, uint32_t entry, uint32_t channel) {
    const KOVA_SECTIONS s = device.sections();
    const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
    const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
    device.poke(kova::stream_entry_bytes(offset, size, entry), channel);
    device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
  }
  static void set_clock(KovaDevice& device, uint32_t source, uint32_t rate_index) {
    device.poke(device.global_byte(kKovaGlobalClockSelect), kova::clock_select(source, rate_index));
  }

  void run(uint64_t cycles) {
    for (uint64_t i = 0; i < cycles; ++i) bus.run_cycle(++cycle, host);
  }

  std::vector<std::unique_ptr<KovaDevice>> devices;  // outlive the bus
  Bus bus;
  HostDouble host;
  uint64_t cycle = 1000;
};

}  // namespace sim::testing
