// The per-device and routing setters of the control device, driven from the client process: the
// disabled state, the nickname, the speaker map and the AC-3 routes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "IsochStream.h"
#include "IsochStreams.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kova/control_codes.h"
#include "kova/records.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

// Path of the service key where the setters store their values. The tests read them back through
// `registry()`.
constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

// Widens each byte on its own, which keeps ASCII setting names as they are.
std::u16string wide(const char* text) {
  return std::u16string(text, text + std::strlen(text));
}

class DeviceSettingsTest : public DriverTest {
 protected:
  // Every test starts with the driver installed and one control handle open. A failed open stops
  // the test before its body.
  void SetUp() override {
    install();
    handle = open_control();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  // Closes the handle, then settles so a pass queued by the test's last setter runs before the
  // fixture ends.
  void TearDown() override {
    close(handle);
    settle();
  }

  kern::Registry& registry() { return machine.kernel().registry(); }
  // The slot that device's object holds, which the tests pass as `idx`.
  ULONG slot_of(size_t device) { return fdos()[device]->slot(); }
  // A slot no device holds.
  ULONG empty_slot() {
    // Scans slots 0 to `kDevices` - 1 for one with no target. If all are taken, it records a
    // failure and returns 0, a slot in use.
    for (ULONG s = 0; s < kDevices; ++s)
      if (sys().devices[s].target == nullptr) return s;
    ADD_FAILURE() << "no empty slot";
    return 0;
  }
  // Reads the nickname field of the slot's global record as exactly `kKovaNicknameBytes` bytes,
  // zeros included, so trailing zero bytes also take part in comparisons.
  std::string cached_nickname(ULONG slot) {
    return std::string(
        reinterpret_cast<const char*>(sys().devices[slot].global) + kKovaGlobalNickname,
        kKovaNicknameBytes);
  }
  // The pass the last setter asked for runs to its end.
  void reconfigure_now() { settle(); }

  // Only `idx` and `state` are filled; the rest of the record stays zero.
  Reply disabled_set(ULONG idx, ULONG state) {
    DEVICE_INFO info{};
    info.idx = idx;
    info.state = state;
    return request(handle, kova::kIoctlDeviceDisabledSet, info);
  }
  // The output argument picks the side: 1 maps render positions and 0 capture positions, as the
  // speaker-map tests use it.
  Reply speaker_map_set(ULONG position, ULONG channel, ULONG output) {
    SPEAKER_MAP map{position, channel, output};
    return request(handle, kova::kIoctlBusSpeakerMapSet, map);
  }
  Reply ac3_route_set(ULONG channel, ULONG ac3) {
    AC3_ROUTE route{channel, ac3};
    return request(handle, kova::kIoctlBusAc3RouteSet, route);
  }
  static void expect_refused(const Reply& reply, DWORD error) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, error);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
};

