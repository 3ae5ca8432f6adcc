// A host isochronous stream: one per device stream entry the host exchanges audio and MIDI with.
// The identity and shape fields come first; the stream layer adds its platform handles, buffers,
// engine state and watchdog after them.
#pragma once

#include "kernel/wdm.h"

namespace orvane {

constexpr ULONG kStreamTalk = 1;    // host transmits to a device RX entry
constexpr ULONG kStreamListen = 2;  // host receives from a device TX entry
constexpr ULONG kSpeedS400 = 4;     // platform speed flag

struct IsochStream {
  // identity
  ULONG slot;   // device slot 0..4
  ULONG entry;  // entry index within the device's section
  ULONG kind;   // kStreamTalk or kStreamListen
  ULONG speed;  // platform speed flag (always kSpeedS400)
  // shape
  ULONG audio_channels;    // the entry's audio_channels
  ULONG midi;              // 1 when the entry's midi_ports is not 0
  ULONG channel;           // allocated isochronous channel (64 = none)
  ULONG channel_position;  // first channel's position in the channel-name table
  ULONG ac3_mask;          // AC-3 channel mask (talk streams)
  UCHAR started;
};

}  // namespace orvane
