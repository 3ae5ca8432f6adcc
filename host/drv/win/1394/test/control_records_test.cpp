// The bus and device records as a user process reads them: bus state, device status, client
// notification words and the channel lists.
#include <cstring>
#include <string>
#include <vector>

#include "ConfigDispatchLock.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Notifications.h"
#include "WorkItem.h"
#include "driver_fixture.h"
#include "kova/control_codes.h"
#include "kernel/emu/Registry.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

class ControlRecordsTest : public DriverTest {
 protected:
  void SetUp() override {
    install();
    handle = open_control();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { close(handle); }

  FirewireDevice* fdo_in(ULONG slot) {
    for (FirewireDevice* f : fdos())
      if (f->slot() == slot) return f;
    ADD_FAILURE() << "no device in slot " << slot;
    return fdos().front();
  }
  sim::KovaDevice& device_in(ULONG slot) { return device_of(fdo_in(slot)); }
  // A fault on one global register of a device until cleared.
  static void fail_global(sim::KovaDevice& d, uint32_t field, ieee1394::Outcome outcome) {
    sim::RegisterFault fault;
    fault.kinds = sim::kFaultRead;
    fault.byte_offset = d.global_byte(field);
    fault.count = sim::RegisterFault::kEvery;
    fault.outcome = outcome;
    d.add_fault(fault);
  }
  void set_state(ULONG slot, ULONG state) {
    kit::MutexGuard guard(*sys().dispatch_mutex);
    sys().devices[slot].state = state;
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
};

// ---- bus state ---------------------------------------------------------------------------------

TEST_F(ControlRecordsTest, BusStateReadsTheMastersClockSelectAndListsThePresentDevices) {
  const ULONG master = sys().master_slot;
  ASSERT_LT(master, kDevices);
  sim::KovaDevice& d = device_in(master);
  ASSERT_TRUE(d.poke(d.global_byte(kKovaGlobalClockSelect), 0x0405));

  BUS_STATE state;
  std::memset(&state, 0xAB, sizeof(state));
  const Reply reply = request(handle, kova::kIoctlBusStateGet, state);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, sizeof(BUS_STATE));
  EXPECT_EQ(state.clock_source, 5u);
  EXPECT_EQ(state.rate_index, 4u);
  EXPECT_EQ(state.buffer_size, 512u);
  EXPECT_EQ(state.master_guid, sys().devices[master].guid64);
  EXPECT_EQ(state.rate_caps, sys().rate_caps);
  EXPECT_EQ(state.clock_caps, sys().clock_caps);
  EXPECT_EQ(std::memcmp(state.clock_source_names, sys().clock_source_names,
                        sizeof(state.clock_source_names)),
            0);
  EXPECT_EQ(state.reserved0, 0u);
  EXPECT_EQ(state.reserved1, 0u);
  // The value read lands in the master's register cache.
  ULONG cached = 0;
  std::memcpy(&cached, sys().devices[master].global + kKovaGlobalClockSelect, sizeof(cached));
  EXPECT_EQ(cached, 0x0405u);

  ASSERT_EQ(state.device_count, 2u);
  for (ULONG i = 0; i < 2; ++i) {
    const DEVICE_INFO& info = state.devices[i];
    EXPECT_EQ(info.idx, i);
    EXPECT_EQ(info.guid64, sys().devices[i].guid64);
    EXPECT_EQ(info.state, kDeviceStateActive);
    EXPECT_EQ(info.reserved0, 0u);
    EXPECT_EQ(info.reserved1, 0u);
    EXPECT_EQ(std::string(info.nickname, strnlen(info.nickname, sizeof(info.nickname))),
              device_in(i).model().layout.nickname);
  }

  // A removed device drops out and the next one moves up; the empty slots leave no gap either.
  set_state(0, kDeviceStateRemoved);
  const Reply packed = request(handle, kova::kIoctlBusStateGet, state);
  set_state(0, kDeviceStateActive);
  ASSERT_TRUE(packed.ok) << packed.error;
  ASSERT_EQ(state.device_count, 1u);
  EXPECT_EQ(state.devices[0].idx, 1u);
  EXPECT_EQ(state.devices[0].guid64, sys().devices[1].guid64);
}

TEST_F(ControlRecordsTest, BusStateFailsWithTheBusStatusWhenTheClockSelectReadFails) {
  sim::KovaDevice& d = device_in(sys().master_slot);
  fail_global(d, kKovaGlobalClockSelect, ieee1394::Outcome::kTypeError);
  std::vector<UCHAR> out(sizeof(BUS_STATE), 0xAB);
  const Reply failed =
      request(handle, kova::kIoctlBusStateGet, nullptr, 0, out.data(), DWORD(out.size()));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, DWORD(ERROR_CRC));  // STATUS_DEVICE_DATA_ERROR
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(out, std::vector<UCHAR>(sizeof(BUS_STATE), 0xAB));
  d.clear_faults();

