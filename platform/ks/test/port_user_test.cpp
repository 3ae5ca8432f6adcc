// The port class as applications reach it: a user process finds the stub DirectMusic miniport's
// filter, asks its Pin items, opens pins, steps their state, writes KSMUSICFORMAT records that
// the sequencer plays on time, reads what a service pass captured, runs node properties, and
// cancels, abandons and outlives its requests, through Win32 calls only.
#include "port_user_fixture.h"

namespace {

using namespace port_user;

TEST_F(PortUserTest, TheFilterOpensByItsReferenceStringAndAnswersItsPinItems) {
  // The filter's path ends in the reference string it was opened by, so its last six characters
  // are the backslash and "Stub0".
  EXPECT_EQ(filter->path().substr(filter->path().size() - 6), "\\Stub0");
  // Another reference string on the same device names no filter.
  std::string other = filter->path().substr(0, filter->path().size() - 5) + "Nope";
  // The path is cut five characters from its end, which drops "Stub0" and keeps the backslash, so
  // the same device is asked for a reference string "Nope" that names no filter.
  HANDLE none = CreateFileA(other.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);

  // CTYPES answers with the number of pin types the filter has; here there are three, in the order
  // render, bridge, capture.
  const KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG count = 0;
  ASSERT_EQ(filter->property(ctypes, sizeof ctypes, &count, sizeof count), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(count, 3u);
  const KSPIN_DATAFLOW flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_OUT};
  for (ULONG pin = 0; pin < 3; ++pin) {
    KSPIN_DATAFLOW flow{};
    ASSERT_EQ(pin_item(KSPROPERTY_PIN_DATAFLOW, pin, &flow), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(flow, flows[pin]) << pin;
  }
  KSPIN_DATAFLOW flow{};
  // Pin 3 is past the last of the three pins, so the Pin set refuses it rather than answering with
  // a flow.
  EXPECT_EQ(pin_item(KSPROPERTY_PIN_DATAFLOW, 3, &flow), DWORD(ERROR_INVALID_PARAMETER));

  auto a = open(kRender);
  ASSERT_NE(a, nullptr);
  KSPIN_CINSTANCES instances{};
  ASSERT_EQ(pin_item(KSPROPERTY_PIN_CINSTANCES, kRender, &instances), DWORD(ERROR_SUCCESS));
  // The render pin allows two instances at once, and the one opened above is counted as current;
  // the third open in the next test is refused for this reason.
  EXPECT_EQ(instances.PossibleCount, 2u);
  EXPECT_EQ(instances.CurrentCount, 1u);

  // DATARANGES answers with a KSMULTIPLE_ITEM header followed by the ranges; a buffer holding
  // exactly one range comes back filled to its full size, which shows there is only one.
  struct {
    KSMULTIPLE_ITEM head;
    KSDATARANGE range;
  } ranges{};
  ULONG returned = 0;
  ASSERT_EQ(pin_item(KSPROPERTY_PIN_DATARANGES, kRender, &ranges, &returned), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(returned, sizeof ranges);
  EXPECT_EQ(ranges.head.Count, 1u);
  EXPECT_EQ(ranges.range.MajorFormat, KSDATAFORMAT_TYPE_MUSIC);
  EXPECT_EQ(ranges.range.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI);
}

TEST_F(PortUserTest, AnIntersectionTheMiniportLeavesToTheClassGivesThePlainMusicFormat) {
  struct Question {
    KSP_PIN pin;
    KSMULTIPLE_ITEM head;
    KSDATARANGE range;
  };
  // Each question is a KSP_PIN followed by a multiple-item list holding one range; head.Size
  // counts the header and the range together, as the list's own size.
  auto ask = [&](ULONG pin, const GUID& major, const GUID& sub, KSDATAFORMAT* answer,
                 ULONG* returned) {
    Question q{};
    q.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pin, 0};
    q.head = {sizeof q.head + sizeof q.range, 1};
    // Only the major and sub formats vary between cases; the range's specifier is GUID_NULL
    // throughout, and every successful answer is the same plain MIDI format whatever the asked
    // subformat was.
    q.range = {sizeof(KSDATARANGE), 0, 0, 0, major, sub, GUID_NULL};
    return filter->property(q.pin.Property, sizeof q, answer, sizeof *answer, returned);
  };
  struct Case {
    ULONG pin;
    GUID major, sub;
    DWORD error;
  } cases[] = {
      {kRender, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI, ERROR_SUCCESS},
      {kCapture, KSDATAFORMAT_TYPE_MUSIC, GUID_NULL, ERROR_SUCCESS},  // any subformat
      {kRender, KSDATAFORMAT_TYPE_AUDIO, GUID_NULL, ERROR_IO_DEVICE},  // no match
      {kRender, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, ERROR_IO_DEVICE},
  };
  // The failing cases return no format, so only the successful ones go on to check the answer's
  // fields.
  for (const Case& c : cases) {
    KSDATAFORMAT answer{};
    ULONG returned = 0;
    EXPECT_EQ(ask(c.pin, c.major, c.sub, &answer, &returned), c.error) << c.pin;
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(returned, sizeof answer);
    EXPECT_EQ(answer.FormatSize, sizeof answer);
    EXPECT_EQ(answer.MajorFormat, KSDATAFORMAT_TYPE_MUSIC);
    EXPECT_EQ(answer.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI);
    EXPECT_EQ(answer.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
  }
}

TEST_F(PortUserTest, PinCreatesKeepTheRangesInstanceLimitsAndStreamTypes) {
  std::vector<uint8_t> audio = ksapp::midi_format();
  // A copy of the MIDI format with only its major format changed to audio, so the capture pin sees
  // a format outside its ranges.
  reinterpret_cast<KSDATAFORMAT*>(audio.data())->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  struct Case {
    ULONG pin;
    std::vector<uint8_t> format;
    bool opens;
  } cases[] = {
      {kRender, ksapp::midi_format(), true},
      {kRender, ksapp::midi_format(), true},
      {kRender, ksapp::midi_format(), false},  // a third instance
      {kBridge, ksapp::midi_format(), false},  // a bridge has no stream
      {7, ksapp::midi_format(), false},
      {kCapture, audio, false},  // outside the pin's ranges
      {kCapture, ksapp::midi_format(), true},
  };
  std::vector<std::unique_ptr<Pin>> open_pins;
  // Cases run in order and successful pins stay open, so the third render open is refused because
  // the first two still hold both instances.
  for (size_t i = 0; i < std::size(cases); ++i) {
    DWORD error = 0;
    auto pin = open(cases[i].pin, &error, 4, cases[i].format);
    EXPECT_EQ(pin != nullptr, cases[i].opens) << i;
    EXPECT_EQ(error == ERROR_SUCCESS, cases[i].opens) << i;
    if (pin) open_pins.push_back(std::move(pin));
  }
  // Only creates that succeeded reached the miniport, so the refused ones leave no stream type
  // behind: two render streams, then one capture.
  EXPECT_EQ(script.stream_types,
            (std::vector<ULONG>{DMUS_STREAM_MIDI_RENDER, DMUS_STREAM_MIDI_RENDER,
                                DMUS_STREAM_MIDI_CAPTURE}));
  EXPECT_EQ(script.streams_alive, 3);
  // Clearing the vector closes every pin, and each close ends its miniport stream.
  open_pins.clear();
  EXPECT_EQ(script.streams_alive, 0);
  EXPECT_NE(open(kRender), nullptr);  // closed pins gave their instances back
}

TEST_F(PortUserTest, StateSetsStepThroughEveryStateBetween) {
  auto pin = open(kRender);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->state(), KSSTATE_STOP);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(pin->state(), KSSTATE_RUN);
  ASSERT_EQ(pin->set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
  // Each set_state walks through every state in between: STOP to RUN sends ACQUIRE, PAUSE, RUN,
  // and RUN back to STOP sends PAUSE, ACQUIRE, STOP.
  EXPECT_EQ(script.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                                 KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
}

TEST_F(PortUserTest, WrittenRecordsPlayAtRunTimePlusTheirSummedDeltas) {
  auto pin = open(kRender);
  ASSERT_NE(pin, nullptr);
  // Ten bytes framed by 0xF0 and 0xF7, sent as one record and expected back as one event.
  std::vector<uint8_t> sysex(10, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<MusicRecord> first = {{0, {0x90, 0x40, 0x7F}}, {5, {0x80, 0x40, 0x00}}};
  // An empty record's delta carries over to the next.
  const std::vector<MusicRecord> second = {{7, {}}, {13, sysex}};
  EXPECT_FALSE(pin->write(ksapp::pack_music(first)).has_value());
  EXPECT_FALSE(pin->write(ksapp::pack_music(second)).has_value());
  // Both writes complete while the pin is still stopped; completion means the records were taken,
  // not that they were played.
  for (int i = 0; i < 2; ++i) {
    auto done = pin->wait_oldest();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error, DWORD(ERROR_SUCCESS));
  }
  // Waiting 50 ms with the pin stopped shows the queued records are held back until RUN.
  Sleep(50);
  EXPECT_TRUE(heard().empty());  // nothing plays before RUN

  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  // The run time is read right after the pin reaches RUN, as the base the deltas add to.
  const REFERENCE_TIME run = now();
  Sleep(100);
  const std::vector<ks_test::HeardEvent> events = heard();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, first[0].bytes);
  EXPECT_EQ(events[1].bytes, first[1].bytes);
  EXPECT_EQ(events[2].bytes, sysex);
  // Deltas add up from the run time in milliseconds: the first two records land at 0 and 5; the
  // empty record's 7 carries over and adds to 13, so the sysex lands at 5 + 7 + 13 = 25.
  const REFERENCE_TIME expected[] = {run, run + 5 * kMs, run + 25 * kMs};
  for (size_t i = 0; i < 3; ++i) {
    // Each event must be played at DISPATCH_LEVEL and within one millisecond either side of its
    // expected time.
    EXPECT_EQ(events[i].irql, DISPATCH_LEVEL);
    EXPECT_GE(events[i].time, expected[i] - kMs) << i;
    EXPECT_LT(events[i].time, expected[i] + kMs) << i;
  }
}

TEST_F(PortUserTest, AWriteLongerThanTheEventPoolCompletesOnceItsLastRecordIsQueued) {
  auto pin = open(kRender);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  std::vector<MusicRecord> notes;
  // Two hundred records, each one millisecond after the one before; i & 0x7F keeps the second byte
  // between 0 and 127.
  for (int i = 0; i < 200; ++i) notes.push_back({1, {0x90, uint8_t(i & 0x7F), 0x40}});
  EXPECT_FALSE(pin->write(ksapp::pack_music(notes)).has_value());
  // The single write completes once its last record has been queued, even though the records are
  // played out over time.
  auto done = pin->wait_oldest();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, DWORD(ERROR_SUCCESS));
  Sleep(100);
  const std::vector<ks_test::HeardEvent> events = heard();
  ASSERT_EQ(events.size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(events[i].bytes, notes[i].bytes) << i;
    if (i > 0) {
      // Each event must come at least one millisecond after the previous one, matching the delta
      // of 1 on every record.
      EXPECT_GE(events[i].time, events[i - 1].time + kMs) << i;
    }
  }
}

TEST_F(PortUserTest, MalformedWritesAreRefusedWithNothingPlayed) {
  auto pin = open(kRender);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  const std::vector<uint8_t> good = ksapp::pack_music(std::vector<MusicRecord>{{0, {0x90, 1, 2}}});
  // Copies the one good record and overwrites its ByteCount field, so only the declared length
  // changes.
  auto with_count = [&](ULONG count) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + offsetof(KSMUSICFORMAT, ByteCount), &count, sizeof count);
    return bytes;
  };
  std::vector<uint8_t> truncated = good;
  truncated.insert(truncated.end(), {0, 0, 0, 0});  // half a record header after a good one
  // Cases: a ByteCount of 9 that overruns the record's 12 bytes, a ByteCount of 0x10000, a good
  // record followed by half of a header, and six bytes, fewer than one 8-byte KSMUSICFORMAT
  // header.
  const std::vector<uint8_t> cases[] = {with_count(9), with_count(0x10000), truncated,
                                        std::vector<uint8_t>(good.begin(), good.begin() + 6)};
  // Every malformed write completes with ERROR_INVALID_PARAMETER.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(pin->write(cases[i]).has_value());
    auto done = pin->wait_oldest();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error, DWORD(ERROR_INVALID_PARAMETER)) << i;
  }
  // After a short wait nothing has been heard, so no part of a refused buffer was played, not even
  // the good record inside the truncated one.
  Sleep(10);
  EXPECT_TRUE(heard().empty());
  // A read on a render pin, a write on a capture pin.
  EXPECT_FALSE(pin->read(64).has_value());
  // A read is not a render pin's operation, so it ends with ERROR_INVALID_FUNCTION.
  EXPECT_EQ(pin->wait_oldest()->error, DWORD(ERROR_INVALID_FUNCTION));
}

