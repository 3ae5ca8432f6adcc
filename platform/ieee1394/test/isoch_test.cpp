// The isochronous contract of the bus driver: resource handles from the bus's resource manager,
// lists that start on the requested cycle, complete at DISPATCH_LEVEL one call per list with
// their cycle stamps, STOP, and the bus's injected faults.
#include <set>

#include "isoch_fixture.h"
#include "kova/registers.h"

namespace bus_test {
namespace {

// Room for any preset's TX packet at 48 kHz (up to 17 quadlets per frame).
constexpr ULONG kListenSlot = 17 * 8 * 4 + 36;

// Tests listen to streams that device 0 transmits and talk to streams that device 1 receives.
class IsochTest : public BusFixture {
 protected:
  sim::KovaDevice& tamberlo() { return machine.device(0); }
  sim::KovaDevice& quel() { return machine.device(1); }

  // Points entry 0 of the device's TX (or RX) section at `channel` and enables its streams.
  static void stream_on(sim::KovaDevice& device, bool tx, uint32_t channel) {
    const KOVA_SECTIONS s = device.sections();
    const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
    // The section's word at +4 is the entry size, which stream_entry_bytes needs to place an
    // entry.
    const uint32_t entry_size = device.peek(kova::section_bytes(offset) + 4);
    device.poke(kova::stream_entry_bytes(offset, entry_size, 0), channel);
    device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
  }

  uint32_t now_cycle_time() { return machine.bus().cycle_time(); }
  // Quadlets per data block of entry 0 of the device's TX (or RX) section.
  static uint32_t dbs_of(sim::KovaDevice& device, bool tx) {
    const KOVA_SECTIONS s = device.sections();
    const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
    const uint32_t entry =
        kova::stream_entry_bytes(offset, device.peek(kova::section_bytes(offset) + 4), 0);
    const uint32_t audio = device.peek(entry + (tx ? offsetof(KOVA_TX_ENTRY, audio_channels)
                                                   : offsetof(KOVA_RX_ENTRY, audio_channels)));
    const uint32_t midi = device.peek(
        entry + (tx ? offsetof(KOVA_TX_ENTRY, midi_ports) : offsetof(KOVA_RX_ENTRY, midi_ports)));
    // Example: 10 audio channels plus any MIDI ports give 11 quadlets; with no MIDI ports the
    // result is 10.
    return audio + (midi != 0 ? 1 : 0);
  }
  void run_ms(int ms) { machine.run_for(std::chrono::milliseconds(ms)); }

