// The S/PDIF view of an RX entry (see SpdifView.h).
#include "SpdifView.h"

namespace sim {

namespace {

constexpr uint16_t kPa = 0xF872;
constexpr uint16_t kPb = 0x4E1F;
constexpr uint32_t kBurstWords = 1536 * 2;  // an AC-3 frame's repetition period, stereo words
constexpr uint16_t kTypeAc3 = 1;
constexpr size_t kBytesKept = size_t(64) << 20;

}  // namespace

void SpdifView::take(const std::vector<int32_t>& frame, uint32_t mask) {
  for (size_t ch = 0; ch < frame.size() && ch < 32; ++ch) {
    if ((mask >> ch & 1) == 0) continue;
    const auto w = uint16_t(uint32_t(frame[ch]) >> 8);
    if (view_.bytes.size() + 2 <= kBytesKept) {
      view_.bytes.push_back(uint8_t(w));
      view_.bytes.push_back(uint8_t(w >> 8));
    }
    view_.bytes_total += 2;
    word(w);
  }
}

void SpdifView::word(uint16_t w) {
  const bool sync = previous_ == kPa && w == kPb;
  previous_ = w;
  if (!in_burst_) {
    if (sync) {
      in_burst_ = true;
      burst_words_ = 2;
    }
    return;
  }
  ++burst_words_;
  if (burst_words_ == 3) pc_ = w;
  if (burst_words_ == 4) pd_ = w;
  if (sync && burst_words_ > 4) {
    // The next burst began before this one's period ended.
    ++view_.bursts_broken;
    burst_words_ = 2;
    return;
  }
  if (burst_words_ == kBurstWords) {
    const bool whole = (pc_ & 0x1F) == kTypeAc3 && pd_ != 0 && pd_ / 8 <= (kBurstWords - 4) * 2;
    ++(whole ? view_.bursts_whole : view_.bursts_broken);
    in_burst_ = false;
  }
}

}  // namespace sim
