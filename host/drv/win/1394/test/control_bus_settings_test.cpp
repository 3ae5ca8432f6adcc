// The bus settings a user client reads and changes: the parameter lock, the reconfiguration the
// setters ask for, the buffer-size floor, the clock settings and the stop at a failed write.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Control.h"
#include "bus_settings_fixture.h"

namespace orvane::testing {
namespace {

// Drives the bus control device's settings requests through a test fixture and checks three
// things: what ends up in the stored settings, which notifications and rebuild requests follow,
// and which requests are refused. A typical case resets the stored values with store_defaults,
// sets up the holders or armed registry failures, clears the recorded service calls, sends one
// request, then reads back stored values and counts recorded calls such as "event 3",
// "ready_clear" and "reconfigure". settle lets a queued rebuild run. Cases that count
// reconfigurations call it first so they start from an empty queue. Registry write failures are
// armed by write ordinal and are disarmed with fail_value_write(0, STATUS_SUCCESS) before the next
// check.
constexpr DWORD kOk = ERROR_SUCCESS;
constexpr DWORD kRefused = ERROR_GEN_FAILURE;          // STATUS_UNSUCCESSFUL
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;    // STATUS_INVALID_PARAMETER
// Two GUIDs that differ from each other and from the stored master, so a master setter sent either
// one sees a change.
constexpr uint64_t kOtherGuid = 0x0011'2233'4455'6677ull;
constexpr uint64_t kThirdGuid = 0x0088'99AA'BBCC'DDEEull;

// Splits a 64-bit GUID into the two 32-bit input words the master setter takes, low word first:
// kOtherGuid gives 0x44556677 and then 0x00112233.
uint32_t low(uint64_t guid) {
  return uint32_t(guid);
}
uint32_t high(uint64_t guid) {
  return uint32_t(guid >> 32);
}

// ---- the parameter lock -------------------------------------------------------------------------

TEST_F(BusSettingsTest, LockedSettersRefuseWhileALockingClientOrAStreamIsOpen) {
  // One setter under test: its request code, its input words, the stored setting it targets and
  // the value that setting holds once the request is accepted.
  struct Setter {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
    const char* value;  // the setting the request changes
    uint32_t changed;   // its value once accepted
  };
  const Setter setters[] = {
      {"wdm", kova::kIoctlBusWdmEnableSet, {0}, kSettingWdmEnable, 0},
      {"operation mode", kova::kIoctlBusOperationModeSet, {2}, kSettingOperationMode, 2},
      {"speaker config", kova::kIoctlBusSpeakerConfigSet, {0x3F, 1}, kSettingOutSpeakerConfig,
       0x3F},
      {"master", kova::kIoctlBusMasterSet, {low(kOtherGuid), high(kOtherGuid)},
       kSettingUseInternalClock, 1},
      {"rate", kova::kIoctlBusSampleRateSet, {1}, kSettingSampleRateIndex, 1},
  };
  const struct {
    const char* name;
    Clients clients;
    bool locked;
  } holders[] = {
      {"nobody", Clients::None, false},
      {"a locking ASIO client", Clients::LockingAsio, true},
      {"only a no_lock ASIO client", Clients::NoLockAsioOnly, false},
      {"a class-driver stream", Clients::WdmStream, true},
  };
  // Every setter is tried against every holder. Only a locking ASIO client or a class-driver
  // stream makes the request fail with the general error, so a no_lock ASIO client alone leaves
  // all five setters accepted.
  for (const Setter& setter : setters) {
    for (const auto& holder : holders) {
      SCOPED_TRACE(std::string(setter.name) + " held by " + holder.name);
      store_defaults();
      // Read before hold and the request, so a refused request can be compared with the untouched
      // stored value.
      const std::optional<uint32_t> before = stored(setter.value);
      hold(holder.clients);
      // Clearing here limits the "event 3" count below to this one request.
      services.clear();
      EXPECT_EQ(send(setter.code, setter.input), holder.locked ? kRefused : kOk);
      EXPECT_EQ(stored(setter.value), holder.locked ? before : setter.changed);
      // A refusal tells nobody anything.
      if (holder.locked) {
        EXPECT_EQ(count("event 3"), 0u);
      }
      // Releases the holder so the next pair starts unlocked.
      hold(Clients::None);
    }
  }
}

TEST_F(BusSettingsTest, BufferSizeAndClockSourceAreNotLocked) {
  // Under either kind of lock, both buffer-size requests and the clock source request are
  // accepted. The ASIO request writes the same stored setting, so its 2048 replaces the 1024 from
  // the bus request.
  for (Clients clients : {Clients::LockingAsio, Clients::WdmStream}) {
    store_defaults();
    hold(clients);
    EXPECT_EQ(send(kova::kIoctlBusBufferSizeSet, {1024}), kOk);
    EXPECT_EQ(send(kova::kIoctlAsioBufferSizeSet, {2048}), kOk);
    EXPECT_EQ(stored(kSettingBufferSize), 2048u);
    EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {3}), kOk);
    EXPECT_EQ(stored(kSettingClockSource), 3u);
  }
}

