/*
 * Checks a register request against the queued faults. The first fault whose kinds include the
 * request's kind and whose byte range overlaps the request supplies the result, and a counted
 * fault is used up.
 */
#include "sim/RegisterFaults.h"

namespace sim {

std::optional<ieee1394::Result> RegisterFaults::take(RequestKind kind, uint32_t byte_offset,
                                                     uint32_t bytes) {
  // The bounds are 64-bit, so offset plus length cannot wrap. Ranges are half-open, so ranges that
  // only touch do not match.
  const uint64_t lo = byte_offset;
  const uint64_t hi = lo + bytes;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const uint64_t fault_lo = it->byte_offset;
    const uint64_t fault_hi = fault_lo + it->bytes;
    if ((it->kinds & (1u << uint32_t(kind))) == 0 || hi <= fault_lo || fault_hi <= lo) continue;
    const ieee1394::Result result{it->outcome, it->status};
    if (it->count != RegisterFault::kEvery && --it->count == 0) faults_.erase(it);
    return result;
  }
  return std::nullopt;
}

}  // namespace sim
