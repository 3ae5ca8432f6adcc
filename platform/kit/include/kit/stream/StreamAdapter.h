// The adapter part of a stream-class minidriver: the class's configuration of the device, and
// the stream-header values it hands to the class at SRB_GET_STREAM_INFO. The driver's adapter
// derives from it and lives in the device extension from SRB_INITIALIZE_DEVICE to
// SRB_UNINITIALIZE_DEVICE.
#pragma once

#include "kit/stream/StreamPin.h"
#include "ks/stream.h"

namespace kit {

class StreamAdapter {
 public:
  virtual ~StreamAdapter() = default;
  StreamAdapter(const StreamAdapter&) = delete;
  StreamAdapter& operator=(const StreamAdapter&) = delete;

  // The descriptor size the class must reserve for `streams` streams.
  static constexpr ULONG descriptor_size(ULONG streams) {
    return ULONG(sizeof(HW_STREAM_HEADER) + streams * sizeof(HW_STREAM_INFORMATION));
  }

  const PORT_CONFIGURATION_INFORMATION& config() const { return config_; }
  ULONG number_of_streams() const { return streams_; }

  // Pin `index` of the descriptor; null past the streams offered.
  virtual StreamPin* stream_at(ULONG index) = 0;
  // A device request other than initialise, uninitialise and paging-out; returns its status
  // (STATUS_PENDING: the adapter completes it later).
  virtual NTSTATUS device_request(PHW_STREAM_REQUEST_BLOCK srb) = 0;
  // A cancelled or overdue request (DISPATCH_LEVEL). The defaults: a device request's cancel
  // completes it as cancelled, its time-out only says the adapter is ready again; a stream
  // request goes to its pin.
  virtual void cancel(PHW_STREAM_REQUEST_BLOCK srb);
  virtual void timeout(PHW_STREAM_REQUEST_BLOCK srb);

  // SRB_GET_STREAM_INFO: the header values and one information record per stream, copied from
  // stream_at(). STATUS_SUCCESS.
  NTSTATUS stream_info(PHW_STREAM_REQUEST_BLOCK srb);

 protected:
  explicit StreamAdapter(const PORT_CONFIGURATION_INFORMATION& config) : config_(config) {}

  // The stream-header values (no event sets are offered).
  void set_stream_header(ULONG streams, ULONG property_sets, const KSPROPERTY_SET* sets,
                         PKSTOPOLOGY topology) {
    streams_ = streams;
    property_set_count_ = property_sets;
    property_sets_ = sets;
    topology_ = topology;
  }

 private:
  PORT_CONFIGURATION_INFORMATION config_;
  ULONG streams_ = 0;
  ULONG property_set_count_ = 0;
  const KSPROPERTY_SET* property_sets_ = nullptr;
  PKSTOPOLOGY topology_ = nullptr;
};

}  // namespace kit
