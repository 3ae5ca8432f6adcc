#include "asioclient/LoopbackCheck.h"

#include <algorithm>

namespace asioclient {

namespace {

constexpr uint32_t kFrameModulus = 0x10000;

uint32_t tag_of(uint32_t output) {
  return 0x80u | (output & 0x7Fu);
}

}  // namespace

int32_t loopback_sample(uint32_t output, uint64_t frame) {
  const uint32_t bits = uint32_t(frame % kFrameModulus) << 16 | tag_of(output) << 8;
  return static_cast<int32_t>(bits);
}

LoopbackCheck::LoopbackCheck(std::vector<LoopbackPair> pairs, uint32_t give_up_frames)
    : pairs_(std::move(pairs)),
      states_(pairs_.size()),
      give_up_frames_(std::min<uint32_t>(give_up_frames, kFrameModulus - 1)) {}

void LoopbackCheck::play(uint32_t output, uint64_t first, std::span<int32_t> samples) {
  if (!played_ || first < first_played_) first_played_ = first;
  played_ = true;
  for (size_t f = 0; f < samples.size(); ++f) samples[f] = loopback_sample(output, first + f);
}

void LoopbackCheck::check(uint64_t first, std::span<const std::span<const int32_t>> inputs,
                          uint32_t frames) {
  uint32_t compared_from = frames;
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const LoopbackPair& pair = pairs_[p];
    if (pair.input >= inputs.size() || inputs[pair.input].size() < frames) continue;
    compared_from =
        std::min(compared_from, check_pair(pair, states_[p], first, inputs[pair.input], frames));
  }
  frames_checked_ += frames - compared_from;
}

// Until its pattern first comes back a pair is only watched: silence and stale samples are the
// round trip filling. The first sample that carries the output's tag and a frame label already
// played fixes the delay for good; from then on every sample must be the one played `delay`
// frames earlier.
uint32_t LoopbackCheck::check_pair(const LoopbackPair& pair, PairState& state, uint64_t first,
                                   std::span<const int32_t> input, uint32_t frames) {
  uint32_t compared_from = frames;
  const uint32_t tag = tag_of(pair.output);
  for (uint32_t f = 0; f < frames; ++f) {
    const uint64_t label = first + f;
    const auto got = static_cast<uint32_t>(input[f]);
    if (!state.looked) {
      state.looked = true;
      state.first_checked = label;
    }
    if (!state.delay_known && !state.lost) {
      if (played_ && (got & 0xFFu) == 0 && (got >> 8 & 0xFFu) == tag) {
        const uint64_t delay = (label - (got >> 16)) % kFrameModulus;
        if (delay <= give_up_frames_ && label >= first_played_ + delay) {
          state.delay_known = true;
          state.delay = delay;
        }
      }
      if (!state.delay_known && label - state.first_checked >= give_up_frames_) state.lost = true;
    }
    if (state.lost) {
      ++errors_;
    } else if (state.delay_known) {
      if (got != static_cast<uint32_t>(loopback_sample(pair.output, label - state.delay)))
        ++errors_;
    } else {
      continue;
    }
    compared_from = std::min(compared_from, f);
  }
  return compared_from;
}

}  // namespace asioclient
