// Base of a stream-class pin: its stream information, the stream object the class gives it at
// open, and virtual handlers the routers call. Stream requests reach a pin through the stream
// object's extension, which holds the pin's pointer while the pin is open.
#pragma once

#include "ks/stream.h"

namespace kit {

class StreamPin {
 public:
  virtual ~StreamPin() = default;
  StreamPin(const StreamPin&) = delete;
  StreamPin& operator=(const StreamPin&) = delete;

  const HW_STREAM_INFORMATION& info() const { return info_; }
  PHW_STREAM_OBJECT stream_object() const { return stream_; }
  bool is_open() const { return __atomic_load_n(&open_, __ATOMIC_ACQUIRE); }

  // SRB_OPEN_STREAM for this pin; the default refuses. Returns the request's status.
  virtual NTSTATUS open(PHW_STREAM_REQUEST_BLOCK srb);
  // SRB_CLOSE_STREAM; the default forgets the stream object.
  virtual NTSTATUS close(PHW_STREAM_REQUEST_BLOCK srb);
  // SRB_GET_DATA_INTERSECTION for this pin; the default has no formats.
  virtual NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK srb);
  // A cancelled request of this pin (DISPATCH_LEVEL); the default completes it as cancelled.
  virtual void cancel(PHW_STREAM_REQUEST_BLOCK srb);
  // An overdue request of this pin (DISPATCH_LEVEL); the default only says it is ready again.
  virtual void timeout(PHW_STREAM_REQUEST_BLOCK srb);
  // Stream control and data requests; the defaults complete them as not implemented.
  virtual void receive_control(PHW_STREAM_REQUEST_BLOCK srb);
  virtual void receive_data(PHW_STREAM_REQUEST_BLOCK srb);

  // Completes a stream request through the class.
  static void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);

 protected:
  StreamPin() = default;
  void set_info(const HW_STREAM_INFORMATION& info) { info_ = info; }
  // Takes the class's stream object: its extension points here and its requests are routed
  // to this pin. Marks the pin open.
  void attach(PHW_STREAM_OBJECT stream);
  // Clears the extension's pointer and the open mark.
  void detach();

 private:
  static void control_router(PHW_STREAM_REQUEST_BLOCK srb);
  static void data_router(PHW_STREAM_REQUEST_BLOCK srb);

  HW_STREAM_INFORMATION info_{};
  PHW_STREAM_OBJECT stream_ = nullptr;
  bool open_ = false;
};

// The pin a stream object's extension names; null when none (never opened, or closed).
StreamPin* pin_of(PHW_STREAM_OBJECT stream);

}  // namespace kit
