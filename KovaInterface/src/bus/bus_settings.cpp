// The bus parameter setters: each sends its control code only when the value differs from the
// cache (the driver reconfigures on every change); the new value arrives with the next refresh.
#include <cstring>

#include "bus_impl.h"

namespace vesk::kova {

namespace {
constexpr const char* kSpeakerMap = "vesk::kova::bus_impl::speaker_map";

// Indexed by rate_index. clock_name maps any index past these ten entries to "Invalid (None)".
constexpr const char* kSampleRateNames[] = {
    "32kHz",  "44.1kHz",          "48kHz",
    "88.2kHz", "96kHz",           "176.4kHz",
    "192kHz", "Any Lo(32-48kHz)", "Any Mid(88.1-96kHz)",
    "Any Hi(176-192kHz)"};
}  // namespace

// Output gets the same size as input, or 0 bytes when there is no output buffer. Every setter's
// code is a parameter change, so ioctl clears the ready event and sends without waiting for
// interface ready.
void bus_impl::send_setter(std::uint32_t code, const void* input, std::uint32_t bytes,
                           void* output) {
  ioctl(code, input, bytes, output, output ? bytes : 0);
}

void bus_impl::clock(std::uint32_t rate_index) {
  // A value equal to the cache sends nothing, so the ready event stays as it is. The cache itself
  // changes only when refresh reads the driver.
  if (rate_index == state_[0].state.rate_index) return;
  send_setter(::kova::kIoctlBusSampleRateSet, &rate_index, 4, nullptr);
}

void bus_impl::sync(std::uint32_t clock_source) {
  if (clock_source == state_[0].state.clock_source) return;
  send_setter(::kova::kIoctlBusClockSourceSet, &clock_source, 4, nullptr);
}

void bus_impl::io_size(std::uint32_t samples) {
  if (samples == state_[0].state.buffer_size) return;
  send_setter(::kova::kIoctlBusBufferSizeSet, &samples, 4, nullptr);
}

void bus_impl::op_mode(std::uint32_t mode) {
  if (mode == state_[0].op_mode) return;
  send_setter(::kova::kIoctlBusOperationModeSet, &mode, 4, nullptr);
}

void bus_impl::wdm(bool enable) {
  // Refresh stores wdm as 0 or 1, so the bool is compared in that form.
  if ((enable ? 1 : 0) == state_[0].wdm) return;
  std::uint32_t value = enable ? 1 : 0;
  send_setter(::kova::kIoctlBusWdmEnableSet, &value, 4, nullptr);
}

void bus_impl::master(std::uint32_t guid_lo, std::uint32_t guid_hi) {
  const std::uint64_t cached = state_[0].state.master_guid;
  // The cached 64-bit GUID is compared half by half, and the request sends low then high as 8
  // bytes.
  if (guid_lo == std::uint32_t(cached) && guid_hi == std::uint32_t(cached >> 32)) return;
  std::uint32_t guid[2] = {guid_lo, guid_hi};
  send_setter(::kova::kIoctlBusMasterSet, guid, 8, nullptr);
}

void bus_impl::speaker(bool output, std::uint32_t mask) {
  if (mask == state_[0].speaker[output].mask) return;
  SPEAKER_CONFIG config{mask, output ? 1u : 0u};
  // The config record also serves as the output buffer, so the driver may write back into it. The
  // result is not read here.
  send_setter(::kova::kIoctlBusSpeakerConfigSet, &config, sizeof config, &config);
}

void bus_impl::speaker_map(bool output, std::uint32_t position, std::uint32_t channel) {
  // Checked before the cache is read, because map holds only kSpeakerPositions entries. Raising
  // here sends nothing to the driver.
  if (position >= kSpeakerPositions) raise<xptn_internal>(kSpeakerMap, "position>=8");
  if (channel == state_[0].speaker[output].map[position]) return;
  SPEAKER_MAP map{position, channel, output ? 1u : 0u};
  send_setter(::kova::kIoctlBusSpeakerMapSet, &map, sizeof map, &map);
}

std::uint32_t bus_impl::speaker_map(bool output, std::uint32_t position) {
  // The range check guards the eight-entry map array.
  if (position >= kSpeakerPositions) return 0;
  return state_[0].speaker[output].map[position];
}

std::string bus_impl::sync_name(std::uint32_t index) {
  // Indexes past kKovaClockSources give an empty name. strnlen caps the length at the slot width,
  // so a name that fills its slot without a terminator still yields a bounded string.
  if (index >= kKovaClockSources) return {};
  const char* name = state_[0].state.clock_source_names[index];
  return std::string(name, strnlen(name, kKovaClockSourceNameBytes));
}

std::string bus_impl::clock_name(std::uint32_t index) {
  if (index < std::size(kSampleRateNames)) return kSampleRateNames[index];
  return "Invalid (None)";
}

}  // namespace vesk::kova
