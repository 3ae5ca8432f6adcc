// Fault injection for the requests function drivers send the 1394 bus driver, chosen by IRB
// function number: the bus driver asks before it carries a request out, so a configuration-ROM,
// node-address or host-information request (or any other) can fail with a chosen status.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/types.h"

namespace sim {

class FunctionFaults {
 public:
  static constexpr uint32_t kEvery = UINT32_MAX;  // a count that never runs out

  // The next `count` requests with `function` (REQUEST_*) sent down the stack of the device with
  // `guid` (0 = any device) fail with `status`; kEvery fails them until cleared. A later rule for
  // the same device and function replaces the earlier one.
  void fail(uint64_t guid, uint32_t function, uint32_t count, NTSTATUS status);
  void clear();
  // The status a request meets: STATUS_SUCCESS when no rule applies; otherwise one count is used.
  NTSTATUS take(uint64_t guid, uint32_t function);
  uint64_t failed() const;  // requests failed so far

 private:
  struct Rule {
    uint64_t guid;
    uint32_t function;
    uint32_t count;
    NTSTATUS status;
  };
  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  uint64_t failed_ = 0;
};

}  // namespace sim