TEST_F(PortUserTest, AServicePassFillsThePendingReadWithTimedRecords) {
  auto pin = open(kCapture, nullptr, 4);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  // Too small for one record: refused at once.
  EXPECT_FALSE(pin->read(8).has_value());
  EXPECT_EQ(pin->wait_oldest()->error, DWORD(ERROR_INSUFFICIENT_BUFFER));

  // Two reads stay pending; each service pass fills only the oldest one.
  EXPECT_FALSE(pin->read(256).has_value());
  EXPECT_FALSE(pin->read(256).has_value());
  Sleep(5);
  // Without a service pass nothing completes, which take_done shows by returning nothing.
  EXPECT_FALSE(pin->take_done().has_value());  // nothing captured yet
  notify({0x90, 0x3C, 0x40});
  auto done = pin->wait_oldest();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->error, DWORD(ERROR_SUCCESS));
  const auto records = ksapp::parse_music(done->data);
  ASSERT_TRUE(records.has_value());
  // Each captured byte comes back as its own record with a delta of 0, so three bytes make three
  // records.
  const std::vector<MusicRecord> expected = {{0, {0x90}}, {0, {0x3C}}, {0, {0x40}}};
  EXPECT_EQ(*records, expected);
  // Three records of 12 bytes each: 3 × 12 = 36 bytes used.
  EXPECT_EQ(done->data_used, 3 * 12u);
  // The second read waits for the next pass.
  Sleep(5);
  EXPECT_FALSE(pin->take_done().has_value());
  notify({0xF8});
  done = pin->wait_oldest();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(ksapp::parse_music(done->data), (std::vector<MusicRecord>{{0, {0xF8}}}));
}

