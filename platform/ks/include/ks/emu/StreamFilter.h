// A kernel-side client of a stream-class filter, for tests and tools: finds the filter by its
// interface category, reads the descriptor the minidriver gave at START, sends device requests
// through the class's checks, opens and closes pins, and sends raw requests (past the class's
// checks), cancels and time-outs as the class would. PASSIVE_LEVEL unless stated.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ks/stream.h"

namespace ks {

// How a raw request, a cancel or a time-out ended.
struct SrbOutcome {
  bool completed = false;  // the minidriver completed the request
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0;          // ActualBytesTransferred
  LONG device_ready = 0;    // ReadyForNextDeviceRequest notifications it sent meanwhile
  LONG stream_ready = 0;    // ReadyForNextStream{Data,Control}Request
};

struct StreamObjectFree {
  void operator()(PHW_STREAM_OBJECT stream) const;
};
using StreamObjectPtr = std::unique_ptr<HW_STREAM_OBJECT, StreamObjectFree>;

class StreamFilter {
 public:
  // The started stream-class filters with an enabled interface of `category`.
  static std::vector<StreamFilter> find(const GUID& category);
  // The stream-class device on top of `pdo`'s stack; !valid() when there is none.
  explicit StreamFilter(PDEVICE_OBJECT pdo);

  bool valid() const { return device_ != nullptr; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  // Whether the minidriver is initialised (started and not stopped).
  bool started() const;

  // ---- the descriptor of SRB_GET_STREAM_INFO ----
  ULONG descriptor_size() const;
  const HW_STREAM_HEADER& header() const;
  // Stream `index` (below NumberOfStreams).
  const HW_STREAM_INFORMATION& stream_info(ULONG index) const;
  std::vector<GUID> categories() const;
  // The first data range of stream `index`.
  const KSDATARANGE& data_range(ULONG index) const;

  // ---- device properties, checked as the class checks them ----
  // STATUS_NOT_FOUND for a set or item the filter lacks or an unsupported direction;
  // STATUS_BUFFER_TOO_SMALL below MinProperty or MinData.
  NTSTATUS get_property(const void* property, ULONG property_bytes, void* data, ULONG data_bytes,
                        ULONG* returned = nullptr);
  NTSTATUS set_property(const void* property, ULONG property_bytes, void* data, ULONG data_bytes);

  // SRB_GET_DATA_INTERSECTION for stream `index`.
  NTSTATUS intersect(ULONG index, const KSDATARANGE* range, void* buffer, ULONG buffer_bytes,
                     ULONG* returned);

  // ---- pins ----
  // SRB_OPEN_STREAM for `index` with `format`; null (and *status) when refused.
  StreamObjectPtr open_pin(ULONG index, const KSDATAFORMAT* format, NTSTATUS* status);
  // SRB_CLOSE_STREAM; the stream object is freed whatever the answer.
  NTSTATUS close_pin(StreamObjectPtr pin);

  // ---- past the class's checks ----
  // A stream object of stream `index` that was never opened (zeroed extension).
  StreamObjectPtr raw_stream(ULONG index);
  // A device request (stream null) or stream control request with `setup` applied.
  SrbOutcome raw(SRB_COMMAND command, PHW_STREAM_OBJECT stream = nullptr,
                 const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup = {});
  // Hands a request the minidriver never saw to its cancel or time-out handler at
  // DISPATCH_LEVEL, as the class does on a cancelled or overdue request.
  SrbOutcome cancel(SRB_COMMAND command, PHW_STREAM_OBJECT stream = nullptr,
                    const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup = {});
  SrbOutcome time_out(SRB_COMMAND command, PHW_STREAM_OBJECT stream = nullptr,
                      const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup = {});

 private:
  NTSTATUS property(SRB_COMMAND command, const void* property, ULONG property_bytes, void* data,
                    ULONG data_bytes, ULONG* returned);
  SrbOutcome at_dispatch(bool cancel, SRB_COMMAND command, PHW_STREAM_OBJECT stream,
                         const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup);

  PDEVICE_OBJECT pdo_ = nullptr;
  void* device_ = nullptr;  // the class's record of the filter
};

}  // namespace ks
