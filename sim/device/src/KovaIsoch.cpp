// The isochronous side of a device: its configuration, read again from the register space
// whenever that changed, and the per-cycle calls the bus makes.
#include "sim/KovaIsoch.h"

#include <algorithm>

#include "KovaIsochState.h"
#include "kova/registers.h"
#include "sim/KovaDevice.h"

namespace sim {

namespace {

// The entries of one stream section that lie inside what the section table maps.
std::vector<EntryConfig> read_entries(const KovaDevice& device, uint32_t offset, uint32_t size,
                                      bool receive) {
  std::vector<EntryConfig> entries;
  // A section's size counts two header quadlets (count and entry size) ahead of the entries.
  const uint32_t base = kova::section_bytes(offset);
  const uint32_t count = device.peek(base);
  const uint32_t entry_size = device.peek(base + 4);
  // A section smaller than its header, or entries narrower than 4 quadlets, yield no entries.
  if (size < 2 || entry_size < 4) return entries;
  const uint32_t fits = (size - 2) / entry_size;
  // For example, size 50 with entry_size 16 fits 3 entries, so a count of 5 yields 3, capped again
  // at kIsochEntriesMax.
  const uint32_t n = std::min({count, fits, kIsochEntriesMax});
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = kova::stream_entry_bytes(offset, entry_size, i);
    EntryConfig e;
    const uint32_t channel = device.peek(at);
    // Any channel of 64 or more reads as unconfigured.
    e.channel = channel < kNoIsoChannel ? channel : kNoIsoChannel;
    e.audio = device.peek(at + (receive ? offsetof(KOVA_RX_ENTRY, audio_channels)
                                        : offsetof(KOVA_TX_ENTRY, audio_channels)));
    e.midi_ports = device.peek(
        at + (receive ? offsetof(KOVA_RX_ENTRY, midi_ports) : offsetof(KOVA_TX_ENTRY, midi_ports)));
    // ac3_enable is read only when the RX entry is wide enough to hold it; otherwise it stays 0.
    if (receive && uint64_t(entry_size) * 4 >= offsetof(KOVA_RX_ENTRY, ac3_enable) + 4)
      e.ac3_enable = device.peek(at + offsetof(KOVA_RX_ENTRY, ac3_enable));
    entries.push_back(e);
  }
  return entries;
}

IsochConfig read_config(const KovaDevice& device) {
  IsochConfig c;
  const KOVA_SECTIONS s = device.sections();
  const uint32_t global = kova::section_bytes(s.global_offset);
  const uint32_t global_bytes = 4 * s.global_size;
  // Clock and enable are read only if the global section reaches past stream_enable. Otherwise the
  // defaults stand: no valid rate, and disabled.
  if (global_bytes > kKovaGlobalStreamEnable) {
    const uint32_t select = device.peek(global + kKovaGlobalClockSelect);
    c.rate_index = kova::clock_select_rate(select);
    c.source = kova::clock_select_source(select);
    c.enabled = device.peek(global + kKovaGlobalStreamEnable) == 1;
  }
  c.tx = read_entries(device, s.tx_offset, s.tx_size, false);
  c.rx = read_entries(device, s.rx_offset, s.rx_size, true);
  return c;
}

bool same_entry(const EntryConfig& a, const EntryConfig& b) {
  // ac3_enable is left out, so changing S/PDIF channels does not restart a stream; adopt handles
  // it separately.
  return a.channel == b.channel && a.audio == b.audio && a.midi_ports == b.midi_ports;
}

bool same_timing(const IsochConfig& a, const IsochConfig& b) {
  // Compares slave() rather than source, so moving between two slaved sources keeps the timing.
  return a.enabled == b.enabled && a.rate_index == b.rate_index && a.slave() == b.slave();
}

// A stream whose entry or timing changed starts over (new DBC, new first packet).
void adopt(KovaIsoch::State& s, IsochConfig next) {
  // Compared before s.config is replaced. Shrinking the vectors drops the state of removed
  // entries, and new entries start inactive.
  const bool timing = same_timing(s.config, next);
  s.tx.resize(next.tx.size());
  s.rx.resize(next.rx.size());
  for (size_t i = 0; i < next.tx.size(); ++i)
    if (!timing || i >= s.config.tx.size() || !same_entry(s.config.tx[i], next.tx[i]))
      s.tx[i].active = false;
  for (size_t i = 0; i < next.rx.size(); ++i) {
    // A new RX entry compares against 0, so a non-zero ac3_enable on it is reported as changed.
    const uint32_t before = i < s.config.rx.size() ? s.config.rx[i].ac3_enable : 0;
    if (next.rx[i].ac3_enable != before) s.rx[i].spdif.enable_changed(next.rx[i].ac3_enable);
  }
  for (size_t i = 0; i < next.rx.size(); ++i)
    if (!timing || i >= s.config.rx.size() || !same_entry(s.config.rx[i], next.rx[i])) {
      s.rx[i].active = false;
      s.rx[i].seen_first = false;
      s.rx[i].lag_set = false;
    }
  s.config = std::move(next);
  // The recovered clock is forgotten only on a timing change, after the new configuration is in
  // place.
  if (!timing) lock_reset(s);
}

bool listens(const IsochConfig& c, const EntryConfig& e) {
  // An entry listens only when streaming is enabled at a valid rate, on a configured channel, and
  // it carries some audio or MIDI.
  return c.enabled && c.rate_valid() && e.channel < kNoIsoChannel && e.audio + e.midi() > 0;
}

}  // namespace

