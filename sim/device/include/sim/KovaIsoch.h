// The isochronous side of a simulated Kova device.
//
// Transmit (each TX entry with a valid `iso_channel` while `stream_enable` is 1): one packet per
// cycle in blocking mode. A packet carries one SYT interval of frames as soon as that many unsent
// frames were sampled before the cycle began, else it is empty (CIP only, SYT 0xFFFF). The SYT is
// the first frame's sample instant plus a presentation delay. Audio is AM824 with a recognisable
// pattern (channel << 16 | frame & 0xFFFF), MIDI rides its slot, (DBC + block) & 7, at most one
// byte per port every three packets (MIDI's wire speed). The crystal may run a few ppm off the
// bus. A device slaved to ARX (sources 8..11) recovers its clock from the SYTs of the first RX
// entry that brings them, as a real unit's PLL does; until it has locked (and whenever the lock
// is lost) it free-runs on its crystal.
//
// Receive (each RX entry with a valid `iso_channel` while `stream_enable` is 1): every packet the
// host sends is checked field by field (SID, DBS, byte 2, FMT, FDF, length, DBC continuity from 0,
// SYT on data packets only and within its window, one SYT interval per data packet, the frame
// count against the device clock, MIDI pacing and slots) and each fault is counted. After 1000
// cycles without a packet the sender's stream counts as ended; the next packet starts a new one.
// The latest samples and every MIDI byte are kept for the tests; inputs can loop back to outputs.
//
// Every behaviour can be broken on purpose (break_packets). Fault model the host must survive:
// torn or oversized packets, a block too many, DBS 0, foreign FMT or FDF, a DBC gap, multi-byte
// MIDI labels, a repeated SYT, a clock a few ppm off. Stalls: the device falls silent for a
// while, an RX entry stops taking its channel, data packets go out without their SYT. Packet
// faults at a rate (fault_packets): packets lost, sent late or corrupted at random, from a seeded
// generator so that a run replays exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/IsochNode.h"
#include "kernel/emu/LendingMutex.h"

namespace sim {

class KovaDevice;

enum class PacketBreak : uint8_t {
  kDataLength7,  // the data field ends after 7 bytes: a torn CIP header
  kOversize,     // data_length one quadlet beyond the largest packet a receiver takes
  kExtraBlock,   // one data block more than one SYT interval
  kDbsZero,      // DBS 0
  kBadFmt,       // FMT 0x11
  kBadFdf,       // the SFC of another rate
  kDbcGap,       // DBC skips one block, and the count goes on from there
  kMidiLabel82,  // every MIDI quadlet carries the two-byte label 0x82
  kEqualSyt,     // the SYT of the previous data packet again
};

// What goes wrong with a packet under fault_packets.
enum class PacketFault : uint8_t {
  kLose,     // the packet is not sent; the DBC goes on as if it had been
  kLate,     // a data packet goes out empty and its frames a cycle or more later
  kCorrupt,  // a data packet's header, MIDI or SYT is damaged (a PacketBreak picked at random)
};
inline constexpr uint32_t kPacketFaultKinds = 3;

struct KovaIsochOptions {
  // The device's own sample clock: parts per million off nominal, and the bus tick of its first
  // sample instant.
  int32_t clock_ppm = 0;
  uint64_t clock_phase_ticks = 0;
  // Ticks from a frame's sample instant to the presentation time its SYT names.
  uint32_t syt_delay_ticks = 9216;
  // DBC of the first packet after a stream starts.
  uint8_t dbc_start = 0;
  // Received frames kept per RX entry (the latest ones), for received_samples().
  uint32_t record_frames = 8192;
  // TX entry e sends the audio and MIDI that RX entry e received, instead of the pattern.
  bool loopback = false;
};

struct KovaTransmitCounters {
  uint64_t packets = 0;
  uint64_t data_packets = 0;
  uint64_t empty_packets = 0;
  uint64_t frames = 0;
  uint64_t midi_bytes = 0;
  uint64_t broken = 0;       // packets broken on purpose
  uint64_t clock_jumps = 0;  // the clock moved under a running stream: frames skipped or held
  // Packet faults at a rate (fault_packets), each packet counted once under its fault.
  uint64_t lost = 0;
  uint64_t late = 0;
  uint64_t corrupted = 0;
};

struct KovaReceiveCounters {
  uint64_t packets = 0;
  uint64_t data_packets = 0;
  uint64_t empty_packets = 0;
  uint64_t frames = 0;
  uint64_t midi_bytes = 0;
  // Each fault kind, counted in every packet it appears in.
  uint64_t sid_errors = 0;          // SID is not the sender's node number
  uint64_t dbs_errors = 0;          // DBS is not the entry's
  uint64_t byte2_errors = 0;        // FN, QPC or SPH set
  uint64_t fmt_errors = 0;          // byte 4 is not 0x90
  uint64_t fdf_errors = 0;          // FDF is not the SFC of the device's rate
  uint64_t length_errors = 0;       // no whole CIP header, or no whole number of blocks
  uint64_t dbc_errors = 0;          // DBC is not the count of blocks before (0 at first)
  uint64_t empty_syt_errors = 0;    // a packet without blocks carries an SYT
  uint64_t missing_syt_errors = 0;  // a packet with blocks carries none
  uint64_t block_count_errors = 0;  // a data packet with other than one SYT interval
  uint64_t syt_late_errors = 0;     // SYT more than 6144 ticks after the arrival cycle start
  uint64_t syt_early_warnings = 0;  // SYT less than 2048 ticks after it
  uint64_t rate_errors = 0;         // frames received drifted from the device clock
  uint64_t midi_pace_errors = 0;    // two bytes on one slot less than 3 packets apart
  uint64_t midi_slot_errors = 0;    // a byte on a slot at or past the entry's ports
  uint64_t lock_errors = 0;         // slaved and locked: a lone SYT off the recovered clock
  // Loopback: a looped-back frame that leaves other than at the frame its presentation time
  // names, or a block presented out of step with the one before (counted per packet).
  uint64_t loop_timing_errors = 0;

