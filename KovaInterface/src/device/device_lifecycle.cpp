// The device object's life: creation from the driver's record and the device's register space,
// refreshes the driver asks for, and the change check with its hooks.
#include <algorithm>
#include <cstring>

#include "device.h"
#include "kova/control_codes.h"
#include "kova/limits.h"
#include "kova/registers.h"
#include "lock.h"

namespace vesk::kova {

namespace {
// Each fetch request names its updates in these bits. Any of the timing, clock or status bits
// makes fetch read the status again from the driver.
constexpr const char* kFetch = "vesk::kova::device::fetch";
constexpr std::uint32_t kStatusBits = kDeviceNotificationTimingChanged |
                                      kDeviceNotificationClockAccepted |
                                      kDeviceNotificationStatusChanged;
// Only the upper 16 bits of the pending set reach on_notification; the lower ones are the named
// changes.
constexpr std::uint32_t kNotificationBits = 0xFFFF0000;
// `clock_caps` and the names follow it from this byte of the global section on.
constexpr std::uint32_t kClockCapsQuadlet = kKovaGlobalClockCaps / 4;  // 25
// One quadlet of clock caps, then 64 quadlets (256 bytes) of names.
constexpr std::uint32_t kClockFieldQuadlets = 1 + 64;
}  // namespace

device::device() {
  // All-ones caches, like the all-ones pending_, make the first update compare real values against
  // 0xFF bytes, so it will most likely report each field as changed.
  std::memset(cache_, 0xFF, sizeof cache_);
}

device::~device() {
  clock_names_.clear();
  rx_names_.clear();
  tx_names_.clear();
  bus_.release();
}

std::string text_of(const void* bytes, std::size_t size) {
  const char* text = static_cast<const char*>(bytes);
  // strnlen bounds the scan: a field with no zero byte gives all `size` bytes.
  return std::string(text, strnlen(text, size));
}

// Traced: split_names("a\\b", 3) gives "a", then "b" (no backslash left, position back to 0), then
// "a" again.
std::vector<std::string> split_names(const std::string& text, std::uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  std::size_t position = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t end = text.find('\\', position);
    if (end == std::string::npos) {
      names.push_back(text.substr(position));
      position = 0;
    } else {
      names.push_back(text.substr(position, end - position));
      position = end + 1;
    }
  }
  return names;
}

std::string device::nickname() const {
  return text_of(cache_[0].info.nickname, sizeof cache_[0].info.nickname);
}

void device::create(bus_impl* bus, const DEVICE_INFO& info) {
  // bus_ and the record's idx must be set before any read_at: the request uses both.
  lock_guard guard(this);
  bus_ = bus;
  cache_[0].info = info;
  std::uint32_t table[6];
  read_at(0, table, 6);
  // The table holds offset and size pairs. Offsets are given in quadlets and kept in bytes, so
  // 0x0A becomes 0x28; sizes stay in quadlets.
  for (int i = 0; i < 6; ++i) sections_[i] = i % 2 == 0 ? 4 * std::uint64_t(table[i]) : table[i];
  clock_names_read();
  firmware_info_read();
}

void device::clock_names_read() {
  const std::uint64_t global_size = sections_[1];
  // A global section that ends at or before quadlet 25 has no caps field.
  if (global_size <= kClockCapsQuadlet) {
    clock_caps_ = 0;
    clock_names_.clear();
    return;
  }
  // Only what the section holds: a short one ends inside the names.
  const auto quadlets =
      std::uint32_t(std::min<std::uint64_t>(kClockFieldQuadlets, global_size - kClockCapsQuadlet));
  std::uint32_t field[kClockFieldQuadlets] = {};
  read_at(sections_[0] + kKovaGlobalClockCaps, field, quadlets);
  clock_caps_ = field[0];
  // Traced: a global size of 40 reads min(65, 40 - 25) = 15 quadlets, the caps and 56 bytes of
  // names. The zeroed field ends the names text inside a short read.
  clock_names_ = split_names(text_of(field + 1, 4 * (quadlets - 1)), kKovaClockSources);
}

void device::fetch(const DEVICE_INFO& info, std::uint32_t bits) {
  lock_guard guard(this);
  // A record for a different device is an internal error, not an update.
  if (cache_[0].info.guid64 != info.guid64)
    raise<xptn_internal>(kFetch, "m_cache[0].info.guid64!=info.guid64");
  cache_[0].info = info;
  if (bits & kStatusBits) {
    if (slot() >= kVESK_KOVA_DEVICES) raise<xptn_internal>(kFetch, "idx>=kVESK_KOVA_DEVICES");
    cache_[0].status.idx = slot();
    bus_->ioctl(::kova::kIoctlDeviceStatusGet, &cache_[0].status, sizeof(DEVICE_STATUS),
                &cache_[0].status, sizeof(DEVICE_STATUS));
  }
  if (bits & kDeviceNotificationRxChanged) rx_config_read();
  if (bits & kDeviceNotificationTxChanged) tx_config_read();
  // Bits gather until update consumes them, so several fetches between checks lose none.
  pending_ |= bits;
}

bool device::update() {
  const device_cache& now = cache_[0];
  const device_cache& before = cache_[1];
  bool changed = false;
  // Each differing field runs its hook and marks the check as changed; every check runs, whatever
  // came before.
  auto check = [&](bool differs, auto hook) {
    if (!differs) return;
    changed = true;
    hook();
  };
  check(text_of(now.info.nickname, kKovaNicknameBytes) !=
            text_of(before.info.nickname, kKovaNicknameBytes),
        [this] { on_nickname(); });
  check(now.info.state != before.info.state, [this] { on_state(); });
  check(now.info.idx != before.info.idx, [this] { on_index(); });
  check(now.status.sample_rate != before.status.sample_rate, [this] { on_sample_rate(); });
  check(now.status.status != before.status.status, [this] { on_status(); });
  // Only the low 16 bits of ext_status count as a change.
  check((now.status.ext_status & 0xFFFF) != (before.status.ext_status & 0xFFFF),
        [this] { on_ext_status(); });
  check(now.status.stream_running[0] != before.status.stream_running[0],
        [this] { on_stream_running(); });
  check(pending_ & kDeviceNotificationRxChanged, [this] { on_rx_changed(); });
  check(pending_ & kDeviceNotificationTxChanged, [this] { on_tx_changed(); });
  check(pending_ & kNotificationBits, [this] { on_notification(pending_ & kNotificationBits); });
  // The hooks still see the old snapshot in cache_[1]; only after all have run does it take the
  // current values, and the pending bits are cleared.
  cache_[1] = cache_[0];
  pending_ = 0;
  return changed;
}

}  // namespace vesk::kova
