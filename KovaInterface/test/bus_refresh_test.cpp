// Reading the driver's state into the cache, and the update hooks of a comparison.
#include <cstring>

#include "bus_fixture.h"
#include "canned_bus_state.h"
#include "lock.h"

namespace {

using namespace vesk::kova;

class BusRefreshTest : public BusTest {
 protected:
  void SetUp() override {
    // The input side gets mask 0x3 with driver positions {4, 5}, and the output side gets mask
    // 0x3F with six positions. Each side has two channels, and only "Out 1" is flagged AC-3
    // capable.
    canned->side[0] = {0x3, {4, 5}, {{"In 1", 0}, {"In 2", 0}}};
    canned->side[1] = {0x3F, {0, 1, 2, 3, 4, 5}, {{"Out 1", 1}, {"Out 2", 0}}};
    CannedBusState::install(*device, canned);
    make_bus();
    bus->open();
    // The requests made by open are dropped, so each test sees only the ones its own refresh made.
    device->clear_requests();
  }
  // The map positions the last refresh asked for on `side`, and the channel each request carried.
  std::vector<std::pair<uint32_t, uint32_t>> map_requests(uint32_t side) {
    // Keeps only speaker-map requests whose output field equals `side`, in the order they were
    // sent.
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (const auto& request : device->requests(kova::kIoctlBusSpeakerMapGet)) {
      SPEAKER_MAP map;
      std::memcpy(&map, request.input.data(), sizeof map);
      if (map.output == side) asked.emplace_back(map.position, map.channel);
    }
    return asked;
  }
  std::shared_ptr<CannedBusState> canned = std::make_shared<CannedBusState>();
};

TEST_F(BusRefreshTest, RefreshReadsEveryFieldInOrderAndTheCacheEqualsTheReplies) {
  bus->refresh();
  std::vector<uint32_t> codes;
  for (const auto& request : device->requests()) codes.push_back(request.code);
  using namespace kova;
  // The order is: state, mode, channels once per side, WDM, then the input side's config followed
  // by one map request per set bit of 0x3 (two). Next come the output side's config and six map
  // requests for 0x3F, and last the clients.
  const std::vector<uint32_t> expected = {
      kIoctlBusStateGet, kIoctlBusOperationModeGet, kIoctlBusChannelsGet, kIoctlBusChannelsGet,
      kIoctlBusWdmEnableGet, kIoctlBusSpeakerConfigGet, kIoctlBusSpeakerMapGet,
      kIoctlBusSpeakerMapGet, kIoctlBusSpeakerConfigGet, kIoctlBusSpeakerMapGet,
      kIoctlBusSpeakerMapGet, kIoctlBusSpeakerMapGet, kIoctlBusSpeakerMapGet,
      kIoctlBusSpeakerMapGet, kIoctlBusSpeakerMapGet, kIoctlBusClientsGet};
  EXPECT_EQ(codes, expected);

  // The cached BUS_STATE must match the canned one byte for byte, not just in the fields the
  // getters expose.
  EXPECT_EQ(std::memcmp(&bus->state_[0].state, &canned->state, sizeof(BUS_STATE)), 0);
  EXPECT_EQ(bus->clock(), 2u);
  EXPECT_EQ(bus->io_size(), 256u);
  EXPECT_EQ(bus->sync_name(1), "SPDIF");
  EXPECT_EQ(bus->op_mode(), 0u);
  EXPECT_TRUE(bus->wdm());
  EXPECT_EQ(bus->clients(), 3u) << "ASIO clients plus WDM streams";
  EXPECT_EQ(bus->speaker(false), 0x3u);
  EXPECT_EQ(bus->speaker(true), 0x3Fu);
  // The input map's position 1 is driver value 5, from the {4, 5} map above.
  EXPECT_EQ(bus->speaker_map(false, 1), 5u);
  EXPECT_EQ(bus->speaker_map(true, 5), 5u);
  EXPECT_EQ(bus->speaker_map(true, 6), kNoChannel) << "past the mask's bits";
  // The third flag follows "Out 1"'s ac3_capable of 1.
  EXPECT_EQ(bus->channels(true), (std::vector<channel_info>{{"Out 1", false, true},
                                                            {"Out 2", false, false}}));
  EXPECT_EQ(bus->channels(false).size(), 2u);
  // has_device takes the GUID as two 32-bit halves, low then high. 0x0000A001 and 0x0001F200
  // rebuild the canned device GUID 0x0001F2000000A001, while a zero high half does not match.
  EXPECT_TRUE(bus->has_device(0x0000A001, 0x0001F200));
  EXPECT_FALSE(bus->has_device(0x0000A001, 0));
}

TEST_F(BusRefreshTest, ChannelListsAreBoundedAndTheirFlagsRead) {
  struct Case {
    const char* name;
    CannedSide output;
    size_t count;
    std::string first_name;
    std::vector<bool> ac3;
    std::vector<bool> assigned;
  };
  // A name that fills all 100 bytes has no terminator, yet it must come back whole at exactly 100
  // characters.
  const std::string hundred(100, 'n');
  CannedSide full;
  full.channels.resize(340, {"c", 0});
  // The driver claims 341 channels but sends 340, and the bus keeps only 340.
  full.count_override = 341;
  // Here the driver writes back ac3_channel[0] = 2, so only channel 2 becomes ac3. Channel "a"
  // stays not ac3 even though it is capable.
  CannedSide routed{0, {}, {{"a", 1}, {"b", 0}, {"c", 1}}};
  routed.ac3_route = true;
  routed.ac3_channel[0] = 2;
  const Case cases[] = {
      {"a 100-byte name without zero", {0, {}, {{hundred, 0}}}, 1, hundred, {false}, {false}},
      {"count 0", {0, {}, {}}, 0, "", {}, {}},
      {"count 341", full, 340, "c", {}, {}},
      {"no AC-3 route flags no channel", {0, {}, {{"a", 1}, {"b", 0}}}, 2, "a", {false, false},
       {true, false}},
      {"an AC-3 route", routed, 3, "a", {false, false, true}, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canned->side[1] = c.output;
    bus->refresh();
    const auto& list = bus->channels(true);
    ASSERT_EQ(list.size(), c.count);
    // The name is checked only when the list is not empty.
    if (c.count) {
      EXPECT_EQ(list[0].name, c.first_name);
    }
    for (size_t i = 0; i < c.ac3.size(); ++i) {
      EXPECT_EQ(list[i].ac3, c.ac3[i]) << i;
      EXPECT_EQ(list[i].assigned, c.assigned[i]) << i;
    }
  }
}

TEST_F(BusRefreshTest, SpeakerMapsAskForAtMostEightPositionsAndARefusalEndsOnlyThatMap) {
  struct Case {
    uint32_t mask;
    size_t driver_positions;
    uint32_t asked;  // positions 0..asked-1
    uint32_t mapped;  // positions with a channel; the rest "none"
  };
  // 0x63F sets eight bits but the driver has only two positions. Position 2 is refused, so three
  // positions are asked for and two are mapped. 0x3FFFF sets 18 bits, but only positions 0 through
  // 7 are asked for.
  const Case cases[] = {
      {0x3F, 6, 6, 6},
      {0x0, 6, 0, 0},
      {0x63F, 2, 3, 2},
      {0x3FFFF, 18, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask);
    std::vector<uint32_t> map(c.driver_positions);
    // Driver position i answers channel 10 + i, so a cached value shows which position filled it.
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint32_t(10 + i);
    canned->side[1].mask = c.mask;
    canned->side[1].map = map;
    device->clear_requests();
    bus->refresh();
    const auto asked = map_requests(1);
    ASSERT_EQ(asked.size(), c.asked);
    for (uint32_t i = 0; i < c.asked; ++i) {
      EXPECT_EQ(asked[i].first, i);
      EXPECT_EQ(asked[i].second, kNoChannel) << "each request starts from no channel";
    }
    // A single clients request shows the refused map ended only its own loop, and the refresh
    // still reached its last step.
    EXPECT_EQ(device->requests(kova::kIoctlBusClientsGet).size(), 1u) << "the refresh completed";
    for (uint32_t i = 0; i < kSpeakerPositions; ++i)
      EXPECT_EQ(bus->speaker_map(true, i), i < c.mapped ? 10 + i : kNoChannel) << i;
  }
}

TEST_F(BusRefreshTest, ARequestFailingMidwayKeepsWhatWasStoredAndTheRestOld) {
  bus->refresh();
  // Every field is changed, but the WDM read fails. Fields read before it (clock, mode, channels)
  // must hold the new values, and fields after it must keep the old ones.
  canned->state.rate_index = 4;
  canned->op_mode = 2;
  canned->side[1].channels = {{"New", 0}};
  canned->wdm = 0;
  canned->side[1].mask = 0x3;
  canned->clients = {0, 0, 1};
  canned->failing[kova::kIoctlBusWdmEnableGet] = STATUS_UNSUCCESSFUL;
  EXPECT_THROW(bus->refresh(), xptn_driver_locked);
  EXPECT_EQ(bus->clock(), 4u);
  EXPECT_EQ(bus->op_mode(), 2u);
  EXPECT_EQ(bus->channels(true).size(), 1u);
  EXPECT_TRUE(bus->wdm()) << "old";
  EXPECT_EQ(bus->speaker(true), 0x3Fu) << "old";
  EXPECT_EQ(bus->clients(), 3u) << "old";
}

TEST_F(BusRefreshTest, StateDiffCallsOneHookPerChangedItemInOrder) {
  bus->refresh();
  lock_guard guard(bus);
  // After the first refresh, every compared item counts as changed, and the hooks fire in the
  // listed order. Map hooks fire only for positions whose bit is set: two for mask 0x3 and six for
  // 0x3F.
  EXPECT_TRUE(bus->state_diff());
  EXPECT_EQ(bus->take_calls(),
            (std::vector<std::string>{
                "open", "refresh", "state_diff", "update_sync", "update_sync_names", "update_sync_caps",
                "update_clock", "update_master", "update_op_mode", "update_clients",
                "update_io_size", "update_wdm", "update_speaker 0", "update_speaker_map 0 0",
                "update_speaker_map 0 1", "update_speaker 1", "update_speaker_map 1 0",
                "update_speaker_map 1 1", "update_speaker_map 1 2", "update_speaker_map 1 3",
                "update_speaker_map 1 4", "update_speaker_map 1 5"}));
  EXPECT_FALSE(bus->state_diff()) << "nothing changed since";

  struct Case {
    const char* name;
    std::function<void(CannedBusState&)> change;
    std::vector<std::string> hooks;
  };
  // The cases run on one shared canned state and build on each other. For example, the mask case
  // starts with position 1 already at 9 from the case before it, so only positions 6 and 7 report.
  const Case cases[] = {
      {"rate caps, devices and channels are not compared",
       [](CannedBusState& s) {
         // None of these fields is compared, so state_diff returns false and no hook runs.
         s.state.rate_caps = 0x1;
         s.state.device_count = 2;
         s.state.devices[1].guid64 = 7;
         s.side[1].channels.push_back({"Out 3", 0});
       },
       {}},
      {"a new sample rate", [](CannedBusState& s) { s.state.rate_index = 4; }, {"update_clock"}},
      {"rate and source", [](CannedBusState& s) {
         s.state.rate_index = 1;
         // Two changes call their hooks in the same order as the full run above: sync before
         // clock.
         s.state.clock_source = 1;
       },
       {"update_sync", "update_clock"}},
      {"one name of thirteen", [](CannedBusState& s) {
         // Index 12 is the last of the thirteen source names. A change there alone must still be
         // seen.
         std::strcpy(s.state.clock_source_names[12], "ADAT");
       },
       {"update_sync_names"}},
      {"master's high half", [](CannedBusState& s) { s.state.master_guid += 1ull << 32; },
       {"update_master"}},
      {"position 1 of the 0x3F map", [](CannedBusState& s) { s.side[1].map[1] = 9; },
       {"update_speaker_map 1 1"}},
      {"mask alone: positions move to other bits", [](CannedBusState& s) {
         s.side[1].mask = 0x63F;
         s.side[1].map = {0, 9, 2, 3, 4, 5, 6, 7};
       },
       {"update_speaker 1", "update_speaker_map 1 6", "update_speaker_map 1 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*canned);
    bus->refresh();
    // The calls made by refresh are dropped, so the next list starts with state_diff.
    bus->take_calls();
    EXPECT_EQ(bus->state_diff(), !c.hooks.empty());
    auto calls = bus->take_calls();
    calls.erase(calls.begin());  // state_diff itself
    EXPECT_EQ(calls, c.hooks);
  }
}

}  // namespace
