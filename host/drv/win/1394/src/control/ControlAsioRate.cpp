// ASIO sessions: the sample rate a client checks and sets.
#include "Control.h"

namespace orvane {

NTSTATUS asio_sample_rate_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS asio_sample_rate_check(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace orvane
