// Speaker configuration and channel routing on a system object set up by hand: device records and
// host streams placed directly, settings in the machine's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "IsochStream.h"
#include "Routing.h"
#include "Settings.h"
#include "kernel/emu/Registry.h"
#include "sim/Machine.h"

namespace orvane::testing {
namespace {

// Three device GUIDs. A and B back devices in most tests. C is used both as a GUID no device has,
// so lookups and registry routes fail, and as a real device in the AC-3 cases.
constexpr ULONGLONG kGuidA = 0x000A5C9E04400001;
constexpr ULONGLONG kGuidB = 0x000A5C9E04800002;
constexpr ULONGLONG kGuidC = 0x000A5C9E04C00003;

// Holds only the stream and channel of a ROUTE_ENTRY, so comparisons ignore its offset and
// frame_bytes fields.
struct Route {
  ULONG stream;
  ULONG channel;
  bool operator==(const Route&) const = default;
};

// Lets gtest print a Route as (stream,channel) when an expectation on two Routes fails.
std::ostream& operator<<(std::ostream& out, const Route& r) {
  return out << "(" << r.stream << "," << r.channel << ")";
}

// Drops every field but stream and channel, so EXPECT_EQ on route tables compares only where a
// channel is routed.
Route route_of(const ROUTE_ENTRY& e) {
  return {e.stream, e.channel};
}

class RoutingTest : public ::testing::Test {
 protected:
  // Creates the driver's service key and wraps it in a UNICODE_STRING whose Length counts bytes,
  // hence size times sizeof(WCHAR). Buffer points into key_, so key_ must not change while
  // sys->service_path is in use.
  RoutingTest() {
    key_ = machine.kernel().registry().create_service_key("OrvaneFirewire");
    service_.Buffer = key_.data();
    service_.Length = USHORT(key_.size() * sizeof(WCHAR));
    service_.MaximumLength = service_.Length;
    sys->service_path = &service_;
  }
  ~RoutingTest() override {
    // Shutting the machine down returns whatever is still allocated; any leak fails the test and
    // is described in the message.
    const auto leaks = machine.shutdown();
    EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  }

  // An active device in `slot` whose RX entries have these AC-3 capabilities.
  void device(ULONG slot, ULONGLONG guid, std::vector<ULONG> rx_caps = {}) {
    DEVICE_RECORD& r = sys->devices[slot];
    // Each slot gets a distinct non-null address, 0x1000 plus the slot. The record then has a
    // target, like a device the driver found.
    r.target = reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000 + slot));
    r.guid64 = guid;
    r.state = kDeviceStateActive;
    // rx_count follows the caps list; entries past it keep their zeroed AC-3 caps.
    r.rx_count = ULONG(rx_caps.size());
    for (size_t e = 0; e < rx_caps.size(); ++e) r.rx_entries[e].ac3_caps = rx_caps[e];
  }
  IsochStream* stream(ULONG kind, ULONG k, ULONG slot, ULONG entry, ULONG channels) {
    // The fixture owns every stream, while sys only holds raw pointers to them; relayout frees
    // them after clearing those pointers.
    streams_.push_back(std::make_unique<IsochStream>());
    IsochStream* s = streams_.back().get();
    s->slot = slot;
    s->entry = entry;
    s->kind = kind;
    s->audio_channels = channels;
    (kind == kStreamTalk ? sys->talk() : sys->listen())[k] = s;
    return s;
  }
  IsochStream* talk(ULONG k, ULONG slot, ULONG entry, ULONG channels) {
    return stream(kStreamTalk, k, slot, entry, channels);
  }
  IsochStream* listen(ULONG k, ULONG slot, ULONG entry, ULONG channels) {
    return stream(kStreamListen, k, slot, entry, channels);
  }
  // Devices and streams gone; the routes stay, as they do between reconfigurations.
  void relayout() {
    // Resets device records and stream pointers but not render, capture or AC-3 routes, so a
    // following build or ac3_routing sees the routes an earlier pass left.
    for (DEVICE_RECORD& r : sys->devices) r = DEVICE_RECORD{};
    for (IsochStream*& s : sys->streams) s = nullptr;
    streams_.clear();
  }