  machine.kernel().registry().fail_value_reads(u"Buffer Size In Samples",
                                               STATUS_INSUFFICIENT_RESOURCES);
  const Reply no_setting =
      request(handle, kova::kIoctlBusStateGet, nullptr, 0, out.data(), DWORD(out.size()));
  machine.kernel().registry().clear_read_failures();
  EXPECT_FALSE(no_setting.ok);
  EXPECT_EQ(no_setting.error, DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(no_setting.bytes, 0u);

  const Reply one_short =
      request(handle, kova::kIoctlBusStateGet, nullptr, 0, out.data(), sizeof(BUS_STATE) - 1);
  EXPECT_FALSE(one_short.ok);
  EXPECT_EQ(one_short.error, DWORD(ERROR_INVALID_PARAMETER));
}

// ---- device status -----------------------------------------------------------------------------

TEST_F(ControlRecordsTest, DeviceStatusReadsThreeRegistersInOrderAndStopsAtTheFirstFailure) {
  ULONG quel = 0;  // the device with two TX entries
  while (quel < kDevices && sys().devices[quel].tx_count != 2) ++quel;
  ASSERT_LT(quel, kDevices);
  sim::KovaDevice& d = device_in(quel);
  ASSERT_TRUE(d.poke(d.global_byte(kKovaGlobalStatus), 0x11));
  ASSERT_TRUE(d.poke(d.global_byte(kKovaGlobalExtStatus), 0x22));
  ASSERT_TRUE(d.poke(d.global_byte(kKovaGlobalSampleRate), 48000));
  // Quel's two listen streams; the first one stopped, so the running one packs to the front.
  std::vector<IsochStream*> listening;
  for (ULONG k = 0; k < kStreams; ++k)
    if (IsochStream* s = isoch_stream_at(sys(), k, kStreamListen); s && s->slot == quel)
      listening.push_back(s);
  ASSERT_EQ(listening.size(), 2u);
  ASSERT_EQ(listening[1]->started, 1u);
  const UCHAR first_started = listening[0]->started;
  {
    kit::MutexGuard guard(*sys().dispatch_mutex);
    listening[0]->started = 0;
  }

  DEVICE_STATUS status{};
  status.idx = quel;
  Reply reply = request(handle, kova::kIoctlDeviceStatusGet, status);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, sizeof(status));
  EXPECT_EQ(status.status, 0x11u);
  EXPECT_EQ(status.ext_status, 0x22u);
  EXPECT_EQ(status.sample_rate, 48000u);
  EXPECT_EQ(status.idx, 0u);
  EXPECT_EQ(status.stream_running[0], 1u);
  EXPECT_EQ(status.stream_running[1], 0u);
  {
    kit::MutexGuard guard(*sys().dispatch_mutex);
    listening[0]->started = first_started;
  }
  status.idx = quel;
  ASSERT_TRUE(request(handle, kova::kIoctlDeviceStatusGet, status).ok);
  EXPECT_EQ(status.stream_running[1], ULONG(first_started));

