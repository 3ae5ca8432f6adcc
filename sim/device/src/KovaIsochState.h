// What the isochronous side of a device keeps between cycles: the configuration read from its
// registers, and the state of each TX and RX entry. Guarded by KovaIsoch's lock.
#pragma once

#include <deque>
#include <vector>

#include "sim/IsochWire.h"
#include "sim/KovaIsoch.h"
#include "sim/SampleClock.h"
#include "SampleRing.h"
#include "SpdifView.h"
#include "SytLock.h"

namespace sim {

inline constexpr uint32_t kNoIsoChannel = 64;
// Entries a section may report that the device still streams (presets have at most 4).
inline constexpr uint32_t kIsochEntriesMax = 8;
// Cycles without a packet after which a receiver takes its sender's stream for ended.
inline constexpr uint64_t kStreamEndCycles = 1000;
// The widest entry the device transmits: 2n + 1 quadlets must fit the one-byte DBS.
inline constexpr uint32_t kTransmitChannelsMax = 127;
// MIDI bytes kept per port and direction for the tests.
inline constexpr size_t kMidiKept = 1 << 16;

struct EntryConfig {
  uint32_t channel = kNoIsoChannel;  // 0..63 when configured
  uint32_t audio = 0;
  uint32_t midi_ports = 0;
  uint32_t ac3_enable = 0;  // RX entries: the channels that carry S/PDIF

  uint32_t midi() const { return midi_ports != 0 ? 1 : 0; }
};

// The registers that steer the streams, as read at the last change.
struct IsochConfig {
  bool enabled = false;     // stream_enable == 1
  uint32_t rate_index = 7;  // clock_select's rate; 7 and up name none
  uint32_t source = 12;     // clock_select's source
  std::vector<EntryConfig> tx;
  std::vector<EntryConfig> rx;

  bool rate_valid() const { return rate_index < wire::kRates; }
  bool slave() const { return source >= 8 && source <= 11; }  // ARX: the host's stream
  uint32_t frames_per_syt() const { return wire::kFramesPerSyt[rate_index]; }
  uint32_t frames_per_block() const { return wire::kFramesPerBlock[rate_index]; }
};

struct TxState {
  bool active = false;
  uint64_t next_frame = 0;  // the first frame not yet sent
  uint8_t dbc = 0;
  uint16_t last_syt = wire::kNoSyt;
  std::deque<uint8_t> midi[wire::kMidiSlots];
  uint64_t midi_ready[wire::kMidiSlots] = {};  // the packet from which a slot may send again
  std::vector<KovaMidiRecord> midi_sent[wire::kMidiSlots];
  std::deque<PacketBreak> breaks;
  uint32_t hold_cycles = 0;  // frames go out this many cycles late
  // Loopback: frames received on the RX entry of the same index, F audio samples each, and
  // for each the frame of this stream it leaves in: the one sampled at its presentation time.
  SampleRing loop;
  std::deque<uint64_t> loop_at;
  uint32_t loop_channels = 0;
  bool loop_placed = false;  // loop_next holds: the frame the next received one leaves in
  uint64_t loop_next = 0;
  bool loop_missed = false;  // this packet: a looped-back frame could not leave at its frame
  std::vector<uint8_t> packet;
  std::vector<uint32_t> even;    // above 96 kHz: the first frame of a block's pair
  std::vector<int32_t> current;  // loopback: the frame being sent
  KovaTransmitCounters counters;
};

struct RxState {
  bool active = false;
  bool seen_first = false;
  uint8_t next_dbc = 0;
  bool lag_set = false;
  int64_t lag = 0;  // device-clock frames minus received frames at the first data packet
  uint64_t packet_index = 0;
  uint64_t last_midi[wire::kMidiSlots] = {};  // packet index + 1 of the last byte per slot
  std::vector<int32_t> ring;                  // the latest frames, `ring_channels` samples each
  uint32_t ring_channels = 0;
  uint64_t recorded = 0;  // frames written to the ring so far
  std::vector<uint8_t> midi[wire::kMidiSlots];
  std::vector<KovaMidiRecord> midi_records[wire::kMidiSlots];
  std::vector<int32_t> frame;  // the frame being taken apart
  KovaReceiveCounters counters;
  SpdifView spdif;
  uint64_t faults_at_start = 0;  // counters.faults() when the stream last started
  uint64_t last_cycle = 0;       // of the latest packet
};

// One kind of packet fault: its chance and the cycle it ends before.
struct PacketFaultSpan {
  uint32_t per_million = 0;
  uint64_t until = 0;
};

// Draws for the packet faults: a 64-bit mixing generator, its own per fault kind so that the
// faults of one kind do not shift with another's.
struct PacketFaults {
  PacketFaultSpan spans[kPacketFaultKinds];
  uint64_t state[kPacketFaultKinds] = {};

  // Whether this packet suffers `fault` in `cycle`; draws only while the fault's span lasts.
  bool strikes(PacketFault fault, uint64_t cycle);
  // A number below `bound`, from the fault's generator.
  uint32_t pick(PacketFault fault, uint32_t bound);
};

struct KovaIsoch::State {
  KovaIsochOptions options;
  uint64_t version_seen = ~0ull;  // the register-space version the configuration was read at
  IsochConfig config;
  std::vector<TxState> tx;
  std::vector<RxState> rx;
  uint64_t cycle = 0;
  // Stalls on purpose: no packet before cycle `silent_until`, RX entries (bit per entry) that do
  // not listen, data packets without SYT.
  uint64_t silent_until = 0;
  uint32_t rx_refused = 0;
  bool syt_withheld = false;
  PacketFaults packet_faults;
  // Slaved: the clock recovered from the SYTs of RX entry `lock_entry`, used while `on_lock`,
  // its frames numbered as received plus `lock_renumber`; else the crystal, its frames numbered
  // from `crystal_first`. The numbers are chosen at each switch so that it is seamless.
  SytLock lock;
  uint32_t lock_entry = kIsochEntriesMax;
  bool on_lock = false;
  SampleClock locked_clock;
  int64_t lock_renumber = 0;
  int64_t crystal_first = 0;
};

// The SYT's tick nearest the arrival cycle's start (up to half the 16-cycle circle ahead), as an
// absolute bus tick; false before the bus's first circle.
bool absolute_syt(uint16_t syt, uint64_t cycle, int64_t& tick);

// KovaClockLock.cpp: the clock the streams run on (the crystal, or when slaved the one recovered
// from the host's SYTs), and what moves it.
SampleClock stream_clock(const KovaIsoch::State& state);
// A data packet's SYT on RX entry `entry` whose first frame has index `frame`.
void lock_take(KovaIsoch::State& state, uint32_t entry, const IsochCycleContext& cycle,
               uint16_t syt, uint64_t frame);
// Once a cycle: no SYTs for too long lose the lock.
void lock_expire(KovaIsoch::State& state, uint64_t cycle);
// The timing changed: the recovered clock is forgotten.
void lock_reset(KovaIsoch::State& state);

// KovaTransmit.cpp / KovaReceive.cpp: one entry's packet of a cycle, and one received packet.
void transmit_entry(KovaIsoch::State& state, uint32_t entry, const IsochCycleContext& cycle,
                    IsochTalker& out);
void receive_entry(KovaIsoch::State& state, uint32_t entry, const IsochCycleContext& cycle,
                   const ieee1394::IsochPacket& packet);

}  // namespace sim