  // USE_LOCAL_NODE asks for the host's own node rather than the device's. The talk test uses the
  // low 6 bits of this address as the CIP source ID.
  uint16_t host_node() {
    IRB i = irb(REQUEST_GET_ADDR_FROM_DEVICE_OBJECT);
    i.u.Get1394AddressFromDeviceObject.fulFlags = USE_LOCAL_NODE;
    EXPECT_EQ(testfn::send_irb(*fdo(tamberlo()), i), STATUS_SUCCESS);
    return node_address_value(i.u.Get1394AddressFromDeviceObject.NodeAddress);
  }
};

// *channel is written whatever the status, so the caller's 99 is replaced even on failure.
NTSTATUS allocate_channel(testfn::TestFdo& f, ULONG requested, ULONG* channel) {
  IRB i = BusFixture::irb(REQUEST_ISOCH_ALLOCATE_CHANNEL);
  i.u.IsochAllocateChannel.nRequestedChannel = requested;
  const NTSTATUS status = testfn::send_irb(f, i);
  *channel = i.u.IsochAllocateChannel.Channel;
  return status;
}
NTSTATUS free_channel(testfn::TestFdo& f, ULONG channel) {
  IRB i = BusFixture::irb(REQUEST_ISOCH_FREE_CHANNEL);
  i.u.IsochFreeChannel.nChannel = channel;
  return testfn::send_irb(f, i);
}
// *left reports the bytes per frame still free in the bus budget after the request.
NTSTATUS allocate_bandwidth(testfn::TestFdo& f, ULONG bytes, HANDLE* handle, ULONG* left) {
  IRB i = BusFixture::irb(REQUEST_ISOCH_ALLOCATE_BANDWIDTH);
  i.u.IsochAllocateBandwidth.nMaxBytesPerFrameRequested = bytes;
  i.u.IsochAllocateBandwidth.fulSpeed = SPEED_FLAGS_400;
  const NTSTATUS status = testfn::send_irb(f, i);
  *handle = i.u.IsochAllocateBandwidth.hBandwidth;
  *left = i.u.IsochAllocateBandwidth.BytesPerFrameAvailable;
  return status;
}
NTSTATUS free_bandwidth(testfn::TestFdo& f, HANDLE handle) {
  IRB i = BusFixture::irb(REQUEST_ISOCH_FREE_BANDWIDTH);
  i.u.IsochFreeBandwidth.hBandwidth = handle;
  return testfn::send_irb(f, i);
}

// ISOCH_ANY_CHANNEL hands out the lowest free channel: 0 first, then 1, because 5 was taken by
// number. A second request for 5 is refused.
TEST_F(IsochTest, ChannelsAndBandwidthComeFromTheBusUntilTheyRunOut) {
  testfn::TestFdo& f = *fdo(tamberlo());
  ULONG a = 99, b = 99, c = 99;
  EXPECT_EQ(allocate_channel(f, ISOCH_ANY_CHANNEL, &a), STATUS_SUCCESS);
  EXPECT_EQ(allocate_channel(f, 5, &b), STATUS_SUCCESS);
  EXPECT_EQ(allocate_channel(f, 5, &c), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(allocate_channel(f, ISOCH_ANY_CHANNEL, &c), STATUS_SUCCESS);
  EXPECT_EQ((std::vector<ULONG>{a, b, c}), (std::vector<ULONG>{0, 5, 1}));
  // The knob leaves only channel 2 to hand out.
  machine.bus().set_isoch_channels(uint64_t(1) << 2);
  ULONG d = 99, e = 99;
  EXPECT_EQ(allocate_channel(f, ISOCH_ANY_CHANNEL, &d), STATUS_SUCCESS);
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(allocate_channel(f, ISOCH_ANY_CHANNEL, &e), STATUS_INSUFFICIENT_RESOURCES);
  for (ULONG ch : {a, b, c, d}) EXPECT_EQ(free_channel(f, ch), STATUS_SUCCESS);
  // Freeing a channel that is no longer held is refused.
  EXPECT_EQ(free_channel(f, a), STATUS_INVALID_PARAMETER);

  // The S400 budget is 4915 bytes per cycle.
  HANDLE big = nullptr, small = nullptr;
  ULONG left = 0;
  // 4915 − 4000 leaves 915, so a request for 1000 does not fit until `big` is freed.
  EXPECT_EQ(allocate_bandwidth(f, 4000, &big, &left), STATUS_SUCCESS);
  EXPECT_EQ(left, 915u);
  EXPECT_EQ(allocate_bandwidth(f, 1000, &small, &left), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(free_bandwidth(f, big), STATUS_SUCCESS);
  EXPECT_EQ(allocate_bandwidth(f, 1000, &small, &left), STATUS_SUCCESS);
  EXPECT_EQ(free_bandwidth(f, small), STATUS_SUCCESS);
  // A bandwidth handle freed twice is refused like a channel freed twice.
  EXPECT_EQ(free_bandwidth(f, small), STATUS_INVALID_PARAMETER);
}

TEST_F(IsochTest, ResourceRequestsRefuseNonsenseAndInjectedFaults) {
  testfn::TestFdo& f = *fdo(tamberlo());
  IsochClient both(f, true, 70, 288);  // channel 70 does not exist
  EXPECT_EQ(both.status(), STATUS_INVALID_PARAMETER);
  // The fault only hits the next allocation: `refused` gets STATUS_NO_MEMORY, and `fine`, made
  // right after it, succeeds.
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_ALLOCATE_RESOURCES, 1, STATUS_NO_MEMORY);
  IsochClient refused(f, false, 3, kListenSlot);
  EXPECT_EQ(refused.status(), STATUS_NO_MEMORY);
  IsochClient fine(f, false, 3, kListenSlot);
  EXPECT_EQ(fine.status(), STATUS_SUCCESS);
  EXPECT_EQ(fine.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, ListenStartsOnTheRequestedCycleAndCompletesEachListAtDispatch) {
  stream_on(tamberlo(), true, 3);
  IsochClient client(*fdo(tamberlo()), false, 3, kListenSlot);
  ASSERT_EQ(client.status(), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) client.add_listen_list(14, kListenSlot);
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  client.reattach = false;  // each list fills once and keeps what it got
  // Three lists of 14 descriptors need 42 packets, start+0 to start+41, which lies well inside the
  // 400 cycles run below.
  const uint32_t start = cycles_after(now_cycle_time(), 100);
  ASSERT_EQ(client.start(start), STATUS_SUCCESS);
  run_ms(50);  // 400 cycles
  const auto done = client.completions();
  ASSERT_EQ(done.size(), 3u);
  // A single completion thread that is not the test's thread shows the lists complete in the bus's
  // own context.
  std::set<PKTHREAD> threads;
  for (const ListCompletion& c : done) {
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    threads.insert(c.thread);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.count(KeGetCurrentThread()));
  // Lists run in attach order, one packet per cycle from the start cycle on, and each descriptor
  // is stamped with its packet's cycle.
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(done[n].list, n);
    IsochClient::List& l = client.list(n);
    for (size_t d = 0; d < 14; ++d) {
      // List n, descriptor d receives packet 14n+d after start. For example, list 2, descriptor 3
      // expects cycles_after(start, 31).
      const uint32_t expected = cycles_after(start, uint32_t(14 * n + d));
      EXPECT_EQ(host_word(*l.buffers[d], 0), packed_cycle(expected)) << n << "/" << d;
      EXPECT_EQ(cycle_time_value(l.descriptors[d].CycleTime), expected);
      // A packet with only its CIP header gives 8. A full packet gives 8 plus 8 data blocks of dbs
      // quadlets each.
      const uint32_t data_length = host_word(*l.buffers[d], 1) >> 16;
      EXPECT_TRUE(data_length == 8 || data_length == 8 + dbs_of(tamberlo(), true) * 8 * 4)
          << data_length;
      // In the low half, 1 at bit 14 and 3 at bit 8 match the descriptor tag and the listen
      // channel; the remaining bits are compared as a whole.
      EXPECT_EQ(host_word(*l.buffers[d], 1) & 0xFFFF, 1u << 14 | 3u << 8 | 0xA0);
    }
  }
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, TalkSendsEachHeaderRecordWithItsPayloadOnItsCycle) {
  stream_on(quel(), false, 7);
  // Every third packet carries one SYT interval of data (48 kHz: 8 frames).
  const uint32_t dbs = dbs_of(quel(), false);
  // 8 data blocks of dbs quadlets, 4 bytes each; for example, dbs 11 gives 352 bytes.
  const ULONG payload = dbs * 8 * 4;
  const uint16_t sid = host_node() & 0x3F;
  IsochClient client(*fdo(quel()), true, 7, payload);
  ASSERT_EQ(client.status(), STATUS_SUCCESS);
  const uint32_t start = cycles_after(now_cycle_time(), 80);
  uint8_t dbc = 0;
  client.reattach = false;
  client.add_talk_list(2, 3, payload, [&](ULONG pair, ULONG record, uint8_t* cip, uint8_t* data) {
    // Packets run 0 to 5 over two pairs of three records, and packets 2 and 5 are the full ones.
    const ULONG packet = 3 * pair + record;
    const bool full = packet % 3 == 2;
    // Only the low 4 bits of cycle+2 reach the SYT, so the seconds field above cycle in start>>12
    // does not affect it.
    const uint32_t cycle = (start >> 12) + packet;
    const uint16_t syt = full ? uint16_t(((cycle + 2) & 0xF) << 12) : 0xFFFF;
    // Empty packets carry SYT 0xFFFF and leave dbc alone. After a full packet dbc advances by its
    // 8 data blocks.
    const uint8_t header[8] = {uint8_t(sid),      uint8_t(dbs), 0, dbc, 0x90, 2,
                               uint8_t(syt >> 8), uint8_t(syt)};
    std::memcpy(cip, header, 8);
    if (!full) return uint16_t(0);
    for (ULONG q = 0; q < dbs * 8; ++q)
      kova::store_be32(data + 4 * q, 0x40000000 | (q % dbs) << 8 | packet);
    dbc = uint8_t(dbc + 8);
    return uint16_t(payload);
  });
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(start), STATUS_SUCCESS);
  run_ms(30);

  // Two pairs in one list give a single completion, and with reattach off nothing follows it.
  ASSERT_EQ(client.completion_count(), 1u);
  EXPECT_EQ(client.completions()[0].irql, DISPATCH_LEVEL);
  IsochClient::List& l = client.list(0);
  // Each data descriptor is stamped with the cycle of its last packet.
  EXPECT_EQ(cycle_time_value(l.descriptors[1].CycleTime), cycles_after(start, 2));
  EXPECT_EQ(cycle_time_value(l.descriptors[3].CycleTime), cycles_after(start, 5));
  // With no list left the talker falls silent: the device saw exactly six packets, two of data.
  const sim::KovaReceiveCounters k = quel().isoch().receive_counters(0);
  EXPECT_EQ(k.packets, 6u);
  EXPECT_EQ(k.data_packets, 2u);
  EXPECT_EQ(k.sid_errors + k.dbs_errors + k.fmt_errors + k.fdf_errors + k.dbc_errors +
                k.length_errors + k.syt_late_errors + k.empty_syt_errors,
            0u);
  // 2 full packets × 8 blocks give 16 samples on channel 3: the first comes from packet 2 and the
  // last from packet 5.
  const std::vector<int32_t> channel_3 = quel().isoch().received_samples(0, 3);
  ASSERT_EQ(channel_3.size(), 16u);
  EXPECT_EQ(channel_3[0], 3 << 8 | 2);
  EXPECT_EQ(channel_3[15], 3 << 8 | 5);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, StopEndsCompletionsAndTheStreamCanStartAgain) {
  stream_on(tamberlo(), true, 4);
  IsochClient client(*fdo(tamberlo()), false, 4, kListenSlot);
  for (int i = 0; i < 2; ++i) client.add_listen_list(14, kListenSlot);
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);  // zero: the next cycle
  // A second start on a running resource is refused.
  EXPECT_EQ(client.start(0), STATUS_INVALID_DEVICE_STATE);
  run_ms(20);
  EXPECT_EQ(client.stop(), STATUS_SUCCESS);
  const size_t stopped = client.completion_count();
  // 20 ms is 160 cycles. Two 14-packet lists that reattach in turn complete about 11 times in that
  // span, so at least 8 is expected.
  EXPECT_GE(stopped, 8u);
  run_ms(20);
  // Nothing completes after STOP has returned, even over another 160 cycles.
  EXPECT_EQ(client.completion_count(), stopped);
  EXPECT_EQ(client.stop(), STATUS_SUCCESS);  // stop-done comes even for a stopped resource
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);
  run_ms(10);
  // The lists attached before the stop carry on after the restart.
  EXPECT_GT(client.completion_count(), stopped);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, SteppedCyclesRunAtOnce) {
  stream_on(tamberlo(), true, 5);
  IsochClient client(*fdo(tamberlo()), false, 5, kListenSlot);
  for (int i = 0; i < 2; ++i) client.add_listen_list(14, kListenSlot);
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);
  const int64_t before = machine.now();
  // step_cycles runs 140 cycles without moving machine time. At 14 packets per list this gives 140
  // / 14 = 10 completions, the two lists reattaching each other.
  machine.bus().step_cycles(140);
  // Runs the completion DPCs queued during the steps before the count is taken.
  KeFlushQueuedDpcs();
  EXPECT_EQ(machine.now(), before);
  EXPECT_EQ(client.completion_count(), 10u);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, DetachTakesAListBackWithoutItsCallback) {
  stream_on(tamberlo(), true, 6);
  IsochClient client(*fdo(tamberlo()), false, 6, kListenSlot);
  IsochClient::List& first = client.add_listen_list(14, kListenSlot);
  IsochClient::List& second = client.add_listen_list(14, kListenSlot);
  EXPECT_EQ(client.detach(first), STATUS_INVALID_PARAMETER);  // not attached: no effect
  ASSERT_EQ(client.attach(first), STATUS_SUCCESS);
  EXPECT_EQ(client.attach(first), STATUS_INVALID_PARAMETER);  // already attached
  ASSERT_EQ(client.attach(second), STATUS_SUCCESS);
  client.reattach = false;
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);
  run_ms(1);  // 8 cycles: half of the first list
  // Detaching mid-fill takes the first list back with no callback. The second list still fills and
  // completes once, as index 1.
  EXPECT_EQ(client.detach(first), STATUS_SUCCESS);
  run_ms(10);
  const auto done = client.completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].list, 1u);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, AListAttachedAgainIsFilledByItsDescriptorsAsTheyAreNow) {
  // The bus driver keeps what it needs of the descriptor being filled; a list that comes back
  // with other packet sizes must be filled by them, not by what the driver kept.
  stream_on(tamberlo(), true, 9);
  // The frame size equals the whole descriptor, so one packet fills it.
  IsochClient client(*fdo(tamberlo()), false, 9, 2 * kListenSlot);
  IsochClient::List& l = client.add_listen_list(1, 2 * kListenSlot);  // one packet
  ASSERT_EQ(client.attach(l), STATUS_SUCCESS);
  client.reattach = false;
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);
  run_ms(1);
  ASSERT_EQ(client.completion_count(), 1u);

  // With the frame size halved, the same 2·kListenSlot bytes now take two packets of kListenSlot
  // bytes each.
  l.descriptors[0].nMaxBytesPerFrame = kListenSlot;  // now two packets in the same buffer
  ASSERT_EQ(client.attach(l), STATUS_SUCCESS);
  run_ms(1);
  ASSERT_EQ(client.completion_count(), 2u);
  // The second packet lands one slot further on, in the cycle the descriptor was stamped with.
  const uint32_t last_cycle = cycle_time_value(l.descriptors[0].CycleTime);
  // Word kListenSlot/4 (580/4 = 145) starts the second slot. Its stamp matches the descriptor's,
  // which is the last packet's cycle, while word 0 keeps the earlier packet's cycle.
  EXPECT_EQ(host_word(*l.buffers[0], kListenSlot / 4), packed_cycle(last_cycle));
  EXPECT_NE(host_word(*l.buffers[0], 0), packed_cycle(last_cycle));
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, InjectedBusFaultsReachTheHost) {
  stream_on(tamberlo(), true, 8);
  IsochClient client(*fdo(tamberlo()), false, 8, kListenSlot);
  for (int i = 0; i < 3; ++i) client.add_listen_list(14, kListenSlot);
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  // The first list completion on channel 8 carries STATUS_DEVICE_DATA_ERROR, and later ones
  // succeed.
  machine.bus().fail_lists(8, 1, STATUS_DEVICE_DATA_ERROR);
  ASSERT_EQ(client.start(0), STATUS_SUCCESS);
  run_ms(10);
  auto done = client.completions();
  ASSERT_GE(done.size(), 4u);
  EXPECT_EQ(done[0].status, STATUS_DEVICE_DATA_ERROR);  // not attached again by the client
  EXPECT_EQ(done[1].status, STATUS_SUCCESS);

  // A muted channel delivers nothing; a bus reset leaves the stream running.
  machine.bus().mute_listen(8, true);
  const size_t muted = client.completion_count();
  run_ms(10);
  EXPECT_EQ(client.completion_count(), muted);
  machine.bus().mute_listen(8, false);
  machine.bus_reset();
  machine.settle();
  run_ms(10);
  // 10 ms is 80 cycles. With the failed list gone, the remaining two lists alternate, so more than
  // 3 completions show the stream kept running through the reset.
  EXPECT_GT(client.completion_count(), muted + 3);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, SkippedTalkCyclesSendTheDataLater) {
  stream_on(quel(), false, 9);
  IsochClient client(*fdo(quel()), true, 9, 64);
  client.reattach = false;
  client.add_talk_list(1, 4, 64, [&](ULONG, ULONG, uint8_t* cip, uint8_t*) {
    // Every packet is empty: a CIP header with no payload.
    const uint8_t header[8] = {0, 16, 0, 0, 0x90, 2, 0xFF, 0xFF};
    std::memcpy(cip, header, 8);
    return uint16_t(0);
  });
  ASSERT_EQ(client.attach_all(), STATUS_SUCCESS);
  const uint32_t start = cycles_after(now_cycle_time(), 40);
  // The bus skips two talk cycles on channel 9. The four packets due on start+0 to start+3
  // therefore finish on start+5, and the bus counts 2 skips.
  machine.bus().skip_talk_cycles(9, 2);
  ASSERT_EQ(client.start(start), STATUS_SUCCESS);
  run_ms(10);
  ASSERT_EQ(client.completion_count(), 1u);
  EXPECT_EQ(cycle_time_value(client.list(0).descriptors[1].CycleTime), cycles_after(start, 5));
  EXPECT_EQ(machine.bus().isoch_counters().skipped, 2u);
  EXPECT_EQ(client.release(), STATUS_SUCCESS);
}