// ---- the reconfiguration request ----------------------------------------------------------------

TEST_F(BusSettingsTest, TwoSettersBeforeTheRebuildRunsQueueOneReconfiguration) {
  const struct {
    const char* name;
    DWORD first_code;
    std::vector<uint32_t> first;
    DWORD second_code;
    std::vector<uint32_t> second;
    // Total "event 5" calls for the pair. Only the clock source case gives one, and a rate setter
    // that comes second adds none, as the master-then-rate case shows.
    size_t device_changed;
  } cases[] = {
      {"buffer size, WDM", kova::kIoctlBusBufferSizeSet, {1024}, kova::kIoctlBusWdmEnableSet, {0},
       0},
      {"speaker config, operation mode", kova::kIoctlBusSpeakerConfigSet, {0x0F, 0},
       kova::kIoctlBusOperationModeSet, {3}, 0},
      {"clock source, rate", kova::kIoctlBusClockSourceSet, {4}, kova::kIoctlBusSampleRateSet,
       {1}, 1},
      {"master, rate", kova::kIoctlBusMasterSet, {low(kOtherGuid), high(kOtherGuid)},
       kova::kIoctlBusSampleRateSet, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs any rebuild left queued by the previous case, so the pending count starts at zero.
    settle();
    store_defaults();
    services.clear();
    ASSERT_EQ(send(c.first_code, c.first), kOk);
    EXPECT_EQ(sys().reconfigure_pending, 1u);
    const auto first = services.calls();
    ASSERT_FALSE(first.empty());
    // InterfaceReady goes before ConfigChanged tells anyone.
    const auto ready = std::find(first.begin(), first.end(), "ready_clear");
    // Compares positions in the recorded call list: the readiness clear must come before the first
    // "event 3".
    EXPECT_LT(ready - first.begin(),
              std::find(first.begin(), first.end(), "event 3") - first.begin());
    const size_t cleared = count("ready_clear");
    EXPECT_EQ(cleared, 1u);

    // The second setter finds a rebuild already queued. It adds no readiness clear and no "event
    // 3", so both counts stay at one across the pair.
    ASSERT_EQ(send(c.second_code, c.second), kOk);
    EXPECT_EQ(count("ready_clear"), cleared) << "the second setter only writes the registry";
    EXPECT_EQ(count("event 3"), 1u);
    EXPECT_EQ(count("event 5"), c.device_changed);
    // Running the queue performs one reconfigure for both setters and no teardown.
    settle();
    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_EQ(count("teardown"), 0u);
  }
}

TEST_F(BusSettingsTest, DeviceChangedComesOnlyWithTheClockSourceAndTheRate) {
  const struct {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
    size_t device_changed;
  } cases[] = {
      {"buffer size", kova::kIoctlBusBufferSizeSet, {1024}, 0},
      {"wdm", kova::kIoctlBusWdmEnableSet, {0}, 0},
      {"operation mode", kova::kIoctlBusOperationModeSet, {2}, 0},
      {"speaker config", kova::kIoctlBusSpeakerConfigSet, {0x3F, 1}, 0},
      {"master", kova::kIoctlBusMasterSet, {low(kOtherGuid), high(kOtherGuid)}, 0},
      {"clock source", kova::kIoctlBusClockSourceSet, {3}, 1},
      {"rate", kova::kIoctlBusSampleRateSet, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    store_defaults();
    services.clear();
    ASSERT_EQ(send(c.code, c.input), kOk);
    EXPECT_EQ(count("event 3"), 1u);
    // Every setter gives one "event 3" and queues one rebuild, but "event 5" follows only the
    // clock source and the rate.
    EXPECT_EQ(count("event 5"), c.device_changed);
    EXPECT_EQ(sys().reconfigure_pending, 1u);
  }
}

TEST_F(BusSettingsTest, AnEqualValueChangesNothingAndTellsNobody) {
  const struct {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
  } cases[] = {
      {"buffer size", kova::kIoctlBusBufferSizeSet, {kDefaultBufferSize}},
      {"operation mode", kova::kIoctlBusOperationModeSet, {kDefaultOperationMode}},
      {"out speaker config", kova::kIoctlBusSpeakerConfigSet, {kDefaultSpeakerConfig, 1}},
      {"in speaker config", kova::kIoctlBusSpeakerConfigSet, {kDefaultSpeakerConfig, 0}},
      {"rate", kova::kIoctlBusSampleRateSet, {kDefaultSampleRateIndex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.clear();
    // Any write would fail the request.
    registry().fail_value_write(1, STATUS_ACCESS_DENIED);
    // A kOk reply here shows the setter compared the value with the stored default and never
    // wrote. The two speaker cases cover the out side (second word 1) and the in side (second word
    // 0).
    EXPECT_EQ(send(c.code, c.input), kOk);
    registry().fail_value_write(0, STATUS_SUCCESS);
    EXPECT_EQ(count("event 3"), 0u);
    EXPECT_EQ(count("ready_clear"), 0u);
    // An unchanged value also clears no readiness and queues no rebuild.
    EXPECT_EQ(sys().reconfigure_pending, 0u);
  }
}

// The WDM switch, the clock source and the master have no equality test: each re-applies.
TEST_F(BusSettingsTest, ReSelectingTheWdmSwitchClockSourceOrMasterRebuilds) {
  const struct {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
  } cases[] = {
      {"wdm", kova::kIoctlBusWdmEnableSet, {kDefaultWdmEnable}},
      {"clock source", kova::kIoctlBusClockSourceSet, {kDefaultClockSource}},
      {"master", kova::kIoctlBusMasterSet, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    store_defaults();
    std::vector<uint32_t> input = c.input;
    // The master case sends the GUID already stored, read at run time, in place of the table's {0,
    // 0}.
    if (c.code == kova::kIoctlBusMasterSet) input = {low(*stored_guid()), high(*stored_guid())};
    services.clear();
    EXPECT_EQ(send(c.code, input), kOk);
    // The value is unchanged, yet the request still notifies and queues a rebuild.
    EXPECT_EQ(count("event 3"), 1u);
    EXPECT_EQ(sys().reconfigure_pending, 1u);
  }
}

// ---- buffer size and operation mode -------------------------------------------------------------

TEST_F(BusSettingsTest, TheBufferSizeFloorFollowsTheRateBandAndTheTalkDescriptors) {
  const struct {
    ULONG packets_per_talk_descriptor;
    uint32_t rate_index;
    // Expected minimum for that k and rate index. For indexes 0 to 2 it is 16 times the larger of
    // 3k and 14 (k 6: 16 x 18 = 288; k 4: 16 x 14 = 224). Indexes 3 and 4 double that base, and 5
    // and 6 quadruple it (k 6: 1152).
    uint32_t floor;
  } cases[] = {
      // 3k packets outrun a 14-packet listen list.
      {6, 0, 288}, {6, 2, 288}, {6, 3, 576}, {6, 4, 576}, {6, 5, 1152}, {6, 6, 1152},
      // They do not: the listen list sets the floor.
      {4, 2, 224}, {4, 4, 448}, {4, 6, 896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.packets_per_talk_descriptor) + " rate index " +
                 std::to_string(c.rate_index));
    sys().packets_per_talk_descriptor = c.packets_per_talk_descriptor;
    store(kSettingSampleRateIndex, c.rate_index);
    // The request and a direct min_buffer_size call must give the same floor.
    EXPECT_EQ(get(kova::kIoctlBusBufferSizeMinGet), c.floor);
    EXPECT_EQ(min_buffer_size(sys()), c.floor);
  }
  store(kSettingSampleRateIndex, kDefaultSampleRateIndex);
}

TEST_F(BusSettingsTest, BufferSizeIsBoundedAndRaisedToTheFloorOutsideModeZero) {
  sys().packets_per_talk_descriptor = 6;  // floor 288 at 48 kHz
  const struct {
    uint32_t mode;
    uint32_t size;
    DWORD outcome;
    // Stored buffer size after the request. Sizes outside 32 to 32768 are rejected as invalid and
    // leave the default. Mode 0 keeps any accepted size. Other modes raise a size below the 288
    // floor to 288, so 32 becomes 288 while 289 stays.
    uint32_t stored;
  } cases[] = {
      {1, 31, kInvalid, kDefaultBufferSize},
      {1, 32769, kInvalid, kDefaultBufferSize},
      {0, 32, kOk, 32},  // mode 0 never raises
      {0, 100, kOk, 100},
      {1, 32, kOk, 288},
      {3, 100, kOk, 288},
      {1, 289, kOk, 289},
      {1, 32768, kOk, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " size " + std::to_string(c.size));
    store_defaults();
    // The stored mode is set before the request because the raise depends on it.
    store(kSettingOperationMode, c.mode);
    EXPECT_EQ(send(kova::kIoctlBusBufferSizeSet, {c.size}), c.outcome);
    EXPECT_EQ(stored(kSettingBufferSize), c.stored);
  }
}

TEST_F(BusSettingsTest, OperationModeIsBoundedAndLeavingModeZeroRaisesTheBufferSize) {
  sys().packets_per_talk_descriptor = 6;
  // Modes above 3 are refused with the general failure, not the invalid-parameter error that the
  // buffer size uses, and nothing is stored.
  EXPECT_EQ(send(kova::kIoctlBusOperationModeSet, {4}), kRefused);
  EXPECT_EQ(send(kova::kIoctlBusOperationModeSet, {0xFFFFFFFF}), kRefused);
  EXPECT_EQ(stored(kSettingOperationMode), kDefaultOperationMode);

  // The stored mode is no change: accepted while locked.
  hold(Clients::LockingAsio);
  EXPECT_EQ(send(kova::kIoctlBusOperationModeSet, {kDefaultOperationMode}), kOk);
  hold(Clients::None);

  store(kSettingOperationMode, 0);
  store(kSettingBufferSize, 64);
  // Leaving mode 0 with 64 stored raises the buffer size to the 288 floor within the same request.
  EXPECT_EQ(send(kova::kIoctlBusOperationModeSet, {2}), kOk);
  EXPECT_EQ(stored(kSettingOperationMode), 2u);
  EXPECT_EQ(stored(kSettingBufferSize), 288u);
  // The mode change is counted as one rebuild.
  EXPECT_EQ(sys().children_rebuild, 1);
  EXPECT_EQ(get(kova::kIoctlBusOperationModeGet), 2u);
  // Back to mode 0: nothing is lowered.
  EXPECT_EQ(send(kova::kIoctlBusOperationModeSet, {0}), kOk);
  EXPECT_EQ(stored(kSettingBufferSize), 288u);
}

// ---- getters and the speaker configuration ------------------------------------------------------

TEST_F(BusSettingsTest, GettersCreateAMissingValueWithItsDefault) {
  const struct {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
    const char* value;
    uint32_t fallback;
  } cases[] = {
      {"wdm", kova::kIoctlBusWdmEnableGet, {0}, kSettingWdmEnable, 1},
      {"operation mode", kova::kIoctlBusOperationModeGet, {0}, kSettingOperationMode, 1},
      {"out speaker config", kova::kIoctlBusSpeakerConfigGet, {0, 1}, kSettingOutSpeakerConfig,
       3},
      {"in speaker config", kova::kIoctlBusSpeakerConfigGet, {0, 0}, kSettingInSpeakerConfig, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored value comes back as it is. After erase, the getter returns the default and writes
    // it, which the stored() check then finds.
    store(c.value, 9);
    EXPECT_EQ(get(c.code, c.input), 9u);
    erase(c.value);
    EXPECT_EQ(get(c.code, c.input), c.fallback);
    EXPECT_EQ(stored(c.value), c.fallback);
    // Makes the next read of this value fail once.
    registry().fail_value_reads(wide(c.value), STATUS_ACCESS_DENIED, 1);
    std::vector<uint32_t> input = c.input;
    // The raw request uses one buffer for input and output, four bytes per word, so the failure
    // can be checked as ok false, ERROR_GEN_FAILURE and zero bytes returned.
    const Reply failed = request(handle_, c.code, input.data(), DWORD(input.size() * 4),
                                 input.data(), DWORD(input.size() * 4));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(failed.bytes, 0u);
  }
}

TEST_F(BusSettingsTest, SpeakerConfigurationPicksItsSideByTheOutputWord) {
  store(kSettingOutSpeakerConfig, 0x3F);
  store(kSettingInSpeakerConfig, 0x03);
  SPEAKER_CONFIG record{0, 7};  // any nonzero output is the render side
  Reply reply = request(handle_, kova::kIoctlBusSpeakerConfigGet, record);
  EXPECT_TRUE(reply.ok);
  // The reply fills the whole record, and its mask holds the out-side value because the output
  // word was nonzero.
  EXPECT_EQ(reply.bytes, sizeof(record));
  EXPECT_EQ(record.mask, 0x3Fu);

  // Output word 2 is nonzero, so only the out side is written and the in side keeps 0x03. The next
  // request, with output word 0, writes only the in side.
  EXPECT_EQ(send(kova::kIoctlBusSpeakerConfigSet, {0x33, 2}), kOk);
  EXPECT_EQ(stored(kSettingOutSpeakerConfig), 0x33u);
  EXPECT_EQ(stored(kSettingInSpeakerConfig), 0x03u);
  EXPECT_EQ(send(kova::kIoctlBusSpeakerConfigSet, {0x0F, 0}), kOk);
  EXPECT_EQ(stored(kSettingOutSpeakerConfig), 0x33u);
  EXPECT_EQ(stored(kSettingInSpeakerConfig), 0x0Fu);
  // After the two accepted sets, the rebuild counter reads one.
  EXPECT_EQ(sys().children_rebuild, 1);

  // The class drivers' request shares the apply: render side, the same equality test.
  services.clear();
  {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    // Runs under the dispatch mutex. 0x33 on the render side equals the stored out value, so the
    // shared equality test skips it and no "event 3" follows.
    EXPECT_EQ(speaker_config_apply(sys(), 0x33, 1), STATUS_SUCCESS);
  }
  EXPECT_EQ(count("event 3"), 0u);
}

// ---- the clock master and the clock source ------------------------------------------------------

TEST_F(BusSettingsTest, MasterSetterStartsANewMasterOnItsInternalClock) {
  // The GUID stored at the start, restored before each case.
  const uint64_t current = *stored_guid();
  const struct {
    const char* name;
    uint64_t guid;
    uint32_t internal;
  } cases[] = {
      {"the stored master", current, 0},
      {"another master", kOtherGuid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_guid(current);
    // 7 matches neither expected result, so the check shows the setter wrote 0 or 1 itself.
    store(kSettingUseInternalClock, 7);
    EXPECT_EQ(send(kova::kIoctlBusMasterSet, {low(c.guid), high(c.guid)}), kOk);
    EXPECT_EQ(stored_guid(), c.guid);
    // Re-selecting the stored master writes 0. A different master writes 1.
    EXPECT_EQ(stored(kSettingUseInternalClock), c.internal);
    EXPECT_EQ(sys().children_rebuild, 1);
  }

  // Nothing stored to compare with: refused, nothing written.
  erase(kSettingMasterGuid);
  store(kSettingUseInternalClock, 7);
  // With no stored GUID to compare, the request is refused before any write, so the 7 survives.
  EXPECT_EQ(send(kova::kIoctlBusMasterSet, {low(kOtherGuid), high(kOtherGuid)}), kRefused);
  EXPECT_FALSE(stored_guid().has_value());
  EXPECT_EQ(stored(kSettingUseInternalClock), 7u);
}

TEST_F(BusSettingsTest, ClockSourceKeepsTheRunningMasterAndNeverStoresAnEmptySlot) {
  // Indexes from 13 up, including the largest word, are rejected as invalid parameters and store
  // nothing.
  EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {13}), kInvalid);
  EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {0xFFFFFFFF}), kInvalid);
  EXPECT_EQ(stored(kSettingClockSource), kDefaultClockSource);

  // An active master: its GUID is stored with the source.
  const uint64_t running = master_guid();
  ASSERT_NE(running, 0u);
  store_guid(kOtherGuid);
  // With an active master in the slot, the setter stores the running master's GUID next to the
  // source, overwriting kOtherGuid.
  EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {12}), kOk);
  EXPECT_EQ(stored(kSettingClockSource), 12u);
  EXPECT_EQ(stored_guid(), running);

  // No master, or one that is not active: the stored choice stays.
  const ULONG master = sys().master_slot;
  for (const bool slot_empty : {true, false}) {
    SCOPED_TRACE(slot_empty ? "no master" : "a disabled master");
    store_guid(kOtherGuid);
    {
      kit::MutexGuard dispatch(*sys().dispatch_mutex);
      if (slot_empty)
        sys().master_slot = kSlotNone;
      else
        sys().devices[master].state = kDeviceStateDisabled;
    }
    EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {5}), kOk);
    EXPECT_EQ(stored(kSettingClockSource), 5u);
    EXPECT_EQ(stored_guid(), kOtherGuid);
    // Restores the slot and its active state before the next iteration. This guard holds the mutex
    // until the end of the loop body.
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    sys().master_slot = master;
    sys().devices[master].state = kDeviceStateActive;
  }
}

