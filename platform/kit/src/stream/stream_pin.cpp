// The pin base of the stream-class framework (see kit/stream/StreamPin.h).
#include <cstring>

#include "kit/stream/StreamPin.h"

namespace kit {

// Copies out the pointer that attach stored bytewise. Returns null for a missing stream or
// extension, or after detach has cleared the slot.
StreamPin* pin_of(PHW_STREAM_OBJECT stream) {
  if (stream == nullptr || stream->HwStreamExtension == nullptr) return nullptr;
  StreamPin* pin = nullptr;
  std::memcpy(&pin, stream->HwStreamExtension, sizeof(pin));
  return pin;
}

void StreamPin::complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void StreamPin::attach(PHW_STREAM_OBJECT stream) {
  StreamPin* self = this;
  std::memcpy(stream->HwStreamExtension, &self, sizeof(self));
  stream->ReceiveControlPacket = control_router;
  stream->ReceiveDataPacket = data_router;
  stream_ = stream;
  // open_ is stored with release ordering after the other fields, so a reader that sees it set
  // with acquire ordering also sees stream_ and the routers.
  __atomic_store_n(&open_, true, __ATOMIC_RELEASE);
}

// After the slot is cleared, the routers complete later requests on this stream with
// STATUS_IO_DEVICE_ERROR.
void StreamPin::detach() {
  if (stream_ != nullptr && stream_->HwStreamExtension != nullptr) {
    StreamPin* none = nullptr;
    std::memcpy(stream_->HwStreamExtension, &none, sizeof(none));
  }
  stream_ = nullptr;
  __atomic_store_n(&open_, false, __ATOMIC_RELEASE);
}

NTSTATUS StreamPin::open(PHW_STREAM_REQUEST_BLOCK) {
  // By default every open is refused; pins that accept opens override this.
  return STATUS_TOO_MANY_NODES;
}

NTSTATUS StreamPin::close(PHW_STREAM_REQUEST_BLOCK) {
  detach();
  return STATUS_SUCCESS;
}

NTSTATUS StreamPin::intersect(PHW_STREAM_REQUEST_BLOCK) {
  return STATUS_NOT_SUPPORTED;
}

void StreamPin::cancel(PHW_STREAM_REQUEST_BLOCK srb) {
  complete(srb, STATUS_CANCELLED);
}

// Does not complete the timed-out request; it only tells the stream class to send the next control
// request.
void StreamPin::timeout(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassStreamNotification(ReadyForNextStreamControlRequest, srb->StreamObject);
}

void StreamPin::receive_control(PHW_STREAM_REQUEST_BLOCK srb) {
  complete(srb, STATUS_NOT_IMPLEMENTED);
}

void StreamPin::receive_data(PHW_STREAM_REQUEST_BLOCK srb) {
  complete(srb, STATUS_NOT_IMPLEMENTED);
}

// Each request looks up its pin again, so a pin detached in the meantime is not called.
void StreamPin::control_router(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamPin* pin = pin_of(srb->StreamObject);
  if (pin == nullptr) return complete(srb, STATUS_IO_DEVICE_ERROR);
  pin->receive_control(srb);
}

void StreamPin::data_router(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamPin* pin = pin_of(srb->StreamObject);
  if (pin == nullptr) return complete(srb, STATUS_IO_DEVICE_ERROR);
  pin->receive_data(srb);
}

}  // namespace kit
