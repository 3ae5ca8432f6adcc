// A first-in first-out run of samples in one buffer that wraps: the loopback between a device's
// receive and transmit sides pushes and pops a frame at a time, and a deque would allocate and
// free its blocks as it went. The buffer grows (to a power of two) only when it must hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class SampleRing {
 public:
  size_t size() const { return size_; }
  void clear() { head_ = size_ = 0; }

  void push(const int32_t* samples, size_t n) {
    if (size_ + n > buffer_.size()) grow(size_ + n);
    const size_t mask = buffer_.size() - 1;
    for (size_t i = 0; i < n; ++i) buffer_[(head_ + size_ + i) & mask] = samples[i];
    size_ += n;
  }
  // The oldest sample; the ring must not be empty.
  int32_t pop() {
    const int32_t s = buffer_[head_];
    head_ = (head_ + 1) & (buffer_.size() - 1);
    --size_;
    return s;
  }
  void drop(size_t n) {
    head_ = (head_ + n) & (buffer_.size() - 1);
    size_ -= n;
  }

 private:
  void grow(size_t needed) {
    size_t capacity = buffer_.empty() ? 64 : buffer_.size();
    while (capacity < needed) capacity *= 2;
    std::vector<int32_t> bigger(capacity);
    for (size_t i = 0; i < size_; ++i) bigger[i] = buffer_[(head_ + i) & (buffer_.size() - 1)];
    buffer_.swap(bigger);
    head_ = 0;
  }

  std::vector<int32_t> buffer_;  // empty or a power of two long
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace sim