// A stream with one of its channels. Comparing both fields lets routes and names be matched, and
// `operator<<` lets gtest print a mismatch.
struct Pair {
  ULONG stream;
  ULONG channel;
  bool operator==(const Pair&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pair& p) {
  return out << "(" << p.stream << "," << p.channel << ")";
}

// ---- disabled state -----------------------------------------------------------------------------

TEST_F(DeviceSettingsTest, DisablingAndEnablingAnActiveDeviceReconfigures) {
  const ULONG slot = slot_of(0);
  char name[kSettingNameBytes];
  name_device_disabled(name, sys().devices[slot].guid64);
  // Disables, then re-enables, the same slot. `services` is cleared each round so `count()` sees
  // only that round's calls.
  for (ULONG state : {kDeviceStateDisabled, kDeviceStateActive}) {
    SCOPED_TRACE(state);
    services.clear();
    ASSERT_TRUE(disabled_set(slot, state).ok);
    // The value is stored under the name built from the device's `guid64` at once, before any
    // pass.
    EXPECT_EQ(registry().dword(kService, wide(name)), state);
    // The active device's state is not changed by the request itself. A pass is queued, and the
    // state changes only when that pass runs.
    EXPECT_EQ(sys().reconfigure_pending, 1u);
    reconfigure_now();
    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_EQ(sys().devices[slot].state, state);
  }
}

TEST_F(DeviceSettingsTest, DisablingAnInactiveSlotAppliesAtOnce) {
  const ULONG slot = slot_of(1);
  // Forced to an owner-error state so the device counts as inactive. The new state then takes
  // effect within the request, with no pass queued and no `ready_clear` call.
  sys().devices[slot].state = kDeviceStateOwnerError;
  services.clear();
  ASSERT_TRUE(disabled_set(slot, kDeviceStateDisabled).ok);
  EXPECT_EQ(sys().devices[slot].state, kDeviceStateDisabled);
  EXPECT_EQ(sys().reconfigure_pending, 0u);
  EXPECT_EQ(count("ready_clear"), 0u);
  settle();
  EXPECT_EQ(count("reconfigure"), 0u);
}

TEST_F(DeviceSettingsTest, DisabledStateRefusesOtherStatesEmptySlotsAndSlotFive) {
  const ULONG slot = slot_of(0);
  struct Case {
    const char* what;
    ULONG idx;
    ULONG state;
    ULONG slot_state;  // the slot's state while the request runs
  };
  // Each case sets its slot's state first. After the refusal, neither that state nor the pending
  // count may have moved.
  const Case cases[] = {
      {"state 7", slot, kDeviceStateRemoved, kDeviceStateActive},
      {"state 0", slot, kDeviceStateEmpty, kDeviceStateActive},
      {"state 8", slot, kDeviceStateOwnedElsewhere, kDeviceStateActive},
      {"empty slot", empty_slot(), kDeviceStateDisabled, kDeviceStateEmpty},
      {"surprise-removed device", slot, kDeviceStateDisabled, kDeviceStateRemoved},
      {"slot 5", kDevices, kDeviceStateDisabled, kDeviceStateActive},
  };
  char name[kSettingNameBytes];
  name_device_disabled(name, sys().devices[slot].guid64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `kDevices` is one past the last slot, so that case has no slot state to set or check.
    if (c.idx < kDevices) sys().devices[c.idx].state = c.slot_state;
    expect_refused(disabled_set(c.idx, c.state), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sys().reconfigure_pending, 0u);
    if (c.idx < kDevices) {
      EXPECT_EQ(sys().devices[c.idx].state, c.slot_state);
    }
    // The cases share one slot and some change its state, so it is put back to active for the next
    // case.
    sys().devices[slot].state = kDeviceStateActive;
  }
  // None of the refused requests left the disabled state stored under the device's setting name.
  EXPECT_NE(registry().dword(kService, wide(name)), kDeviceStateDisabled);
}

// ---- nickname -----------------------------------------------------------------------------------

TEST_F(DeviceSettingsTest, NicknamesUpToSixtyFourCharactersAreStoredAndListed) {
  const ULONG slot = slot_of(0);
  const ULONGLONG guid = sys().devices[slot].guid64;
  char name[kSettingNameBytes];
  name_nickname(name, guid);
  // 64 characters fill the record's last field: no zero byte follows inside the record.
  for (size_t length : {size_t(63), size_t(64)}) {
    SCOPED_TRACE(length);
    // The fill letter differs by length: 63 % 26 = 11 gives 'L', and 64 % 26 = 12 gives 'M'. So
    // the second round's value differs from the first.
    const std::string text(length, char('A' + length % 26));
    DEVICE_NICKNAME record{};
    record.idx = slot;
    // The record is zeroed, so a 63-character name is followed by a zero byte and a 64-character
    // one is not.
    std::memcpy(record.nickname, text.data(), length);
    const Reply reply = request(handle, kova::kIoctlDeviceNicknameSet, record);
    ASSERT_TRUE(reply.ok) << reply.error;
    // The reply is the whole record: the request fills in the device list as well as storing the
    // name.
    EXPECT_EQ(reply.bytes, sizeof(record));
    EXPECT_EQ(registry().string(kService, wide(name)), wide(text.c_str()));
    EXPECT_EQ(cached_nickname(slot), std::string(record.nickname, kKovaNicknameBytes));

    // Each listed device carries the `guid64` of the slot it names and is active. Only the slot
    // just named is checked for the new text.
    ASSERT_EQ(record.device_count, 2u);
    bool listed = false;
    for (ULONG i = 0; i < record.device_count; ++i) {
      const DEVICE_INFO& info = record.devices[i];
      EXPECT_EQ(info.guid64, sys().devices[info.idx].guid64);
      EXPECT_EQ(info.state, kDeviceStateActive);
      if (info.idx != slot) continue;
      listed = true;
      EXPECT_EQ(std::string(info.nickname, length), text);
    }
    EXPECT_TRUE(listed);
    // The next pass takes the stored value back, all 64 characters of it.
    EXPECT_EQ(sys().reconfigure_pending, 1u);
    reconfigure_now();
    // After the pass, the cached field again holds the stored text in its first `length` bytes.
    EXPECT_EQ(cached_nickname(slot).substr(0, length), text);
  }
}

TEST_F(DeviceSettingsTest, NicknameForSlotFiveIsRefused) {
  DEVICE_NICKNAME record{};
  // One past the last slot, so the request must be refused with no pass queued.
  record.idx = kDevices;
  std::memcpy(record.nickname, "Studio", 6);
  expect_refused(request(handle, kova::kIoctlDeviceNicknameSet, record), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sys().reconfigure_pending, 0u);
}

// ---- speaker map --------------------------------------------------------------------------------

TEST_F(DeviceSettingsTest, SpeakerMapSwapsThePositionsThatHoldTheChannels) {
  registry().set_dword(kService, u"Out Speaker Config", 0x3F);  // six speakers
  const auto name_pair = [&](ULONG n) {
    return Pair{sys().output_names[n].stream, sys().output_names[n].channel};
  };
  const auto route = [&](ULONG n) {
    return Pair{sys().render_routes[n].stream, sys().render_routes[n].channel};
  };
  // Taken before any request, since each swap changes the routes but not the names.
  const Pair channel0 = name_pair(0), channel3 = name_pair(3), channel5 = name_pair(5);

  // Channel 5 to position 3: position 5, which played it, takes channel 3.
  ASSERT_TRUE(speaker_map_set(3, 5, 1).ok);
  // The render-side request marks the children for rebuilding, as well as changing the routing.
  EXPECT_EQ(sys().children_rebuild, 1);
  reconfigure_now();
  EXPECT_EQ(route(3), channel5);
  EXPECT_EQ(route(5), channel3);

  // Channel 5 to position 0: position 3 now holds it and gets position 0's old channel.
  ASSERT_TRUE(speaker_map_set(0, 5, 1).ok);
  reconfigure_now();
  EXPECT_EQ(route(0), channel5);
  EXPECT_EQ(route(3), channel0);
  EXPECT_EQ(route(5), channel3);

  // The capture side has its own names and table.
  const Pair input4{sys().input_names[4].stream, sys().input_names[4].channel};
  ASSERT_TRUE(speaker_map_set(1, 4, 0).ok);
  reconfigure_now();
  EXPECT_EQ((Pair{sys().capture_routes[1].stream, sys().capture_routes[1].channel}), input4);
}

TEST_F(DeviceSettingsTest, SpeakerMapChecksItsBoundsTheLockAndARunningReconfiguration) {
  // Stereo on both sides: two positions; channels: every channel of the side.
  const ULONG outputs = sys().output_channels;
  const ULONG inputs = sys().input_channels;
  // More than two outputs are needed so that "the last output channel" lies beyond the two routed
  // positions.
  ASSERT_GT(outputs, 2u);
  struct Case {
    const char* what;
    SPEAKER_MAP map;
    std::function<void(bool)> state;  // set (true) and undo (false)
    DWORD error;                      // 0: accepted
  };
  const auto none = [](bool) {};
  // Stereo gives positions 0 and 1, so 2 is the first refused. Channel limits are the side's own
  // counts: `outputs` when output is 1, `inputs` when it is 0.
  const Case cases[] = {
      {"position at the speaker count", {2, 0, 1}, none, ERROR_INVALID_PARAMETER},
      {"output channel at the count", {0, outputs, 1}, none, ERROR_INVALID_PARAMETER},
      {"input channel at the count", {0, inputs, 0}, none, ERROR_INVALID_PARAMETER},
      {"last output channel, beyond the routed two", {1, outputs - 1, 1}, none, 0},
      {"locked by a stream",
       {0, 1, 1},
       [&](bool on) { sys().wdm_streams = on ? 1 : 0; },
       ERROR_GEN_FAILURE},
      {"reconfiguring", {0, 1, 1}, [&](bool on) { sys().reconfiguring = on ? 1 : 0; }, ERROR_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The state a case needs is set only around its request and undone right after, so later cases
    // start clean.
    c.state(true);
    SPEAKER_MAP map = c.map;
    const Reply reply = request(handle, kova::kIoctlBusSpeakerMapSet, map);
    c.state(false);
    // An accepted request queues a pass, and `reconfigure_now` runs it, so the pending count is
    // zero again for the next case.
    if (c.error == 0) {
      EXPECT_TRUE(reply.ok) << reply.error;
      EXPECT_EQ(sys().reconfigure_pending, 1u);
      reconfigure_now();
    } else {
      expect_refused(reply, c.error);
      EXPECT_EQ(sys().reconfigure_pending, 0u);
    }
  }
}

// ---- AC-3 routes --------------------------------------------------------------------------------

TEST_F(DeviceSettingsTest, Ac3RouteIsStoredAndAppliedByTheNextPass) {
  // The second channel of the one RX entry that can carry AC-3 (entry 1 of the second model).
  ULONG n = kChannels;
  // `n` stays at `kChannels` until a match is found, and the loop stops at the first output name
  // whose talk stream is entry 1 and whose channel is 1.
  for (ULONG i = 0; i < sys().output_channels && n == kChannels; ++i) {
    const IsochStream* s = isoch_stream_at(sys(), sys().output_names[i].stream, kStreamTalk);
    if (s && s->entry == 1 && sys().output_names[i].channel == 1) n = i;
  }
  ASSERT_LT(n, kChannels);
  const IsochStream* stream = isoch_stream_at(sys(), sys().output_names[n].stream, kStreamTalk);
  // The `guid64` of the device that owns the chosen stream, which the setter is expected to store.
  const ULONGLONG guid = sys().devices[stream->slot].guid64;
  const Pair before{sys().ac3_routes[0].stream, sys().ac3_routes[0].channel};
  // The route must differ beforehand, or the final check would pass without the pass doing
  // anything.
  ASSERT_NE(before, (Pair{sys().output_names[n].stream, 1}));

  // Route 0 stores three values under the "AC30" names: the device's `guid64` as 8 binary bytes,
  // the entry as the transceiver index, and the channel within that entry, here 1 and 1.
  ASSERT_TRUE(ac3_route_set(n, 0).ok);
  const auto stored = registry().value(kService, u"AC30 Device Index");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, ULONG(REG_BINARY));
  ULONGLONG stored_guid = 0;
  ASSERT_EQ(stored->data.size(), sizeof(stored_guid));
  std::memcpy(&stored_guid, stored->data.data(), sizeof(stored_guid));
  EXPECT_EQ(stored_guid, guid);
  EXPECT_EQ(registry().dword(kService, u"AC30 Transciever Index"), 1u);
  EXPECT_EQ(registry().dword(kService, u"AC30 Channel Index"), 1u);
  EXPECT_EQ(sys().reconfigure_pending, 1u);
  reconfigure_now();
  EXPECT_EQ((Pair{sys().ac3_routes[0].stream, sys().ac3_routes[0].channel}),
            (Pair{sys().output_names[n].stream, 1}));
}

TEST_F(DeviceSettingsTest, Ac3RouteRefusesBadRoutesAndChannelsAndWaitsForTheRebuild) {
  const ULONG outputs = sys().output_channels;
  struct Case {
    const char* what;
    ULONG channel;
    ULONG ac3;
    bool reconfiguring;
    DWORD error;
  };
  // Only routes 0 and 1 exist, so 2 is refused. The last checks confirm that neither route's
  // device value was written by any case.
  const Case cases[] = {
      {"route 2", 0, 2, false, ERROR_INVALID_PARAMETER},
      {"channel at the output count", outputs, 0, false, ERROR_INVALID_PARAMETER},
      {"reconfiguring", 0, 0, true, ERROR_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag is set only for the one request and cleared after it, so the other cases are not
    // answered busy.
    sys().reconfiguring = c.reconfiguring ? 1 : 0;
    expect_refused(ac3_route_set(c.channel, c.ac3), c.error);
    sys().reconfiguring = 0;
    EXPECT_EQ(sys().reconfigure_pending, 0u);
  }
  EXPECT_FALSE(registry().value(kService, u"AC30 Device Index").has_value());
  EXPECT_FALSE(registry().value(kService, u"AC31 Device Index").has_value());
}

}  // namespace
}  // namespace orvane::testing
