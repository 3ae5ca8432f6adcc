// Reading the driver's bus state into the current cache. A request that throws ends the refresh:
// what was stored stays, the rest keeps its earlier values.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "bus_impl.h"
#include "lock.h"

namespace vesk::kova {

void bus_impl::refresh() {
  lock_guard guard(this);
  bus_cache& cache = state_[0];
  ioctl(::kova::kIoctlBusStateGet, nullptr, 0, &cache.state, sizeof cache.state);
  ioctl(::kova::kIoctlBusOperationModeGet, nullptr, 0, &cache.op_mode, sizeof cache.op_mode);
  refresh_channels(0);
  refresh_channels(1);
  std::uint32_t wdm = 0;
  ioctl(::kova::kIoctlBusWdmEnableGet, nullptr, 0, &wdm, sizeof wdm);
  cache.wdm = wdm != 0 ? 1 : 0;
  refresh_speaker(0);
  refresh_speaker(1);
  BUS_CLIENTS clients{};
  ioctl(::kova::kIoctlBusClientsGet, nullptr, 0, &clients, sizeof clients);
  cache.clients = clients.asio_clients + clients.wdm_streams;
}

void bus_impl::refresh_channels(int side) {
  auto record = std::make_unique<BUS_CHANNELS>();
  std::memset(record.get(), 0, sizeof(BUS_CHANNELS));
  record->output = std::uint32_t(side);
  // Left as they are when the driver has no AC-3 route: then no channel is an AC-3 channel.
  record->ac3_channel[0] = record->ac3_channel[1] = kNoChannel;
  ioctl(::kova::kIoctlBusChannelsGet, record.get(), sizeof(BUS_CHANNELS), record.get(),
        sizeof(BUS_CHANNELS));
  std::vector<channel_info>& list = state_[0].channels[side];
  list.clear();
  const std::uint32_t count = std::min(record->count, kVESK_KOVA_ASIO_CHANNELS);
  for (std::uint32_t i = 0; i < count; ++i) {
    const CHANNEL_NAME& entry = record->channels[i];
    list.push_back({std::string(entry.name, strnlen(entry.name, kKovaChannelNameBytes)),
                    i == record->ac3_channel[0] || i == record->ac3_channel[1],
                    entry.ac3_capable != 0});
  }
}

void bus_impl::refresh_speaker(int side) {
  speaker_side& cached = state_[0].speaker[side];
  SPEAKER_CONFIG config{0, std::uint32_t(side)};
  ioctl(::kova::kIoctlBusSpeakerConfigGet, &config, sizeof config, &config, sizeof config);
  cached.mask = config.mask;

  // The n-th set bit of the mask maps position n; the cache holds eight. A position the driver
  // does not know (it answers invalid parameter) ends the side's map, not the refresh: every mask
  // a user may choose must keep the cache current.
  const std::uint32_t positions =
      std::min<std::uint32_t>(std::uint32_t(std::popcount(config.mask)), kSpeakerPositions);
  std::uint32_t position = 0;
  for (; position < positions; ++position) {
    SPEAKER_MAP map{position, kNoChannel, std::uint32_t(side)};
    try {
      ioctl(::kova::kIoctlBusSpeakerMapGet, &map, sizeof map, &map, sizeof map);
    } catch (const xptn_internal& refused) {
      if (typeid(refused) != typeid(xptn_internal)) throw;
      break;
    }
    cached.map[position] = map.channel;
  }
  for (; position < kSpeakerPositions; ++position) cached.map[position] = kNoChannel;
}

}  // namespace vesk::kova
