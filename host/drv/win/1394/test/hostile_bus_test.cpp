// Devices that lay out their registers oddly, bus requests that fail, and bus states a host meets
// rarely: the driver must stream what it can, free what it took and never loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "ChildNode.h"
#include "Clock.h"
#include "ConfigDispatchLock.h"
#include "DeviceTable.h"
#include "IsochStreams.h"
#include "Reconfigure.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "kit/Mutex.h"
#include "kova/registers.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"

namespace orvane::testing {
namespace {

class HostileBusTest : public DriverTest {
 protected:
  explicit HostileBusTest(std::vector<std::string> models = {"tamberlo", "quel"},
                          sim::KovaDeviceOptions options = {})
      : DriverTest(std::move(models), options) {}

  void queue() {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    reconfigure_queue(sys());
  }
  // The master is active and every active device listens.
  void expect_streaming() {
    EXPECT_LT(sys().master_slot, kDevices);
    if (sys().master_slot < kDevices) {
      EXPECT_EQ(sys().devices[sys().master_slot].state, kDeviceStateActive);
    }
    for (ULONG slot = 0; slot < kDevices; ++slot) {
      if (device_active(sys().devices[slot])) {
        EXPECT_TRUE(listening(slot)) << "slot " << slot;
      }
    }
  }
  const CHILD_EXTENSION* audio_child() {
    return driver().children().find_if(
        [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio && child_present(c); });
  }
};

// ---- a stored master whose streams do not fit --------------------------------------------------

class FiveDevices : public HostileBusTest {
 protected:
  FiveDevices() : HostileBusTest({"tamberlo", "quel", "varnisk", "tamberlo", "quel"}) {}
};

TEST_F(FiveDevices, AMasterWithoutStreamsGivesTheClockAwayAndThePassDoesNotLoop) {
  install();
  settle();
  const ULONGLONG fifth = machine.device(4).guid();
  ASSERT_EQ(settings_write_binary(sys().service_path, kSettingMasterGuid, fifth), STATUS_SUCCESS);
  const ULONG passes = sys().passes_completed, teardowns = sys().teardowns_completed;
  queue();
  settle();
  run_ms(20000);
  EXPECT_LE(sys().passes_completed - passes, 2u);
  EXPECT_EQ(sys().teardowns_completed, teardowns);
  const ULONG fifth_slot = slot_of(machine.device(4));
  ASSERT_LT(fifth_slot, kDevices);
  if (sys().devices[fifth_slot].state != kDeviceStateActive) {
    EXPECT_NE(sys().master_slot, fifth_slot);
  }
  expect_streaming();
  // The user's choice stays stored for a pass where it can stream.
  ULONGLONG stored = 0;
  EXPECT_EQ(settings_read_binary(sys().service_path, kSettingMasterGuid, &stored), STATUS_SUCCESS);
  EXPECT_EQ(stored, fifth);
}

// ---- odd layouts -----------------------------------------------------------------------------

sim::KovaStream midi_only(uint32_t ports) {
  sim::KovaStream s;
  s.midi_ports = ports;
  return s;
}

// A further entry, or the last one replaced when the section is full.
void add_entry(std::vector<sim::KovaStream>& entries, size_t most, sim::KovaStream entry) {
  if (entries.size() >= most) entries.pop_back();
  entries.push_back(std::move(entry));
}

struct Layout {
  const char* what;
  std::function<void(sim::KovaLayout&)> edit;
};

class OddLayout : public HostileBusTest, public ::testing::WithParamInterface<Layout> {
 protected:
  OddLayout() : HostileBusTest({}) {}
};

TEST_P(OddLayout, TheDeviceStreamsItsOtherEntries) {
  sim::KovaModel model = *sim::kova_preset("varnisk", 3);
  GetParam().edit(model.layout);
  ASSERT_NE(machine.add_device("tamberlo"), nullptr);
  sim::KovaDevice* odd = machine.add_device(model);
  ASSERT_NE(odd, nullptr);
  install();
  settle();
  const ULONG slot = slot_of(*odd);
  ASSERT_LT(slot, kDevices);
  EXPECT_EQ(sys().devices[slot].state, kDeviceStateActive);
  expect_streaming();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OddLayout,
    ::testing::Values(
        Layout{"a MIDI-only TX entry",
               [](sim::KovaLayout& l) { add_entry(l.tx, kKovaTxCountMax, midi_only(1)); }},
        Layout{"a MIDI-only RX entry",
               [](sim::KovaLayout& l) { add_entry(l.rx, kKovaRxCountMax, midi_only(2)); }},
        Layout{"an empty name inside the list",
               [](sim::KovaLayout& l) {
                 l.tx[0].names_text = "In 1\\\\In 3\\In 4\\\\";
               }}),
    [](const auto& test) {
      std::string name = test.param.what;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

// ---- global section offsets and sizes in 64 bits ----------------------------------------------

TEST_F(HostileBusTest, GlobalSectionFieldsAreWorkedOutIn64Bits) {
  install();
  settle();
  sim::KovaDevice& d = machine.device(1);
  const ULONG slot = slot_of(d);
  const uint32_t size = d.peek(4);
  // A size whose byte count wraps 32 bits still copies the whole 360 bytes.
  d.poke(4, 0x40000018);
  queue();
  settle();
  EXPECT_EQ(sys().devices[slot].state, kDeviceStateActive);
  ULONG caps = 0;
  std::memcpy(&caps, sys().devices[slot].global + kKovaGlobalClockCaps, 4);
  EXPECT_EQ(caps, d.peek(d.global_byte(kKovaGlobalClockCaps)));
  EXPECT_NE(caps, 0u);
  d.poke(4, size);

  // An offset above 2^30 quadlets must not wrap onto the low registers.
  const uint32_t offset = d.peek(0);
  d.clear_log();
  d.poke(0, 0x40000000 + offset);
  queue();
  run_ms(3000);
  for (const auto& a : d.log())
    if (a.kind != sim::RequestKind::kRead) ADD_FAILURE() << "access at " << a.byte_offset;
  d.poke(0, offset);
  settle();
  expect_streaming();
}

// ---- failed bus requests leave nothing dangling ----------------------------------------------

TEST_F(HostileBusTest, AStreamWhoseStopFailsGoesWithItsDevice) {
  install();
  settle();
  // The second device first (the others rebuild after it), then the last one.
  for (size_t i : {size_t(1), size_t(0)}) {
    SCOPED_TRACE(i);
    machine.bus().function_faults().fail(machine.device(i).guid(), REQUEST_ISOCH_STOP, 1,
                                         STATUS_DEVICE_DATA_ERROR);
    machine.unplug(machine.device(i));
    settle();
    if (control() == nullptr) break;  // the last device took the control device along
    for (const IsochStream* s : sys().streams)
      if (s != nullptr) {
        EXPECT_NE(sys().devices[s->slot].target, nullptr);
      }
  }
  // The leak check at shutdown: nothing of the last device's streams is left.
}

TEST_F(HostileBusTest, RefusedDetachAndFreeAreTriedAgain) {
  install();
  settle();
  for (ULONG function : {REQUEST_ISOCH_DETACH_BUFFERS, REQUEST_ISOCH_FREE_RESOURCES}) {
    SCOPED_TRACE(function);
    machine.bus().function_faults().fail(0, function, 2, STATUS_DEVICE_DATA_ERROR);
    queue();
    settle();
    EXPECT_EQ(machine.bus().function_faults().failed() % 2, 0u);
    expect_streaming();
  }
  // The leak check at shutdown sees every resource record given back.
}

TEST_F(HostileBusTest, ARangeTheBusDriverKeepsKeepsItsContext) {
  install();
  settle();
  sim::KovaDevice& d = machine.device(0);
  DEVICE_RECORD& record = sys().devices[slot_of(d)];
  machine.bus().function_faults().fail(d.guid(), REQUEST_FREE_ADDRESS_RANGE,
                                       sim::FunctionFaults::kEvery, STATUS_DEVICE_DATA_ERROR);
  {
    ConfigDispatchLock lock(sys());
    EXPECT_FALSE(NT_SUCCESS(address_range_free(record)));
    EXPECT_NE(record.notify_mdl, nullptr);
    EXPECT_NE(record.notify_context, nullptr);
  }
  // The range is live: the device's next notification reaches a context that still exists.
  EXPECT_EQ(d.notify(kDeviceNotificationStatusChanged), ieee1394::Outcome::kComplete);
  settle();
  machine.bus().function_faults().clear();
}

// ---- ownership across a renumbering reset ----------------------------------------------------

class KeptOwners : public HostileBusTest {
 protected:
  static sim::KovaDeviceOptions keep() {
    sim::KovaDeviceOptions o;
    o.keep_owner_across_reset = true;
    return o;
  }
  KeptOwners() : HostileBusTest({"tamberlo", "quel"}, keep()) {}
};

TEST_F(KeptOwners, ThisHostsEarlierClaimIsItsOwnAfterItsNodeNumberChanges) {
  install();
  settle();
  ASSERT_NE(machine.add_device(*sim::kova_preset("varnisk", 1), keep()), nullptr);
  settle();
  for (size_t i = 0; i < 3; ++i) {
    const ULONG slot = slot_of(machine.device(i));
    ASSERT_LT(slot, kDevices);
    EXPECT_EQ(sys().devices[slot].state, kDeviceStateActive) << i;
  }
  expect_streaming();
}

TEST_F(KeptOwners, ADeviceAForeignHostTakesLosesItsChildren) {
  install();
  settle();
  const ULONG master = sys().master_slot;
  ASSERT_LT(master, kDevices);
  sim::KovaDevice* taken = nullptr;
  for (const auto& d : machine.devices())
    if (d->guid() == sys().devices[master].guid64) taken = d.get();
  ASSERT_NE(taken, nullptr);
  ASSERT_TRUE(sys().devices[master].midi_in_child || sys().devices[master].midi_out_child);
  sim::ForeignHost* other = machine.add_foreign_host();
  ASSERT_NE(other, nullptr);
  settle();
  taken->force_owner(*other->owner_value());
  machine.bus_reset();
  settle();
  EXPECT_EQ(sys().devices[master].state, kDeviceStateOwnedElsewhere);
  EXPECT_EQ(sys().devices[master].midi_in_child, 0);
  EXPECT_EQ(sys().devices[master].midi_out_child, 0);
  EXPECT_NE(sys().master_slot, master);
  if (const CHILD_EXTENSION* audio = audio_child()) {
    EXPECT_EQ(audio->device_slot, sys().master_slot);
  }
  expect_streaming();
}

// ---- a device whose streams stop fitting --------------------------------------------------------

class FourDevices : public HostileBusTest {
 protected:
  FourDevices() : HostileBusTest({"tamberlo", "quel", "varnisk", "tamberlo"}) {}
};

// At 96 kHz the bus no longer carries every device: one that streamed at 48 kHz falls to state 2
// while it stays on the bus, and its children must go with its streams.
TEST_F(FourDevices, ADeviceWhoseStreamsNoLongerFitLosesItsChildren) {
  install();
  settle();
  bool active_before[kDevices] = {};
  bool children_before[kDevices] = {};
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    active_before[slot] = device_active(sys().devices[slot]);
    children_before[slot] = sys().devices[slot].midi_in_child || sys().devices[slot].midi_out_child;
  }
  ASSERT_EQ(request_rate(machine.kernel().io().find_driver(kova::kServiceName), 4),
            STATUS_SUCCESS);
  settle();
  int fell = 0;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    if (!active_before[slot] || sys().devices[slot].state != kDeviceStateStreamFailed) continue;
    fell += children_before[slot] ? 1 : 0;
    EXPECT_EQ(sys().devices[slot].midi_in_child, 0) << "slot " << slot;
    EXPECT_EQ(sys().devices[slot].midi_out_child, 0) << "slot " << slot;
  }
  ASSERT_GT(fell, 0) << "no device with MIDI children fell out of streaming: the scenario no "
                        "longer shows the path";
  if (const CHILD_EXTENSION* audio = audio_child()) {
    EXPECT_EQ(audio->device_slot, sys().master_slot);
  }
  expect_streaming();
}

}  // namespace
}  // namespace orvane::testing