  // A failure at the second read: the bus status, nothing copied back.
  fail_global(d, kKovaGlobalExtStatus, ieee1394::Outcome::kTypeError);
  d.clear_log();
  std::memset(&status, 0xAB, sizeof(status));
  status.idx = quel;
  reply = request(handle, kova::kIoctlDeviceStatusGet, status);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, DWORD(ERROR_CRC));
  EXPECT_EQ(reply.bytes, 0u);
  std::vector<uint32_t> read_order;
  for (const sim::RegisterAccess& a : d.log())
    if (read_order.empty() || read_order.back() != a.byte_offset) read_order.push_back(a.byte_offset);
  ASSERT_GE(read_order.size(), 2u);
  EXPECT_EQ(read_order[0], d.global_byte(kKovaGlobalStatus));
  EXPECT_EQ(read_order[1], d.global_byte(kKovaGlobalExtStatus));
  EXPECT_EQ(read_order.size(), 2u);  // sample_rate is never read
  d.clear_faults();
}

TEST_F(ControlRecordsTest, DeviceStatusOfASlotWithoutAnActiveDeviceIsAllZeros) {
  struct Case {
    ULONG slot;
    ULONG state;  // set on slot 0 for the request
  };
  for (const Case& c : {Case{3, kDeviceStateActive}, Case{0, kDeviceStateDisabled},
                        Case{0, kDeviceStateRemoved}}) {
    set_state(0, c.state);
    DEVICE_STATUS status;
    std::memset(&status, 0xAB, sizeof(status));
    status.idx = c.slot;
    const Reply reply = request(handle, kova::kIoctlDeviceStatusGet, status);
    set_state(0, kDeviceStateActive);
    ASSERT_TRUE(reply.ok) << c.slot << " " << c.state << " " << reply.error;
    EXPECT_EQ(reply.bytes, sizeof(status));
    const DEVICE_STATUS zeros{};
    EXPECT_EQ(std::memcmp(&status, &zeros, sizeof(status)), 0) << c.slot << " " << c.state;
  }
  DEVICE_STATUS status{};
  status.idx = 5;
  const Reply refused = request(handle, kova::kIoctlDeviceStatusGet, status);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, DWORD(ERROR_INVALID_PARAMETER));
}

// ---- notification words ------------------------------------------------------------------------

// Registers the handle's file object as a notification client with no events; the close of the
// handle frees it, as it would a client registered through the control code.
void client_insert(SystemObject& sys, kern::Process& process, HANDLE handle) {
  PVOID object = nullptr;
  {
    kern::ProcessScope acting(process);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
  }
  auto* client = static_cast<NOTIFICATION_CLIENT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NOTIFICATION_CLIENT), PoolTag("Test")));
  ASSERT_NE(client, nullptr);
  std::memset(client, 0, sizeof(*client));
  client->file = static_cast<PFILE_OBJECT>(object);
  ObDereferenceObject(object);
  KSpinLockGuard guard(sys.client_lock);
  InsertTailList(&sys.clients, &client->link);
  ++sys.notification_clients;
}

TEST_F(ControlRecordsTest, NotificationWordsAreClearedByReadingAndBelongToTheirCaller) {
  // A caller that never registered gets its buffer back as it sent it.
  DEVICE_NOTIFICATIONS words;
  std::memset(&words, 0xAB, sizeof(words));
  Reply reply = request(handle, kova::kIoctlBusNotificationsGet, words);
  ASSERT_TRUE(reply.ok) << reply.error;
  for (uint32_t w : words.bits) EXPECT_EQ(w, 0xABABABABu);

  client_insert(sys(), client, handle);
  BUS_CLIENTS clients{};
  ASSERT_TRUE(request(handle, kova::kIoctlBusClientsGet, clients).ok);
  EXPECT_EQ(clients.notification_clients, 1u);
  EXPECT_EQ(clients.asio_clients, 0u);
  EXPECT_EQ(clients.wdm_streams, 0u);

  device_in(0).notify(kDeviceNotificationStatusChanged);
  device_in(1).notify(kDeviceNotificationRxChanged);
  device_in(1).notify(kDeviceNotificationTimingChanged);
  settle();
  reply = request(handle, kova::kIoctlBusNotificationsGet, words);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, sizeof(words));
  const DEVICE_NOTIFICATIONS expected{
      {kDeviceNotificationStatusChanged,
       kDeviceNotificationRxChanged | kDeviceNotificationTimingChanged, 0, 0, 0}};
  EXPECT_EQ(std::memcmp(&words, &expected, sizeof(words)), 0);

  // Read again with nothing new: zeros.
  std::memset(&words, 0xAB, sizeof(words));
  ASSERT_TRUE(request(handle, kova::kIoctlBusNotificationsGet, words).ok);
  const DEVICE_NOTIFICATIONS zeros{};
  EXPECT_EQ(std::memcmp(&words, &zeros, sizeof(words)), 0);

  // Another handle of the same process is another caller.
  HANDLE other = open_control();
  device_in(0).notify(kDeviceNotificationTxChanged);
  settle();
  std::memset(&words, 0xAB, sizeof(words));
  ASSERT_TRUE(request(other, kova::kIoctlBusNotificationsGet, words).ok);
  EXPECT_EQ(words.bits[0], 0xABABABABu);
  close(other);
  ASSERT_TRUE(request(handle, kova::kIoctlBusNotificationsGet, words).ok);
  EXPECT_EQ(words.bits[0], kDeviceNotificationTxChanged);
}

