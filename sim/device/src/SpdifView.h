// What an RX entry's AC-3-enabled channels carry as S/PDIF: the 16-bit word of each sample
// (its top 16 of 24 bits), lowest channel first, as bytes (low byte first), and the IEC 61937
// bursts found in them: a burst starts with the sync words Pa 0xF872, Pb 0x4E1F; it is whole
// when its repetition period (1536 frames, 3072 words) passes without a new sync, its data type
// Pc is AC-3 (1) and its length Pd fits the period; else broken.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/KovaIsoch.h"

namespace sim {

class SpdifView {
 public:
  // One frame's samples on the channels of `mask`.
  void take(const std::vector<int32_t>& frame, uint32_t mask);
  // The value the entry's ac3_enable register took.
  void enable_changed(uint32_t value) { view_.ac3_enable_values.push_back(value); }
  const KovaSpdifView& view() const { return view_; }

 private:
  void word(uint16_t w);

  KovaSpdifView view_;
  uint16_t previous_ = 0;
  bool in_burst_ = false;
  uint32_t burst_words_ = 0;  // counted from Pa
  uint16_t pc_ = 0;
  uint16_t pd_ = 0;
};

}  // namespace sim
