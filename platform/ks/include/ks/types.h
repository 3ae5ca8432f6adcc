// Kernel-streaming records, identifiers and statuses the drivers use. Pointer-free records are
// byte-exact; records that carry pointers are native and measured with sizeof.
#pragma once

#include <cstdint>

#include "kernel/wdm.h"

// ---- statuses ----------------------------------------------------------------------------------
inline constexpr NTSTATUS STATUS_TOO_MANY_NODES = LONG(0xC000020E);
// LONG() turns each code into the signed NTSTATUS; with the top bit set each value is negative, so
// NT_SUCCESS is false for every one of them.
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = LONG(0xC0000185);
inline constexpr NTSTATUS STATUS_NO_MATCH = LONG(0xC0000272);
inline constexpr NTSTATUS STATUS_NOT_FOUND = LONG(0xC0000225);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = LONG(0xC0000206);

// ---- identifiers -------------------------------------------------------------------------------
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID KSCATEGORY_AUDIO = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_RENDER = {
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Node types are the GUIDs a KSTOPOLOGY's TopologyNodes array holds, one per node.
inline constexpr GUID KSNODETYPE_DAC = {
    0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_ADC = {
    0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// A format's major type, subtype and specifier fill KSDATAFORMAT's MajorFormat, SubFormat and
// Specifier, in that order.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// From Data2 on this equals KSDATAFORMAT_TYPE_AUDIO; wave_format_guid takes it as the base and
// swaps only Data1 for a format tag.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// With this specifier a WAVEFORMATEX follows the header directly, as in KSDATAFORMAT_WAVEFORMATEX.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// Property set GUIDs go in KSPROPERTY::Set; each property id below is read within one of these
// sets.
inline constexpr GUID KSPROPSETID_Audio = {
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Pin = {
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// ---- properties --------------------------------------------------------------------------------
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
// These are bits: decode_property tests SET with a mask, so a request's Flags may carry more than
// one.
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
// The request names a node of the filter: a KSNODEPROPERTY, not a plain KSPROPERTY.
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// An id means something only with its set: the three AUDIO ids pair with KSPROPSETID_Audio, the
// PIN id with KSPROPSETID_Pin and the CONNECTION id with KSPROPSETID_Connection.
inline constexpr ULONG KSPROPERTY_AUDIO_LATENCY = 1;
inline constexpr ULONG KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3;
inline constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;
inline constexpr ULONG KSPROPERTY_PIN_GLOBALCINSTANCES = 8;
inline constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3;

// A 16-byte GUID and two ULONGs make 24 bytes; every property request begins with this head.
struct KSPROPERTY {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using PKSPROPERTY = KSPROPERTY*;
static_assert(sizeof(KSPROPERTY) == 24);

// PinId sits at offset 24, right after the head, and Reserved pads the record to 32.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
using PKSP_PIN = KSP_PIN*;
static_assert(sizeof(KSP_PIN) == 32);

// NodeId lies at offset 24, the same place as KSP_PIN's PinId.
struct KSNODEPROPERTY {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
};
static_assert(sizeof(KSNODEPROPERTY) == 32);

// The answer to KSPROPERTY_PIN_CINSTANCES: two ULONGs, 8 bytes.
struct KSPIN_CINSTANCES {
  ULONG PossibleCount;
  ULONG CurrentCount;
};
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// The stream class reads an item's handler fields only as "supported" flags.
struct KSPROPERTY_ITEM {
  ULONG PropertyId;
  // No size is asserted here: the BOOLEAN fields leave padding, so the layout is native.
  BOOLEAN GetSupported;
  ULONG MinProperty;
  ULONG MinData;
  BOOLEAN SetSupported;
};
using PKSPROPERTY_ITEM = KSPROPERTY_ITEM*;

// PropertiesCount is the number of items in the array PropertyItem points to.
struct KSPROPERTY_SET {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
};
using PKSPROPERTY_SET = KSPROPERTY_SET*;

// Only declared: pointers such as PKSEVENT_SET can be formed, but no instance and no sizeof.
struct KSEVENT_SET;  // no event sets are offered
using PKSEVENT_SET = KSEVENT_SET*;

// ---- topology ----------------------------------------------------------------------------------
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

// An end whose node is KSFILTER_NODE names a pin of the filter itself, given in FromNodePin or
// ToNodePin.
struct KSTOPOLOGY_CONNECTION {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
  // Defaulted, so it compares all four fields memberwise.
  bool operator==(const KSTOPOLOGY_CONNECTION&) const = default;
};
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

// Each count gives the length of the array that follows it; the pointers make the record
// native-sized, so no size is asserted.
struct KSTOPOLOGY {
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG TopologyNodesCount;
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const KSTOPOLOGY_CONNECTION* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
};
using PKSTOPOLOGY = KSTOPOLOGY*;

// ---- pins --------------------------------------------------------------------------------------
enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };

// Enumerators take 0 to 3 in declaration order.
enum KSSTATE : ULONG { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN };

// ---- formats and ranges ------------------------------------------------------------------------
struct KSDATAFORMAT {
  // FormatSize is the byte length of the whole record, extension included: 84 for a
  // KSDATARANGE_AUDIO. answer_ranges copies exactly this many bytes.
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
// Four ULONGs (16 bytes) and three GUIDs (48 bytes) make 64.
static_assert(sizeof(KSDATAFORMAT) == 64);

// The 64-byte head plus five ULONGs gives 64 + 20 = 84.
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);

// A wFormatTag with this value says a WAVEFORMATEXTENSIBLE follows, not a bare WAVEFORMATEX.
inline constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// Packed, so nSamplesPerSec sits at offset 4 with no padding: 2+2+4+4+2+2+2 = 18.
struct WAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  ULONG nAvgBytesPerSec;
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  USHORT cbSize;
};
// The 22 bytes after the 18-byte head (40 − 18) are what Format.cbSize counts.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  USHORT wValidBitsPerSample;
  ULONG dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A wave format as it follows its data-format header.
struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// 64 + 18 = 82, but the 4-byte alignment of the GUIDs pads sizeof to 84, so the wave bytes end at
// 82.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 84);
// 64 + 40 = 104 is already a multiple of 4, so this record has no tail padding.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

inline constexpr USHORT WAVE_FORMAT_PCM = 1;

// ---- speaker positions -------------------------------------------------------------------------
inline constexpr ULONG KSAUDIO_SPEAKER_MONO = 0x004;
// These are channel masks of the kind WAVEFORMATEXTENSIBLE's dwChannelMask holds.
inline constexpr ULONG KSAUDIO_SPEAKER_STEREO = 0x003;
inline constexpr ULONG KSAUDIO_SPEAKER_QUAD = 0x033;
inline constexpr ULONG KSAUDIO_SPEAKER_SURROUND = 0x107;
inline constexpr ULONG KSAUDIO_SPEAKER_5POINT1 = 0x03F;
inline constexpr ULONG KSAUDIO_SPEAKER_7POINT1 = 0x0FF;
inline constexpr ULONG KSAUDIO_SPEAKER_5POINT1_SURROUND = 0x60F;
inline constexpr ULONG KSAUDIO_SPEAKER_7POINT1_SURROUND = 0x63F;
