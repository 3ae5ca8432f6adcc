// One packet the host sent to an RX entry: every field checked, each fault counted, samples and
// MIDI bytes kept.
#include <algorithm>
#include <cstdlib>

#include "KovaIsochState.h"
#include "QuadletRuns.h"
#include "sim/CycleClock.h"

namespace sim {

namespace {

// How far the frames received may stray from the device clock: a few SYT intervals.
constexpr uint32_t kRateSlackIntervals = 4;

// Cheap checks of the header; false when the packet cannot be taken apart.
bool check_header(RxState& rx, const IsochConfig& c, const EntryConfig& e, const wire::Cip& cip,
                  uint16_t source, size_t payload) {
  KovaReceiveCounters& k = rx.counters;
  const uint32_t dbs = c.frames_per_block() * e.audio + e.midi();
  bool usable = true;
  if (cip.sid != (source & 0x3F)) ++k.sid_errors;
  if (cip.byte2 != 0) ++k.byte2_errors;
  if (cip.dbs != dbs || cip.dbs == 0) {
    ++k.dbs_errors;
    usable = false;
  }
  if (cip.fmt != wire::kFmtByteAm824) {
    ++k.fmt_errors;
    usable = false;
  }
  if (cip.fdf != wire::kRateSfc[c.rate_index]) {
    ++k.fdf_errors;
    usable = false;
  }
  if (usable && payload % (size_t(dbs) * 4) != 0) {
    ++k.length_errors;
    usable = false;
  }
  return usable;
}

void check_syt(KovaReceiveCounters& k, uint16_t syt, uint64_t cycle) {
  if (syt == wire::kNoSyt) {
    ++k.missing_syt_errors;
    return;
  }
  const uint32_t t = uint32_t(syt >> 12) * kTicksPerCycle + (syt & 0xFFF);
  const uint32_t start = uint32_t(cycle & 0xF) * kTicksPerCycle;
  const uint32_t d = (t + wire::kSytCircleTicks - start) % wire::kSytCircleTicks;
  if (d > wire::kSytWindowTicks)
    ++k.syt_late_errors;
  else if (d < wire::kSytEarlyTicks)
    ++k.syt_early_warnings;
}

// Where a packet's frames of `channels` samples go in the ring, one after the other: found once
// per packet, not per frame. Samples are written there as they are taken apart: a copy per frame
// cost more than the rest.
class RecordCursor {
 public:
  RecordCursor(RxState& rx, uint32_t channels, uint32_t capacity) : rx_(rx) {
    if (capacity == 0 || channels == 0) return;
    if (rx.ring_channels != channels || rx.ring.empty()) {
      rx.ring_channels = channels;
      rx.ring.assign(size_t(capacity) * rx.ring_channels, 0);
      rx.recorded = 0;
    }
    capacity_ = capacity;
    at_ = rx.recorded % capacity;
  }
  // The next frame's place, or null when nothing is recorded.
  int32_t* next() {
    if (capacity_ == 0) return nullptr;
    int32_t* slot = rx_.ring.data() + at_ * rx_.ring_channels;
    if (++at_ == capacity_) at_ = 0;
    ++rx_.recorded;
    return slot;
  }
  bool recording() const { return capacity_ != 0; }
  // The place of up to `frames` next frames side by side (`taken` of them: fewer at the ring's
  // end); recording() must hold.
  int32_t* next_run(uint64_t frames, uint64_t& taken) {
    taken = std::min(frames, capacity_ - at_);
    int32_t* run = rx_.ring.data() + at_ * rx_.ring_channels;
    at_ += taken;
    if (at_ == capacity_) at_ = 0;
    rx_.recorded += taken;
    return run;
  }
  // Starts fetching the place of the next packet's `frames` frames (up to the ring's end): the
  // ring is too large to stay in the cache from one round to the next, and a store into it that
  // missed held up the rest of the packet.
  void fetch_next(uint32_t frames) const {
    if (capacity_ == 0) return;
    const uint64_t count = std::min<uint64_t>(frames, capacity_ - at_);
    const auto* from = reinterpret_cast<const uint8_t*>(rx_.ring.data() + at_ * rx_.ring_channels);
    const uint64_t bytes = count * rx_.ring_channels * sizeof(int32_t);
    for (uint64_t line = 0; line < bytes; line += 64) __builtin_prefetch(from + line, 1);
    if (bytes != 0) __builtin_prefetch(from + bytes - 1, 1);
  }