TEST_F(IsochTest, CycleTimeQueryReadsTheSetValueAndCanFail) {
  testfn::TestFdo& f = *fdo(tamberlo());
  // Seconds 5, cycle 1234, offset 100.
  const uint32_t wanted = 5u << 25 | 1234u << 12 | 100;
  machine.bus().set_cycle_time(wanted);
  IRB i = irb(REQUEST_ISOCH_QUERY_CYCLE_TIME);
  ASSERT_EQ(testfn::send_irb(f, i), STATUS_SUCCESS);
  EXPECT_EQ(cycle_time_value(i.u.IsochQueryCycleTime.CycleTime), wanted);
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_QUERY_CYCLE_TIME, 1, STATUS_IO_TIMEOUT);
  EXPECT_EQ(testfn::send_irb(f, i), STATUS_IO_TIMEOUT);
  // Answers on demand, as many as asked for; the register itself is not moved.
  const uint32_t odd = 7u << 25 | 8000u << 12;
  machine.bus().answer_cycle_time_queries(odd, 2);
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(testfn::send_irb(f, i), STATUS_SUCCESS);
    EXPECT_EQ(cycle_time_value(i.u.IsochQueryCycleTime.CycleTime), odd);
  }
  ASSERT_EQ(testfn::send_irb(f, i), STATUS_SUCCESS);
  // Once the two canned answers are used up, the query reads the register again. Only the seconds
  // and cycle fields are compared, not the offset.
  EXPECT_EQ(cycle_time_value(i.u.IsochQueryCycleTime.CycleTime) >> 12, wanted >> 12);
}