// Writers and the reader on threads that really run at once.
class ControlNotificationRaceTest : public DriverTest {
 protected:
  ControlNotificationRaceTest() : DriverTest({"tamberlo", "quel"}, {}, true) {}
};

TEST_F(ControlNotificationRaceTest, NotificationsOfTwoDevicesAtOnceAreAllKept) {
  install();
  HANDLE handle = open_control();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  client_insert(sys(), client, handle);
  // Each device's writer ORs 32 different bits, one at a time, while the reader keeps clearing:
  // every bit must come back in exactly one of the reads.
  struct Writer {
    SystemObject* sys;
    ULONG slot;
    volatile LONG done;
  } writers[2] = {{&sys(), 0, 0}, {&sys(), 1, 0}};
  HANDLE threads[2];
  for (Writer& w : writers)
    ASSERT_EQ(PsCreateSystemThread(
                  &threads[&w - writers], 0x1F03FF, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                    auto* writer = static_cast<Writer*>(p);
                    for (ULONG bit = 0; bit < 32; ++bit) {
                      notification_fanout(*writer->sys, writer->slot, 1u << bit);
                      delay(10);
                    }
                    InterlockedExchange(&writer->done, 1);
                  },
                  &w),
              STATUS_SUCCESS);
  ULONG seen[2] = {};
  ULONG twice[2] = {};
  const auto read = [&] {
    DEVICE_NOTIFICATIONS words{};
    ASSERT_TRUE(request(handle, kova::kIoctlBusNotificationsGet, words).ok);
    for (ULONG slot = 0; slot < 2; ++slot) {
      twice[slot] |= seen[slot] & words.bits[slot];
      seen[slot] |= words.bits[slot];
    }
  };
  while (shared_load(writers[0].done) == 0 || shared_load(writers[1].done) == 0) {
    read();
    machine.run_for(std::chrono::microseconds(5));
  }
  read();
  for (HANDLE t : threads) ZwClose(t);
  EXPECT_EQ(seen[0], 0xFFFFFFFFu);
  EXPECT_EQ(seen[1], 0xFFFFFFFFu);
  EXPECT_EQ(twice[0] | twice[1], 0u);
  close(handle);
}

// ---- channel lists -----------------------------------------------------------------------------

class ControlChannelsTest : public ControlRecordsTest {
 protected:
  struct Channels {
    Reply reply;
    BUS_CHANNELS list;
  };
  Channels channels_get(ULONG output) {
    Channels c{};
    std::memset(&c.list, 0xAB, sizeof(c.list));
    c.list.output = output;
    c.reply = request(handle, kova::kIoctlBusChannelsGet, c.list);
    return c;
  }
};