  uint64_t faults() const {
    return sid_errors + dbs_errors + byte2_errors + fmt_errors + fdf_errors + length_errors +
           dbc_errors + empty_syt_errors + missing_syt_errors + block_count_errors +
           syt_late_errors + rate_errors + midi_pace_errors + midi_slot_errors + lock_errors +
           loop_timing_errors;
  }
};

// One MIDI byte on the wire: the packet of its entry's stream that carried it (counted from the
// entry's first packet) and the bus cycle that packet went in.
struct KovaMidiRecord {
  uint8_t byte = 0;
  uint64_t packet = 0;
  uint64_t cycle = 0;
  bool operator==(const KovaMidiRecord&) const = default;
};

// What an RX entry's AC-3-enabled channels carried as S/PDIF (see SpdifView.h).
struct KovaSpdifView {
  std::vector<uint8_t> bytes;  // the 16-bit words, low byte first (the first 64 MiB)
  uint64_t bytes_total = 0;
  uint64_t bursts_whole = 0;
  uint64_t bursts_broken = 0;
  std::vector<uint32_t> ac3_enable_values;  // each value the entry's ac3_enable took, in order
};

// A slaved device's clock recovery.
struct KovaClockLock {
  bool locked = false;  // the streams run on the recovered clock
  uint32_t entry = 8;   // the RX entry whose SYTs it follows (8: none)
  int64_t ppt = 0;      // the recovered rate, parts per 10^12 off nominal
  uint64_t locks = 0;   // times it locked
  uint64_t losses = 0;  // times it lost the lock (silence, a new stream, a changed rate)
  uint64_t steps = 0;   // phase steps in the SYTs it followed
};

class KovaIsoch {
 public:
  explicit KovaIsoch(const KovaDevice& device);
  ~KovaIsoch();
  KovaIsoch(const KovaIsoch&) = delete;
  KovaIsoch& operator=(const KovaIsoch&) = delete;

  KovaIsochOptions options() const;
  void set_options(const KovaIsochOptions& options);

  // The next `count` data packets of TX entry `entry` are broken the given way.
  void break_packets(uint32_t entry, PacketBreak kind, uint32_t count = 1);
  // No TX entry sends anything in the next `cycles` bus cycles (UINT64_MAX: for good); each
  // starts over (first packet, DBC) when the silence ends.
  void stop_transmitting(uint64_t cycles);
  // TX entry `entry` sends each frame `cycles` bus cycles later than its sample clock has it
  // (empty packets meanwhile), so its stream lags the device's other streams and other devices'.
  // Set before the entry starts.
  void hold_data(uint32_t entry, uint32_t cycles);
  // From the next cycle for `cycles` bus cycles, each packet every TX entry sends (for kLate and
  // kCorrupt each data packet) suffers `fault` with a chance of `per_million` in a million,
  // drawn from a generator seeded with `seed`. A later call for the same fault replaces the span.
  void fault_packets(PacketFault fault, uint32_t per_million, uint64_t cycles, uint64_t seed);
  // RX entry `entry` stops (true) or goes back to (false) listening to its channel.
  void refuse_channel(uint32_t entry, bool refuse);
  // Data packets carry SYT 0xFFFF (true) or their SYT again (false).
  void withhold_syt(bool withhold);
  // Bytes for TX entry `entry`'s MIDI port `port` (slot), sent one per slot turn.
  void send_midi(uint32_t entry, uint32_t port, std::span<const uint8_t> bytes);

  bool transmitting(uint32_t entry) const;
  bool receiving(uint32_t entry) const;
  KovaTransmitCounters transmit_counters(uint32_t entry) const;
  KovaReceiveCounters receive_counters(uint32_t entry) const;
  // The latest received samples of one channel (24-bit, sign-extended), oldest first, and the
  // MIDI bytes of one port in arrival order.
  std::vector<int32_t> received_samples(uint32_t entry, uint32_t channel) const;
  std::vector<uint8_t> received_midi(uint32_t entry, uint32_t port) const;
  // Every MIDI byte of one port of RX entry `entry` received, and of TX entry `entry` sent, with
  // its packet and cycle, in wire order.
  std::vector<KovaMidiRecord> received_midi_records(uint32_t entry, uint32_t port) const;
  std::vector<KovaMidiRecord> sent_midi_records(uint32_t entry, uint32_t port) const;
  KovaClockLock clock_lock() const;
  KovaSpdifView spdif_view(uint32_t entry) const;
  // Forgets what RX entry `entry` received and counted; its next packet is a first one again.
  void reset_receive(uint32_t entry);
  // The faults of RX entry `entry` counted from the first packet of its current stream (the
  // first after the entry went on, its configuration changed or a silence ended the last) on.
  uint64_t receive_faults_since_start(uint32_t entry) const;

  // ---- the bus's side (KovaDevice forwards its BusNode calls) ---------------------------------
  // The lock is taken once per cycle: begin_cycle takes it, end_cycle lets it go, and talk and
  // receive (called only in between, on the bus's thread) run under it.
  IsochNodeCycle begin_cycle(uint64_t cycle);
  void talk(const IsochCycleContext& cycle, IsochTalker& out);
  void receive(const IsochCycleContext& cycle, const ieee1394::IsochPacket& packet);
  void end_cycle();

  struct State;  // KovaIsochState.h

 private:
  const KovaDevice& device_;
  mutable kern::LendingMutex lock_;
  std::unique_ptr<State> state_;
};

}  // namespace sim
