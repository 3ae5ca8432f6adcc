/*
 * Keeps fault rules, each keyed by device guid and function number and carrying a count and a
 * status, under one lock. fail replaces any rule for the same pair and adds the new rule only when
 * its count is not zero. take prefers the device's own rule over a guid-0 rule that covers every
 * device. It uses up one count unless the count is kEvery, and it tallies each failure it returns.
 */
#include "sim/FunctionFaults.h"

#include <algorithm>

namespace sim {

void FunctionFaults::fail(uint64_t guid, uint32_t function, uint32_t count, NTSTATUS status) {
  std::lock_guard guard(lock_);
  std::erase_if(rules_, [&](const Rule& r) { return r.guid == guid && r.function == function; });
  if (count != 0) rules_.push_back(Rule{guid, function, count, status});
}

void FunctionFaults::clear() {
  std::lock_guard guard(lock_);
  rules_.clear();
}

NTSTATUS FunctionFaults::take(uint64_t guid, uint32_t function) {
  std::lock_guard guard(lock_);
  // A rule for this device wins over one for any device.
  auto rule = std::find_if(rules_.begin(), rules_.end(),
                           [&](const Rule& r) { return r.function == function && r.guid == guid; });
  if (rule == rules_.end())
    rule = std::find_if(rules_.begin(), rules_.end(),
                        [&](const Rule& r) { return r.function == function && r.guid == 0; });
  if (rule == rules_.end()) return STATUS_SUCCESS;
  const NTSTATUS status = rule->status;
  if (rule->count != kEvery && --rule->count == 0) rules_.erase(rule);
  ++failed_;
  return status;
}

uint64_t FunctionFaults::failed() const {
  std::lock_guard guard(lock_);
  return failed_;
}

}  // namespace sim
