// A direction's stream configuration: the entries of its section, at most as many as the host
// streams, each with its counts and channel names, all bounded by what the device holds.
#include <algorithm>

#include "device.h"
#include "kova/registers.h"
#include "lock.h"

namespace vesk::kova {

namespace {
constexpr std::uint32_t kEntryQuadlets = kKovaEntryQuadlets;  // 70
constexpr std::uint32_t kNamesQuadlet = offsetof(KOVA_RX_ENTRY, channel_names) / 4;
static_assert(offsetof(KOVA_TX_ENTRY, channel_names) == offsetof(KOVA_RX_ENTRY, channel_names));
constexpr std::uint32_t kNamesQuadlets = 64;
}  // namespace

void device::rx_config_read() {
  config_read(stream_side::rx);
}

void device::tx_config_read() {
  config_read(stream_side::tx);
}

void device::config_read(stream_side side) {
  lock_guard guard(this);
  const bool rx = side == stream_side::rx;
  const std::uint64_t offset = rx ? sections_[4] : sections_[2];
  std::vector<channel_name>& names = rx ? rx_names_ : tx_names_;
  stream_info* streams = rx ? rx_streams_ : tx_streams_;
  std::uint32_t& midi = rx ? rx_midi_ : tx_midi_;
  std::uint32_t& count_read = rx ? rx_count_ : tx_count_;
  const std::uint32_t channels_at = rx ? offsetof(KOVA_RX_ENTRY, audio_channels) / 4
                                       : offsetof(KOVA_TX_ENTRY, audio_channels) / 4;

  std::uint32_t header[2];
  read_at(offset, header, 2);
  const std::uint32_t entry_size = header[1];
  // A device may declare more entries than the host streams: the first ones are read.
  const std::uint32_t count =
      std::min(header[0], rx ? kVESK_KOVA_RX_STREAMS : kVESK_KOVA_TX_STREAMS);
  names.clear();
  midi = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t entry[kEntryQuadlets] = {};  // a short entry leaves the rest zero
    const std::uint32_t quadlets = std::min(entry_size, kEntryQuadlets);
    read_at(offset + 8 + std::uint64_t(i) * entry_size * 4, entry, quadlets);
    const std::uint32_t name_quadlets =
        std::min(kNamesQuadlets, quadlets > kNamesQuadlet ? quadlets - kNamesQuadlet : 0);
    const std::uint32_t channels = entry[channels_at];
    const std::uint32_t ports = entry[channels_at + 1];
    const auto split = split_names(text_of(entry + kNamesQuadlet, 4 * name_quadlets),
                                   std::min(channels, kVESK_KOVA_ENTRY_NAMES));
    for (const std::string& name : split) names.push_back({name, entry[0], i});
    streams[i] = {channels, ports};
    midi += ports;
    count_read = i + 1;
  }
  count_read = count;
}

}  // namespace vesk::kova
