// Requests a simulated device fails on purpose, chosen by kind and register: a read that fails n
// times with a chosen status, a write that never gets a response, a compare-swap on `owner` that
// fails. The host must retry, give up or report, as its register access says.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ieee1394/emu/Controller.h"
#include "sim/BusNode.h"

namespace sim {

// Kinds a fault applies to, as a mask.
inline constexpr uint32_t kFaultRead = 1u << uint32_t(RequestKind::kRead);
inline constexpr uint32_t kFaultWrite = 1u << uint32_t(RequestKind::kWrite);
inline constexpr uint32_t kFaultLock = 1u << uint32_t(RequestKind::kLock);
inline constexpr uint32_t kFaultAnyKind = kFaultRead | kFaultWrite | kFaultLock;

struct RegisterFault {
  static constexpr uint32_t kEvery = UINT32_MAX;  // a count that never runs out

  uint32_t kinds = kFaultAnyKind;
  uint32_t byte_offset = 0;  // first register byte covered (from the register base)
  uint32_t bytes = 4;        // bytes covered; a request touching any of them meets the fault
  uint32_t count = 1;        // requests to fail, or kEvery (until cleared)
  // How the request ends: kInjected reports `status`; kTimeout gets no response; kAddressError
  // and kTypeError are the device's error responses.
  ieee1394::Outcome outcome = ieee1394::Outcome::kInjected;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
};

class RegisterFaults {
 public:
  void add(const RegisterFault& fault) { faults_.push_back(fault); }
  void clear() { faults_.clear(); }
  // The first fault a request of `kind` over `byte_offset .. + bytes` meets, using one count.
  std::optional<ieee1394::Result> take(RequestKind kind, uint32_t byte_offset, uint32_t bytes);

 private:
  std::vector<RegisterFault> faults_;
};

}  // namespace sim
