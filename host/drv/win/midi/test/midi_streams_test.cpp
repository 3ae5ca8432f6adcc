// The MIDI miniport's streams on the fake child, through the port class's kernel client: input
// registration with the first stream and its withdrawal with the last, stream limits, render
// events to transmit calls with retries, capture bytes to events, time stamps, connections,
// the synthesizer properties, the technology, and the races of closing and removal.
#include <atomic>
#include <cstring>

#include "MidiMiniport.h"
#include "midi_driver_fixture.h"
#include "test_support/system_thread.h"

namespace orvane::midi_test {
namespace {

using orvane::testing::SystemThread;

// One millisecond in the 100-nanosecond units of a transmit call's `at` stamp. The retry test
// compares the gap between two calls against it.
constexpr LONGLONG kMs = 10'000;

// Keeps the filter of the started node from start_node until TearDown. It also remembers whether
// the driver is installed, so a test that starts a node more than once installs only the first
// time.
class Streams : public MidiDriverTest {
 protected:
  // Takes kernel options so a derived fixture such as FastCounter can change the performance
  // counter's frequency before anything starts.
  explicit Streams(kern::KernelOptions options = {}) : MidiDriverTest(options) {}

  // Starts a node of `ports` ports (output or input) and takes its first filter.
  void start_node(bool output, uint32_t ports = 2) {
    // Direction and port count are written into the child before plug(), which brings the node up.
    child.output = output;
    child.port_count = ports;
    // The caps test calls start_node once per direction, unplugging in between. The flag keeps
    // that second call from installing again.
    if (!installed) install();
    installed = true;
    plug();
    ASSERT_TRUE(started());
    // emplace replaces any filter kept from an earlier start_node call.
    port_filter.emplace(filter());
    // Drains what the child recorded while starting. Later take_enables() and requests_of() counts
    // then cover only what the test itself causes.
    child.take();
    child.take_enables();
  }
  ks::PortFilter& f() { return *port_filter; }
  // The render pin (MIDI sink) or capture pin of the filter, opened and set to RUN.
  ks::PortPinPtr running_pin(bool capture) {
    NTSTATUS status = STATUS_SUCCESS;
    // Pin 0 is the render (MIDI sink) pin and pin 1 the capture pin.
    ks::PortPinPtr pin = f().open_pin(capture ? 1 : 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (pin) {
      // ASSERT_* only compiles in a void function, so this helper uses EXPECT_* and returns the
      // pin. Callers ASSERT on the returned pointer instead.
      EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
    }
    // Gives work scheduled by the state change a millisecond to run before the test goes on.
    run_ms(1);
    return pin;
  }
  // Sends `chain` at DISPATCH_LEVEL as the port does, and lets the retries run.
  void put(ks::PortPin& pin, PDMUS_KERNEL_EVENT chain, int64_t then_ms = 5) {
    ASSERT_EQ(pin.put(chain), STATUS_SUCCESS);
    // The default 5 ms covers several of the 1 ms retries a partial send schedules.
    run_ms(then_ms);
  }
  std::vector<std::vector<uint8_t>> sent_bytes() {
    std::vector<std::vector<uint8_t>> out;
    // Keeps only the bytes of each transmit call, dropping its time, IRQL and slot.
    for (const TransmitCall& t : child.take_transmits()) out.push_back(t.bytes);
    return out;
  }
  // Delivers bytes to port 0 at DISPATCH_LEVEL with the current counter as their time.
  void device_sends(std::vector<uint8_t> bytes, ULONG port = 0) {
    for (uint8_t b : bytes) {
      LARGE_INTEGER hz;
      // Only the counter value is used; the frequency written to `hz` is ignored here.
      const ULONGLONG now = ULONGLONG(KeQueryPerformanceCounter(&hz).QuadPart);
      child.input(port, b, now);
      run_ms(1);
    }
  }
  void TearDown() override {
    // The filter is dropped before the base teardown so it is released while the node it belongs
    // to still exists.
    port_filter.reset();
    MidiDriverTest::TearDown();
  }

  std::optional<ks::PortFilter> port_filter;
  bool installed = false;
};

// ---- input registration ---------------------------------------------------------------------

TEST_F(Streams, TheFirstStreamRegistersInputAndTheLastWithdrawsIt) {
  start_node(false);
  // The capture pin is only opened, never set to RUN: registration with the bus driver happens at
  // open.
  ks::PortPinPtr first = f().open_pin(1, nullptr);
  ASSERT_TRUE(first);
  const std::vector<ChildRequest> registered = requests_of(kova::kIoctlMidiInputSet);
  ASSERT_EQ(registered.size(), 1u);
  MIDI_INPUT input;
  // The request's record is read back as the MIDI_INPUT the miniport sent. Its in and out sizes
  // must both equal that struct.
  std::memcpy(&input, registered[0].record.data(), sizeof(input));
  EXPECT_EQ(registered[0].in, sizeof(MIDI_INPUT));
  EXPECT_EQ(registered[0].out, sizeof(MIDI_INPUT));
  EXPECT_EQ(input.port, 0u);
  EXPECT_EQ(input.section_entry, kFakeSectionEntry);
  EXPECT_NE(input.midi_input, nullptr);
  EXPECT_NE(input.context, nullptr);
  // The context handed to the bus driver must be the one the child now holds for port 0.
  EXPECT_EQ(input.context, child.input_context(0));
  std::vector<EnableCall> enables = child.take_enables();
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_TRUE(enables[0].enable);
  // Enabling happens at PASSIVE_LEVEL, unlike the DISPATCH_LEVEL render and capture paths.
  EXPECT_EQ(enables[0].irql, PASSIVE_LEVEL);
  EXPECT_EQ(enables[0].section_entry, kFakeSectionEntry);

  // A second stream registers nothing; closing it withdraws nothing.
  ks::PortPinPtr second = f().open_pin(1, nullptr);
  ASSERT_TRUE(second);
  // Closed while `first` is still open, so it is not the last stream and withdraws nothing.
  second.reset();
  EXPECT_TRUE(requests_of(kova::kIoctlMidiInputSet).empty());
  EXPECT_TRUE(child.take_enables().empty());

  // Closing the last stream gives exactly one disable and one withdrawal. The withdrawal carries a
  // NULL midi_input, and the child's context for port 0 is cleared.
  first.reset();
  enables = child.take_enables();
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_FALSE(enables[0].enable);
  const std::vector<ChildRequest> withdrawn = requests_of(kova::kIoctlMidiInputSet);
  ASSERT_EQ(withdrawn.size(), 1u);
  std::memcpy(&input, withdrawn[0].record.data(), sizeof(input));
  EXPECT_EQ(input.midi_input, nullptr);
  EXPECT_EQ(child.input_context(0), nullptr);

  // The next first stream registers again; a refused registration creates no stream.
  ks::PortPinPtr again = f().open_pin(1, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(requests_of(kova::kIoctlMidiInputSet).size(), 1u);
  again.reset();
  child.take_enables();
  // Makes the next registration fail, so the following open is the first stream and is refused.
  child.input_status = STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  // A refused registration returns no pin, passes the bus driver's status through, and enables
  // nothing.
  EXPECT_EQ(f().open_pin(1, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(child.take_enables().empty());
  EXPECT_EQ(child.input_context(0), nullptr);
}

TEST_F(Streams, LimitsAndBadRequestsCreateNoStreamAndLeaveThePortOff) {
  start_node(false);
  std::vector<PMXF> streams;
  // No stream yet: a NULL pool or another type is refused before the bus driver hears of it.
  PMXF stream = nullptr;
  // The third argument false gives the stream no allocator. The capture request is then refused
  // with INVALID_PARAMETER and the out pointer stays NULL.
  EXPECT_EQ(f().new_stream(1, DMUS_STREAM_MIDI_CAPTURE, false, &stream, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream, nullptr);
  // A wave sink is refused as an unsupported type even with an allocator.
  EXPECT_EQ(f().new_stream(1, DMUS_STREAM_WAVE_SINK, true, &stream, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(child.take_enables().empty());
  EXPECT_TRUE(requests_of(kova::kIoctlMidiInputSet).empty());

  const struct {
    DMUS_STREAM_TYPE type;
    size_t limit;
  } kinds[] = {{DMUS_STREAM_MIDI_CAPTURE, 4}, {DMUS_STREAM_MIDI_RENDER, 12}};
  for (const auto& kind : kinds) {
    for (size_t i = 0; i < kind.limit; ++i) {
      // Streaming `i` into the message names the index that failed.
      ASSERT_EQ(f().new_stream(1, kind.type, true, &stream, nullptr), STATUS_SUCCESS) << i;
      streams.push_back(stream);
    }
    EXPECT_EQ(f().new_stream(1, kind.type, true, &stream, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
  }
  // Releases all sixteen streams.
  for (PMXF s : streams) s->Release();
  const std::vector<EnableCall> enables = child.take_enables();
  // Across four capture and twelve render streams there is exactly one enable and one disable. The
  // first capture stream turns the port on, the last release turns it off, and render streams add
  // nothing.
  ASSERT_EQ(enables.size(), 2u);
  EXPECT_TRUE(enables[0].enable);
  EXPECT_FALSE(enables[1].enable);
}

// ---- render ---------------------------------------------------------------------------------

TEST_F(Streams, RenderEventsBecomeTransmitCallsInOrderAndEveryEventGoesBack) {
  start_node(true);
  const std::vector<uint8_t> note_on{0x90, 0x40, 0x7F}, note_off{0x80, 0x40, 0x00};
  const std::vector<uint8_t> sysex{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7};
  const struct Case {
    const char* what;
    TransmitScript script;
    // Builds the chain from the pin's own pool so every event can be given back to it.
    std::function<PDMUS_KERNEL_EVENT(ks::PortPin&)> events;
    std::vector<std::vector<uint8_t>> expected;
  } cases[] = {
      {"inline, empty and long events", {},
       [&](ks::PortPin& pin) {
         PDMUS_KERNEL_EVENT a = pin.event(note_on);
         // An empty event in the middle of the chain yields no transmit call; the expected list
         // skips it.
         a->pNextEvt = pin.event({});
         // The ten-byte sysex leaves in a single transmit call, just like the three-byte inline
         // note.
         a->pNextEvt->pNextEvt = pin.event(sysex);
         return a;
       },
       {note_on, sysex}},
      {"a package, then a note-off", {},
       [&](ks::PortPin& pin) {
         // A package event with cbEvent 6 and a sub-chain of two three-byte events. Each sub-event
         // becomes its own transmit call, and then the chained note-off follows.
         PDMUS_KERNEL_EVENT package = pin.event({});
         package->usFlags = DMUS_KEF_PACKAGE_EVENT;
         package->cbEvent = 6;
         package->uData.pPackageEvt = pin.event({0x90, 1, 2});
         package->uData.pPackageEvt->pNextEvt = pin.event({0x90, 3, 4});
         package->pNextEvt = pin.event(note_off);
         return package;
       },
       {{0x90, 1, 2}, {0x90, 3, 4}, note_off}},
      {"a small package is no MIDI", {},
       [&](ks::PortPin& pin) {
         // A package whose cbEvent is 3 and whose only sub-event holds two bytes. Those two bytes
         // still go out in one call.
         PDMUS_KERNEL_EVENT package = pin.event({});
         package->usFlags = DMUS_KEF_PACKAGE_EVENT;
         package->cbEvent = 3;
         package->uData.pPackageEvt = pin.event({0xC0, 5});
         return package;
       },
       {{0xC0, 5}}},
      {"bytes the bus driver drops", {~0u, true},
       [&](ks::PortPin& pin) {
         PDMUS_KERNEL_EVENT a = pin.event(note_on);
         a->pNextEvt = pin.event(note_off);
         return a;
       },
       {note_on, note_off}},
  };
  ks::PortPinPtr pin = running_pin(false);
  ASSERT_TRUE(pin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs its script before its chain is put, so earlier cases do not affect it.
    child.transmit_script = c.script;
    put(*pin, c.events(*pin));
    EXPECT_EQ(sent_bytes(), c.expected);
    // Zero outstanding means every event of the chain, package sub-events included, went back to
    // the pool.
    EXPECT_EQ(pin->outstanding(), 0);
  }
}

TEST_F(Streams, APartialSendRetriesTheRestAMillisecondLaterAndQueuesMeanwhile) {
  start_node(true);
  ks::PortPinPtr pin = running_pin(false);
  ASSERT_TRUE(pin);
  // Only the first two bytes of the next call are taken, leaving one byte for the retry.
  child.transmit_script.accept = 2;
  PDMUS_KERNEL_EVENT event = pin->event({0x90, 0x40, 0x7F});
  // The presentation time is passed through unchanged as the transmit call's time.
  event->ullPresTime100ns = 0x1'2345'6789;
  // Calls pin->put directly, without put()'s wait, to show that the first transmit happens inside
  // the put itself.
  ASSERT_EQ(pin->put(event), STATUS_SUCCESS);
  std::vector<TransmitCall> calls = child.take_transmits();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
  EXPECT_EQ(calls[0].time, 0x1'2345'6789u);
  EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
  EXPECT_EQ(calls[0].device_slot, kFakeDeviceSlot);

  // While the retry is due, a new event only queues.
  ASSERT_EQ(pin->put(pin->event({0x80, 0x40, 0})), STATUS_SUCCESS);
  EXPECT_TRUE(child.take_transmits().empty());

  // From now on everything is accepted, and the timer is given 5 ms to work through the queue.
  child.transmit_script.accept = ~0u;
  run_ms(5);
  calls = child.take_transmits();
  ASSERT_EQ(calls.size(), 2u);
  // The remaining byte goes before the queued note-off, so order is kept across the retry.
  EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>{0x7F});  // from offset 2
  EXPECT_EQ(calls[1].bytes, (std::vector<uint8_t>{0x80, 0x40, 0}));
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(Streams, TheRetryComesExactlyOneMillisecondLater) {
  start_node(true);
  ks::PortPinPtr pin = running_pin(false);
  ASSERT_TRUE(pin);
  child.transmit_script.accept = 2;
  ASSERT_EQ(pin->put(pin->event({0x90, 0x40, 0x7F})), STATUS_SUCCESS);
  child.transmit_script.accept = ~0u;
  run_ms(5);
  const std::vector<TransmitCall> calls = child.take_transmits();
  ASSERT_EQ(calls.size(), 2u);
  // The gap between the partial send and its retry is exactly 10,000 units, that is one
  // millisecond.
  EXPECT_EQ(calls[1].at - calls[0].at, kMs);
  EXPECT_EQ(calls[1].bytes, std::vector<uint8_t>{0x7F});
}

TEST_F(Streams, ClosingWithEventsPendingGivesEveryEventBack) {
  start_node(true);
  ks::PortPinPtr pin = running_pin(false);
  ASSERT_TRUE(pin);
  // With nothing accepted, the event is never finished and the retry keeps firing every
  // millisecond.
  child.transmit_script.accept = 0;  // nothing is taken: the retry keeps coming
  PDMUS_KERNEL_EVENT package = pin->event({});
  package->usFlags = DMUS_KEF_PACKAGE_EVENT;
  package->cbEvent = 6;
  package->uData.pPackageEvt = pin->event({0x90, 1, 2});
  package->pNextEvt = pin->event(std::vector<uint8_t>(20, 0x11));
  ASSERT_EQ(pin->put(package), STATUS_SUCCESS);
  run_ms(3);
  EXPECT_GT(pin->outstanding(), 0);
  pin.reset();  // the port class stops on an event not given back
  // The count of calls made before closing is kept only for the failure message below.
  const size_t calls = child.take_transmits().size();
  run_ms(5);
  // No transmit after the close shows the retry stopped with the stream.
  EXPECT_TRUE(child.take_transmits().empty()) << calls;
}

// ---- capture --------------------------------------------------------------------------------

TEST_F(Streams, CapturedBytesBecomeEventsOfAtMostFourBytesTimedByTheirFirstByte) {
  start_node(false);
  ks::PortPinPtr pin = running_pin(true);
  ASSERT_TRUE(pin);
  LARGE_INTEGER hz;
  const ULONGLONG start = ULONGLONG(KeQueryPerformanceCounter(&hz).QuadPart);
  // Five bytes before the port's service pass runs (all within one DPC's reach).
  KIRQL irql;
  // child.input is called at DISPATCH_LEVEL, as the bus driver's callback would be.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // Bytes 0xF0 to 0xF4 are stamped 1000 counter ticks apart.
  for (ULONG i = 0; i < 5; ++i) child.input(0, UCHAR(0xF0 + i), start + i * 1000);
  KeLowerIrql(irql);
  run_ms(1);
  const std::vector<ks::CapturedEvent> events = pin->captured();
  // Five bytes give two events, the first holding four bytes and the second the fifth byte.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{0xF0, 0xF1, 0xF2, 0xF3}));
  EXPECT_EQ(events[1].bytes, std::vector<uint8_t>{0xF4});
  for (const ks::CapturedEvent& e : events) {
    EXPECT_EQ(e.channel_group, 1);
    // Every captured event carries channel group 1 and the incomplete flag.
    EXPECT_EQ(e.flags, DMUS_KEF_EVENT_INCOMPLETE);
  }
  // Converts ticks to 100-ns units as ticks × 10^7 / hz. For example, at 3,000,000,000 Hz, 4000
  // ticks gives 40,000,000,000 / 3,000,000,000 = 13 units.
  const auto at = [&](ULONGLONG ticks) {
    return REFERENCE_TIME(ticks * 10'000'000 / ULONGLONG(hz.QuadPart));
  };
  EXPECT_NEAR(double(events[0].time), double(at(start)), 2);
  // The second event is timed by its first byte 0xF4, stamped at start + 4000, not by the time of
  // the first event.
  EXPECT_NEAR(double(events[1].time), double(at(start + 4000)), 2);
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(Streams, OnlyRunningStreamsTakeBytesAndEachTakesEveryByte) {
  start_node(false);
  // Opened but never set to RUN.
  ks::PortPinPtr stopped = f().open_pin(1, nullptr);
  ASSERT_TRUE(stopped);
  device_sends({0x90, 0x3C, 0x40});
  EXPECT_TRUE(stopped->captured().empty());
  // With no stream running, incoming bytes raise no notification at all.
  EXPECT_EQ(f().notifications(), 0u);

  ks::PortPinPtr a = running_pin(true);
  ks::PortPinPtr b = running_pin(true);
  ASSERT_TRUE(a && b);
  device_sends({0x80, 0x3C, 0x00});
  EXPECT_EQ(f().notifications(), 3u);  // one per byte, whatever the number of streams
  for (ks::PortPin* pin : {a.get(), b.get()}) {
    std::vector<uint8_t> bytes;
    for (const ks::CapturedEvent& e : pin->captured())
      bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0x3C, 0x00}));
  }
  // Bytes that arrived while streams a and b ran still never reach the stopped stream.
  EXPECT_TRUE(stopped->captured().empty());
}

TEST_F(Streams, AFullRingDropsTheNewBytesAndKeepsTheOrderOfTheRest) {
  start_node(false);
  ks::PortPinPtr pin = running_pin(true);
  ASSERT_TRUE(pin);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // Two hundred bytes arrive before any service pass can run, all stamped 0.
  for (ULONG i = 0; i < 200; ++i) child.input(0, UCHAR(i), 0);
  KeLowerIrql(irql);
  run_ms(1);
  std::vector<uint8_t> bytes;
  for (const ks::CapturedEvent& e : pin->captured())
    bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
  // Only the first 127 bytes survive, values 0 to 126 in order; the 73 later bytes are dropped.
  ASSERT_EQ(bytes.size(), 127u);
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], uint8_t(i)) << i;
}

TEST_F(Streams, AnEmptyPoolDeliversThePartialChainAndTheRestComesNextTime) {
  start_node(false);
  ks::PortPinPtr pin = running_pin(true);
  ASSERT_TRUE(pin);
  // Leave room for exactly two events.
  std::vector<PDMUS_KERNEL_EVENT> held;
  while (PDMUS_KERNEL_EVENT e = pin->event({})) held.push_back(e);
  ASSERT_GE(held.size(), 2u);
  // Returning two events leaves the pool able to hand out exactly two.
  pin->allocator()->PutMessage(held.back());
  held.pop_back();
  pin->allocator()->PutMessage(held.back());
  held.pop_back();
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (ULONG i = 0; i < 10; ++i) child.input(0, UCHAR(i), 0);
  KeLowerIrql(irql);
  run_ms(1);
  std::vector<ks::CapturedEvent> events = pin->captured();
  // Two events are filled, with bytes 0–3 and 4–7. Bytes 8 and 9 stay in the ring.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{4, 5, 6, 7}));
  for (PDMUS_KERNEL_EVENT e : held) pin->allocator()->PutMessage(e);
  // With the pool refilled, a new byte triggers another pass. That pass delivers the leftover 8
  // and 9 ahead of 10.
  device_sends({10});
  events = pin->captured();
  std::vector<uint8_t> rest;
  for (const ks::CapturedEvent& e : events) rest.insert(rest.end(), e.bytes.begin(), e.bytes.end());
  EXPECT_EQ(rest, (std::vector<uint8_t>{8, 9, 10}));
}

// ---- connections ----------------------------------------------------------------------------

TEST_F(Streams, OnlyACaptureStreamConnectsAndOnlyToOneSinkAtATime) {
  start_node(false);
  PMXF capture = nullptr, render = nullptr, other = nullptr;
  PALLOCATORMXF pool = nullptr;
  // The last argument also returns the capture stream's allocator, which is used below as a sink.
  ASSERT_EQ(f().new_stream(1, DMUS_STREAM_MIDI_CAPTURE, true, &capture, nullptr, &pool),
            STATUS_SUCCESS);
  ASSERT_EQ(f().new_stream(0, DMUS_STREAM_MIDI_RENDER, true, &render, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(f().new_stream(1, DMUS_STREAM_MIDI_CAPTURE, true, &other, nullptr), STATUS_SUCCESS);
  // Steps run in order and depend on each other. A render stream refuses both calls, and a capture
  // stream takes one sink at a time. Disconnecting from a sink other than the current one is
  // refused, while NULL disconnects from whichever sink is connected.
  const struct {
    const char* what;
    bool connect;
    PMXF stream;
    PMXF sink;
    NTSTATUS status;
  } steps[] = {
      {"render connects", true, render, other, STATUS_UNSUCCESSFUL},
      {"render disconnects", false, render, nullptr, STATUS_UNSUCCESSFUL},
      {"to no sink", true, capture, nullptr, STATUS_UNSUCCESSFUL},
      {"to a sink", true, capture, other, STATUS_SUCCESS},
      {"to a second sink", true, capture, pool, STATUS_UNSUCCESSFUL},
      {"from another sink", false, capture, pool, STATUS_UNSUCCESSFUL},
      {"from its sink", false, capture, other, STATUS_SUCCESS},
      {"to the pool (its own default)", true, capture, pool, STATUS_SUCCESS},
      {"from any sink (NULL)", false, capture, nullptr, STATUS_SUCCESS},
      {"again to a sink", true, capture, other, STATUS_SUCCESS},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.connect ? s.stream->ConnectOutput(s.sink) : s.stream->DisconnectOutput(s.sink),
              s.status);
  }
  for (PMXF s : {capture, render, other}) s->Release();
  // The pool came back with a reference of its own, so it is released separately.
  pool->Release();
}

// ---- properties -----------------------------------------------------------------------------

TEST_F(Streams, CapsNameTheDirectionAndTheSizeDialogueIsKept) {
  // Starts a node per direction in one test. The filter and node are torn down at the end of each
  // round.
  for (bool output : {true, false}) {
    SCOPED_TRACE(output ? "out" : "in");
    start_node(output);
    SYNTHCAPS caps{};
    ULONG size = sizeof(caps);
    // Arguments: pin 0, the synth set, the caps id, GET, no stream, no instance, then the value
    // buffer and its size in and out.
    ASSERT_EQ(f().property(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET,
                           nullptr, nullptr, 0, &caps, &size),
              STATUS_SUCCESS);
    // The size in and out comes back as the full SYNTHCAPS size.
    EXPECT_EQ(size, sizeof(SYNTHCAPS));
    EXPECT_EQ(caps.Guid,
              output ? CLSID_MiniportDriverDMusUART : CLSID_MiniportDriverDMusUARTCapture);
    EXPECT_EQ(caps.Flags, SYNTH_PC_EXTERNAL);
    EXPECT_EQ(caps.MaxChannelGroups, 1u);
    EXPECT_EQ(caps.MaxVoices, 0xFFFFFFFFu);
    EXPECT_EQ(caps.MaxAudioChannels, 0xFFFFFFFFu);
    EXPECT_EQ(std::u16string(caps.Description),
              output ? u"DMusic KovaMIDI Out [000]" : u"DMusic KovaMIDI In [000]");
    // The filter is dropped before unplug so the next round's start_node builds a fresh one.
    port_filter.reset();
    unplug();
  }
}

TEST_F(Streams, PropertyRequestsOfEveryVerbAndSize) {
  start_node(true);
  ks::PortPinPtr pin = running_pin(false);
  ASSERT_TRUE(pin);
  // The reply keeps Voices 32 and SampleRate 44100. It replaces ChannelGroups 4 with 1 and
  // ValidParams 0x7 with 0x2, as checked below.
  SYNTH_PORTPARAMS params{0x7, 32, 4, 2, 44100, 0, 0};
  struct Case {
    const char* what;
    ULONG id;
    ULONG verb;
    bool with_stream;
    void* instance;
    ULONG instance_size;
    // ~0u means the call is made with a NULL value buffer while still claiming 296 bytes.
    ULONG value_size;  // of a 512-byte buffer; ~0u: no buffer
    NTSTATUS status;
    ULONG size_after;
  };
  const ULONG get = KSPROPERTY_TYPE_GET, set = KSPROPERTY_TYPE_SET,
              basic = KSPROPERTY_TYPE_BASICSUPPORT;
  // Caps follow a size dialogue. Size 0 gets BUFFER_OVERFLOW with the needed size, 100 gets
  // BUFFER_TOO_SMALL with the size left at 100, and a missing buffer gets INVALID_PARAMETER. Port
  // parameters need a stream and a 28-byte instance (27 is refused), and the latency clock needs a
  // stream.
  const Case cases[] = {
      {"caps: size asked", KSPROPERTY_SYNTH_CAPS, get, false, nullptr, 0, 0,
       STATUS_BUFFER_OVERFLOW, sizeof(SYNTHCAPS)},
      {"caps: short", KSPROPERTY_SYNTH_CAPS, get, false, nullptr, 0, 100, STATUS_BUFFER_TOO_SMALL,
       100},
      {"caps: no buffer", KSPROPERTY_SYNTH_CAPS, get, false, nullptr, 0, ~0u,
       STATUS_INVALID_PARAMETER, 296},
      {"caps: set refused", KSPROPERTY_SYNTH_CAPS, set, false, nullptr, 0, 296,
       STATUS_NOT_FOUND, 296},
      {"caps: basic support", KSPROPERTY_SYNTH_CAPS, basic, false, nullptr, 0, 4, STATUS_SUCCESS,
       4},
      {"port parameters: no stream", KSPROPERTY_SYNTH_PORTPARAMETERS, get, false, &params, 28, 28,
       STATUS_INVALID_DEVICE_REQUEST, 28},
      {"port parameters: short instance", KSPROPERTY_SYNTH_PORTPARAMETERS, get, true, &params, 27,
       28, STATUS_INVALID_PARAMETER, 28},
      {"port parameters", KSPROPERTY_SYNTH_PORTPARAMETERS, get, true, &params, 28, 28,
       STATUS_SUCCESS, 28},
      {"port parameters: basic support without a stream", KSPROPERTY_SYNTH_PORTPARAMETERS, basic,
       false, nullptr, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 4},
      {"port parameters: basic support", KSPROPERTY_SYNTH_PORTPARAMETERS, basic, true, nullptr, 0,
       4, STATUS_SUCCESS, 4},
      {"channel groups: get", KSPROPERTY_SYNTH_CHANNELGROUPS, get, false, nullptr, 0, 4,
       STATUS_SUCCESS, 4},
      {"channel groups: set", KSPROPERTY_SYNTH_CHANNELGROUPS, set, false, nullptr, 0, 4,
       STATUS_SUCCESS, 4},
      {"channel groups: basic support", KSPROPERTY_SYNTH_CHANNELGROUPS, basic, false, nullptr, 0,
       4, STATUS_SUCCESS, 4},
      {"latency clock: no stream", KSPROPERTY_SYNTH_LATENCYCLOCK, get, false, nullptr, 0, 8,
       STATUS_INVALID_DEVICE_REQUEST, 8},
      {"latency clock", KSPROPERTY_SYNTH_LATENCYCLOCK, get, true, nullptr, 0, 8, STATUS_SUCCESS,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) uint8_t buffer[512];
    // Filling with 0xEE keeps the check of the first word from passing on stale stack bytes.
    std::memset(buffer, 0xEE, sizeof buffer);
    ULONG size = c.value_size == ~0u ? 296 : c.value_size;
    const NTSTATUS status =
        f().property(0, KSPROPSETID_Synth, c.id, c.verb, c.with_stream ? pin.get() : nullptr,
                     c.instance, c.instance_size, c.value_size == ~0u ? nullptr : buffer, &size);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(size, c.size_after);
    // Failing cases only check status and size; their buffer contents are not read.
    if (status != STATUS_SUCCESS) continue;
    ULONG word;
    std::memcpy(&word, buffer, sizeof(word));
    if (c.verb == basic) {
      // The first word of basic support is 0x203 for channel groups and 0x201 for the other ids.
      // Channel groups is the only id here whose SET succeeds.
      const ULONG expected = c.id == KSPROPERTY_SYNTH_CHANNELGROUPS ? 0x203u : 0x201u;
      EXPECT_EQ(word, expected);
    } else if (c.id == KSPROPERTY_SYNTH_CHANNELGROUPS) {
      EXPECT_EQ(word, 1u);
    } else if (c.id == KSPROPERTY_SYNTH_PORTPARAMETERS) {
      SYNTH_PORTPARAMS out;
      std::memcpy(&out, buffer, sizeof(out));
      EXPECT_EQ(out.ValidParams, 0x2u);
      EXPECT_EQ(out.ChannelGroups, 1u);
      EXPECT_EQ(out.Voices, 32u);
      EXPECT_EQ(out.SampleRate, 44100u);
    } else if (c.id == KSPROPERTY_SYNTH_LATENCYCLOCK) {
      LONGLONG time;
      std::memcpy(&time, buffer, sizeof(time));
      // The latency clock must be within 10,000 units (one millisecond) of the interrupt time.
      EXPECT_NEAR(double(time), double(KeQueryInterruptTime()), 10'000);
    }
  }
}

// ---- technology -----------------------------------------------------------------------------

TEST_F(Streams, TheTechnologyIsSetBeforeInitAndReachesBothRanges) {
  start_node(true);
  PVOID queried = nullptr;
  // The miniport of the running node is queried for its technology interface after start.
  ASSERT_EQ(f().miniport()->QueryInterface(IID_IMusicTechnology, &queried), STATUS_SUCCESS);
  auto* technology = static_cast<IMusicTechnology*>(queried);
  const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Once the node is up, Init has run and a new technology is refused.
  EXPECT_EQ(technology->SetTechnology(&other), STATUS_UNSUCCESSFUL);  // after Init
  technology->Release();
  const PCFILTER_DESCRIPTOR* description = f().descriptor();
  ASSERT_NE(description, nullptr);
  // Both the render pin (0) and the capture pin (1) carry the port technology and a full 16-bit
  // channel mask in their first data range.
  for (ULONG pin = 0; pin < 2; ++pin) {
    const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(
        description->Pins[pin].KsPinDescriptor.DataRanges[0]);
    EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_MUSIC));
    EXPECT_EQ(range->Technology, KSMUSIC_TECHNOLOGY_PORT);
    EXPECT_EQ(range->ChannelMask, 0xFFFFu);
  }
}

TEST_F(Streams, ATechnologySetBeforeInitReachesTheMidiAndDirectMusicRanges) {
  const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const auto technology_of = [](ULONG pin) {
    // The descriptor read here outlives the miniport. Values checked after bind has released
    // everything are the ones its Init left there.
    const PCFILTER_DESCRIPTOR* render = midi::render_filter();
    return reinterpret_cast<const KSDATARANGE_MUSIC*>(
               render->Pins[pin].KsPinDescriptor.DataRanges[0])
        ->Technology;
  };
  // A miniport bound to a bare port: set before Init, refused after it.
  const auto bind = [&](const GUID* technology) {
    // A binding with only the output direction set, and no child or bus.
    midi::MidiPortBinding binding{};
    binding.output = true;
    PUNKNOWN unknown = nullptr;
    EXPECT_EQ(midi::create_midi_miniport(&unknown, nullptr, NonPagedPool, binding, nullptr),
              STATUS_SUCCESS);
    PVOID queried = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IMusicTechnology, &queried), STATUS_SUCCESS);
    auto* music = static_cast<IMusicTechnology*>(queried);
    if (technology != nullptr) {
      // Before Init the technology is accepted.
      EXPECT_EQ(music->SetTechnology(technology), STATUS_SUCCESS);
    }
    PPORT port = nullptr;
    // A DirectMusic port from the port class, for the miniport to Init against.
    EXPECT_EQ(PcNewPort(&port, CLSID_PortDMus), STATUS_SUCCESS);
    PVOID dmus = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortDMus, &dmus), STATUS_SUCCESS);
    PSERVICEGROUP group = nullptr;
    // Init with NULL adapter and resource list must still succeed and return a service group.
    EXPECT_EQ(static_cast<IMiniportDMus*>(unknown)->Init(nullptr, nullptr,
                                                         static_cast<PPORTDMUS>(dmus), &group),
              STATUS_SUCCESS);
    EXPECT_NE(group, nullptr);
    // After Init the same interface refuses any change.
    EXPECT_EQ(music->SetTechnology(&other), STATUS_UNSUCCESSFUL);
    group->Release();
    music->Release();
    unknown->Release();
    static_cast<PPORTDMUS>(dmus)->Release();
    port->Release();
  };
  bind(&other);
  // The technology set before Init is now in both the MIDI and DirectMusic ranges.
  EXPECT_EQ(technology_of(0), other);
  EXPECT_EQ(technology_of(1), other);
  bind(nullptr);  // no choice: the port technology again
  EXPECT_EQ(technology_of(0), KSMUSIC_TECHNOLOGY_PORT);
  EXPECT_EQ(technology_of(1), KSMUSIC_TECHNOLOGY_PORT);
}

// ---- races ----------------------------------------------------------------------------------

TEST_F(Streams, ClosingARenderStreamWhileItsRetryIsDue) {
  start_node(true);
  // One byte per call is accepted, so every three-byte event leaves a retry due.
  child.transmit_script.accept = 1;
  for (int round = 0; round < 20; ++round) {
    ks::PortPinPtr pin = running_pin(false);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->put(pin->event({0x90, 0x40, 0x7F})), STATUS_SUCCESS);
    run_ms(round % 3);  // before, at and after the retry
    pin.reset();
  }
  // Drops what was sent while the pins were open. The 5 ms after that must bring nothing, so no
  // retry of a closed pin fires late.
  child.take_transmits();
  run_ms(5);
  EXPECT_TRUE(child.take_transmits().empty());
}

TEST_F(Streams, CaptureStreamsComeAndGoWhileBytesArrive) {
  start_node(false);
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  // The sender thread delivers 0x42 roughly every 200 microseconds, because a negative delay is a
  // relative interval in 100-ns units.
  SystemThread sender([&] {
    while (!stop.load()) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      // A delivery counts only when input returns true.
      if (child.input(0, 0x42, 0)) ++delivered;
      KeLowerIrql(irql);
      LARGE_INTEGER delay;
      delay.QuadPart = -2'000;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
  });
  for (int round = 0; round < 30; ++round) {
    ks::PortPinPtr a = running_pin(true);
    // On odd rounds a second stream keeps the registration when `a` closes. On even rounds `a` is
    // the last stream, and closing it withdraws input while the sender keeps sending.
    ks::PortPinPtr b = round % 2 ? running_pin(true) : nullptr;
    run_ms(1);
    a.reset();
    run_ms(1);
  }
  stop = true;
  sender.join();
  EXPECT_GT(delivered.load(), 0);
  // After the last round every stream is closed, so port 0's input context is cleared.
  EXPECT_EQ(child.input_context(0), nullptr);
}

TEST_F(Streams, RemovingTheNodeWithStreamsOpenStopsEverything) {
  start_node(false);
  ks::PortPinPtr a = running_pin(true);
  ks::PortPinPtr b = running_pin(true);
  ASSERT_TRUE(a && b);
  device_sends({0x90, 1, 2});
  // The node is removed with both capture streams open and running.
  unplug();
  EXPECT_EQ(child.input_context(0), nullptr);
  // A state change on a stream whose node is gone fails with DEVICE_REMOVED.
  EXPECT_EQ(a->set_state(KSSTATE_STOP), STATUS_DEVICE_REMOVED);
  a.reset();
  b.reset();
  port_filter.reset();
  // Once the streams and the filter are gone, no block of either pool tag is left.
  EXPECT_EQ(blocks("Wdm "), 0u);
  EXPECT_EQ(blocks("PcEv"), 0u);
}

// ---- time stamps with a fast counter long after boot -------------------------------------------

kern::KernelOptions fast_counter() {
  kern::KernelOptions options;
  // A 3 GHz counter makes ticks × 10^7 overflow 64 bits within minutes of boot.
  options.performance_frequency = 3'000'000'000;
  return options;
}

// Runs the same streams on a kernel whose counter runs at 3 GHz.
class FastCounter : public Streams {
 protected:
  FastCounter() : Streams(fast_counter()) {}
};

TEST_F(FastCounter, PresentationTimesStayOnTheMasterClockElevenMinutesAfterBoot) {
  start_node(false);
  // Eleven minutes is 660 s × 3,000,000,000 = 1.98 × 10^12 ticks. That is past ~0ull / 10^7, about
  // 1.84 × 10^12.
  run_ms(11 * 60 * 1000);
  ks::PortPinPtr pin = running_pin(true);
  ASSERT_TRUE(pin);
  LARGE_INTEGER hz;
  const ULONGLONG ticks = ULONGLONG(KeQueryPerformanceCounter(&hz).QuadPart);
  ASSERT_GT(ticks, ~0ull / 10'000'000);  // past where ticks x 10^7 overflows
  const REFERENCE_TIME master = REFERENCE_TIME(KeQueryInterruptTime());
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // The byte is stamped with the current counter, so its event must land within 10 units of the
  // interrupt time read just before.
  child.input(0, 0xF8, ticks);
  KeLowerIrql(irql);
  run_ms(1);
  const std::vector<ks::CapturedEvent> events = pin->captured();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NEAR(double(events[0].time), double(master), 10);
}

}  // namespace
}  // namespace orvane::midi_test