  // Steps 25 to 27 of a reconfiguration: default tables, speaker masks, registry, widths.
  NTSTATUS build() {
    // Zeroes the widths and totals so each call starts fresh. The totals then sum audio_channels
    // over consecutive streams, e.g. talk streams of 8 and 2 channels give output_channels 10.
    sys->wdm_render_channels = sys->wdm_capture_channels = 0;
    sys->output_channels = sys->input_channels = 0;
    // Walks talk streams until kStreams or the first null entry, appending each one's default
    // routes in stream order.
    for (ULONG k = 0; k < kStreams && sys->talk()[k]; ++k) {
      routing_default_append(*sys, kStreamTalk, k);
      sys->output_channels += sys->talk()[k]->audio_channels;
    }
    for (ULONG k = 0; k < kStreams && sys->listen()[k]; ++k) {
      routing_default_append(*sys, kStreamListen, k);
      sys->input_channels += sys->listen()[k]->audio_channels;
    }
    // The speaker masks and registry routes are applied last, and their status is the result of
    // build.
    return speaker_routing(*sys);
  }

  // Widens each byte to one UTF-16 unit, which holds only for ASCII names.
  std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  void set_dword(const std::string& name, ULONG value) {
    machine.kernel().registry().set_dword(key_, wide(name), value);
  }
  // Stores the GUID low byte first. A smaller `bytes` keeps only the low bytes, which the routing
  // test uses to write a GUID too short to be one.
  void set_guid(const std::string& name, ULONGLONG guid, size_t bytes = 8) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < bytes; ++i) data.push_back(uint8_t(guid >> (8 * i)));
    machine.kernel().registry().set_value(key_, wide(name), REG_BINARY, std::move(data));
  }
  void delete_value(const std::string& name) {
    machine.kernel().registry().delete_value(key_, wide(name));
  }
  bool has_value(const std::string& name) {
    return machine.kernel().registry().value(key_, wide(name)).has_value();
  }
  // The name_route helpers fill a kSettingNameBytes buffer, returned here as a std::string for the
  // registry calls.
  static std::string route_name(RouteSide side, ULONG n, RouteField field) {
    char name[kSettingNameBytes];
    name_route(name, side, n, field);
    return name;
  }
  static std::string ac3_name(ULONG d, RouteField field) {
    char name[kSettingNameBytes];
    name_ac3_route(name, d, field);
    return name;
  }

  sim::Machine machine;
  std::unique_ptr<SystemObject> sys = std::make_unique<SystemObject>();

 private:
  std::u16string key_;
  UNICODE_STRING service_{};
  std::vector<std::unique_ptr<IsochStream>> streams_;
};

// ---- render and capture tables ----------------------------------------------------------------

TEST_F(RoutingTest, SpeakerMasksLimitTheDefaultTables) {
  device(0, kGuidA);
  talk(0, 0, 0, 8);
  talk(1, 0, 1, 2);
  listen(0, 0, 0, 8);
  listen(1, 0, 1, 2);
  // The default order: stream 0's eight channels, then stream 1's two.
  const std::vector<Route> all = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4},
                                  {0, 5}, {0, 6}, {0, 7}, {1, 0}, {1, 1}};

  // A fresh registry: both masks are created as stereo.
  ASSERT_EQ(build(), STATUS_SUCCESS);
  EXPECT_EQ(sys->wdm_render_channels, 2u);
  EXPECT_EQ(sys->wdm_capture_channels, 2u);
  EXPECT_TRUE(has_value(kSettingOutSpeakerConfig));
  EXPECT_TRUE(has_value(kSettingInSpeakerConfig));

  struct Case {
    ULONG mask;
    ULONG channels;
  };
  // Expected widths equal the number of mask bits set, e.g. 0x107 has bits 0, 1, 2 and 8, so 4.
  // The exceptions are mask 0, which gives the full total of 10, and 0x1, which gives 2.
  const Case cases[] = {{3, 2},    {0x3F, 6},  {0, 10},    {0xFF, 8},  {0x4, 1},
                        {0x33, 4}, {0x107, 4}, {0x60F, 6}, {0x63F, 8}, {0x1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << c.mask);
    set_dword(kSettingOutSpeakerConfig, c.mask);
    // The input mask is 0x4 only when the output mask is 0, so a capture width of 1 against 10
    // shows each side reads its own mask.
    set_dword(kSettingInSpeakerConfig, c.mask == 0 ? 0x4 : 0);  // the other side differs
    // Filling the render table with 0xAB makes the checks below prove that build rewrites all ten
    // entries, including offset and frame_bytes.
    for (ROUTE_ENTRY& e : sys->render_routes) std::memset(&e, 0xAB, sizeof(e));
    ASSERT_EQ(build(), STATUS_SUCCESS);
    EXPECT_EQ(sys->speakers_out, c.channels);
    EXPECT_EQ(sys->wdm_render_channels, c.channels);
    EXPECT_EQ(sys->wdm_capture_channels, c.mask == 0 ? 1u : 10u);
    for (ULONG n = 0; n < all.size(); ++n) {
      EXPECT_EQ(route_of(sys->render_routes[n]), all[n]) << "render " << n;
      EXPECT_EQ(route_of(sys->capture_routes[n]), all[n]) << "capture " << n;
      EXPECT_EQ(sys->render_routes[n].offset, 0u) << "render " << n;
      EXPECT_EQ(sys->render_routes[n].frame_bytes, 0u) << "render " << n;
    }
  }
}

