// One channel's samples as they come back, kept compactly for an analysis that needs all of them.
// Each sample is predicted from the two before it by the recurrence of a sine of the expected
// frequency, and only what the prediction missed is stored: half a byte per sample while the tone
// is clean (or silent), the whole sample where it is not. Lossless for any input; the storage
// grows in fixed chunks, so recording never copies what was recorded before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovasim {

class SampleRecord {
 public:
  // `cycles_per_sample`: the expected tone's frequency over the sample rate (0 for none).
  explicit SampleRecord(double cycles_per_sample);

  void push_back(int32_t sample);
  size_t size() const { return size_; }
  // The first sample that is not silent, and one past the last one (both size() when none is).
  size_t first_loud() const { return first_loud_; }
  size_t end_loud() const { return end_loud_; }
  // Bytes of storage in use (whole chunks).
  size_t bytes() const { return chunks_.size() * kChunkBytes; }

  // Decodes the samples in order from `first`.
  class Reader {
   public:
    int32_t next();

   private:
    friend class SampleRecord;
    explicit Reader(const SampleRecord& record) : record_(record) {}
    unsigned nibble();
    const SampleRecord& record_;
    size_t nibble_ = 0;
    int64_t y1_ = 0, y2_ = 0;
  };
  Reader read_from(size_t first) const;

 private:
  static constexpr size_t kChunkBytes = size_t(1) << 16;
  static constexpr unsigned kEscape = 15;  // a whole sample follows, in eight nibbles
  int64_t predict(int64_t y1, int64_t y2) const;
  void put_nibble(unsigned value);

  int64_t coefficient_ = 0;  // 2·cos(2π·cycles_per_sample), in units of 2^-30
  std::vector<std::vector<uint8_t>> chunks_;
  size_t nibbles_ = 0;
  size_t size_ = 0;
  size_t first_loud_ = 0, end_loud_ = 0;
  bool loud_ = false;
  int64_t y1_ = 0, y2_ = 0;
};

}  // namespace kovasim