KovaIsoch::KovaIsoch(const KovaDevice& device)
    : device_(device), state_(std::make_unique<State>()) {}
KovaIsoch::~KovaIsoch() = default;

KovaIsochOptions KovaIsoch::options() const {
  std::lock_guard guard(lock_);
  return state_->options;
}

void KovaIsoch::set_options(const KovaIsochOptions& options) {
  std::lock_guard guard(lock_);
  state_->options = options;
}

void KovaIsoch::break_packets(uint32_t entry, PacketBreak kind, uint32_t count) {
  std::lock_guard guard(lock_);
  if (entry >= kIsochEntriesMax) return;
  // tx grows here so faults can be queued before any configuration is read. A later adopt that
  // shrinks tx drops them.
  if (state_->tx.size() <= entry) state_->tx.resize(entry + 1);
  for (uint32_t i = 0; i < count; ++i) state_->tx[entry].breaks.push_back(kind);
}

void KovaIsoch::stop_transmitting(uint64_t cycles) {
  std::lock_guard guard(lock_);
  State& s = *state_;
  // Saturates instead of overflowing. For example, at cycle 100 with cycles 10, silent_until
  // becomes 111, so talk sends nothing through cycle 110.
  s.silent_until = cycles > UINT64_MAX - s.cycle - 1 ? UINT64_MAX : s.cycle + 1 + cycles;
}

void KovaIsoch::hold_data(uint32_t entry, uint32_t cycles) {
  std::lock_guard guard(lock_);
  if (entry >= kIsochEntriesMax) return;
  if (state_->tx.size() <= entry) state_->tx.resize(entry + 1);
  state_->tx[entry].hold_cycles = cycles;
}

void KovaIsoch::refuse_channel(uint32_t entry, bool refuse) {
  std::lock_guard guard(lock_);
  if (entry >= kIsochEntriesMax) return;
  // One bit per entry; entry is below 8, so the shift fits.
  const uint32_t bit = 1u << entry;
  state_->rx_refused = refuse ? state_->rx_refused | bit : state_->rx_refused & ~bit;
}

void KovaIsoch::withhold_syt(bool withhold) {
  std::lock_guard guard(lock_);
  state_->syt_withheld = withhold;
}

void KovaIsoch::send_midi(uint32_t entry, uint32_t port, std::span<const uint8_t> bytes) {
  std::lock_guard guard(lock_);
  if (entry >= kIsochEntriesMax || port >= wire::kMidiSlots) return;
  if (state_->tx.size() <= entry) state_->tx.resize(entry + 1);
  // Bytes append to the port's queue and wait for transmit_entry to send them.
  state_->tx[entry].midi[port].insert(state_->tx[entry].midi[port].end(), bytes.begin(),
                                      bytes.end());
}

bool KovaIsoch::transmitting(uint32_t entry) const {
  std::lock_guard guard(lock_);
  return entry < state_->tx.size() && state_->tx[entry].active;
}

bool KovaIsoch::receiving(uint32_t entry) const {
  std::lock_guard guard(lock_);
  return entry < state_->rx.size() && state_->rx[entry].active;
}

KovaTransmitCounters KovaIsoch::transmit_counters(uint32_t entry) const {
  std::lock_guard guard(lock_);
  return entry < state_->tx.size() ? state_->tx[entry].counters : KovaTransmitCounters{};
}

KovaReceiveCounters KovaIsoch::receive_counters(uint32_t entry) const {
  std::lock_guard guard(lock_);
  return entry < state_->rx.size() ? state_->rx[entry].counters : KovaReceiveCounters{};
}

std::vector<int32_t> KovaIsoch::received_samples(uint32_t entry, uint32_t channel) const {
  std::lock_guard guard(lock_);
  std::vector<int32_t> out;
  if (entry >= state_->rx.size()) return out;
  const RxState& rx = state_->rx[entry];
  if (channel >= rx.ring_channels || rx.ring.empty()) return out;
  // The ring holds `capacity` frames. For example, 8 samples over 2 channels hold 4 frames; with 6
  // recorded, frames 2 to 5 come from slots 2, 3, 0 and 1, oldest first.
  const uint64_t capacity = rx.ring.size() / rx.ring_channels;
  const uint64_t kept = std::min(rx.recorded, capacity);
  for (uint64_t f = rx.recorded - kept; f < rx.recorded; ++f)
    out.push_back(rx.ring[(f % capacity) * rx.ring_channels + channel]);
  return out;
}

