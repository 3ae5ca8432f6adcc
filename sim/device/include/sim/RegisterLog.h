// The ordered record of every request a simulated device met in its register space: what, where,
// when and how it ended. Bounded: the oldest entries go first and are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ieee1394/emu/Controller.h"
#include "sim/BusNode.h"

namespace sim {

struct RegisterAccess {
  RequestKind kind;
  uint32_t byte_offset;  // from the register base
  uint32_t length;       // bytes
  // A write: its first quadlet (the whole value of a quadlet write), host order. A lock: the
  // swap value, with the compare value beside it.
  uint64_t value = 0;
  uint64_t compare = 0;
  int64_t time = 0;  // machine interrupt time, 100 ns units
  ieee1394::Outcome outcome = ieee1394::Outcome::kComplete;
  NTSTATUS status = 0;  // what an injected failure reported
};

class RegisterLog {
 public:
  explicit RegisterLog(size_t capacity) : capacity_(capacity) {}

  void add(const RegisterAccess& access);
  std::vector<RegisterAccess> entries() const { return {entries_.begin(), entries_.end()}; }
  void clear() { entries_.clear(); }
  void set_capacity(size_t capacity);
  uint64_t dropped() const { return dropped_; }

 private:
  size_t capacity_;
  std::deque<RegisterAccess> entries_;
  uint64_t dropped_ = 0;
};

}  // namespace sim
