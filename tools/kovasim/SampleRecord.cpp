// The compact sample record (see SampleRecord.h).
#include "SampleRecord.h"

#include <cmath>
#include <numbers>

namespace kovasim {

namespace {

constexpr int kCoefficientBits = 30;

// Maps the prediction's miss to an unsigned code where small misses of either sign stay small
// (0→0, -1→1, 1→2, -8→15), so misses from -7 to 7 fit one nibble below kEscape.
uint64_t zigzag(int64_t v) {
  return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}

int64_t unzigzag(uint64_t z) {
  return int64_t(z >> 1) ^ -int64_t(z & 1);
}

}  // namespace

// With cycles_per_sample 0 the cosine is 1 and the coefficient 2·2^30, so predict gives 2·y1 − y2,
// a straight-line continuation.
SampleRecord::SampleRecord(double cycles_per_sample)
    : coefficient_(std::llround(2 * std::cos(2 * std::numbers::pi * cycles_per_sample) *
                                double(int64_t(1) << kCoefficientBits))) {}

// Integers only, so recording and reading agree on every machine. Samples are 32-bit and the
// coefficient at most 2^31: the product fits 64 bits.
int64_t SampleRecord::predict(int64_t y1, int64_t y2) const {
  return ((coefficient_ * y1 + (int64_t(1) << (kCoefficientBits - 1))) >> kCoefficientBits) - y2;
}

// Two nibbles per byte, low half first; a new zeroed chunk is appended when the byte index reaches
// past the last one.
void SampleRecord::put_nibble(unsigned value) {
  const size_t byte = nibbles_ / 2;
  if (byte / kChunkBytes == chunks_.size())
    chunks_.emplace_back(kChunkBytes);
  uint8_t& at = chunks_[byte / kChunkBytes][byte % kChunkBytes];
  at = nibbles_ % 2 == 0 ? uint8_t(value) : uint8_t(at | value << 4);
  ++nibbles_;
}

void SampleRecord::push_back(int32_t sample) {
  const uint64_t z = zigzag(int64_t(sample) - predict(y1_, y2_));
  if (z < kEscape) {
    put_nibble(unsigned(z));
  } else {
    // An escaped sample is stored raw, not as a miss, low nibble first.
    put_nibble(kEscape);
    for (int shift = 0; shift < 32; shift += 4) put_nibble(uint32_t(sample) >> shift & 0xF);
  }
  y2_ = y1_;
  y1_ = sample;
  if (sample != 0) {
    // Until the first nonzero sample, both loud bounds track size_.
    if (!loud_) first_loud_ = size_;
    loud_ = true;
    end_loud_ = size_ + 1;
  }
  ++size_;
  if (!loud_) first_loud_ = end_loud_ = size_;
}

unsigned SampleRecord::Reader::nibble() {
  const size_t byte = nibble_ / 2;
  const uint8_t at = record_.chunks_[byte / kChunkBytes][byte % kChunkBytes];
  return (nibble_++ % 2 == 0 ? at : at >> 4) & 0xF;
}

int32_t SampleRecord::Reader::next() {
  const unsigned first = nibble();
  int32_t sample = 0;
  if (first != kEscape) {
    // Uses the same integer predict as recording, so the decoded sample matches exactly.
    sample = int32_t(record_.predict(y1_, y2_) + unzigzag(first));
  } else {
    uint32_t raw = 0;
    for (int shift = 0; shift < 32; shift += 4) raw |= uint32_t(nibble()) << shift;
    sample = int32_t(raw);
  }
  y2_ = y1_;
  y1_ = sample;
  return sample;
}

SampleRecord::Reader SampleRecord::read_from(size_t first) const {
  Reader reader(*this);
  // Skipping still decodes each sample, since every prediction needs the two before it.
  for (size_t i = 0; i < first && i < size_; ++i) reader.next();
  return reader;
}

}  // namespace kovasim
