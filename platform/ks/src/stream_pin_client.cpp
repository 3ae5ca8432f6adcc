// The kernel test client's pins (see ks/emu/StreamFilter.h).
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "ks/emu/StreamFilter.h"

namespace ks {

// One DataUsed per header, in header order; for a read these show how much the minidriver filled.
std::vector<ULONG> DataRequest::data_used() const {
  std::vector<ULONG> used;
  for (const KSSTREAM_HEADER& h : headers) used.push_back(h.DataUsed);
  return used;
}

// A synchronization event resets as it wakes a waiter, so each completion wakes one waiter.
PinClient::PinClient(PinInstance* pin) : pin_(pin) {
  KeInitializeEvent(&changed_, SynchronizationEvent, FALSE);
}

std::unique_ptr<PinClient> PinClient::open(const StreamFilter& filter, ULONG index,
                                           const void* format, ULONG format_bytes,
                                           NTSTATUS* status) {
  PinInstance* pin = nullptr;
  *status = pin_open(filter.pdo(), index, format, format_bytes, &pin);
  if (!NT_SUCCESS(*status)) return nullptr;
  return std::unique_ptr<PinClient>(new PinClient(pin));
}

PinClient::~PinClient() {
  if (pin_ != nullptr) close();
}

// pin_ is cleared whatever pin_close returns, so the destructor does not close again and a second
// close gets STATUS_INVALID_HANDLE.
NTSTATUS PinClient::close() {
  if (pin_ == nullptr) return STATUS_INVALID_HANDLE;
  const NTSTATUS status = pin_close(pin_);
  pin_ = nullptr;
  return status;
}

PHW_STREAM_OBJECT PinClient::stream_object() const {
  return pin_ == nullptr ? nullptr : pin_stream_object(pin_);
}

NTSTATUS PinClient::set_state(KSSTATE state) {
  return pin_state_set(pin_, state);
}

NTSTATUS PinClient::state(KSSTATE* state) {
  return pin_state_get(pin_, state);
}

NTSTATUS PinClient::get_property(const void* property, ULONG property_bytes, void* data,
                                 ULONG data_bytes, ULONG* returned) {
  return pin_property(pin_, true, property, property_bytes, data, data_bytes, returned);
}

NTSTATUS PinClient::set_property(const void* property, ULONG property_bytes, void* data,
                                 ULONG data_bytes) {
  return pin_property(pin_, false, property, property_bytes, data, data_bytes, nullptr);
}

NTSTATUS PinClient::master_clock(HANDLE clock) {
  return pin_master_clock(pin_, clock);
}

// Runs from the pin's delivery work item. The request is found by the address of its header array,
// the key send registered. The event is set after the lock is released.
void PinClient::on_completed(PVOID context, const DataCompletion& done) {
  auto* self = static_cast<PinClient*>(context);
  {
    std::lock_guard guard(self->lock_);
    auto found = self->in_flight_.find(done.headers);
    if (found == self->in_flight_.end())
      kern::verifier_stop("pin client: a completion for a request it did not send");
    DataRequestPtr request = found->second;
    self->in_flight_.erase(found);
    request->status = done.status;
    request->order = done.order;
    request->done = true;
    self->completed_.push_back(request);
  }
  KeSetEvent(&self->changed_, IO_NO_INCREMENT, FALSE);
}

// Header Data pointers are set only now, to buffers the request owns, which the in-flight map
// keeps alive until completion. The request is registered before pin_data because its completion
// can arrive before pin_data returns. Any status other than STATUS_PENDING undoes that and marks
// the request done with that status.
DataRequestPtr PinClient::send(DataRequestPtr request) {
  for (size_t i = 0; i < request->headers.size(); ++i)
    request->headers[i].Data = request->buffers[i].empty() ? nullptr : request->buffers[i].data();
  {
    std::lock_guard guard(lock_);
    in_flight_[request->headers.data()] = request;
  }
  request->sent = pin_data(pin_, request->write, request->headers.data(),
                           ULONG(request->headers.size()), on_completed, this, &request->id);
  if (request->sent != STATUS_PENDING) {
    std::lock_guard guard(lock_);
    in_flight_.erase(request->headers.data());
    request->done = true;
    request->status = request->sent;
  }
  return request;
}

// Each buffer becomes one header whose FrameExtent and DataUsed are both its size.
DataRequestPtr PinClient::write(std::vector<std::vector<UCHAR>> buffers, ULONG options) {
  auto request = std::make_shared<DataRequest>();
  request->write = true;
  request->buffers = std::move(buffers);
  for (const std::vector<UCHAR>& b : request->buffers) {
    KSSTREAM_HEADER h{};
    h.Size = sizeof(h);
    h.FrameExtent = h.DataUsed = ULONG(b.size());
    h.OptionsFlags = options;
    request->headers.push_back(h);
  }
  return send(std::move(request));
}

// Buffers are prefilled with a fixed byte so that bytes the minidriver never wrote stay
// recognisable. DataUsed starts at 0.
DataRequestPtr PinClient::read(const std::vector<ULONG>& capacities) {
  auto request = std::make_shared<DataRequest>();
  for (ULONG capacity : capacities) {
    request->buffers.emplace_back(capacity, UCHAR(0xA5));
    KSSTREAM_HEADER h{};
    h.Size = sizeof(h);
    h.FrameExtent = capacity;
    h.DataUsed = 0;
    request->headers.push_back(h);
  }
  return send(std::move(request));
}

BOOLEAN PinClient::cancel(const DataRequestPtr& request) {
  return pin_cancel(pin_, request->id);
}

BOOLEAN PinClient::time_out(const DataRequestPtr& request) {
  return pin_time_out(pin_, request->id);
}

// The predicate is always evaluated under the lock. Each wait is relative, in 100 ns units: 50 ms
// gives -500,000. Every wake restarts the full timeout, so the total can exceed timeout_ms. After
// a timeout the predicate is checked once more.
bool PinClient::wait_until(const std::function<bool()>& done, ULONG timeout_ms) {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (done()) return true;
    }
    LARGE_INTEGER limit;
    limit.QuadPart = -LONGLONG(timeout_ms) * 10'000;
    if (KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
      std::lock_guard guard(lock_);
      return done();
    }
  }
}

bool PinClient::wait(const DataRequestPtr& request, ULONG timeout_ms) {
  return wait_until([&] { return request->done; }, timeout_ms);
}

bool PinClient::wait_all(ULONG timeout_ms) {
  return wait_until([&] { return in_flight_.empty(); }, timeout_ms);
}

// A copy of the completed requests in the order their routines ran.
std::vector<DataRequestPtr> PinClient::completions() const {
  std::lock_guard guard(lock_);
  return completed_;
}

}  // namespace ks
