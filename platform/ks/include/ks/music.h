// Music records and identifiers: MIDI and DirectMusic data ranges, the kernel event that carries
// MIDI bytes between port and miniport, and the synthesizer property set.
#pragma once

#include <cstdint>

#include "ks/types.h"

using REFERENCE_TIME = LONGLONG;  // 100 ns units

// ---- identifiers -------------------------------------------------------------------------------
inline constexpr GUID KSNODETYPE_SYNTHESIZER = {
    0xDFF220F3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSAUDFNAME_MIDI = {
    0x185FEDF8, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_DMUSIC_MPU_OUT = {
    0xA4DF0EB5, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID KSAUDFNAME_DMUSIC_MPU_IN = {
    0xB2EC0A7D, 0xBAC9, 0x11D2, {0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = {
    0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = {
    0x1D262760, 0xE957, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DIRECTMUSIC = {
    0x1A82F8BC, 0x3F8B, 0x11D2, {0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS = {
    0x2CA15FA0, 0x6CFE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMUSIC_TECHNOLOGY_PORT = {
    0x86C92E60, 0x62E8, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Synth = {
    0xFEDFAE25, 0xE46E, 0x11D1, {0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12}};
inline constexpr GUID CLSID_MiniportDriverDMusUART = {
    0xD3F0CE1C, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID CLSID_MiniportDriverDMusUARTCapture = {
    0xD3F0CE1D, 0xFFFC, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};

// ---- data ranges -------------------------------------------------------------------------------
// Eight-byte aligned like the data-format header it extends, hence 96 bytes.
struct alignas(8) KSDATARANGE_MUSIC {
  KSDATARANGE DataRange;
  GUID Technology;
  ULONG Channels;
  ULONG Notes;
  ULONG ChannelMask;
};
using PKSDATARANGE_MUSIC = KSDATARANGE_MUSIC*;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);

// ---- the application's MIDI stream ------------------------------------------------------------
// A stream buffer of a MIDI pin is a run of these records, each followed by its ByteCount bytes
// and padded to a multiple of 4 bytes. TimeDeltaMs counts from the previous record: on render
// across writes (the first ever from RUN, or from now on an idle pin), on capture within a buffer
// (the first from the header's PresentationTime).
struct KSMUSICFORMAT {
  ULONG TimeDeltaMs;
  ULONG ByteCount;
};
static_assert(sizeof(KSMUSICFORMAT) == 8);
inline constexpr ULONG kMusicRecordAlign = 4;

// ---- kernel events -----------------------------------------------------------------------------
inline constexpr USHORT DMUS_KEF_EVENT_INCOMPLETE = 0x0001;  // bytes of a longer message
inline constexpr USHORT DMUS_KEF_PACKAGE_EVENT = 0x0002;     // pPackageEvt holds a chain

// Bytes up to the inline size travel in the event itself; longer messages through pbData; a
// package event carries a whole chain (cbEvent is then the bytes of its chain).
inline constexpr ULONG DMUS_KERNEL_EVENT_INLINE = 4;
struct DMUS_KERNEL_EVENT {
  UCHAR bReserved;
  UCHAR cbStruct;
  USHORT cbEvent;
  USHORT usChannelGroup;
  USHORT usFlags;
  REFERENCE_TIME ullPresTime100ns;
  ULONGLONG ullBytePosition;
  DMUS_KERNEL_EVENT* pNextEvt;
  union {
    UCHAR abData[DMUS_KERNEL_EVENT_INLINE];
    PUCHAR pbData;
    DMUS_KERNEL_EVENT* pPackageEvt;
  } uData;
};
using PDMUS_KERNEL_EVENT = DMUS_KERNEL_EVENT*;

enum DMUS_STREAM_TYPE : ULONG {
  DMUS_STREAM_MIDI_INVALID = ULONG(-1),
  DMUS_STREAM_MIDI_RENDER = 0,
  DMUS_STREAM_MIDI_CAPTURE = 1,
  DMUS_STREAM_WAVE_SINK = 2,
};

// ---- synthesizer properties --------------------------------------------------------------------
inline constexpr ULONG KSPROPERTY_SYNTH_CAPS = 2;
inline constexpr ULONG KSPROPERTY_SYNTH_PORTPARAMETERS = 3;
inline constexpr ULONG KSPROPERTY_SYNTH_CHANNELGROUPS = 4;
inline constexpr ULONG KSPROPERTY_SYNTH_LATENCYCLOCK = 6;

inline constexpr ULONG SYNTH_PC_EXTERNAL = 0x00000002;
inline constexpr ULONG SYNTH_PORTPARAMS_CHANNELGROUPS = 0x00000002;

struct SYNTHCAPS {
  GUID Guid;
  ULONG Flags;
  ULONG MemorySize;
  ULONG MaxChannelGroups;
  ULONG MaxVoices;
  ULONG MaxAudioChannels;
  ULONG EffectFlags;
  WCHAR Description[128];
};
static_assert(sizeof(SYNTHCAPS) == 296);

struct SYNTH_PORTPARAMS {
  ULONG ValidParams;
  ULONG Voices;
  ULONG ChannelGroups;
  ULONG AudioChannels;
  ULONG SampleRate;
  ULONG EffectsFlags;
  ULONG Share;
};
static_assert(sizeof(SYNTH_PORTPARAMS) == 28);
