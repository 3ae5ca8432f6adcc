// What a simulated Kova device does on its own while a host owns it: it accepts clock
// selections after a delay, reports stream-section and status changes, and sends whatever a test
// asks for. Everything it sends goes to the owner's notification address.
#include <array>

#include "kova/byte_order.h"
#include "sim/Bus.h"
#include "sim/KovaDevice.h"

namespace sim {

using ieee1394::Outcome;

size_t KovaDevice::notify_burst(std::span<const uint32_t> quadlets) {
  size_t delivered = 0;
  // Each quadlet is its own notification, and sending continues after failures. For example, three
  // quadlets with the second lost return 2.
  for (uint32_t quadlet : quadlets) delivered += notify(quadlet) == Outcome::kComplete;
  return delivered;
}

// Without a scheduler this returns false and nothing is sent. Otherwise the quadlets move into the
// queued task and are sent as one burst after delay_100ns.
bool KovaDevice::post(std::vector<uint32_t> quadlets, int64_t delay_100ns) {
  Scheduler* scheduler;
  {
    std::lock_guard guard(lock_);
    scheduler = scheduler_;
  }
  if (scheduler == nullptr) return false;
  scheduler->after(delay_100ns, [this, quadlets = std::move(quadlets)] { notify_burst(quadlets); });
  return true;
}

// Reads one quadlet from the owner's notification address. With no owner or no bus, *value is left
// untouched. The buffer starts zeroed before the request fills it.
Outcome KovaDevice::read_owner_address(uint32_t* value) {
  const uint64_t owner = this->owner();
  Bus* bus = this->bus();
  if (!kova::is_owned(owner) || bus == nullptr) return Outcome::kNoNode;
  std::array<uint8_t, 4> wire{};
  const Outcome outcome = bus->request_from_device(
      *this, kova::owner_node_id(owner), ieee1394::Access::kRead, kova::owner_offset(owner), wire);
  *value = kova::load_be32(wire.data());
  return outcome;
}

// ---- stream sections ---------------------------------------------------------------------------

uint32_t KovaDevice::section_offset_locked(StreamDirection direction) const {
  // These table entries are raw offsets; section_bytes turns them into byte offsets where they are
  // used.
  return space_.get(direction == StreamDirection::kTx ? offsetof(KOVA_SECTIONS, tx_offset)
                                                      : offsetof(KOVA_SECTIONS, rx_offset));
}

uint32_t KovaDevice::entry_quadlets_locked(StreamDirection direction) const {
  // The entry width comes from the model's layout, not from the register space.
  return direction == StreamDirection::kTx ? model_.layout.tx_entry_quadlets
                                           : model_.layout.rx_entry_quadlets;
}

KovaStream KovaDevice::stream(StreamDirection direction, uint32_t index) const {
  std::lock_guard guard(lock_);
  return read_stream_entry(space_, direction, section_offset_locked(direction),
                           entry_quadlets_locked(direction), index);
}

uint32_t KovaDevice::stream_count(StreamDirection direction) const {
  std::lock_guard guard(lock_);
  // The first quadlet of a stream section is its entry count.
  return space_.get(kova::section_bytes(section_offset_locked(direction)));
}

Outcome KovaDevice::change_stream(StreamDirection direction, uint32_t index,
                                  const std::function<void(KovaStream&)>& edit) {
  // The index is checked against the layout's mapped entries before locking.
  if (index >= mapped_entries(model_.layout, direction)) return Outcome::kAddressError;
  {
    std::lock_guard guard(lock_);
    const uint32_t offset = section_offset_locked(direction);
    const uint32_t quadlets = entry_quadlets_locked(direction);
    KovaStream entry = read_stream_entry(space_, direction, offset, quadlets, index);
    // edit runs with lock_ held, between reading the entry and writing it back.
    edit(entry);
    write_stream_entry(space_, direction, offset, quadlets, index, entry);
  }
  // The owner is notified after unlocking, whether or not edit changed anything.
  return notify(direction == StreamDirection::kTx ? kDeviceNotificationTxChanged
                                                  : kDeviceNotificationRxChanged);
}

Outcome KovaDevice::change_stream_count(StreamDirection direction, uint32_t count) {
  {
    std::lock_guard guard(lock_);
    // Sets the section's count quadlet; the owner is notified even if the count is unchanged.
    space_.set(kova::section_bytes(section_offset_locked(direction)), count);
  }
  return notify(direction == StreamDirection::kTx ? kDeviceNotificationTxChanged
                                                  : kDeviceNotificationRxChanged);
}

// ---- status and owner --------------------------------------------------------------------------

std::optional<Outcome> KovaDevice::set_status(uint32_t status, uint32_t ext_status) {
  {
    std::lock_guard guard(lock_);
    const uint32_t global = owner_byte_locked();
    const bool changed = space_.get(global + kKovaGlobalStatus) != status ||
                         space_.get(global + kKovaGlobalExtStatus) != ext_status;
    // If both words already match, nothing is stored and no notification is sent, so the caller
    // gets nullopt.
    if (!changed) return std::nullopt;
    space_.set(global + kKovaGlobalStatus, status);
    space_.set(global + kKovaGlobalExtStatus, ext_status);
  }
  return notify(kDeviceNotificationStatusChanged);
}

// Bypasses compare-swap and the reset rules, and notifies no one.
void KovaDevice::force_owner(uint64_t owner) {
  std::lock_guard guard(lock_);
  set_owner_locked(owner);
}

// ---- clock acceptance --------------------------------------------------------------------------

void KovaDevice::schedule_clock_accept(uint32_t clock_select) {
  Scheduler* scheduler;
  std::optional<int64_t> delay;
  {
    std::lock_guard guard(lock_);
    scheduler = scheduler_;
    delay = options_.clock_accept_delay_100ns;
  }
  // Without a scheduler, or with clock_accept_delay_100ns unset, the selection is never accepted.
  if (scheduler == nullptr || !delay) return;
  scheduler->after(*delay, [this, clock_select] { accept_clock(clock_select); });
}

// The clock runs at the selected rate from now on, with the stream layout of its band; the owner
// hears of the clock, then of the sections that changed with it.
void KovaDevice::accept_clock(uint32_t clock_select) {
  uint32_t sections_changed = 0;
  {
    std::lock_guard guard(lock_);
    const uint32_t rate_index = kova::clock_select_rate(clock_select);
    const uint32_t hz = kova::rate_hz(rate_index);
    // A rate index whose rate_hz is 0 leaves the sample-rate register untouched; the band is still
    // followed.
    if (hz != 0) space_.set(owner_byte_locked() + kKovaGlobalSampleRate, hz);
    sections_changed = follow_rate_band_locked(rate_index);
  }
  // clock_accepts counts only clock notifications that reached the owner.
  if (notify(kDeviceNotificationClockAccepted) == Outcome::kComplete) {
    std::lock_guard guard(lock_);
    ++counters_.clock_accepts;
  }
  // Section changes are announced after the clock, in one notification with the direction bits
  // combined.
  if (sections_changed != 0) notify(sections_changed);
}

uint32_t KovaDevice::follow_rate_band_locked(uint32_t rate_index) {
  const std::optional<RateBand> band = rate_band(rate_index);
  // Returns 0 when the rate has no band or the band is unchanged. It also returns 0 while
  // layout_band_ is empty, and this function never fills it.
  if (!band || !layout_band_ || *band == *layout_band_) return 0;
  const KovaStreams before = streams_at(model_.layout, *layout_band_);
  const KovaStreams after = streams_at(model_.layout, *band);
  layout_band_ = band;
  ++counters_.band_changes;
  uint32_t changed = 0;
  // The entries are new streams: what the host wrote into the old ones is gone.
  for (StreamDirection direction : {StreamDirection::kTx, StreamDirection::kRx}) {
    const bool tx = direction == StreamDirection::kTx;
    // A direction whose stream set is the same in both bands keeps its registers, including what
    // the host wrote.
    if (same_streams(tx ? before.tx : before.rx, tx ? after.tx : after.rx)) continue;
    write_stream_section(space_, direction, section_offset_locked(direction),
                         entry_quadlets_locked(direction), tx ? after.tx : after.rx);
    // The result ORs the notification bits. If only RX changed, it is
    // kDeviceNotificationRxChanged.
    changed |= tx ? kDeviceNotificationTxChanged : kDeviceNotificationRxChanged;
  }
  return changed;
}

}  // namespace sim
