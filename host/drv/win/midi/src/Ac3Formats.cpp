// The AC-3 filter's descriptors, intersection and format test (see Ac3Formats.h).
#include "Ac3Formats.h"

#include <cstring>
#include <iterator>

namespace orvane::midi {

namespace {

// The published audio range and four zero bytes, as the ranges are registered.
struct PaddedAudioRange {
  KSDATARANGE_AUDIO range;
  ULONG zero;
};
// The 64-byte KSDATARANGE and five ULONG limits make 84 bytes, and the trailing zero makes 88;
// each range's FormatSize carries that figure.
static_assert(sizeof(PaddedAudioRange) == 88);

// PCM plays on the AC-3 channels sample for sample at the bus rate: only 16-bit stereo at 48000 Hz
// comes out as it went in.
const PaddedAudioRange pcm_range = {
    {{sizeof(PaddedAudioRange), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
     kAc3Channels, kAc3Bits, kAc3Bits, kAc3Rate, kAc3Rate},
    0};
// The same fixed limits as PCM under the S/PDIF AC-3 subtype: compressed data travels in 16-bit
// stereo frames at 48000 Hz.
const PaddedAudioRange ac3_range = {
    {{sizeof(PaddedAudioRange), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
      KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
     kAc3Channels, kAc3Bits, kAc3Bits, kAc3Rate, kAc3Rate},
    0};
// The bridge range names only analog audio with no specifier; it describes the output side and is
// never intersected.
const KSDATARANGE ac3_bridge_range = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};

// The Vista sink takes both subtypes on one pin, while the earlier filter gives PCM and AC-3 one
// sink pin each.
const PKSDATARANGE both_ranges[] = {const_cast<PKSDATARANGE>(&pcm_range.range.DataRange),
                                    const_cast<PKSDATARANGE>(&ac3_range.range.DataRange)};
const PKSDATARANGE pcm_ranges[] = {const_cast<PKSDATARANGE>(&pcm_range.range.DataRange)};
const PKSDATARANGE ac3_ranges[] = {const_cast<PKSDATARANGE>(&ac3_range.range.DataRange)};
const PKSDATARANGE ac3_bridge_ranges[] = {const_cast<PKSDATARANGE>(&ac3_bridge_range)};

// {4C7F0FF6-E3DC-4061-A49A-2C5961F4AE91}
constexpr GUID kAc3OutputName = {
    0x4C7F0FF6, 0xE3DC, 0x4061, {0xA4, 0x9A, 0x2C, 0x59, 0x61, 0xF4, 0xAE, 0x91}};
// {E6C19D11-1C83-4E5B-90B3-1A22A671809E}
constexpr GUID kPcmOutputName = {
    0xE6C19D11, 0x1C83, 0x4E5B, {0x90, 0xB3, 0x1A, 0x22, 0xA6, 0x71, 0x80, 0x9E}};

// A sink pin allows at most one instance, per filter and globally, and requires none; data flows
// in and the pin's category is audio.
constexpr PCPIN_DESCRIPTOR sink(const PKSDATARANGE* ranges, ULONG count) {
  return {1, 1, 0, nullptr,
          {0, nullptr, 0, nullptr, count, ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
           &KSCATEGORY_AUDIO, nullptr, 0, nullptr}};
}
// A bridge pin has zero instances and no communication; data flows out toward the S/PDIF
// interface, and the pin is named by `name`.
constexpr PCPIN_DESCRIPTOR bridge(const GUID* name) {
  return {0,
          0,
          0,
          nullptr,
          {0, nullptr, 0, nullptr, 1, ac3_bridge_ranges, KSPIN_DATAFLOW_OUT,
           KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPDIF_INTERFACE, name, 0, nullptr}};
}

// On Vista sink pin 0 runs straight to bridge pin 1, with no nodes.
const PCPIN_DESCRIPTOR vista_pins[] = {sink(both_ranges, 2), bridge(&kAc3OutputName)};
const PCCONNECTION_DESCRIPTOR vista_connections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR vista_filter = {0,
                                    nullptr,
                                    sizeof(PCPIN_DESCRIPTOR),
                                    ULONG(std::size(vista_pins)),
                                    vista_pins,
                                    sizeof(PCNODE_DESCRIPTOR),
                                    0,
                                    nullptr,
                                    ULONG(std::size(vista_connections)),
                                    vista_connections,
                                    0,
                                    nullptr};

// Before Vista, PCM takes pins 0 and 1 and AC-3 takes pins 2 and 3, which is why ac3_pin returns 2
// there.
const PCPIN_DESCRIPTOR earlier_pins[] = {sink(pcm_ranges, 1), bridge(&kPcmOutputName),
                                         sink(ac3_ranges, 1), bridge(&kAc3OutputName)};
const PCNODE_DESCRIPTOR earlier_nodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
// The entries are from-node, from-pin, to-node, to-pin: filter pin 0 feeds the DAC node, the node
// feeds filter pin 1, and pin 2 runs directly to pin 3.
const PCCONNECTION_DESCRIPTOR earlier_connections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}, {PCFILTER_NODE, 2, PCFILTER_NODE, 3}};
PCFILTER_DESCRIPTOR earlier_filter = {0,
                                      nullptr,
                                      sizeof(PCPIN_DESCRIPTOR),
                                      ULONG(std::size(earlier_pins)),
                                      earlier_pins,
                                      sizeof(PCNODE_DESCRIPTOR),
                                      ULONG(std::size(earlier_nodes)),
                                      earlier_nodes,
                                      ULONG(std::size(earlier_connections)),
                                      earlier_connections,
                                      0,
                                      nullptr};

// Block alignment is 2 × 16 / 8 = 4 bytes and the byte rate is 48000 × 4 = 192000, the values
// ac3_format_test requires.
WAVEFORMATEX ac3_wave() {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
  wave.nChannels = kAc3Channels;
  wave.nSamplesPerSec = kAc3Rate;
  wave.nBlockAlign = kAc3Channels * kAc3Bits / 8;
  wave.nAvgBytesPerSec = kAc3Rate * wave.nBlockAlign;
  wave.wBitsPerSample = kAc3Bits;
  wave.cbSize = 0;
  return wave;
}

}  // namespace

