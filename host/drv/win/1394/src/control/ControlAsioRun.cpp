// ASIO sessions: start and stop.
#include "Control.h"

namespace orvane {

NTSTATUS asio_start(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS asio_stop(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace orvane