TEST_F(PortUserTest, CancelIoAndClosingTheHandleEndPendingReadsCancelled) {
  auto pin = open(kCapture, nullptr, 4);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(pin->read(64).has_value());
  EXPECT_FALSE(pin->read(64).has_value());
  // cancel ends both pending reads at once, and each completes as ERROR_OPERATION_ABORTED.
  EXPECT_TRUE(pin->cancel());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pin->wait_oldest()->error, DWORD(ERROR_OPERATION_ABORTED));
  // Reads left behind when the handle goes end too; the pin's destructor waits for them.
  EXPECT_FALSE(pin->read(64).has_value());
  EXPECT_FALSE(pin->read(64).has_value());
  // Resetting the pointer closes the handle with two reads still pending; after it returns, no
  // miniport stream is left.
  pin.reset();
  EXPECT_EQ(script.streams_alive, 0);
}

TEST_F(PortUserTest, NodePropertiesReachTheMiniportWithTheCallersInstanceAndThePinsStream) {
  auto pin = open(kRender);
  ASSERT_NE(pin, nullptr);
  // The request is a KSNODEPROPERTY for node 0, followed by eight bytes of instance data holding 7
  // and 8; the TOPOLOGY flag addresses the node instead of the filter.
  struct {
    KSNODEPROPERTY node;
    ULONG instance[2];
  } request{{{KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS,
              KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY},
             0,
             0},
            {7, 8}};
  ULONG value = 0;
  ULONG returned = 0;
  ASSERT_EQ(pin->property(request.node.Property, sizeof request, &value, sizeof value, &returned),
            DWORD(ERROR_SUCCESS));
  // 0x5EED is the value the stub miniport answers with.
  EXPECT_EQ(value, 0x5EEDu);
  EXPECT_EQ(returned, sizeof value);
  EXPECT_NE(script.last_request.MajorTarget, nullptr);
  EXPECT_NE(script.last_request.MinorTarget, nullptr);
  EXPECT_EQ(script.last_request.Node, 0u);
  // Through the pin, the miniport sees both targets and the caller's eight instance bytes.
  EXPECT_EQ(script.last_request.InstanceSize, sizeof request.instance);
  // On the filter there is no stream.
  ASSERT_EQ(filter->property(request.node.Property, sizeof request.node, &value, sizeof value),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(script.last_request.MinorTarget, nullptr);
  EXPECT_EQ(script.last_request.InstanceSize, 0u);

  struct Case {
    ULONG flags;
    ULONG node;
    ULONG id;
  } refused[] = {
      {KSPROPERTY_TYPE_GET, 0, KSPROPERTY_SYNTH_CAPS},  // the item is the node's, not the filter's
      {KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY, 0, KSPROPERTY_SYNTH_CAPS},  // no SET
      {KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 1, KSPROPERTY_SYNTH_CAPS},  // no node 1
      {KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 0, 99},
  };
  // Each case must be refused: a GET without TOPOLOGY, a SET the item lacks, node 1, which does
  // not exist, and an unknown item 99.
  for (const Case& c : refused) {
    const KSNODEPROPERTY p{{KSPROPSETID_Synth, c.id, c.flags}, c.node, 0};
    EXPECT_NE(filter->property(p.Property, sizeof p, &value, sizeof value), DWORD(ERROR_SUCCESS))
        << c.flags << " " << c.node << " " << c.id;
  }
}

TEST_F(PortUserTest, RemovingTheDeviceFailsPendingAndLaterRequestsCleanly) {
  auto render = open(kRender);
  auto capture = open(kCapture);
  ASSERT_TRUE(render && capture);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(capture->read(64).has_value());
  // A delta of 1000 ms keeps the note queued in the sequencer when the device goes, even though
  // the write itself has already completed.
  EXPECT_FALSE(render->write(ksapp::pack_music(std::vector<MusicRecord>{{1000, {0x90, 1, 2}}}))
                   .has_value());
  EXPECT_EQ(render->wait_oldest()->error, DWORD(ERROR_SUCCESS));  // queued, still due
  // After removal no miniport stream is alive, and the pending capture read ends with
  // ERROR_DEVICE_REMOVED.
  remove();
  EXPECT_EQ(script.streams_alive, 0);
  EXPECT_EQ(capture->wait_oldest()->error, DWORD(ERROR_DEVICE_REMOVED));
  // Later writes and state changes on a handle to the removed device fail.
  EXPECT_FALSE(render->write(ksapp::pack_music(std::vector<MusicRecord>{{0, {0x90}}})).has_value());
  EXPECT_NE(render->wait_oldest()->error, DWORD(ERROR_SUCCESS));
  EXPECT_NE(render->set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
  // Pins are closed only after the device is gone; TearDown then expects every stream and miniport
  // to be gone.
  render.reset();
  capture.reset();
}

}  // namespace