TEST_F(RoutingTest, UnreadableSpeakerMaskFailsThePass) {
  device(0, kGuidA);
  talk(0, 0, 0, 8);
  for (const char* name : {kSettingOutSpeakerConfig, kSettingInSpeakerConfig}) {
    SCOPED_TRACE(name);
    set_dword(name, 0x3F);
    // Only the next read of this value fails. The pass reports STATUS_UNSUCCESSFUL rather than the
    // registry's status, and succeeds once reads work again.
    machine.kernel().registry().fail_value_reads(wide(name), STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(build(), STATUS_UNSUCCESSFUL);
    machine.kernel().registry().clear_read_failures();
    EXPECT_EQ(build(), STATUS_SUCCESS);
  }
}

TEST_F(RoutingTest, RegistryRoutesApplyOnlyToChannelsThatStreamNow) {
  device(0, kGuidA);
  device(1, kGuidB);
  talk(0, 0, 0, 8);  // A's RX entry 0
  talk(1, 1, 0, 8);  // B's RX entry 0
  talk(2, 1, 1, 2);  // B's RX entry 1
  listen(0, 0, 0, 8);
  listen(1, 1, 0, 8);
  set_dword(kSettingOutSpeakerConfig, 0);
  set_dword(kSettingInSpeakerConfig, 0);

  struct Case {
    const char* what;
    ULONG n;
    std::vector<std::pair<RouteField, ULONG>> values;  // the device GUID goes in as 8 bytes
    ULONGLONG guid;                                    // 0: no "Device Index" value
    Route expected;
    bool companions;  // "Transciever Index" and "Channel Index" exist afterwards
  };
  using F = RouteField;
  // Default render positions are A's stream at 0 to 7, B's 8-channel stream at 8 to 15 and B's
  // 2-channel stream at 16 and 17, 18 in all. Every case that cannot be resolved falls back to its
  // default route. Even so, a "Device Index" value alone gains its two companion values, while a
  // position with no stored value gains none.
  const Case cases[] = {
      {"second device, stream 0, channel 3",
       1,
       {{F::Transceiver, 0}, {F::Channel, 3}},
       kGuidB,
       {1, 3},
       true},
      {"device index alone", 2, {}, kGuidB, {1, 0}, true},
      {"nothing stored", 3, {}, 0, {0, 3}, false},
      {"unknown device", 4, {{F::Transceiver, 0}, {F::Channel, 1}}, kGuidC, {0, 4}, true},
      {"unknown entry", 5, {{F::Transceiver, 7}, {F::Channel, 1}}, kGuidB, {0, 5}, true},
      {"channel past the stream", 6, {{F::Transceiver, 1}, {F::Channel, 2}}, kGuidB, {0, 6}, true},
      {"last channel of a short stream",
       7,
       {{F::Transceiver, 1}, {F::Channel, 1}},
       kGuidB,
       {2, 1},
       true},
      {"beyond the routed channels", 18, {}, kGuidB, {0, 0}, false},
  };
  // All stored routes are written before the single build below, so the cases are resolved
  // together in one pass.
  for (const Case& c : cases) {
    if (c.guid) set_guid(route_name(RouteSide::Out, c.n, F::Device), c.guid);
    for (const auto& [field, value] : c.values)
      set_dword(route_name(RouteSide::Out, c.n, field), value);
  }
  // A 4-byte value at render position 8 is not taken as a device. The default route stays and no
  // companion values are created.
  set_guid(route_name(RouteSide::Out, 8, F::Device), kGuidB, 4);  // a malformed GUID
  // Capture position 0 is routed to B's listen stream, listen index 1, channel 5, while position 1
  // keeps its default.
  set_guid(route_name(RouteSide::In, 0, F::Device), kGuidB);
  set_dword(route_name(RouteSide::In, 0, F::Channel), 5);

  ASSERT_EQ(build(), STATUS_SUCCESS);
  EXPECT_EQ(sys->wdm_render_channels, 18u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Positions at or past the render width of 18 have no table entry to check, only registry
    // values.
    if (c.n < 18) {
      EXPECT_EQ(route_of(sys->render_routes[c.n]), c.expected);
    }
    EXPECT_EQ(has_value(route_name(RouteSide::Out, c.n, F::Transceiver)), c.companions);
    EXPECT_EQ(has_value(route_name(RouteSide::Out, c.n, F::Channel)), c.companions);
  }
  EXPECT_EQ(route_of(sys->render_routes[8]), (Route{1, 0}));  // the default, B's channel 0
  EXPECT_FALSE(has_value(route_name(RouteSide::Out, 8, F::Transceiver)));
  EXPECT_EQ(route_of(sys->capture_routes[0]), (Route{1, 5}));
  EXPECT_EQ(route_of(sys->capture_routes[1]), (Route{0, 1}));
}

TEST_F(RoutingTest, TablesHold340ChannelsAndNoMore) {
  ULONG k = 0;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    device(slot, kGuidA + slot);
    for (ULONG e = 0; e < 4; ++e, ++k) talk(k, slot, e, 20);  // 400 channels
  }
  for (ROUTE_ENTRY& e : sys->capture_routes) std::memset(&e, 0x5A, sizeof(e));
  set_dword(kSettingOutSpeakerConfig, 0);
  ASSERT_EQ(build(), STATUS_SUCCESS);
  // Twenty 20-channel talk streams give 400 channels, but the width stops at kChannels. Its last
  // entry is stream 16, channel 19, the 17th stream's last channel.
  EXPECT_EQ(sys->wdm_render_channels, kChannels);
  EXPECT_EQ(route_of(sys->render_routes[kChannels - 1]), (Route{16, 19}));
  EXPECT_EQ(sys->wdm_capture_channels, 0u);
  EXPECT_EQ(sys->capture_routes[0].stream, 0x5A5A5A5Au);  // the next table is untouched
}