KovaSpdifView KovaIsoch::spdif_view(uint32_t entry) const {
  std::lock_guard guard(lock_);
  return entry < state_->rx.size() ? state_->rx[entry].spdif.view() : KovaSpdifView{};
}

std::vector<uint8_t> KovaIsoch::received_midi(uint32_t entry, uint32_t port) const {
  std::lock_guard guard(lock_);
  if (entry >= state_->rx.size() || port >= wire::kMidiSlots) return {};
  return state_->rx[entry].midi[port];
}

std::vector<KovaMidiRecord> KovaIsoch::received_midi_records(uint32_t entry, uint32_t port) const {
  std::lock_guard guard(lock_);
  if (entry >= state_->rx.size() || port >= wire::kMidiSlots) return {};
  return state_->rx[entry].midi_records[port];
}

std::vector<KovaMidiRecord> KovaIsoch::sent_midi_records(uint32_t entry, uint32_t port) const {
  std::lock_guard guard(lock_);
  if (entry >= state_->tx.size() || port >= wire::kMidiSlots) return {};
  return state_->tx[entry].midi_sent[port];
}

KovaClockLock KovaIsoch::clock_lock() const {
  std::lock_guard guard(lock_);
  const State& s = *state_;
  KovaClockLock out;
  out.locked = s.on_lock;
  // An idle lock reports entry kIsochEntriesMax.
  out.entry = s.lock.idle() ? kIsochEntriesMax : s.lock_entry;
  out.ppt = s.lock.ppt();
  out.locks = s.lock.locks();
  out.losses = s.lock.losses();
  out.steps = s.lock.steps();
  return out;
}

uint64_t KovaIsoch::receive_faults_since_start(uint32_t entry) const {
  std::lock_guard guard(lock_);
  if (entry >= state_->rx.size()) return 0;
  const RxState& rx = state_->rx[entry];
  // Counts only the faults since the stream last started.
  return rx.counters.faults() - rx.faults_at_start;
}

void KovaIsoch::reset_receive(uint32_t entry) {
  std::lock_guard guard(lock_);
  if (entry >= state_->rx.size()) return;
  // Keeps only `active`. Clearing seen_first and the rest makes the next packet count as the
  // stream's first.
  RxState fresh;
  fresh.active = state_->rx[entry].active;
  state_->rx[entry] = std::move(fresh);
}

// ---- the bus's side ----------------------------------------------------------------------------

IsochNodeCycle KovaIsoch::begin_cycle(uint64_t cycle) {
  // The version is read before lock_ is taken. lock_ then stays held until end_cycle, so talk and
  // receive, which take no lock, must only be called between the two.
  const uint64_t version = device_.register_version();
  lock_.lock();  // held until end_cycle
  State& s = *state_;
  s.cycle = cycle;
  // The registers are read again only when their version changed.
  if (version != s.version_seen) {
    s.version_seen = version;
    adopt(s, read_config(device_));
  }
  // Called once per cycle, before receivers are decided.
  lock_expire(s, cycle);
  IsochNodeCycle out;
  for (size_t i = 0; i < s.config.rx.size(); ++i) {
    const EntryConfig& e = s.config.rx[i];
    RxState& rx = s.rx[i];
    // A receiver listens only if its rx_refused bit is clear, and the listen mask gets one bit per
    // channel.
    const bool on = listens(s.config, e) && (s.rx_refused >> i & 1) == 0;
    if (on) out.listen_channels |= uint64_t(1) << e.channel;
    // A receiver switching on restarts its first-packet and lag tracking.
    if (on && !rx.active) {
      rx.seen_first = false;
      rx.lag_set = false;
    }
    rx.active = on;
  }
  // The node is clock master unless its source is the host's stream.
  out.clock_master = !s.config.slave();
  out.clock.ppm = s.options.clock_ppm;
  out.clock.phase_ticks = s.options.clock_phase_ticks;
  return out;
}

void KovaIsoch::talk(const IsochCycleContext& cycle, IsochTalker& out) {
  State& s = *state_;
  // While silenced, every TX entry is marked inactive, so each one starts over afterwards.
  if (cycle.cycle < s.silent_until) {
    for (TxState& tx : s.tx) tx.active = false;
    return;
  }
  for (uint32_t i = 0; i < s.config.tx.size(); ++i) transmit_entry(s, i, cycle, out);
}

void KovaIsoch::receive(const IsochCycleContext& cycle, const ieee1394::IsochPacket& packet) {
  State& s = *state_;
  // Every active RX entry on the packet's channel gets it, so two entries on one channel both take
  // the same packet.
  for (uint32_t i = 0; i < s.config.rx.size(); ++i)
    if (s.rx[i].active && s.config.rx[i].channel == packet.channel)
      receive_entry(s, i, cycle, packet);
}

void KovaIsoch::end_cycle() {
  // Releases the lock that begin_cycle took.
  lock_.unlock();
}

}  // namespace sim
