#include "asioclient/LoopbackPairs.h"

#include <algorithm>
#include <optional>
#include <string>

#include "orvane/Inspect.h"

namespace asioclient {

namespace {

// A host stream's place in its side's channel table.
struct StreamChannels {
  uint32_t slot;
  uint32_t entry;
  uint32_t first;
  const orvane::EntrySnapshot* device_entry;
  const std::string* nickname;
};

// The streams of one side in table order; nothing when a stream names an entry the device does
// not have.
std::optional<std::vector<StreamChannels>> side_of(
    const orvane::BusSnapshot& bus, const std::vector<orvane::DeviceSnapshot>& devices, bool talk) {
  std::vector<const orvane::StreamSnapshot*> streams;
  for (const auto& stream : bus.streams)
    if (stream.kind == (talk ? "talk" : "listen")) streams.push_back(&stream);
  std::sort(streams.begin(), streams.end(),
            [](const auto* a, const auto* b) { return a->index < b->index; });
  std::vector<StreamChannels> out;
  uint32_t first = 0;
  for (const auto* stream : streams) {
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const auto& d) { return d.slot == stream->slot; });
    if (device == devices.end()) return std::nullopt;
    // The device's RX entries are what the host talks to, its TX entries what it listens to.
    const auto& entries = talk ? device->rx : device->tx;
    if (stream->entry >= entries.size()) return std::nullopt;
    const orvane::EntrySnapshot& entry = entries[stream->entry];
    out.push_back({stream->slot, stream->entry, first, &entry, &device->nickname});
    first += entry.audio_channels;
  }
  return out;
}

// The table names every channel of the side as the streams say.
bool names_agree(const std::vector<StreamChannels>& side, const std::vector<std::string>& table) {
  for (const StreamChannels& s : side) {
    for (uint32_t c = 0; c < s.device_entry->audio_channels; ++c) {
      if (s.first + c >= table.size()) return false;
      const std::string name =
          c < s.device_entry->names.size() ? s.device_entry->names[c] : std::string();
      if (table[s.first + c] != *s.nickname + " " + name) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<LoopbackPair> loopback_pairs(PDRIVER_OBJECT driver) {
  const orvane::BusSnapshot bus = orvane::snapshot_bus(driver);
  const std::vector<orvane::DeviceSnapshot> devices = orvane::snapshot_devices(driver);
  const auto outputs = side_of(bus, devices, true);
  const auto inputs = side_of(bus, devices, false);
  if (!outputs || !inputs || !names_agree(*outputs, bus.outputs) ||
      !names_agree(*inputs, bus.inputs))
    return {};
  std::vector<LoopbackPair> pairs;
  for (const StreamChannels& out : *outputs) {
    for (const StreamChannels& in : *inputs) {
      if (in.slot != out.slot || in.entry != out.entry) continue;
      const uint32_t n =
          std::min(out.device_entry->audio_channels, in.device_entry->audio_channels);
      for (uint32_t c = 0; c < n; ++c) pairs.push_back({out.first + c, in.first + c});
    }
  }
  return pairs;
}

}  // namespace asioclient
