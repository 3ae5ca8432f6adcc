// The loopback check of the test client: every output channel plays a pattern that names the
// channel and the frame, and every input channel that carries one output back is compared with
// what that output played a fixed number of frames earlier.
//
// Frames are labelled by the session's sample position (frames played since the start), so a
// switch the client misses leaves a gap in what it played but not in the labels: the samples of
// the gap come back as silence and count as errors, and the check goes on in step afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace asioclient {

// Output channel `output` of the session comes back on input channel `input`.
struct LoopbackPair {
  uint32_t output;
  uint32_t input;
  bool operator==(const LoopbackPair&) const = default;
};

// The sample output channel `output` plays at frame label `frame`. AM824 carries the top 24 bits
// of a sample: bits 31-16 hold the frame label's low 16 bits, bits 15-8 a tag of the channel
// (never 0, so no pattern is silence), bits 7-0 stay 0. The tag sits in the low byte of the
// 24 bits so that a device's own counting pattern (channel in the high byte, frame below) cannot
// match it for two frames in a row.
int32_t loopback_sample(uint32_t output, uint64_t frame);

class LoopbackCheck {
 public:
  // `give_up_frames`: an input that has not brought its output's pattern back within that many
  // frames of its first half checked counts every later sample as an error. At most 65535 (the
  // pattern tells frames apart modulo 65536).
  LoopbackCheck(std::vector<LoopbackPair> pairs, uint32_t give_up_frames);

  // Fills `frames` samples of output channel `output` from frame label `first` on, and notes the
  // first label ever played.
  void play(uint32_t output, uint64_t first, std::span<int32_t> samples);
  // Compares one half of every paired input: `inputs[i]` is input channel i's half (at least
  // `frames` samples; an empty span for a channel without a buffer), labelled from `first` on.
  void check(uint64_t first, std::span<const std::span<const int32_t>> inputs, uint32_t frames);

  const std::vector<LoopbackPair>& pairs() const { return pairs_; }
  // Frames in which at least one pair was compared, and the samples that differed.
  uint64_t frames_checked() const { return frames_checked_; }
  uint64_t errors() const { return errors_; }

 private:
  struct PairState {
    uint64_t first_checked = 0;  // label of the first input frame looked at
    bool looked = false;
    bool delay_known = false;
    bool lost = false;  // the pattern never came back
    uint64_t delay = 0;
  };
  // The first frame of the half (0-based) from which the pair was compared; `frames` if none.
  uint32_t check_pair(const LoopbackPair& pair, PairState& state, uint64_t first,
                      std::span<const int32_t> input, uint32_t frames);

  std::vector<LoopbackPair> pairs_;
  std::vector<PairState> states_;
  uint32_t give_up_frames_;
  bool played_ = false;
  uint64_t first_played_ = 0;
  uint64_t frames_checked_ = 0;
  uint64_t errors_ = 0;
};

}  // namespace asioclient
