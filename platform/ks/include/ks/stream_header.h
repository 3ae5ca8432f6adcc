// The records a data request carries, shared by the classes, their minidrivers and the
// application side: the stream header (native: it holds the caller's data pointer), its time
// and option flags, and the position and framing answers.
#pragma once

#include "ks/types.h"

struct KSTIME {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

struct KSSTREAM_HEADER {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
#if UINTPTR_MAX > 0xFFFFFFFFu
  ULONG Reserved;
#endif
};
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;

inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_PREROLL = 0x00000002;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TYPECHANGED = 0x00000008;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY = 0x00000040;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE = 0x00000080;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);

struct KSALLOCATOR_FRAMING {
  ULONG OptionsFlags;  // also read as RequirementsFlags
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
