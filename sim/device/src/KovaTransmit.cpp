// One TX entry's packet of a cycle: blocking mode, one SYT interval per data packet.
#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include "KovaIsochState.h"
#include "QuadletRuns.h"
#include "sim/CycleClock.h"

namespace sim {

namespace {

constexpr uint32_t kMidiTwoBytes = wire::kMidiLabelTwo << 24 | 0x90 << 16 | 0x40 << 8;
// What a corrupted packet may show: a damaged header, payload or SYT. A DBC gap or an extra
// block is a sender that miscounts, not a packet damaged on the way.
constexpr PacketBreak kCorruptions[] = {
    PacketBreak::kDataLength7, PacketBreak::kOversize, PacketBreak::kDbsZero,
    PacketBreak::kBadFmt,      PacketBreak::kBadFdf,   PacketBreak::kMidiLabel82,
    PacketBreak::kEqualSyt,
};
// MIDI's wire speed: at most one byte per port every three packets.
constexpr uint64_t kMidiPacketsPerByte = 3;

bool runnable(const IsochConfig& c, const EntryConfig& e) {
  return c.enabled && c.rate_valid() && e.channel < kNoIsoChannel &&
         e.audio <= kTransmitChannelsMax && e.audio + e.midi() > 0;
}

uint16_t syt_of_tick(uint64_t tick) {
  return uint16_t((tick / kTicksPerCycle & 0xF) << 12 | tick % kTicksPerCycle);
}

// The sample channel `channel` of frame `frame` carries: the pattern, or what came in on the
// looped-back input presented at that frame (silence when nothing was).
class SampleSource {
 public:
  SampleSource(TxState& tx, bool loopback) : tx_(tx), loopback_(loopback), current_(tx.current) {}

  // Moves to `frame`; in loopback the received frame presented at it is taken.
  void next_frame(uint64_t frame, uint32_t channels) {
    frame_ = frame;
    if (!loopback_) return;
    current_.resize(channels);
    std::fill(current_.begin(), current_.end(), 0);
    const uint32_t looped = tx_.loop_channels;
    // A frame whose time has passed can no longer leave at its frame.
    while (!tx_.loop_at.empty() && tx_.loop_at.front() < frame) {
      tx_.loop.drop(looped);
      tx_.loop_at.pop_front();
      tx_.loop_missed = true;
    }
    if (tx_.loop_at.empty() || tx_.loop_at.front() != frame) return;
    tx_.loop_at.pop_front();
    for (uint32_t c = 0; c < looped; ++c) {
      const int32_t s = tx_.loop.pop();
      if (c < channels) current_[c] = s;
    }
  }
  uint32_t sample(uint32_t channel) const {
    return loopback_ ? uint32_t(current_[channel]) : wire::pattern_sample(channel, frame_);
  }
  // The audio quadlets of the frame's first `n` channels, side by side.
  void put(uint8_t* at, uint32_t n) const {
    if (loopback_)
      wire::put_samples(current_.data(), at, n);
    else
      wire::put_pattern(frame_, at, n);
  }

