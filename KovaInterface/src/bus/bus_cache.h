// One cached copy of the driver's bus state, as the bus object reads it and compares it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kova/records.h"

namespace vesk::kova {

struct channel_info {
  std::string name;
  bool ac3 = false;
  bool assigned = false;
  bool operator==(const channel_info&) const = default;
};

// The speaker positions a side maps; a mask with more set bits maps its first eight.
inline constexpr std::uint32_t kSpeakerPositions = 8;
// "No channel": what a position holds when the driver gave it none.
inline constexpr std::uint32_t kNoChannel = 0xFFFFFFFF;

struct speaker_side {
  std::uint32_t mask;
  std::uint32_t map[kSpeakerPositions];
};

// Every field starts in its invalid pattern, so that the first comparison reports each value the
// driver gave.
struct bus_cache {
  bus_cache() {
    std::memset(&state, 0xFF, sizeof state);
    std::memset(speaker, 0xFF, sizeof speaker);
  }

  std::vector<channel_info> channels[2];  // [0] input, [1] output
  std::uint32_t clients = 0;
  BUS_STATE state;
  std::uint32_t op_mode = 0xFFFFFFFF;
  // A byte, not a bool: the invalid pattern 0xFF is no value a bool may hold.
  std::uint8_t wdm = 0xFF;
  speaker_side speaker[2];  // [0] input (capture), [1] output (render)
};

}  // namespace vesk::kova
