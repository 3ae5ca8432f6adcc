// A kernel-side client of a stream-class filter, for tests and tools: finds the filter by its
// interface category, reads the descriptor the minidriver gave at START, sends device requests
// through the class's checks, opens and closes pins, and sends raw requests (past the class's
// checks), cancels and time-outs as the class would. PASSIVE_LEVEL unless stated.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ks/stream.h"
#include "ks/stream_pin.h"
#include "kernel/emu/LendingMutex.h"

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

// One data request a PinClient sent: its headers and buffers, and how it ended.
struct DataRequest {
  bool write = false;
  std::vector<KSSTREAM_HEADER> headers;
  std::vector<std::vector<UCHAR>> buffers;  // header i's data
  ULONG_PTR id = 0;
  NTSTATUS sent = STATUS_PENDING;  // what pin_data answered
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG order = 0;  // the class's completion order on the pin
  std::vector<ULONG> data_used() const;
};
using DataRequestPtr = std::shared_ptr<DataRequest>;

// An open pin of a filter, driven as an application would through the class: states stepped,
// properties checked, N-header reads and writes whose completions it records, cancel,
// time-out and close. PASSIVE_LEVEL; waits run on the machine's clock.
class PinClient {
 public:
  // Null (and *status) when the class or the minidriver refuses.
  static std::unique_ptr<PinClient> open(const StreamFilter& filter, ULONG index,
                                         const void* format, ULONG format_bytes,
                                         NTSTATUS* status);
  ~PinClient();
  PinClient(const PinClient&) = delete;
  PinClient& operator=(const PinClient&) = delete;

  // Closes the pin (the destructor does when this was not called); the class's answer.
  NTSTATUS close();
  bool is_open() const { return pin_ != nullptr; }
  PinInstance* instance() const { return pin_; }
  PHW_STREAM_OBJECT stream_object() const;

  NTSTATUS set_state(KSSTATE state);
  NTSTATUS state(KSSTATE* state);
  NTSTATUS get_property(const void* property, ULONG property_bytes, void* data, ULONG data_bytes,
                        ULONG* returned = nullptr);
  NTSTATUS set_property(const void* property, ULONG property_bytes, void* data, ULONG data_bytes);
  NTSTATUS master_clock(HANDLE clock);

  // A write with one header per buffer (DataUsed = FrameExtent = its size) carrying `options`.
  DataRequestPtr write(std::vector<std::vector<UCHAR>> buffers, ULONG options = 0);
  // A read with one header per capacity (buffers filled with 0xA5 so unwritten bytes show).
  DataRequestPtr read(const std::vector<ULONG>& capacities);
  BOOLEAN cancel(const DataRequestPtr& request);
  BOOLEAN time_out(const DataRequestPtr& request);
  // Waits until `request` (or every request sent) has completed; false after `timeout_ms` of
  // machine time.
  bool wait(const DataRequestPtr& request, ULONG timeout_ms = 60'000);
  bool wait_all(ULONG timeout_ms = 60'000);
  // Requests completed so far, in the order their completions reached this client.
  std::vector<DataRequestPtr> completions() const;

 private:
  PinClient(PinInstance* pin);
  DataRequestPtr send(DataRequestPtr request);
  bool wait_until(const std::function<bool()>& done, ULONG timeout_ms);
  static void on_completed(PVOID context, const DataCompletion& done);

  PinInstance* pin_;
  mutable kern::LendingMutex lock_;
  std::map<const KSSTREAM_HEADER*, DataRequestPtr> in_flight_;  // by their headers
  std::vector<DataRequestPtr> completed_;
  KEVENT changed_;
};

}  // namespace ks
