// The AC-3 filter's descriptors (one for Windows Vista and later, one for earlier Windows), its
// intersection and the test every stream format passes.
#pragma once

#include "ks/wavecyclic.h"

namespace orvane::midi {

inline constexpr ULONG kAc3Rate = 48000;
inline constexpr ULONG kAc3Channels = 2;
inline constexpr ULONG kAc3Bits = 16;

// The pin that takes AC-3 data: pin 0 on Vista and later, pin 2 before.
inline ULONG ac3_pin(bool vista) { return vista ? 0 : 2; }

PPCFILTER_DESCRIPTOR ac3_filter(bool vista);

NTSTATUS ac3_intersection(bool vista, ULONG pin, const KSDATARANGE& range, ULONG output_size,
                          PVOID result, ULONG* result_size);

// A stream format as the miniport keeps it.
struct Ac3Format {
  bool ac3;     // compressed data for S/PDIF; else PCM
  bool dsound;  // the DirectSound specifier
  WAVEFORMATEX wave;
};

// Tests a format of FormatSize bytes: audio with the wave or DirectSound specifier, a wave-format
// subtype naming the same tag, cbSize 0, and (PCM or AC-3 alike) 2 channels, 16 bits, 48000 Hz
// with a consistent block alignment and byte rate. STATUS_INVALID_PARAMETER otherwise.
NTSTATUS ac3_format_test(const KSDATAFORMAT* format, Ac3Format* out);

}  // namespace orvane::midi
