// The device properties: the speaker configuration passed on to the bus driver and kept only
// when applied, the instance counts of each pin, and what the adapter does not know.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "test_support/system_thread.h"

namespace orvane::audio_test {
namespace {

using orvane::testing::SystemThread;

// Reads the first four bytes of a request's record, where a speaker set carries its mask. The
// record must hold at least four bytes.
uint32_t record_u32(const ChildRequest& request) {
  uint32_t value = 0;
  std::memcpy(&value, request.record.data(), sizeof(value));
  return value;
}

class AudioPropertyTest : public AudioTest {
 protected:
  // The mask of the render pin's format (from its intersection).
  ULONG render_channel_mask() {
    ks::StreamFilter f = filter();
    // Pin 0 is intersected with its own range. For the capture-only kind, pin 0 is the capture
    // pin, so the result is not a render mask there.
    const auto [status, format] = intersect(0, f.data_range(0));
    EXPECT_EQ(status, STATUS_SUCCESS);
    return format.WaveFormatExt.dwChannelMask;
  }
};

TEST_F(AudioPropertyTest, ASpeakerSetIsSentAndKeptAndTheRenderFormatFollowsIt) {
  struct Case {
    ULONG kind;
    ULONG data_channel_mask;  // pin 0's mask after the set
  };
  install();
  // Each kind gets a freshly plugged adapter. The capture-only case expects stereo on pin 0
  // because that pin is capture, while the filter's mask still follows the set.
  for (const Case c : {Case{kVESK_KOVA_NODE_AUDIO, 0x3F}, Case{kVESK_KOVA_NODE_AUDIO_OUT, 0x3F},
                       Case{kVESK_KOVA_NODE_AUDIO_IN, KSAUDIO_SPEAKER_STEREO}}) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    child.kind = {c.kind, KSAUDIO_SPEAKER_STEREO};
    plug();
    // Drops the start's queries so that only the set's requests are counted.
    child.take();
    EXPECT_EQ(speaker_set(0x3F), STATUS_SUCCESS);
    const std::vector<ChildRequest> sent = child.take();
    // A set sends exactly one request, with no input, four bytes of output and the mask in its
    // record.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 0x2225C0u);
    EXPECT_EQ(sent[0].in, 0u);
    EXPECT_EQ(sent[0].out, 4u);
    EXPECT_EQ(record_u32(sent[0]), 0x3Fu);
    EXPECT_EQ(speaker_mask(), 0x3Fu);
    EXPECT_EQ(render_channel_mask(), c.data_channel_mask);
    unplug();
  }
}

TEST_F(AudioPropertyTest, ASetThatIsNotAppliedKeepsTheMaskInEffect) {
  struct Case {
    const char* what;
    ULONG kind;
    ULONG mask;
    NTSTATUS bus_answer;
    bool no_packet;
    NTSTATUS status;
    bool sent;
  };
  // sent tells whether the request reached the child, and only the refusal does. The missing
  // packet, the mask that cannot be sized and the filter without pins all fail before anything is
  // sent.
  const Case cases[] = {
      {"the bus driver refuses", kVESK_KOVA_NODE_AUDIO, 0x3F, STATUS_UNSUCCESSFUL, false,
       STATUS_UNSUCCESSFUL, true},
      {"no request packet", kVESK_KOVA_NODE_AUDIO, 0x3F, STATUS_SUCCESS, true,
       STATUS_UNSUCCESSFUL, false},
      {"a mask the bus driver cannot size", kVESK_KOVA_NODE_AUDIO, 0x1, STATUS_SUCCESS, false,
       STATUS_INVALID_PARAMETER, false},
      {"a filter without pins", 0x99, 0x3F, STATUS_SUCCESS, false, STATUS_UNSUCCESSFUL, false},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child starts at quad rather than stereo, so an unchanged mask cannot be mistaken for the
    // default.
    child.kind = {c.kind, KSAUDIO_SPEAKER_QUAD};
    child.speaker_status = c.bus_answer;
    plug();
    child.take();
    if (c.no_packet) {
      // The request packet is the one allocation of a set; the failure starts with it.
      kernel.pool().fail_tag(PoolTag("Irp "), true);
    }
    EXPECT_EQ(speaker_set(c.mask), c.status);
    // The fault is lifted right after the set, so it only touches that set's request packet.
    kernel.pool().clear_faults();
    const std::vector<ChildRequest> sent = child.take();
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
    // In every case the filter keeps quad, including the refusal that did reach the child.
    EXPECT_EQ(speaker_mask(), KSAUDIO_SPEAKER_QUAD);
    // Only this kind has a render pin at index 0. The kind 0x99 filter has no pins to intersect.
    if (c.kind == kVESK_KOVA_NODE_AUDIO) {
      EXPECT_EQ(render_channel_mask(), KSAUDIO_SPEAKER_QUAD);
    }
    unplug();
  }
}

// Two sets overlap: the first, 5.1, is held for a second inside the child while 7.1 arrives.
// Whichever mask the child applied last must be the filter's mask.
TEST_F(AudioPropertyTest, ConcurrentSetsKeepTheMaskAppliedLast) {
  start();
  std::mutex order_lock;
  std::vector<uint32_t> applied;
  // The bus driver applies a mask when the request arrives; the first set's answer then takes
  // long enough for a second set to come in.
  child.on_speaker_set = [&](uint32_t mask) {
    {
      // The callback runs on both system threads, so the record of the order is guarded.
      std::lock_guard guard(order_lock);
      applied.push_back(mask);
    }
    if (mask == KSAUDIO_SPEAKER_5POINT1) {
      LARGE_INTEGER delay;
      delay.QuadPart = -10'000'000;  // 1 s
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
  };
  {
    SystemThread first([&] { EXPECT_EQ(speaker_set(KSAUDIO_SPEAKER_5POINT1), STATUS_SUCCESS); });
    LARGE_INTEGER delay;
    delay.QuadPart = -1'000'000;  // 100 ms: the first is inside the bus driver by then
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    SystemThread second([&] { EXPECT_EQ(speaker_set(KSAUDIO_SPEAKER_7POINT1), STATUS_SUCCESS); });
  }
  // The test does not fix which set the child applied last, only that the filter agrees with it.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(speaker_mask(), applied.back());
}

// The possible count is 1 for a data pin and 0 for a bridge. The current count is 1 only while
// that data pin is open, and it is checked after each open and each close.
TEST_F(AudioPropertyTest, InstanceCountsFollowEachDataPinsOpen) {
  struct Case {
    ULONG kind;
    ULONG pins;
    std::vector<bool> data;  // data pin (true) or bridge, by pin id
  };
  install();
  for (const Case& c : {Case{kVESK_KOVA_NODE_AUDIO, 4, {true, false, true, false}},
                        Case{kVESK_KOVA_NODE_AUDIO_IN, 2, {true, false}}}) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    child.kind = {c.kind, KSAUDIO_SPEAKER_STEREO};
    plug();
    ks::StreamFilter f = filter();
    // Also checks that the pin id one past the last is refused: 4 for the four-pin kind, and 2 for
    // the capture-only kind.
    const auto expect_counts = [&](const std::vector<bool>& open) {
      for (ULONG pin = 0; pin < c.pins; ++pin) {
        const auto [status, counts] = instances(pin);
        EXPECT_EQ(status, STATUS_SUCCESS) << "pin " << pin;
        EXPECT_EQ(counts.PossibleCount, c.data[pin] ? 1u : 0u) << "pin " << pin;
        EXPECT_EQ(counts.CurrentCount, open[pin] ? 1u : 0u) << "pin " << pin;
      }
      EXPECT_EQ(instances(c.pins).first, STATUS_INVALID_PARAMETER);
    };
    std::vector<bool> open(c.pins, false);
    expect_counts(open);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = stereo_format();
    std::vector<ks::StreamObjectPtr> pins;
    for (ULONG pin = 0; pin < c.pins; ++pin) {
      // Bridges cannot be opened, so only data pins are opened here.
      if (!c.data[pin]) continue;
      NTSTATUS status = STATUS_PENDING;
      pins.push_back(f.open_pin(pin, &format.DataFormat, &status));
      ASSERT_EQ(status, STATUS_SUCCESS) << "pin " << pin;
      open[pin] = true;
      expect_counts(open);
    }
    for (ks::StreamObjectPtr& pin : pins) {
      // The pin id is read before the close consumes the pointer.
      const ULONG index = pin->StreamNumber;
      EXPECT_EQ(f.close_pin(std::move(pin)), STATUS_SUCCESS);
      open[index] = false;
      expect_counts(open);
    }
    unplug();
  }
}

// Unknown sets and items, and a set of the instance count, all complete as not supported.
TEST_F(AudioPropertyTest, UnknownSetsAndItemsAreNotSupported) {
  start();
  ks::StreamFilter f = filter();
  struct Case {
    const char* what;
    SRB_COMMAND command;
    GUID set;
    ULONG id;
  };
  const Case cases[] = {
      {"get of an unknown set", SRB_GET_DEVICE_PROPERTY, KSPROPSETID_Connection, 3},
      {"get of an unknown audio item", SRB_GET_DEVICE_PROPERTY, KSPROPSETID_Audio, 5},
      {"get of an unknown pin item", SRB_GET_DEVICE_PROPERTY, KSPROPSETID_Pin, 3},
      {"set of the instance count", SRB_SET_DEVICE_PROPERTY, KSPROPSETID_Pin,
       KSPROPERTY_PIN_GLOBALCINSTANCES},
      {"set of an unknown set", SRB_SET_DEVICE_PROPERTY, KSPROPSETID_Connection, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A pin property with pin id 0, so even the pin items see a well-formed request.
    KSP_PIN property{{c.set, c.id, 0}, 0, 0};
    ULONG data[2] = {};
    STREAM_PROPERTY_DESCRIPTOR descriptor{&property.Property, 0, data, sizeof(property),
                                          sizeof(data)};
    // The hook points the request at the descriptor, so the status is the adapter's own answer to
    // it.
    const ks::SrbOutcome outcome = f.raw(c.command, nullptr, [&](HW_STREAM_REQUEST_BLOCK& srb) {
      srb.CommandData.PropertyInfo = &descriptor;
    });
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, STATUS_NOT_SUPPORTED);
  }
  // The start's queries are the version, the kind and one description per data pin. Anything
  // beyond four would mean a property reached the child.
  EXPECT_TRUE(child.take().size() <= 4u);  // the start's queries only
}

}  // namespace
}  // namespace orvane::audio_test