TEST_F(IsochTest, AResourceLeftAtRemovalIsReportedAsALeak) {
  IsochClient client(*fdo(tamberlo()), false, 3, kListenSlot);
  ASSERT_EQ(client.status(), STATUS_SUCCESS);
  machine.unplug(tamberlo());
  machine.settle();
  // The resource is never freed before the unplug, so the leak check expects one entry of this
  // kind.
  expected_leaks = {"IRes"};
}

using IsochDeathTest = IsochTest;

TEST_F(IsochDeathTest, PayloadsThatMissTheDataLengthStopTheMachine) {
  // The threadsafe style runs the death statement in a newly executed child process instead of a
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two 16-byte payloads add up to 32 while the data descriptor claims 40, and the bus aborts with
  // the quoted message.
  EXPECT_DEATH(
      {
        IsochClient client(*fdo(quel()), true, 10, 64);
        IsochClient::List& l = client.add_talk_list(
            1, 2, 64, [](ULONG, ULONG, uint8_t*, uint8_t*) { return uint16_t(16); });
        l.descriptors[1].ulLength = 40;  // the two payloads bring 32
        client.attach_all();
        client.start(0);
        run_ms(5);
      },
      "add up to 32 bytes, but its length says 40");
}

}  // namespace
}  // namespace bus_test
