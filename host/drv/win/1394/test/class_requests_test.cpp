// The class drivers' internal requests to the child nodes: which node answers what, the lengths
// each needs, and the records the nodes describe themselves with. A refused request leaves the
// caller's record as it was.
#include <array>
#include <cstring>

#include "MidiEntryPoints.h"
#include "class_driver_fixture.h"
#include "kova/guid64.h"
#include "kova/version.h"

namespace orvane::testing {
namespace {

// Every byte of a case's record starts as this value, so a refused request that wrote anything at
// all would differ from the saved copy.
constexpr UCHAR kFill = 0xA5;

enum class Node { MidiOut, MidiIn, Audio };

class ClassRequestTest : public ClassDriverTest {
 protected:
  // The MIDI nodes are taken from the first tamberlo device; any other value falls to the default
  // and gets the one audio node, which is looked up without a slot.
  const CHILD_EXTENSION* node(Node which) {
    const ULONG tamberlo = slot_of_model(kModelTamberlo);
    switch (which) {
      case Node::MidiOut:
        return midi(tamberlo, false);
      case Node::MidiIn:
        return midi(tamberlo, true);
      default:
        return audio();
    }
  }
};

TEST_F(ClassRequestTest, EachNodeAnswersItsRequestsAndRefusalsLeaveTheRecord) {
  // Each case sends its request with both lengths set to `out`, so a case whose `out` is one short
  // of the record checks the node's length test.
  struct Case {
    const char* what;
    Node node;
    ULONG code;
    ULONG out;
    uint32_t first_word;  // preset at the record's start (a port for MIDI_INPUT)
    NTSTATUS status;
    ULONG_PTR information;
    std::optional<uint32_t> answer;  // the record's first word after success
  };
  // A code no node handles; it is refused with STATUS_INVALID_PARAMETER rather than
  // STATUS_INVALID_DEVICE_REQUEST.
  const ULONG kUnknown = 0x222428;
  // The kind cases show the audio node needs 8 bytes while the MIDI nodes answer in 4; MIDI-only
  // and audio-only codes are refused on the wrong node with STATUS_INVALID_DEVICE_REQUEST.
  const Case cases[] = {
      {"version", Node::Audio, kova::kIoctlVersionGet, 4, 0, STATUS_SUCCESS, 4,
       kVESK_KOVA_VERSION32},
      {"version, short", Node::MidiIn, kova::kIoctlVersionGet, 3, 0, STATUS_INVALID_PARAMETER, 0,
       std::nullopt},
      {"kind, MIDI out", Node::MidiOut, kova::kIoctlChildKindGet, 4, 0, STATUS_SUCCESS, 4,
       kVESK_KOVA_NODE_MIDI_OUT},
      {"kind, MIDI in", Node::MidiIn, kova::kIoctlChildKindGet, 4, 0, STATUS_SUCCESS, 4,
       kVESK_KOVA_NODE_MIDI_IN},
      {"kind, audio, short", Node::Audio, kova::kIoctlChildKindGet, 4, 0, STATUS_INVALID_PARAMETER,
       0, std::nullopt},
      {"kind, audio", Node::Audio, kova::kIoctlChildKindGet, 8, 0, STATUS_SUCCESS, 8,
       kVESK_KOVA_NODE_AUDIO},
      {"features, short", Node::MidiOut, kova::kIoctlChildFeaturesGet, 7, 0,
       STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"ports on audio", Node::Audio, kova::kIoctlMidiPortsGet, sizeof(MIDI_PORTS), 0,
       STATUS_INVALID_DEVICE_REQUEST, 0, std::nullopt},
      {"ports, short", Node::MidiOut, kova::kIoctlMidiPortsGet, sizeof(MIDI_PORTS) - 1, 0,
       STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"input, port 16", Node::MidiIn, kova::kIoctlMidiInputSet, sizeof(MIDI_INPUT), 16,
       STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"input, port past the node's one", Node::MidiIn, kova::kIoctlMidiInputSet,
       sizeof(MIDI_INPUT), 1, STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"input on audio", Node::Audio, kova::kIoctlMidiInputSet, sizeof(MIDI_INPUT), 0,
       STATUS_INVALID_DEVICE_REQUEST, 0, std::nullopt},
      {"stream info on MIDI", Node::MidiOut, kova::kIoctlWdmStreamInfoGet, sizeof(WDM_STREAM_INFO),
       0, STATUS_INVALID_DEVICE_REQUEST, 0, std::nullopt},
      {"stream info, short", Node::Audio, kova::kIoctlWdmStreamInfoGet, sizeof(WDM_STREAM_INFO) - 1,
       0, STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"open, short", Node::Audio, kova::kIoctlWdmStreamOpen, sizeof(WDM_STREAM) - 1, 0,
       STATUS_INVALID_PARAMETER, 0, std::nullopt},
      {"unknown code", Node::MidiOut, kUnknown, 512, 0, STATUS_INVALID_PARAMETER, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 512 bytes hold the largest length in the table, which is the unknown code's 512; `before`
    // keeps the whole buffer, preset word included.
    std::array<UCHAR, 512> record;
    record.fill(kFill);
    std::memcpy(record.data(), &c.first_word, 4);
    const std::array<UCHAR, 512> before = record;
    const Sent sent = send(node(c.node), c.code, record.data(), c.out, c.out);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.information, c.information);
    // The branch follows the expected status, so a case meant to fail always compares every byte,
    // even if the node wrongly answered with success.
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(record, before);
      continue;
    }
    uint32_t first = 0;
    std::memcpy(&first, record.data(), 4);
    if (c.answer) {
      EXPECT_EQ(first, *c.answer);
    }
  }
}

TEST_F(ClassRequestTest, TheAudioKindCarriesTheRenderSpeakerMask) {
  // The mask is read from the class service key's "Out Speaker Config" value, written here before
  // the request; the reply's second field carries it back.
  machine.kernel().registry().set_dword(kClassServiceKey, u"Out Speaker Config", 0x3F);
  CHILD_KIND kind{0, 0};
  const Sent sent = send(audio(), kova::kIoctlChildKindGet, kind);
  EXPECT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(kind.kind, kVESK_KOVA_NODE_AUDIO);
  EXPECT_EQ(kind.speaker_mask, 0x3Fu);
}

TEST_F(ClassRequestTest, RecordPointerMissingIsRefused) {
  for (ULONG code :
       {kova::kIoctlWdmStreamClose, kova::kIoctlWdmSpeakerConfigSet, kova::kIoctlVersionGet}) {
    SCOPED_TRACE(code);
    // A null record with an output length of 4 is refused for each code, the close included, which
    // elsewhere is sent with both lengths 0.
    const Sent sent = send(audio(), code, nullptr, 0, 4);
    EXPECT_EQ(sent.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sent.information, 0u);
  }
}

// A node the driver no longer offers refuses every request until the PnP manager removes it.
TEST_F(ClassRequestTest, ADroppedNodeRefusesWithNoInformation) {
  const ULONG tamberlo = slot_of_model(kModelTamberlo);
  CHILD_EXTENSION* in = midi(tamberlo, true);
  ASSERT_NE(in, nullptr);
  uint32_t version = 0;
  {
    // The child is dropped and the request sent while the dispatch lock is still held, so the node
    // is asked after the driver stopped offering it but before anything else can run.
    ConfigDispatchLock lock(sys());
    child_midi_drop(driver(), sys(), tamberlo, true);
    const Sent sent = send(in, kova::kIoctlVersionGet, version);
    EXPECT_EQ(sent.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(sent.information, 0u);
  }
  // Still 0 after the scope: the refused request wrote nothing into the record.
  EXPECT_EQ(version, 0u);
}

// ---- records -----------------------------------------------------------------------------------

class MidiPortsTest : public ClassDriverTest {
 protected:
  // Two devices of one model, so the second gets model instance 1.
  MidiPortsTest() : ClassDriverTest({"varnisk", "varnisk"}) {}
};

// The bus has not the bandwidth for both: the first leaves, the second keeps its instance number.
TEST_F(MidiPortsTest, TheSecondDeviceOfAModelDescribesItsPorts) {
  // The second varnisk's slot is taken before the first is unplugged; after settling it still has
  // instance 1, as asserted below, rather than being renumbered.
  const ULONG slot = slot_of_model(kModelVarnisk, 1);
  machine.unplug(device_in(slot_of_model(kModelVarnisk, 0)));
  settle();
  const ULONGLONG guid = sys().devices[slot].guid64;
  ASSERT_EQ(sys().devices[slot].model_instance, 1u);
  MIDI_PORTS out_ports{}, in_ports{};
  const Sent out_sent = send(midi(slot, false), kova::kIoctlMidiPortsGet, out_ports);
  const Sent in_sent = send(midi(slot, true), kova::kIoctlMidiPortsGet, in_ports);
  ASSERT_EQ(out_sent.status, STATUS_SUCCESS);
  ASSERT_EQ(in_sent.status, STATUS_SUCCESS);
  // Only the out reply's length is checked; the in reply is trusted to match through the record
  // fields.
  EXPECT_EQ(out_sent.information, sizeof(MIDI_PORTS));

  // Both sections carry the device's two ports on their first entry.
  for (const MIDI_PORTS* ports : {&out_ports, &in_ports}) {
    ASSERT_EQ(ports->count, 2u);
    for (uint32_t i = 0; i < ports->count; ++i) {
      EXPECT_EQ(ports->ports[i].section_entry, 0u) << i;
      EXPECT_EQ(ports->ports[i].port, i);
      EXPECT_EQ(ports->ports[i].input_context, 0u);
    }
    EXPECT_EQ(ports->device_slot, slot);
    EXPECT_EQ(ports->model, kModelVarnisk);
    EXPECT_EQ(ports->serial, kova::guid_serial(guid));
    EXPECT_EQ(ports->model_instance, 1u);
    // Both directions hand out the same bus context and transmit entry; only the enable entry
    // differs between them.
    EXPECT_EQ(ports->bus_context, &sys());
    EXPECT_EQ(ports->transmit, &midi_transmit);
  }
  EXPECT_EQ(out_ports.port_enable, &midi_out_enable);
  EXPECT_EQ(in_ports.port_enable, &midi_in_enable);
}

TEST_F(ClassRequestTest, FeaturesTellMidiPortsAndTheAc3Output) {
  const struct {
    uint32_t model;
    CHILD_FEATURES expected;
  } cases[] = {{kModelQuel, {0, 1}}, {kModelTamberlo, {1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Both fields start at 7 so each must be written; the reply still reports 0 bytes of
    // information on success. Quel has AC-3 out and no MIDI out, tamberlo the reverse.
    CHILD_FEATURES features{7, 7};
    const Sent sent =
        send(midi(slot_of_model(c.model), false), kova::kIoctlChildFeaturesGet, features);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.information, 0u);
    EXPECT_EQ(features.midi_out, c.expected.midi_out);
    EXPECT_EQ(features.ac3_out, c.expected.ac3_out);
  }
}

// Latency and period follow the talk lists, never below 14 packets; capture always has 10 lists.
TEST_F(ClassRequestTest, StreamInformationFollowsTheOperationMode) {
  const struct {
    uint32_t mode;
    ULONG packets;  // per talk list in that mode
    ULONG talk_lists;
  } modes[] = {{0, 6, 3}, {3, 18, 10}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // The mode goes through the user process's control device, and the settle lets the driver
    // apply it before the packet count is checked.
    ASSERT_EQ(user_u32(kova::kIoctlBusOperationModeSet, m.mode), DWORD(ERROR_SUCCESS));
    settle();
    ASSERT_EQ(sys().talk_packets_per_list, m.packets);
    // Mode 0: max(6, 14) = 14 cycles, so latency 125 × 14 = 1750 µs and 6 × 14 = 84 frames; mode
    // 3: 18 cycles, 2250 µs and 108 frames.
    const ULONG cycles = std::max<ULONG>(m.packets, 14);
    for (const bool render : {true, false}) {
      SCOPED_TRACE(render ? "render" : "capture");
      WDM_STREAM_INFO info{};
      info.render = render;
      const Sent sent = send(audio(), kova::kIoctlWdmStreamInfoGet, info);
      ASSERT_EQ(sent.status, STATUS_SUCCESS);
      EXPECT_EQ(sent.information, sizeof(WDM_STREAM_INFO));
      // Channel counts come from the bus's render and capture routing, while rate and width stay
      // at 48 kHz and 32 bits in both modes.
      EXPECT_EQ(info.channels, render ? sys().wdm_render_channels : sys().wdm_capture_channels);
      EXPECT_EQ(info.sample_rate, 48000u);
      EXPECT_EQ(info.bits, 32u);
      EXPECT_EQ(info.latency_us, 125 * cycles);
      // Render buffers follow the mode's talk lists (3 or 10); capture stays at 10 in both modes.
      EXPECT_EQ(info.buffer_count, render ? m.talk_lists : 10u);
      EXPECT_EQ(info.buffer_frames, 6 * cycles);  // 48 kHz: 6 frames per cycle
    }
  }
}

}  // namespace
}  // namespace orvane::testing