TEST_F(RoutingTest, LookUpsByDeviceEntryAndChannel) {
  device(0, kGuidA);
  device(1, kGuidB);
  talk(0, 0, 0, 8);
  talk(1, 1, 1, 2);
  talk(3, 1, 2, 2);  // after a hole: not reached
  listen(0, 1, 0, 4);
  // stream_lookup returns the talk or listen index of the stream on that device's entry, or
  // kStreams when none matches. B's entry 2 is only at talk index 3, past the hole at index 2, so
  // it is not found.
  EXPECT_EQ(stream_lookup(*sys, kGuidB, 1, RouteSide::Out), 1u);
  EXPECT_EQ(stream_lookup(*sys, kGuidB, 0, RouteSide::In), 0u);
  EXPECT_EQ(stream_lookup(*sys, kGuidB, 0, RouteSide::Out), kStreams);
  EXPECT_EQ(stream_lookup(*sys, kGuidC, 0, RouteSide::Out), kStreams);
  EXPECT_EQ(stream_lookup(*sys, kGuidB, 2, RouteSide::Out), kStreams);

  set_dword(kSettingOutSpeakerConfig, 3);
  ASSERT_EQ(build(), STATUS_SUCCESS);  // output total 10, render width 2
  // A preset 77 shows whether routing_position wrote a result. Stream 1, channel 1 lies after
  // stream 0's eight channels, at 9, past the render width of 2.
  ULONG position = 77;
  routing_position(*sys, 1, 1, RouteSide::Out, &position);
  EXPECT_EQ(position, 9u);  // found beyond the render width, within the total
  position = 77;
  routing_position(*sys, 1, 2, RouteSide::Out, &position);
  EXPECT_EQ(position, 77u);
  routing_position(*sys, 0, 3, RouteSide::In, &position);
  EXPECT_EQ(position, 3u);
}

// ---- AC-3 --------------------------------------------------------------------------------------