PPCFILTER_DESCRIPTOR ac3_filter(bool vista) {
  return vista ? &vista_filter : &earlier_filter;
}

NTSTATUS ac3_intersection(bool vista, ULONG pin, const KSDATARANGE& range, ULONG output_size,
                          PVOID result, ULONG* result_size) {
  if (pin != ac3_pin(vista)) return STATUS_NOT_IMPLEMENTED;  // the port intersects those itself
  // GUID_NULL in a requested range acts as a wildcard, here and for the subtype and specifier
  // below.
  if (!(range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO) && !(range.MajorFormat == GUID_NULL))
    return STATUS_NO_MATCH;
  // On Vista the shared pin also takes PCM, so other subtypes go back to the port's own
  // intersection; before Vista this pin takes AC-3 only.
  if (!(range.SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) && !(range.SubFormat == GUID_NULL))
    return vista ? STATUS_NOT_IMPLEMENTED : STATUS_NO_MATCH;
  ULONG size = 0;
  bool dsound = false;
  if (range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX || range.Specifier == GUID_NULL) {
    size = kWaveFormatBytes;
  } else if (range.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    size = kDSoundFormatBytes;
    dsound = true;
  } else {
    return STATUS_NO_MATCH;
  }
  // A zero-length buffer is a size query: the needed size goes back with STATUS_BUFFER_OVERFLOW.
  if (output_size == 0) {
    *result_size = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (output_size < size || result == nullptr) return STATUS_BUFFER_TOO_SMALL;
  // FormatSize covers the whole result, and SampleSize 4 is one stereo 16-bit frame.
  KSDATAFORMAT header{size,
                      0,
                      4,
                      0,
                      KSDATAFORMAT_TYPE_AUDIO,
                      KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
                      dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  auto* out = static_cast<UCHAR*>(result);
  std::memcpy(out, &header, sizeof(header));
  ULONG offset = sizeof(header);
  // In the DirectSound layout the wave format follows the descriptor's two ULONG fields, so they
  // are written as zeros first.
  if (dsound) {
    const ULONG zero[2] = {0, 0};  // Flags and Control
    std::memcpy(out + offset, zero, sizeof(zero));
    offset += sizeof(zero);
  }
  const WAVEFORMATEX wave = ac3_wave();
  std::memcpy(out + offset, &wave, sizeof(wave));
  *result_size = size;
  return STATUS_SUCCESS;
}

NTSTATUS ac3_format_test(const KSDATAFORMAT* format, Ac3Format* out) {
  if (format == nullptr || !(format->MajorFormat == KSDATAFORMAT_TYPE_AUDIO))
    return STATUS_INVALID_PARAMETER;
  ULONG offset = 0;
  ULONG needed = 0;
  bool dsound = false;
  if (format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    offset = sizeof(KSDATAFORMAT);
    needed = kWaveFormatBytes;
  } else if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    // The wave format lies inside the DirectSound descriptor after its leading fields, not
    // directly after the header.
    offset = sizeof(KSDATAFORMAT) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
    needed = kDSoundFormatBytes;
    dsound = true;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // The size is checked before the wave format is copied out, so a short format is never read past
  // its end.
  if (format->FormatSize < needed) return STATUS_INVALID_PARAMETER;
  USHORT tag = 0;
  // The subtype must map to a wave tag, and the tag must be PCM or AC-3; the embedded wFormatTag
  // has to match it.
  if (!wave_format_guid(format->SubFormat, &tag)) return STATUS_INVALID_PARAMETER;
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_DOLBY_AC3_SPDIF) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEX wave;
  std::memcpy(&wave, reinterpret_cast<const UCHAR*>(format) + offset, sizeof(wave));
  if (wave.wFormatTag != tag || wave.cbSize != 0) return STATUS_INVALID_PARAMETER;
  if (wave.nChannels != kAc3Channels || wave.wBitsPerSample != kAc3Bits ||
      wave.nSamplesPerSec != kAc3Rate)
    return STATUS_INVALID_PARAMETER;
  // Computed in 64 bits: 2 × 16 / 8 = 4, and 4 × 48000 = 192000 must equal nAvgBytesPerSec.
  const uint64_t block = uint64_t(wave.nChannels) * wave.wBitsPerSample / 8;
  if (wave.nBlockAlign != block || wave.nAvgBytesPerSec != block * wave.nSamplesPerSec)
    return STATUS_INVALID_PARAMETER;
  out->ac3 = tag == WAVE_FORMAT_DOLBY_AC3_SPDIF;
  out->dsound = dsound;
  out->wave = wave;
  return STATUS_SUCCESS;
}

}  // namespace orvane::midi