 private:
  TxState& tx_;
  const bool loopback_;
  uint64_t frame_ = 0;
  std::vector<int32_t>& current_;
};

uint32_t midi_quadlet(TxState& tx, const EntryConfig& e, uint8_t dbc, uint32_t block,
                      bool two_byte_label, uint64_t cycle) {
  if (!e.midi()) return 0;
  if (two_byte_label) return kMidiTwoBytes;
  const uint32_t slot = (dbc + block) & 7;
  const uint64_t packet = tx.counters.packets;
  if (slot >= e.midi_ports || tx.midi[slot].empty() || packet < tx.midi_ready[slot])
    return wire::kMidiEmpty;
  const uint8_t byte = tx.midi[slot].front();
  tx.midi[slot].pop_front();
  tx.midi_ready[slot] = packet + kMidiPacketsPerByte;
  ++tx.counters.midi_bytes;
  if (tx.midi_sent[slot].size() < kMidiKept) tx.midi_sent[slot].push_back({byte, packet, cycle});
  return wire::midi_quadlet(byte);
}

// The data blocks of one packet into `at`; `first` is the packet's first frame.
void fill_blocks(TxState& tx, const EntryConfig& e, const IsochConfig& c, bool loopback,
                 uint64_t first, uint32_t blocks, uint8_t dbc, bool two_byte_label, uint64_t cycle,
                 uint8_t* at) {
  const uint32_t n = e.audio;
  SampleSource source(tx, loopback);
  if (c.frames_per_block() == 1) {
    for (uint32_t b = 0; b < blocks; ++b) {
      source.next_frame(first + b, n);
      source.put(at, n);
      at += size_t(4) * n;
      if (e.midi()) {
        wire::put_quadlet(at, midi_quadlet(tx, e, dbc, b, two_byte_label, cycle));
        at += 4;
      }
    }
    return;
  }
  // Above 96 kHz a block holds frames f and f + 1, channel by channel, then f's MIDI quadlet.
  std::vector<uint32_t>& even = tx.even;
  even.resize(n);
  for (uint32_t b = 0; b < blocks; ++b) {
    source.next_frame(first + 2 * b, n);
    for (uint32_t ch = 0; ch < n; ++ch) even[ch] = source.sample(ch);
    source.next_frame(first + 2 * b + 1, n);
    for (uint32_t ch = 0; ch < n; ++ch, at += 8) {
      wire::put_quadlet(at, wire::audio_quadlet(even[ch]));
      wire::put_quadlet(at + 4, wire::audio_quadlet(source.sample(ch)));
    }
    if (e.midi()) {
      wire::put_quadlet(at, midi_quadlet(tx, e, dbc, b, two_byte_label, cycle));
      at += 4;
    }
  }
}

}  // namespace

void transmit_entry(KovaIsoch::State& s, uint32_t entry, const IsochCycleContext& cycle,
                    IsochTalker& out) {
  const IsochConfig& c = s.config;
  const EntryConfig& e = c.tx[entry];
  TxState& tx = s.tx[entry];
  if (!runnable(c, e)) {
    tx.active = false;
    return;
  }
  const SampleClock clock = stream_clock(s);
  const uint64_t held = cycle.cycle < tx.hold_cycles ? cycle.cycle : tx.hold_cycles;
  const uint64_t sampled = clock.frames_before((cycle.cycle - held) * kTicksPerCycle);
  const uint32_t m = c.frames_per_syt();
  if (!tx.active) {
    tx.active = true;
    tx.next_frame = sampled;
    tx.dbc = s.options.dbc_start;
    tx.last_syt = wire::kNoSyt;
    tx.loop.clear();
    tx.loop_at.clear();
    tx.loop_placed = false;
  }
  // The clock moved under a running stream (another master, another rate): go on from now.
  if (tx.next_frame > sampled + m || sampled - tx.next_frame > 4 * m) {
    tx.next_frame = sampled;
    ++tx.counters.clock_jumps;
  }

  bool data = sampled >= tx.next_frame + m;
  // A late packet goes out empty; its frames wait for a later cycle, as blocking mode catches up.
  // Only while the backlog stays within the clock-jump bound above: past it the stream would go
  // on from now, skipping frames under a DBC without a gap, which is no late packet but a fault
  // no receiver can see.
  if (data && sampled <= tx.next_frame + 3 * m &&
      s.packet_faults.strikes(PacketFault::kLate, cycle.cycle)) {
    data = false;
    ++tx.counters.late;
  }
  std::optional<PacketBreak> broken;
  if (data && !tx.breaks.empty()) {
    broken = tx.breaks.front();
    tx.breaks.pop_front();
    ++tx.counters.broken;
  } else if (data && s.packet_faults.strikes(PacketFault::kCorrupt, cycle.cycle)) {
    broken = kCorruptions[s.packet_faults.pick(PacketFault::kCorrupt, std::size(kCorruptions))];
    ++tx.counters.corrupted;
  }
  const auto is = [&](PacketBreak kind) { return broken && *broken == kind; };
  const uint32_t fpb = c.frames_per_block();
  const uint32_t dbs = fpb * e.audio + e.midi();
  const uint32_t blocks = data ? m / fpb + (is(PacketBreak::kExtraBlock) ? 1 : 0) : 0;
  if (is(PacketBreak::kDbcGap)) ++tx.dbc;

  wire::Cip cip;
  cip.sid = uint8_t(cycle.node_id & 0x3F);
  cip.dbs = is(PacketBreak::kDbsZero) ? 0 : uint8_t(dbs);
  cip.dbc = tx.dbc;
  cip.fmt = is(PacketBreak::kBadFmt) ? 0x91 : wire::kFmtByteAm824;
  const uint8_t sfc = wire::kRateSfc[c.rate_index];
  cip.fdf = is(PacketBreak::kBadFdf) ? uint8_t((sfc + 1) % 5) : sfc;
  if (data && !s.syt_withheld)
    cip.syt = is(PacketBreak::kEqualSyt) && tx.last_syt != wire::kNoSyt
                  ? tx.last_syt
                  : syt_of_tick(clock.frame_tick(tx.next_frame) + s.options.syt_delay_ticks +
                                held * kTicksPerCycle);

  const size_t payload = size_t(blocks) * dbs * 4;
  // Every byte of the packet is written below: the header, then each block's quadlets. The
  // buffer only grows, so that an empty packet between two full ones costs no clearing.
  size_t length = wire::kCipBytes + payload;
  if (tx.packet.size() < length) tx.packet.resize(length);
  wire::put_cip(tx.packet.data(), cip);
  fill_blocks(tx, e, c, s.options.loopback, tx.next_frame, blocks, tx.dbc,
              is(PacketBreak::kMidiLabel82), cycle.cycle, tx.packet.data() + wire::kCipBytes);
  if (tx.loop_missed) {
    tx.loop_missed = false;
    if (entry < s.rx.size()) ++s.rx[entry].counters.loop_timing_errors;
  }
  if (is(PacketBreak::kDataLength7)) length = 7;
  if (is(PacketBreak::kOversize)) {
    const size_t oversize = size_t(e.audio + e.midi()) * m * 4 + 40;
    if (tx.packet.size() < oversize) tx.packet.resize(oversize);
    if (oversize > length) std::fill(tx.packet.begin() + ptrdiff_t(length),
                                     tx.packet.begin() + ptrdiff_t(oversize), uint8_t(0));
    length = oversize;
  }

  // A lost packet counts as sent: the stream, its DBC and its MIDI go on without it.
  if (s.packet_faults.strikes(PacketFault::kLose, cycle.cycle))
    ++tx.counters.lost;
  else
    out.send(uint8_t(e.channel), ieee1394::kIsochTagCip, std::span(tx.packet.data(), length));

  ++tx.counters.packets;
  if (data) {
    ++tx.counters.data_packets;
    tx.counters.frames += uint64_t(blocks) * fpb;
    tx.next_frame += uint64_t(blocks) * fpb;
    tx.last_syt = cip.syt;
  } else {
    ++tx.counters.empty_packets;
  }
  tx.dbc = uint8_t(tx.dbc + blocks);
}

}  // namespace sim
