// The timing of a talk stream's packets: which cycle each refilled packet goes out on, where its
// replay of the clock master's history stands, the SYT and block count it carries, the resync
// after a window fault or a restart, and the one-off drift correction.
//
// The history is written by the receive engine without a lock while this reads it: entries with
// relaxed loads, the write index with acquire. It holds only the master's timed packets, so the
// replay needs a master in blocking mode (data packets of one SYT interval, each with an SYT); a
// master that sends SYT-less data packets would have their counts overwritten.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

struct DriftState {
  UCHAR done = 0;
  ULONG countdown = 0;
  USHORT correction = 0;
};

// What one list's packets share, and what the list stores back when it is done.
struct TalkClock {
  SystemObject* sys = nullptr;
  IsochStream* stream = nullptr;
  IsochStream* master = nullptr;  // talk stream 0: owner of the history
  ULONG capacity = 0;             // 0: no history, every packet is empty
  ULONG packets = 0;              // P, packets per list
  ULONG ahead = 0;                // A, packets in flight over the whole ring
  ULONG stamp_count = 0;          // K: the 8-second cycle count of the list's completion
  ULONG q = 8;                    // frames per SYT
  ULONG max_frames = 0;           // one full packet
  ULONG frame_step = 1;           // 2 above 96 kHz: frames go in pairs
  LONG read = -1;                 // the replay's read index
  DriftState drift;               // as this list has it
  DriftState drift_seen;          // as the list found it: stored back only when still so
};

struct PacketTime {
  USHORT syt = 0xFFFF;
  ULONG frames = 0;
  ULONG cycle = 0;           // C: the cycle count the packet goes out on
  ULONG previous_cycle = 0;  // C': the cycle count this packet slot went out on last time
};

// Sets up a list's clock from the completion stamp (cycle time of the list's last data
// descriptor) and snapshots the drift state under the drift lock.
void talk_clock_begin(TalkClock& clock, SystemObject& sys, IsochStream& s, ULONG stamp);
// Packet j of the list (0 .. P - 1); `previous_frames` the frames of packet j - 1 of this list.
PacketTime talk_packet_time(TalkClock& clock, ULONG j, ULONG previous_frames);
// Stores the read index, and the drift state when nobody changed it meanwhile.
void talk_clock_end(TalkClock& clock);

// Sets the resync flag of every talk stream (caller holds the resync lock).
void talk_streams_resync_locked(SystemObject& sys);

}  // namespace orvane
