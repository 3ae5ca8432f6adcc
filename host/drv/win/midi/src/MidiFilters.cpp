// The render and capture filters of a MIDI miniport: pins, ranges, the synthesizer node and its
// connections. Fixed tables; only the ranges' technology is written, once per Init.
#include "MidiMiniport.h"
#include "SynthProperties.h"

namespace orvane::midi {

namespace {

// Writable globals: ranges_set_technology rewrites the Technology of this range and dmusic_range
// on each miniport Init, and every miniport's filter points at these same ranges, so all of them
// report the technology set by the latest Init.
KSDATARANGE_MUSIC midi_range = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
     KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
KSDATARANGE_MUSIC dmusic_range = {
    {sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
     KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, KSDATAFORMAT_SPECIFIER_NONE},
    KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
KSDATARANGE bridge_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                            KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};

const PKSDATARANGE midi_ranges[] = {&midi_range.DataRange};
const PKSDATARANGE dmusic_ranges[] = {&dmusic_range.DataRange};
// Capture's single output pin offers both the plain MIDI and the DirectMusic format.
const PKSDATARANGE capture_ranges[] = {&midi_range.DataRange, &dmusic_range.DataRange};
const PKSDATARANGE bridge_ranges[] = {&bridge_range};

// Builds a KS pin descriptor with no interfaces or mediums and KSCATEGORY_AUDIO as every pin's
// category; only ranges, flow, communication and name vary.
constexpr KSPIN_DESCRIPTOR ks_pin(ULONG ranges_count, const PKSDATARANGE* ranges,
                                  KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                                  const GUID* name) {
  return {0, nullptr, 0, nullptr, ranges_count, ranges, flow, communication, &KSCATEGORY_AUDIO,
          name, 0, nullptr};
}

// Render pins by index: 0 takes MIDI with up to 4 instances, 1 takes DirectMusic with up to 8, and
// 2 is the outgoing bridge pin with a maximum of 0. The connection tables refer to these indices.
const PCPIN_DESCRIPTOR render_pins[] = {
    {4, 4, 0, nullptr,
     ks_pin(1, midi_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_MIDI)},
    {8, 8, 0, nullptr,
     ks_pin(1, dmusic_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
            &KSAUDFNAME_DMUSIC_MPU_OUT)},
    {0, 0, 0, nullptr,
     ks_pin(1, bridge_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr)},
};
// Capture pins: 0 is the incoming bridge pin, and 1 delivers MIDI or DirectMusic with up to 4
// instances.
const PCPIN_DESCRIPTOR capture_pins[] = {
    {0, 0, 0, nullptr,
     ks_pin(1, bridge_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr)},
    {4, 4, 0, nullptr,
     ks_pin(2, capture_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
            &KSAUDFNAME_DMUSIC_MPU_IN)},
};

// One synthesizer node, index 0, with its property table; both filters share it.
const PCNODE_DESCRIPTOR nodes[] = {{0, &synth_automation, &KSNODETYPE_SYNTHESIZER, nullptr}};

// Each entry is from node, from pin, to node, to pin. Render: MIDI pin 0 goes straight to bridge
// pin 2, while DirectMusic pin 1 enters node pin 1 and node pin 0 leaves for bridge pin 2.
const PCCONNECTION_DESCRIPTOR render_connections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 2}, {PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 2}};
// Capture: bridge pin 0 enters node pin 1, and node pin 0 leaves for output pin 1.
const PCCONNECTION_DESCRIPTOR capture_connections[] = {{PCFILTER_NODE, 0, 0, 1},
                                                       {0, 0, PCFILTER_NODE, 1}};

const GUID render_categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID capture_categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

PCFILTER_DESCRIPTOR render = {0,
                              nullptr,
                              sizeof(PCPIN_DESCRIPTOR),
                              ULONG(std::size(render_pins)),
                              render_pins,
                              sizeof(PCNODE_DESCRIPTOR),
                              ULONG(std::size(nodes)),
                              nodes,
                              ULONG(std::size(render_connections)),
                              render_connections,
                              ULONG(std::size(render_categories)),
                              render_categories};
PCFILTER_DESCRIPTOR capture = {0,
                               nullptr,
                               sizeof(PCPIN_DESCRIPTOR),
                               ULONG(std::size(capture_pins)),
                               capture_pins,
                               sizeof(PCNODE_DESCRIPTOR),
                               ULONG(std::size(nodes)),
                               nodes,
                               ULONG(std::size(capture_connections)),
                               capture_connections,
                               ULONG(std::size(capture_categories)),
                               capture_categories};

}  // namespace

// Handed out by pointer; the filters are shared by every miniport and live as long as the driver.
PPCFILTER_DESCRIPTOR render_filter() {
  return &render;
}
PPCFILTER_DESCRIPTOR capture_filter() {
  return &capture;
}

void ranges_set_technology(const GUID& technology) {
  midi_range.Technology = technology;
  dmusic_range.Technology = technology;
}

}  // namespace orvane::midi