TEST_F(ControlChannelsTest, OutputListFlagsTheAc3ChannelsOfTheirEntryWhereverTheyLie) {
  auto c = std::make_unique<Channels>(channels_get(1));
  ASSERT_TRUE(c->reply.ok) << c->reply.error;
  EXPECT_EQ(c->reply.bytes, sizeof(BUS_CHANNELS));
  ASSERT_EQ(c->list.count, sys().output_channels);
  ASSERT_EQ(c->list.count, 8u + 16u + 2u);  // tamberlo, quel's two RX entries
  std::vector<std::string> flagged;
  for (ULONG i = 0; i < c->list.count; ++i) {
    const CHANNEL_NAME& ch = c->list.channels[i];
    ASSERT_LT(strnlen(ch.name, sizeof(ch.name)), sizeof(ch.name));
    EXPECT_STREQ(ch.name, sys().output_names[i].name);
    ASSERT_LE(ch.ac3_capable, 1u);
    if (ch.ac3_capable) flagged.push_back(ch.name);
  }
  // Quel's second RX entry has ac3_caps 0x3: its two channels, nothing else.
  EXPECT_EQ(flagged, (std::vector<std::string>{"Quel S/PDIF L", "Quel S/PDIF R"}));
  // Both AC-3 routes are set by default to those channels.
  for (ULONG r = 0; r < 2; ++r) {
    const ULONG n = c->list.ac3_channel[r];
    ASSERT_LT(n, c->list.count);
    EXPECT_EQ(sys().render_routes[n].stream, sys().ac3_routes[r].stream);
    EXPECT_EQ(sys().render_routes[n].channel, sys().ac3_routes[r].channel);
  }

  *c = channels_get(0);
  ASSERT_TRUE(c->reply.ok) << c->reply.error;
  ASSERT_EQ(c->list.count, sys().input_channels);
  ASSERT_EQ(c->list.count, 8u + 16u + 2u);
  for (ULONG i = 0; i < c->list.count; ++i)
    EXPECT_STREQ(c->list.channels[i].name, sys().input_names[i].name);
}

TEST_F(ControlChannelsTest, AMissingTalkStreamOrAReconfigurationAnswersBusy) {
  auto c = std::make_unique<Channels>();
  {
    ConfigDispatchLock lock(sys());
    sys().output_names[10].stream = kStreams - 1;  // a talk stream that does not exist
  }
  *c = channels_get(1);
  // A warning: user mode sees failure, yet the entries before the missing stream come back.
  EXPECT_FALSE(c->reply.ok);
  EXPECT_EQ(c->reply.error, DWORD(ERROR_BUSY));
  EXPECT_EQ(c->reply.bytes, sizeof(BUS_CHANNELS));
  EXPECT_EQ(c->list.count, sys().output_channels);
  for (ULONG i = 0; i < 10; ++i) EXPECT_STREQ(c->list.channels[i].name, sys().output_names[i].name);
  EXPECT_EQ(c->list.channels[10].ac3_capable, 0xABABABABu);
  {
    ConfigDispatchLock lock(sys());
    sys().output_names[10].stream = sys().output_names[9].stream;
  }

  shared_store(sys().reconfiguring, 1);
  for (ULONG output : {0u, 1u}) {
    *c = channels_get(output);
    EXPECT_FALSE(c->reply.ok);
    EXPECT_EQ(c->reply.error, DWORD(ERROR_BUSY));
    EXPECT_EQ(c->list.count, 0xABABABABu);
  }
  shared_store(sys().reconfiguring, 0);
  *c = channels_get(1);
  EXPECT_TRUE(c->reply.ok) << c->reply.error;
  // The machine stops on a lock-order violation; reaching here with the dispatch mutex free
  // means the handler gave back what it took.
  EXPECT_FALSE(sys().dispatch_mutex->owned());
  EXPECT_FALSE(sys().config_mutex->owned());
}

// ---- speaker map -------------------------------------------------------------------------------

constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

