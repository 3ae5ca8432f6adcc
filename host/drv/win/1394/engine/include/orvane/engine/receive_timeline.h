// A listen stream's sender as a timeline: how many frames a gap in its packets swallowed. A sender
// that went quiet for a while, or started over with a new DBC, left frames out that the DBC cannot
// count (it names 256 blocks at most, and a new stream restarts it); the SYTs of the packets on
// either side of the gap, at the rate the stream itself showed, can. The receiver fills that many
// frames with silence, so that every later frame lands where it belongs in the clients' buffers.
// Pure and int64 throughout: every value here comes from device packets.
#pragma once

#include <cstdint>

namespace orvane::engine {

// Cycles a sender may stay quiet before its DBC may have wrapped unseen: 256 blocks of 8.
inline constexpr uint32_t kDbcSpanCycles = 32;
// The longest gap measured (frames as seconds of the rate): the SYT's 8-second circle stays
// unambiguous, and a longer silence is a stalled stream that the watchdog restarts.
inline constexpr uint32_t kGapSecondsMax = 2;

struct ReceiveTimeline {
  bool arrived = false;     // a packet came since the start
  uint32_t last_cycle = 0;  // its 8-second cycle count
  bool timed = false;       // the last data packet carried an SYT
  uint32_t last_tick = 0;   // that SYT in the 8-second tick circle
  uint32_t last_frames = 0;
  // A gap seen (a long quiet, or a DBC off the count) and not yet measured: it is measured at the
  // next data packet, as the first packet of a new stream may be empty. While `gap_counted`, the
  // DBC counted every frame it took (`gap_frames`): packets lost on the way.
  bool gap = false;
  bool gap_counted = false;
  uint32_t gap_frames = 0;
  // The rate as the sender showed it: `rate_frames` frames over `rate_ticks` ticks, measured over
  // a second or more from the baseline; 0 until then (the nominal rate stands in).
  bool based = false;
  uint32_t base_tick = 0;
  uint64_t base_frames = 0;
  uint64_t frames = 0;  // frames taken since the start, fills included
  uint32_t rate_ticks = 0;
  uint64_t rate_frames = 0;
};

// One accepted packet, before its frames are delivered: arrival cycle count (0 .. 63999) and the
// full cycle time its SYT names (seconds mod 8; ignored when `syt_timed` is false), its frames,
// whether its DBC broke the count, and the frames the DBC accounts for as lost packets (0: none
// or unknown). Returns the frames of silence that go before this packet's.
uint32_t timeline_take(ReceiveTimeline& t, uint32_t rate_hz, uint32_t arrival_cycle,
                       bool syt_timed, uint32_t syt_cycle_time, uint32_t frames, bool dbc_broken,
                       uint32_t dbc_frames);

}  // namespace orvane::engine
