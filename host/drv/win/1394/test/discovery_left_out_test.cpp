// A device whose discovery fails the same way on consecutive passes is left out of streaming
// (state 2, with the reason) while the other devices stream and the driver goes quiet; it tries
// again when it reports new sections, after a bus reset and when it is plugged in again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "DeviceTable.h"
#include "IsochStreams.h"
#include "driver_fixture.h"
#include "kit/Mutex.h"
#include "kova/control_codes.h"
#include "kova/records.h"
#include "kova/registers.h"
#include "orvane/Inspect.h"

namespace orvane::testing {
namespace {

class DiscoveryLeftOutTest : public DriverTest {
 protected:
  void SetUp() override {
    install();
    handle = open_control();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { close(handle); }

  PDRIVER_OBJECT driver_object() { return machine.kernel().io().find_driver("OrvaneFirewire"); }
  bool busy() { return snapshot_bus(driver_object()).busy; }

  sim::KovaDevice& device_in(ULONG slot) {
    for (FirewireDevice* f : fdos())
      if (f->slot() == slot) return device_of(f);
    ADD_FAILURE() << "no device in slot " << slot;
    return *machine.devices().front();
  }
  // Machine time until the driver has nothing pending, in 100 ms steps (at most `bound_ms`).
  int64_t ms_until_quiet(int64_t bound_ms) {
    const int64_t start = machine.now();
    while (busy() && machine.now() - start < bound_ms * 10'000) run_ms(100);
    return (machine.now() - start) / 10'000;
  }
  // A client's speaker-map set: it asks for a reconfiguration.
  void speaker_map_set() {
    SPEAKER_MAP map{};
    const Reply reply = request(handle, kova::kIoctlBusSpeakerMapSet, map);
    EXPECT_TRUE(reply.ok) << reply.error;
  }
  uint32_t tx_count_byte(const sim::KovaDevice& d) { return 4 * d.sections().tx_offset; }
  DEVICE_INFO info_of(ULONG slot) {
    BUS_STATE state{};
    const Reply reply = request(handle, kova::kIoctlBusStateGet, nullptr, 0, &state, sizeof state);
    EXPECT_TRUE(reply.ok) << reply.error;
    for (uint32_t i = 0; i < state.device_count && i < kVESK_KOVA_DEVICES; ++i)
      if (state.devices[i].idx == slot) return state.devices[i];
    ADD_FAILURE() << "no DEVICE_INFO for slot " << slot;
    return {};
  }
  // The device is out, says why, and the others stream with their own master.
  void expect_left_out(ULONG slot) {
    const DEVICE_RECORD& r = sys().devices[slot];
    EXPECT_EQ(r.state, kDeviceStateStreamFailed);
    EXPECT_EQ(info_of(slot).state, kDeviceStateStreamFailed);
    for (const DeviceSnapshot& d : snapshot_devices(driver_object())) {
      if (d.slot == slot) {
        EXPECT_NE(d.left_out.find("TX count 0"), std::string::npos) << d.left_out;
      } else {
        EXPECT_TRUE(d.left_out.empty()) << d.left_out;
      }
    }
    EXPECT_FALSE(listening(slot));
    EXPECT_NE(sys().master_slot, slot);
    for (ULONG s = 0; s < kDevices; ++s) {
      if (s == slot || sys().devices[s].target == nullptr) continue;
      EXPECT_EQ(sys().devices[s].state, kDeviceStateActive) << "slot " << s;
      EXPECT_TRUE(listening(s)) << "slot " << s;
    }
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
};

// The control-code fuzzer's input: a register write of 392 zero bytes from the nickname on (it
// clears the TX section's count too), then a speaker-map set.
TEST_F(DiscoveryLeftOutTest, TheFuzzersRegisterWriteLeavesThatDeviceOutAndTheOtherStreams) {
  const ULONG slot = 0;
  std::vector<UCHAR> write(408, 0);
  const OHCI_HEADER header{0xFFFF, 0xE000'0034u, 392, slot};
  std::memcpy(write.data(), &header, sizeof header);
  std::vector<UCHAR> out(32, 0xA5);
  const Reply written = request(handle, kova::kIoctlDeviceOhciWrite, write.data(),
                                DWORD(write.size()), out.data(), DWORD(out.size()));
  ASSERT_TRUE(written.ok) << written.error;  // a user may write these registers
  EXPECT_EQ(device_in(slot).peek(tx_count_byte(device_in(slot))), 0u);
  speaker_map_set();
  run_ms(1);
  const ULONG passes = sys().passes_completed, teardowns = sys().teardowns_completed;

  const int64_t quiet_ms = ms_until_quiet(30'000);
  EXPECT_FALSE(busy());
  EXPECT_LE(quiet_ms, 6'000);
  // Two passes fail alike with a teardown between them; the second goes on without the device.
  EXPECT_EQ(sys().passes_completed - passes, 2u);
  EXPECT_EQ(sys().teardowns_completed - teardowns, 1u);
  expect_left_out(slot);

  // Quiet for good, and later passes leave it out at once.
  run_ms(5'000);
  EXPECT_EQ(sys().passes_completed - passes, 2u);
  speaker_map_set();
  settle();
  EXPECT_EQ(sys().passes_completed - passes, 3u);
  EXPECT_EQ(sys().teardowns_completed - teardowns, 1u);
  expect_left_out(slot);
}

TEST_F(DiscoveryLeftOutTest, ALeftOutDeviceTriesAgainOnNewSectionsAResetOrAPlugAndNotBefore) {
  sim::KovaDevice& device = device_in(0);
  const uint32_t count_at = tx_count_byte(device);
  const uint32_t count = device.peek(count_at);
  struct Case {
    const char* what;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"new sections", [&] { device.notify(kDeviceNotificationTxChanged); }},
      {"bus reset", [&] { machine.bus_reset(); }},
      {"plugged again",
       [&] {
         machine.unplug(device);
         settle();
         ASSERT_TRUE(machine.replug(device));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.poke(count_at, 0);
    speaker_map_set();
    settle();
    const ULONG slot = slot_of(device);
    ASSERT_LT(slot, kDevices);
    expect_left_out(slot);
    // Sections mended behind the driver's back change nothing by themselves.
    device.poke(count_at, count);
    speaker_map_set();
    settle();
    EXPECT_EQ(sys().devices[slot].state, kDeviceStateStreamFailed);
    EXPECT_FALSE(listening(slot));

    c.mend();
    settle();
    const ULONG back = slot_of(device);
    ASSERT_LT(back, kDevices);
    EXPECT_EQ(sys().devices[back].state, kDeviceStateActive);
    EXPECT_TRUE(listening(back));
    EXPECT_TRUE(sys().devices[back].left_out == 0);
  }
}

TEST_F(DiscoveryLeftOutTest, FailuresThatDifferFromPassToPassLeaveNoDeviceOut) {
  // Each pass finds another TX count just before discovery: 0, then 3 (both refused, not alike),
  // then the device's own. Every failure gets a fresh start and the device streams at the end.
  sim::KovaDevice& device = device_in(0);
  const uint32_t count_at = tx_count_byte(device);
  const std::vector<uint32_t> counts = {0, 3, device.peek(count_at)};
  size_t pass = 0;
  std::function<void()> next = [&] {
    device.poke(count_at, counts[pass]);
    if (++pass < counts.size()) services.during_pass = next;
  };
  services.during_pass = next;
  const ULONG passes = sys().passes_completed, teardowns = sys().teardowns_completed;
  speaker_map_set();
  settle();
  EXPECT_EQ(pass, counts.size());
  EXPECT_EQ(sys().passes_completed - passes, 3u);
  EXPECT_EQ(sys().teardowns_completed - teardowns, 2u);
  EXPECT_EQ(sys().devices[0].state, kDeviceStateActive);
  EXPECT_EQ(sys().devices[0].left_out, 0);
  EXPECT_TRUE(listening(0));
}

}  // namespace
}  // namespace orvane::testing