TEST_F(ControlChannelsTest, SpeakerMapFindsTheRoutedChannelInTheSidesList) {
  // Routes that point into the middle of each list, and one that points at no channel.
  {
    ConfigDispatchLock lock(sys());
    const auto route = [](ROUTE_ENTRY& r, const CHANNEL_NAME_ENTRY& name) {
      r.stream = name.stream;
      r.channel = name.channel;
    };
    route(sys().render_routes[0], sys().output_names[17]);
    route(sys().render_routes[1], sys().output_names[25]);
    route(sys().capture_routes[0], sys().input_names[9]);
    sys().capture_routes[1].stream = kStreams - 1;
  }
  kern::Registry& registry = machine.kernel().registry();
  struct Case {
    ULONG out_mask;  // "Out Speaker Config"; "In Speaker Config" stays stereo
    SPEAKER_MAP sent;
    DWORD error;      // 0: success
    ULONG channel;    // what comes back
  };
  const Case cases[] = {
      {3, {0, 77, 1}, 0, 17},
      {3, {1, 77, 1}, 0, 25},
      {3, {1, 77, 2}, 0, 25},  // any nonzero output is the render side
      {3, {2, 77, 1}, ERROR_INVALID_PARAMETER, 0},
      {3, {0, 77, 0}, 0, 9},
      {3, {1, 77, 0}, 0, 77},  // routed to no channel of the list: as sent
      {3, {2, 77, 0}, ERROR_INVALID_PARAMETER, 0},
      // Three speakers in the mask, two routed: the third answers as sent.
      {7, {2, 77, 1}, 0, 77},
      {7, {3, 77, 1}, ERROR_INVALID_PARAMETER, 0},
      // Eighteen speakers in the mask: positions stop at 8.
      {0x3FFFF, {7, 77, 1}, 0, 77},
      {0x3FFFF, {8, 77, 1}, ERROR_INVALID_PARAMETER, 0},
      {0x3FFFF, {0xFFFFFFFF, 77, 1}, ERROR_INVALID_PARAMETER, 0},
      {0, {0, 77, 1}, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    registry.set_dword(kService, u"Out Speaker Config", c.out_mask);
    SPEAKER_MAP map = c.sent;
    const Reply reply = request(handle, kova::kIoctlBusSpeakerMapGet, map);
    const auto what = ::testing::Message() << std::hex << c.out_mask << std::dec << " position "
                                           << c.sent.position << " output " << c.sent.output;
    EXPECT_EQ(reply.ok, c.error == 0) << what;
    EXPECT_EQ(reply.error, c.error) << what;
    if (c.error == 0) {
      EXPECT_EQ(reply.bytes, sizeof(map)) << what;
      EXPECT_EQ(map.channel, c.channel) << what;
    }
  }
  // A speaker mask that cannot be read.
  registry.fail_value_reads(u"Out Speaker Config", STATUS_INSUFFICIENT_RESOURCES);
  SPEAKER_MAP map{0, 77, 1};
  const Reply reply = request(handle, kova::kIoctlBusSpeakerMapGet, map);
  registry.clear_read_failures();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, DWORD(ERROR_GEN_FAILURE));
}

// ---- counters ----------------------------------------------------------------------------------

TEST_F(ControlRecordsTest, CountersAreReadAsTheEnginesLeftThemAndClearedOnRequest) {
  {
    // What the engines would have counted, each word its own amount.
    auto* words = reinterpret_cast<volatile LONG*>(&sys().engine.counters);
    for (LONG i = 0; i < 5; ++i)
      for (LONG n = 0; n <= i + 2; ++n) InterlockedIncrement(&words[i]);
  }
  BUS_COUNTERS counters{};
  Reply reply = request(handle, kova::kIoctlBusCountersGet, counters);
  ASSERT_TRUE(reply.ok) << reply.error;
  const BUS_COUNTERS expected{3, 4, 5, 6, 7};
  EXPECT_EQ(std::memcmp(&counters, &expected, sizeof(counters)), 0);
  // Reading leaves them.
  ASSERT_TRUE(request(handle, kova::kIoctlBusCountersGet, counters).ok);
  EXPECT_EQ(std::memcmp(&counters, &expected, sizeof(counters)), 0);

  reply = request(handle, kova::kIoctlBusCountersClear, nullptr, 0, nullptr, 0);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, 0u);
  ASSERT_TRUE(request(handle, kova::kIoctlBusCountersGet, counters).ok);
  const BUS_COUNTERS zeros{};
  EXPECT_EQ(std::memcmp(&counters, &zeros, sizeof(counters)), 0);
}

}  // namespace
}  // namespace orvane::testing
