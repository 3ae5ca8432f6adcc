// Which channels of the bus's channel lists the audio filter's first speaker positions play and
// record, as the speaker map holds them: the channels another client leaves to the tone.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kovasim {

struct SpeakerChannels {
  std::vector<uint32_t> outputs;  // render side, by position
  std::vector<uint32_t> inputs;   // capture side
};

// Asks the control device, in the calling user process, for positions 0 .. `positions` - 1 of
// each side; a position the side does not have is left out. Nullopt when the control device
// cannot be opened or does not answer.
std::optional<SpeakerChannels> speaker_channels(uint32_t positions);

}  // namespace kovasim