// ---- a failed write -----------------------------------------------------------------------------

// A setter stops at its first failed write; what it wrote before stays.
TEST_F(BusSettingsTest, AFailedWriteStopsTheSetterAndKeepsTheEarlierWrites) {
  sys().packets_per_talk_descriptor = 6;
  const uint64_t running = master_guid();
  const struct {
    const char* name;
    DWORD code;
    std::vector<uint32_t> input;
    // Which registry write within the request is made to fail, counting from 1.
    uint32_t failing_write;
    // The reply depends on which write fails. A failed buffer-size write, internal-clock write or
    // either rate write is reported as ERROR_ACCESS_DENIED. A failed buffer-size raise, master
    // GUID write or the other cases give the general failure.
    DWORD outcome;
    std::function<void()> check;
  } cases[] = {
      {"buffer size itself", kova::kIoctlBusBufferSizeSet, {1024}, 1, ERROR_ACCESS_DENIED,
       [&] { EXPECT_EQ(stored(kSettingBufferSize), kDefaultBufferSize); }},
      {"buffer size raise", kova::kIoctlBusBufferSizeSet, {1024}, 2, kRefused,
       [&] { EXPECT_EQ(stored(kSettingBufferSize), 1024u); }},
      {"operation mode raise", kova::kIoctlBusOperationModeSet, {2}, 2, kRefused,
       [&] { EXPECT_EQ(stored(kSettingOperationMode), 2u); }},
      {"wdm", kova::kIoctlBusWdmEnableSet, {0}, 1, kRefused,
       [&] { EXPECT_EQ(stored(kSettingWdmEnable), kDefaultWdmEnable); }},
      {"speaker config", kova::kIoctlBusSpeakerConfigSet, {0x3F, 1}, 1, kRefused,
       [&] { EXPECT_EQ(stored(kSettingOutSpeakerConfig), kDefaultSpeakerConfig); }},
      {"master GUID", kova::kIoctlBusMasterSet, {low(kThirdGuid), high(kThirdGuid)}, 1, kRefused,
       [&] { EXPECT_EQ(stored_guid(), kOtherGuid); }},
      {"master internal clock", kova::kIoctlBusMasterSet, {low(kThirdGuid), high(kThirdGuid)}, 2,
       ERROR_ACCESS_DENIED,
       [&] {
         // The GUID write landed before the internal-clock write failed, and it stays.
         EXPECT_EQ(stored_guid(), kThirdGuid);
         EXPECT_EQ(stored(kSettingUseInternalClock), kDefaultUseInternalClock);
       }},
      {"clock source", kova::kIoctlBusClockSourceSet, {3}, 2, kRefused,
       [&] {
         // Write 1 stored the running master's GUID over kOtherGuid. Write 2, the source, failed,
         // so the source keeps its default.
         EXPECT_EQ(stored_guid(), running);
         EXPECT_EQ(stored(kSettingClockSource), kDefaultClockSource);
       }},
      {"rate index", kova::kIoctlBusSampleRateSet, {1}, 1, ERROR_ACCESS_DENIED,
       [&] { EXPECT_EQ(stored(kSettingSampleRateIndex), kDefaultSampleRateIndex); }},
      {"rate raise", kova::kIoctlBusSampleRateSet, {1}, 2, ERROR_ACCESS_DENIED,
       [&] { EXPECT_EQ(stored(kSettingSampleRateIndex), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_defaults();
    store_guid(kOtherGuid);
    services.clear();
    registry().fail_value_write(c.failing_write, STATUS_ACCESS_DENIED);
    EXPECT_EQ(send(c.code, c.input), c.outcome);
    registry().fail_value_write(0, STATUS_SUCCESS);
    c.check();
    // A failed setter neither notifies nor queues a rebuild, even when its earlier writes remain
    // stored.
    EXPECT_EQ(count("event 3"), 0u);
    EXPECT_EQ(sys().reconfigure_pending, 0u);
  }

  // The master's GUID is written along with the clock source, but its failure is not looked at.
  store_defaults();
  store_guid(kOtherGuid);
  // Write 1 is the master GUID here. Its failure is ignored, so the source is still written and
  // the request succeeds, while the stored GUID stays kOtherGuid.
  registry().fail_value_write(1, STATUS_ACCESS_DENIED);
  EXPECT_EQ(send(kova::kIoctlBusClockSourceSet, {3}), kOk);
  EXPECT_EQ(stored_guid(), kOtherGuid);
  EXPECT_EQ(stored(kSettingClockSource), 3u);
}

}  // namespace
}  // namespace orvane::testing
