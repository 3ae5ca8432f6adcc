// What the filter offers for each answer of the child node: streams, pins, topology, interface
// categories, the descriptor size, and the speaker mask the render pin starts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"

namespace orvane::audio_test {
namespace {

enum class Pin { Render, RenderBridge, Capture, CaptureBridge };

// One parameter case: how the child node answers (version, status of the kind query, kind) and
// what the filter must then offer. The four rows that offer nothing leave every vector empty.
struct KindRow {
  const char* what;
  uint32_t version;
  NTSTATUS kind_status;
  ULONG kind;
  std::vector<Pin> pins;
  std::vector<GUID> nodes;
  // Each entry is FromNode, FromNodePin, ToNode, ToNodePin. With F standing for the filter, {F, 0,
  // 0, 1} runs from filter pin 0 into pin 1 of node 0.
  std::vector<KSTOPOLOGY_CONNECTION> connections;
  std::vector<GUID> categories;
};

constexpr ULONG F = KSFILTER_NODE;
constexpr ULONG kChildMask = 0x33;  // not the stereo default, so the copy shows

// In the render-and-capture row the capture pins sit at indices 2 and 3, so the ADC (node 1) is
// fed from filter pin 3 and feeds filter pin 2. In the capture-only row they are pins 0 and 1, and
// the ADC is node 0.
const KindRow kRows[] = {
    {"render and capture", kVESK_KOVA_VERSION32, STATUS_SUCCESS, kVESK_KOVA_NODE_AUDIO,
     {Pin::Render, Pin::RenderBridge, Pin::Capture, Pin::CaptureBridge},
     {KSNODETYPE_DAC, KSNODETYPE_ADC},
     {{F, 0, 0, 1}, {0, 0, F, 1}, {F, 3, 1, 1}, {1, 0, F, 2}},
     {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}},
    {"render only", kVESK_KOVA_VERSION32, STATUS_SUCCESS, kVESK_KOVA_NODE_AUDIO_OUT,
     {Pin::Render, Pin::RenderBridge},
     {KSNODETYPE_DAC},
     {{F, 0, 0, 1}, {0, 0, F, 1}},
     {KSCATEGORY_AUDIO, KSCATEGORY_RENDER}},
    {"capture only", kVESK_KOVA_VERSION32, STATUS_SUCCESS, kVESK_KOVA_NODE_AUDIO_IN,
     {Pin::Capture, Pin::CaptureBridge},
     {KSNODETYPE_ADC},
     {{F, 1, 0, 1}, {0, 0, F, 0}},
     {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE}},
    {"a MIDI kind", kVESK_KOVA_VERSION32, STATUS_SUCCESS, kVESK_KOVA_NODE_MIDI_OUT, {}, {}, {}, {}},
    {"an unknown kind", kVESK_KOVA_VERSION32, STATUS_SUCCESS, 0x99, {}, {}, {}, {}},
    {"an incompatible version", 0x23400000, STATUS_SUCCESS, kVESK_KOVA_NODE_AUDIO, {}, {}, {}, {}},
    {"a failed kind query", kVESK_KOVA_VERSION32, STATUS_UNSUCCESSFUL, kVESK_KOVA_NODE_AUDIO, {},
     {}, {}, {}},
};

bool is_render(Pin p) {
  return p == Pin::Render || p == Pin::RenderBridge;
}
bool is_bridge(Pin p) {
  return p == Pin::RenderBridge || p == Pin::CaptureBridge;
}

class AudioKindTest : public AudioTest, public ::testing::WithParamInterface<KindRow> {};

TEST_P(AudioKindTest, FilterFollowsTheChildsAnswers) {
  const KindRow& row = GetParam();
  // The child's answers are set before start() because the adapter queries them while it starts.
  // The kind field pairs the kind with the mask the child reports.
  child.version = row.version;
  child.kind_status = row.kind_status;
  child.kind = {row.kind, kChildMask};
  start();
  // The node starts in every row, even in the ones whose filter ends up without pins.
  EXPECT_EQ(kernel.pnp().node(child.pdo)->state, kern::PnpState::Started);
  ks::StreamFilter f = filter();
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(f.started());
  const HW_STREAM_HEADER& header = f.header();
  const ULONG streams = ULONG(row.pins.size());
  ASSERT_EQ(header.NumberOfStreams, streams);
  // One HW_STREAM_INFORMATION follows the header per stream. Four streams add four of them, and
  // the empty rows leave the header alone.
  EXPECT_EQ(f.descriptor_size(),
            sizeof(HW_STREAM_HEADER) + streams * sizeof(HW_STREAM_INFORMATION));
  EXPECT_EQ(header.NumDevPropArrayEntries, 2u);

  // The queries: the version, then the kind once the version fits, then one description per
  // data pin, render first.
  std::vector<ChildRequest> sent = child.take();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, kova::kIoctlVersionGet);
  EXPECT_EQ(sent[0].in, 0u);
  EXPECT_EQ(sent[0].out, 4u);
  // The kind is only asked for when the version matches, so the incompatible-version row sends the
  // version query alone.
  if (row.version == kVESK_KOVA_VERSION32) {
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].code, kova::kIoctlChildKindGet);
    EXPECT_EQ(sent[1].in, 8u);
    EXPECT_EQ(sent[1].out, 8u);
  }
  std::vector<uint32_t> described;
  // Requests from the third on are pin descriptions. The rows with a bad version or a failed kind
  // query send at most two requests, so nothing is checked here for them.
  for (size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].code, kova::kIoctlWdmStreamInfoGet);
    EXPECT_EQ(sent[i].in, sizeof(WDM_STREAM_INFO));
    WDM_STREAM_INFO info;
    std::memcpy(&info, sent[i].record.data(), sizeof(info));
    EXPECT_NE(info.rate_changed, nullptr);
    described.push_back(info.render);
  }
  // Bridges are not described, so the expected sequence keeps data pins only, with 1 for render
  // and 0 for capture. The render-and-capture row gives {1, 0}.
  std::vector<uint32_t> data_pins;
  for (Pin p : row.pins)
    if (!is_bridge(p)) data_pins.push_back(is_render(p) ? 1 : 0);
  EXPECT_EQ(described, data_pins);

  for (ULONG i = 0; i < streams; ++i) {
    SCOPED_TRACE("pin " + std::to_string(i));
    const Pin p = row.pins[i];
    const HW_STREAM_INFORMATION& info = f.stream_info(i);
    // In the DataFlow check that follows, the comparison holds only when exactly one of render and
    // bridge is true. The render data pin is therefore IN, the render bridge OUT, the capture data
    // pin OUT and the capture bridge IN.
    EXPECT_EQ(info.BridgeStream, is_bridge(p));
    // Render data flows into the filter and out of its bridge; capture the other way round.
    EXPECT_EQ(info.DataFlow, (is_render(p) != is_bridge(p)) ? KSPIN_DATAFLOW_IN
                                                            : KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(*info.Name, GUID_NULL);
    ASSERT_EQ(info.NumberOfFormatArrayEntries, 1u);
    const KSDATARANGE& range = *info.StreamFormatsArray[0];
    EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    // Bridge pins carry an analog range with no instances, properties, events or mediums, and they
    // have no format to intersect, so the loop moves on.
    if (is_bridge(p)) {
      EXPECT_EQ(info.NumberOfPossibleInstances, 0u);
      EXPECT_FALSE(info.DataAccessible);
      EXPECT_EQ(*info.Category, KSNODETYPE_SPEAKER);
      EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
      EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
      EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
      EXPECT_EQ(range.Flags + range.SampleSize + range.Reserved, 0u);
      EXPECT_EQ(info.NumStreamPropArrayEntries + info.NumStreamEventArrayEntries +
                    info.MediumsCount,
                0u);
      continue;
    }
    EXPECT_EQ(info.NumberOfPossibleInstances, 1u);
    EXPECT_TRUE(info.DataAccessible);
    EXPECT_EQ(*info.Category, KSCATEGORY_AUDIO);
    EXPECT_EQ(range.FormatSize, 88u);
    // The render pin starts with the child's mask, the capture pin with stereo.
    const auto [status, format] = intersect(i, range);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(format.WaveFormatExt.dwChannelMask,
              is_render(p) ? kChildMask : KSAUDIO_SPEAKER_STEREO);
    // The channel count comes from the child's description for the pin's direction.
    const WDM_STREAM_INFO& answer = is_render(p) ? child.render_info : child.capture_info;
    EXPECT_EQ(format.WaveFormatExt.Format.nChannels, answer.channels);
  }

  std::vector<GUID> nodes;
  std::vector<KSTOPOLOGY_CONNECTION> connections;
  // The empty rows have no topology, so nodes and connections stay empty and match their empty
  // expectations.
  if (header.Topology != nullptr) {
    const KSTOPOLOGY& t = *header.Topology;
    nodes.assign(t.TopologyNodes, t.TopologyNodes + t.TopologyNodesCount);
    connections.assign(t.TopologyConnections,
                       t.TopologyConnections + t.TopologyConnectionsCount);
    EXPECT_EQ(t.TopologyNodesNames, nullptr);
  }
  EXPECT_EQ(nodes, row.nodes);
  EXPECT_EQ(connections, row.connections);
  EXPECT_EQ(f.categories(), row.categories);
  // Each of the three categories is registered as an interface exactly once when the row offers
  // it, and not at all otherwise.
  for (const GUID& category : {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}) {
    const bool offered =
        std::find(row.categories.begin(), row.categories.end(), category) != row.categories.end();
    EXPECT_EQ(kernel.pnp().interfaces(&category, false).size(), offered ? 1u : 0u);
  }
  // The mask is the child's once the kind query was answered; stereo until then.
  const bool answered = row.version == kVESK_KOVA_VERSION32 && NT_SUCCESS(row.kind_status);
  EXPECT_EQ(speaker_mask(), answered ? kChildMask : KSAUDIO_SPEAKER_STEREO);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AudioKindTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<KindRow>& row) {
                           // Test names may only hold letters, digits and underscores, so every
                           // other character becomes '_'. For example, "render and capture"
                           // becomes render_and_capture.
                           std::string name = row.param.what;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace orvane::audio_test