TEST_F(RoutingTest, Ac3RoutesFollowTheLayoutOfEachPass) {
  // An unset AC-3 route carries kRouteUnset as its stream.
  constexpr Route kUnset{kRouteUnset, 0};
  using F = RouteField;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Route route0, route1;
    // In every case each mask has a bit for each channel that an AC-3 route points at. For
    // example, routes to channels 3 and 1 give 0xA.
    std::vector<ULONG> masks;  // per talk stream
    ULONG slot;
  };
  const Case cases[] = {
      {"two capable channels on the second stream",
       [&] {
         device(0, kGuidA, {0});
         device(2, kGuidC, {0x3});
         talk(0, 0, 0, 8);
         talk(1, 2, 0, 2);
       },
       {1, 0},
       {1, 1},
       {0, 0x3},
       2},
      {"no capable channel",
       [&] {
         device(0, kGuidA, {0});
         talk(0, 0, 0, 8);
       },
       kUnset,
       kUnset,
       {0},
       kSlotNone},
      {"one capable channel: the second route stays unset",
       [&] {
         device(0, kGuidA, {0});
         device(2, kGuidC, {0x1});
         talk(0, 0, 0, 8);
         talk(1, 2, 0, 2);
       },
       {1, 0},
       kUnset,
       {0, 0x1},
       2},
      {"the registry moves route 0",
       [&] {
         device(2, kGuidC, {0xF});
         talk(0, 2, 0, 4);
         set_guid(ac3_name(0, F::Device), kGuidC);
         set_dword(ac3_name(0, F::Channel), 3);
       },
       {0, 3},
       {0, 1},
       {0xA},
       2},
      {"a registry route to a channel without AC-3 is ignored",
       [&] {
         device(2, kGuidC, {0x3});
         talk(0, 2, 0, 4);
         set_guid(ac3_name(1, F::Device), kGuidC);
         set_dword(ac3_name(1, F::Channel), 2);
       },
       {0, 0},
       {0, 1},
       {0x3},
       2},
      {"a registry route past the stream is ignored",
       [&] {
         device(2, kGuidC, {0xFF});
         talk(0, 2, 0, 2);
         set_guid(ac3_name(1, F::Device), kGuidC);
         set_dword(ac3_name(1, F::Channel), 5);
       },
       {0, 0},
       {0, 1},
       {0x3},
       2},
      {"channels beyond the 32 mask bits never alias onto the first ones",
       [&] {
         device(1, kGuidB, {0x1});
         talk(0, 1, 0, 40);
       },
       {0, 0},
       kUnset,
       {0x1},
       1},
      {"a disabled device's caps do not count",
       [&] {
         device(3, kGuidC, {0x3});
         sys->devices[3].state = kDeviceStateDisabled;
         talk(0, 3, 0, 2);
       },
       kUnset,
       kUnset,
       {0},
       kSlotNone},
  };
  // The routes of start-up name no slot, whatever stream 0 is.
  device(0, kGuidA, {0});
  talk(0, 0, 0, 8);
  EXPECT_EQ(ac3_device_slot(*sys), kSlotNone);
  // Whatever an earlier pass left must not survive into the next: the cases run in a row.
  sys->ac3_routes[0] = {7, 5, 0, 0};
  sys->ac3_routes[1] = {0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relayout();
    c.arrange();
    // 0xDEAD in every mask shows that ac3_routing rewrites each talk stream's mask.
    for (ULONG k = 0; k < kStreams && sys->talk()[k]; ++k) sys->talk()[k]->ac3_mask = 0xDEAD;
    // A preset 99 checks that ac3_routing always writes the slot, kSlotNone included.
    ULONG slot = 99;
    ASSERT_EQ(ac3_routing(*sys, &slot), STATUS_SUCCESS);
    EXPECT_EQ(route_of(sys->ac3_routes[0]), c.route0);
    EXPECT_EQ(route_of(sys->ac3_routes[1]), c.route1);
    for (ULONG k = 0; k < c.masks.size(); ++k)
      EXPECT_EQ(sys->talk()[k]->ac3_mask, c.masks[k]) << "talk stream " << k;
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(ac3_device_slot(*sys), c.slot);
    EXPECT_EQ(ac3_capable_scan(*sys), c.slot != kSlotNone);
    // Removes all six AC-3 route values so the next case starts with none stored.
    for (ULONG d = 0; d < 2; ++d)
      for (F field : {F::Device, F::Transceiver, F::Channel}) delete_value(ac3_name(d, field));
  }
}

}  // namespace
}  // namespace orvane::testing