 private:
  RxState& rx_;
  uint64_t capacity_ = 0;
  uint64_t at_ = 0;
};

// The frame of the device clock sampled nearest the packet's presentation time: where its first
// frame leaves when looped back (a real unit plays it then and samples it again at once). False
// when it cannot be played: no SYT, or a slaved unit not yet locked to the host's clock, which
// keeps its outputs muted.
bool presentation_frame(const KovaIsoch::State& s, uint16_t syt, uint64_t cycle,
                        uint64_t& frame) {
  int64_t tick = 0;
  if (syt == wire::kNoSyt || (s.config.slave() && !s.on_lock) || !absolute_syt(syt, cycle, tick))
    return false;
  const SampleClock clock = stream_clock(s);
  const uint64_t after = clock.frames_before(uint64_t(tick) + kTicksPerSecond / clock.rate_hz() / 2);
  if (after == 0) return false;
  frame = after - 1;
  return true;
}

// Places a looped-back packet's frames at its presentation frame, kept in step with the packet
// before across the rounding of an SYT to a frame; a packet out of step by more is counted.
// False when its frames are not looped back.
bool loop_place(KovaIsoch::State& s, uint32_t entry, KovaReceiveCounters& k, uint16_t syt,
                uint64_t cycle) {
  if (!s.options.loopback || entry >= s.tx.size()) return false;
  TxState& tx = s.tx[entry];
  uint64_t at = 0;
  if (!presentation_frame(s, syt, cycle, at)) {
    tx.loop_placed = false;
    return false;
  }
  if (tx.loop_placed && at + 1 >= tx.loop_next && at <= tx.loop_next + 1)
    at = tx.loop_next;
  else if (tx.loop_placed)
    ++k.loop_timing_errors;
  tx.loop_placed = true;
  tx.loop_next = at;
  return true;
}

// False when the oldest frame had to go unsent to make room.
bool loop_frame(TxState& tx, const std::vector<int32_t>& frame, uint32_t frames_per_syt) {
  if (tx.loop_channels != frame.size()) {
    tx.loop_channels = uint32_t(frame.size());
    tx.loop.clear();
    tx.loop_at.clear();
  }
  tx.loop.push(frame.data(), frame.size());
  tx.loop_at.push_back(tx.loop_next++);
  bool kept = true;
  while (tx.loop_at.size() > size_t(16) * frames_per_syt) {
    tx.loop.drop(tx.loop_channels);
    tx.loop_at.pop_front();
    kept = false;
  }
  return kept;
}

void take_midi(KovaIsoch::State& s, uint32_t entry, RxState& rx, const EntryConfig& e,
               uint32_t quadlet, uint32_t slot, uint64_t packet_index, uint64_t cycle) {
  if (quadlet >> 24 != wire::kMidiLabelOne) return;  // empty, or a label that carries no byte here
  KovaReceiveCounters& k = rx.counters;
  if (slot >= e.midi_ports) {
    ++k.midi_slot_errors;
    return;
  }
  if (rx.last_midi[slot] != 0 && packet_index + 1 - rx.last_midi[slot] < 3) ++k.midi_pace_errors;
  rx.last_midi[slot] = packet_index + 1;
  const auto byte = uint8_t(quadlet >> 16);
  if (rx.midi[slot].size() < kMidiKept) {
    rx.midi[slot].push_back(byte);
    rx.midi_records[slot].push_back({byte, packet_index, cycle});
  }
  ++k.midi_bytes;
  if (s.options.loopback && entry < s.tx.size()) s.tx[entry].midi[slot].push_back(byte);
}

}  // namespace

void receive_entry(KovaIsoch::State& s, uint32_t entry, const IsochCycleContext& cycle,
                   const ieee1394::IsochPacket& packet) {
  const IsochConfig& c = s.config;
  const EntryConfig& e = c.rx[entry];
  RxState& rx = s.rx[entry];
  KovaReceiveCounters& k = rx.counters;
  // A sender runs one packet a cycle; a long silence ended its stream, and this packet begins a
  // new one (DBC from 0, a fresh frame count), as when the host restarted its streams.
  if (rx.seen_first && cycle.cycle - rx.last_cycle > kStreamEndCycles) {
    rx.seen_first = false;
    rx.lag_set = false;
  }
  rx.last_cycle = cycle.cycle;
  if (!rx.seen_first) {
    rx.faults_at_start = k.faults();
    if (entry < s.tx.size()) s.tx[entry].loop_placed = false;  // a new stream: no step to keep
  }
  ++k.packets;
  const uint64_t index = rx.packet_index++;
  if (packet.data.size() < wire::kCipBytes) {
    ++k.length_errors;
    return;
  }
  const wire::Cip cip = wire::get_cip(packet.data.data());
  const size_t payload = packet.data.size() - wire::kCipBytes;
  if (!check_header(rx, c, e, cip, packet.source_node_id, payload)) return;

  const uint32_t blocks = uint32_t(payload / (size_t(cip.dbs) * 4));
  if (cip.dbc != (rx.seen_first ? rx.next_dbc : 0)) {
    ++k.dbc_errors;
    // Counted there; a loop of the broken stream keeps no step with what came before.
    if (entry < s.tx.size()) s.tx[entry].loop_placed = false;
  }
  rx.seen_first = true;
  rx.next_dbc = uint8_t(cip.dbc + blocks);
  if (blocks == 0) {
    ++k.empty_packets;
    if (cip.syt != wire::kNoSyt) ++k.empty_syt_errors;
    return;
  }
  ++k.data_packets;
  const uint32_t m = c.frames_per_syt();
  const uint32_t fpb = c.frames_per_block();
  if (blocks * fpb != m) ++k.block_count_errors;
  check_syt(k, cip.syt, cycle.cycle);
  lock_take(s, entry, cycle, cip.syt, k.frames);

  // The frames the host sends follow the device clock (the master's timing, which it replays).
  const int64_t sampled = int64_t(stream_clock(s).frames_before(cycle.cycle * kTicksPerCycle));
  const int64_t lag = sampled - int64_t(k.frames);
  if (!rx.lag_set) {
    rx.lag_set = true;
    rx.lag = lag;
  } else if (std::llabs(lag - rx.lag) > int64_t(kRateSlackIntervals * m)) {
    ++k.rate_errors;
    rx.lag = lag;  // counted once per excursion
  }

  const bool looped = e.audio != 0 && loop_place(s, entry, k, cip.syt, cycle.cycle);
  bool loop_kept = true;
  const uint32_t n = e.audio;
  const uint8_t* block = packet.data.data() + wire::kCipBytes;
  std::vector<int32_t>& frame = rx.frame;
  frame.resize(n);
  // The frame is decoded once, into the recording when there is one; it is copied out only for
  // whoever needs it as a frame.
  const bool frame_used = e.ac3_enable != 0 || looped;
  uint32_t blocks_done = 0;
  RecordCursor record(rx, n, s.options.record_frames);
  if (fpb == 1 && e.midi() == 0 && !frame_used && record.recording()) {
    // Blocks of one frame and no MIDI quadlet lie side by side as the recording's frames do:
    // taken apart a run at a time.
    for (uint64_t b = 0, run = 0; b < blocks; b += run, block += run * n * 4) {
      int32_t* to = record.next_run(blocks - b, run);
      wire::take_samples(block, to, uint32_t(run * n));
    }
    k.frames += blocks;
    blocks_done = blocks;
  }
  for (uint32_t b = blocks_done; b < blocks; ++b, block += size_t(cip.dbs) * 4) {
    for (uint32_t half = 0; half < fpb; ++half) {
      int32_t* recorded = record.next();
      int32_t* to = recorded != nullptr ? recorded : frame.data();
      const uint8_t* from = block + 4 * half;
      if (fpb == 1)
        wire::take_samples(from, to, n);
      else
        for (uint32_t ch = 0; ch < n; ++ch, from += 4 * fpb)
          to[ch] = wire::sample_of(wire::get_quadlet(from));
      if (frame_used && to != frame.data()) std::copy(to, to + n, frame.begin());
      if (e.ac3_enable != 0) rx.spdif.take(frame, e.ac3_enable);
      if (looped) loop_kept &= loop_frame(s.tx[entry], frame, m);
      ++k.frames;
    }
    if (e.midi())
      take_midi(s, entry, rx, e, wire::get_quadlet(block + 4 * fpb * n), (cip.dbc + b) & 7, index,
                cycle.cycle);
  }
  if (!loop_kept) ++k.loop_timing_errors;
  record.fetch_next(blocks * fpb);
}

}  // namespace sim
