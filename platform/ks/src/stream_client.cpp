// The kernel-side client of a stream-class filter (see ks/emu/StreamFilter.h).
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "ks/emu/StreamFilter.h"
#include "stream_device.h"

namespace ks {

namespace {

using stream::ClassDevice;
using stream::Request;

// Turns the untyped device_ pointer into the class device. A null pointer, which the constructor
// leaves when nothing is attached to the PDO, ends in a verifier stop, so every accessor below can
// dereference the result.
ClassDevice& device_of(void* device) {
  if (device == nullptr) kern::verifier_stop("stream filter client without a filter");
  return *static_cast<ClassDevice*>(device);
}

// Compares the device's ready counters with the snapshot taken before the request ran. For
// example, device_ready 3 before and 5 now gives outcome.device_ready 2. Data and control
// readiness are summed into one figure.
SrbOutcome outcome_of(const Request& request, const ClassDevice& device, LONG device_ready,
                      LONG stream_ready) {
  SrbOutcome outcome;
  // Any nonzero completion count counts as completed; the count is read atomically because the
  // minidriver may complete the request from another context.
  outcome.completed = __atomic_load_n(&request.completions, __ATOMIC_ACQUIRE) != 0;
  outcome.status = request.srb.Status;
  outcome.bytes = request.srb.ActualBytesTransferred;
  outcome.device_ready = device.device_ready - device_ready;
  outcome.stream_ready =
      device.stream_data_ready + device.stream_control_ready - stream_ready;
  return outcome;
}

}  // namespace

void StreamObjectFree::operator()(PHW_STREAM_OBJECT stream) const {
  if (stream != nullptr) ExFreePoolWithTag(stream, stream::kPoolTag);
}

// Skips disabled interfaces and those without a PDO, and keeps only the filters for which valid()
// holds.
std::vector<StreamFilter> StreamFilter::find(const GUID& category) {
  std::vector<StreamFilter> filters;
  for (const kern::InterfaceInfo& info :
       kern::current_kernel().pnp().interfaces(&category, false)) {
    if (!info.enabled || info.pdo == nullptr) continue;
    StreamFilter filter(info.pdo);
    if (filter.valid()) filters.push_back(filter);
  }
  return filters;
}

// device_ stays at its default when IoGetAttachedDeviceReference finds no stack. The reference it
// takes is dropped right after the lookup, so the filter keeps the class device pointer without
// holding the device object referenced.
StreamFilter::StreamFilter(PDEVICE_OBJECT pdo) : pdo_(pdo) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  if (top == nullptr) return;
  device_ = stream::class_device(top);
  ObDereferenceObject(top);
}

// Started needs both a successful SRB_INITIALIZE_DEVICE and the stream descriptor; the flag alone
// is not enough.
bool StreamFilter::started() const {
  return device_of(device_).initialized && device_of(device_).descriptor != nullptr;
}

ULONG StreamFilter::descriptor_size() const {
  return device_of(device_).descriptor_size;
}

const HW_STREAM_HEADER& StreamFilter::header() const {
  const ClassDevice& device = device_of(device_);
  if (device.descriptor == nullptr) kern::verifier_stop("stream filter client: not started");
  return device.descriptor->StreamHeader;
}

// The StreamInfo entries lie one after another in the descriptor, so index picks entry index,
// after a bounds check against the header's NumberOfStreams.
const HW_STREAM_INFORMATION& StreamFilter::stream_info(ULONG index) const {
  if (index >= header().NumberOfStreams)
    kern::verifier_stop("stream filter client: no stream %lu", static_cast<unsigned long>(index));
  return (&device_of(device_).descriptor->StreamInfo)[index];
}

// Copies the topology's categories; an empty list when the minidriver gave no topology.
std::vector<GUID> StreamFilter::categories() const {
  const PKSTOPOLOGY topology = header().Topology;
  if (topology == nullptr) return {};
  return {topology->Categories, topology->Categories + topology->CategoriesCount};
}

// Only the stream's first format entry is returned; a stream with none is a verifier stop.
const KSDATARANGE& StreamFilter::data_range(ULONG index) const {
  const HW_STREAM_INFORMATION& info = stream_info(index);
  if (info.NumberOfFormatArrayEntries == 0)
    kern::verifier_stop("stream filter client: stream %lu has no range",
                        static_cast<unsigned long>(index));
  return *info.StreamFormatsArray[0];
}

// Only SRB_GET_DEVICE_PROPERTY selects a get; any other command is sent as a set.
NTSTATUS StreamFilter::property(SRB_COMMAND command, const void* property, ULONG property_bytes,
                                void* data, ULONG data_bytes, ULONG* returned) {
  return stream::device_property(device_of(device_), command == SRB_GET_DEVICE_PROPERTY, property,
                                 property_bytes, data, data_bytes, returned);
}

NTSTATUS StreamFilter::get_property(const void* property, ULONG property_bytes, void* data,
                                    ULONG data_bytes, ULONG* returned) {
  return this->property(SRB_GET_DEVICE_PROPERTY, property, property_bytes, data, data_bytes,
                        returned);
}

NTSTATUS StreamFilter::set_property(const void* property, ULONG property_bytes, void* data,
                                    ULONG data_bytes) {
  return this->property(SRB_SET_DEVICE_PROPERTY, property, property_bytes, data, data_bytes,
                        nullptr);
}

// Sent as a device request with no stream. returned receives ActualBytesTransferred whatever the
// status, and the status is the SRB's own.
NTSTATUS StreamFilter::intersect(ULONG index, const KSDATARANGE* range, void* buffer,
                                 ULONG buffer_bytes, ULONG* returned) {
  STREAM_DATA_INTERSECT_INFO info{index, const_cast<PKSDATARANGE>(range), buffer, buffer_bytes};
  const SrbOutcome outcome = raw(SRB_GET_DATA_INTERSECTION, nullptr,
                                 [&](HW_STREAM_REQUEST_BLOCK& srb) {
                                   srb.CommandData.IntersectInfo = &info;
                                 });
  if (returned != nullptr) *returned = outcome.bytes;
  return outcome.status;
}

// One pool block holds the stream object, rounded up to 16 bytes, followed by the minidriver's
// per-stream extension. For example, a 0x58-byte object rounds to 0x60, and a 0x40 extension makes
// 0xA0 bytes. With no extension, HwStreamExtension stays null. The block is not opened here, and
// StreamObjectFree releases it.
StreamObjectPtr StreamFilter::raw_stream(ULONG index) {
  ClassDevice& device = device_of(device_);
  const size_t bytes = stream::round_up_16(sizeof(HW_STREAM_OBJECT)) +
                       device.init.PerStreamExtensionSize;
  auto* stream = static_cast<PHW_STREAM_OBJECT>(
      ExAllocatePoolWithTag(NonPagedPool, bytes, stream::kPoolTag));
  if (stream == nullptr) return nullptr;
  std::memset(stream, 0, bytes);
  stream->SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  stream->StreamNumber = index;
  stream->HwDeviceExtension = device.hw_extension;
  stream->HwStreamExtension = device.init.PerStreamExtensionSize == 0
                                  ? nullptr
                                  : reinterpret_cast<char*>(stream) +
                                        stream::round_up_16(sizeof(HW_STREAM_OBJECT));
  return StreamObjectPtr(stream);
}

// On any failure the StreamObjectPtr frees the block on return. Only a successful SRB_OPEN_STREAM
// hands it to the caller.
StreamObjectPtr StreamFilter::open_pin(ULONG index, const KSDATAFORMAT* format,
                                       NTSTATUS* status) {
  StreamObjectPtr stream = raw_stream(index);
  if (stream == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  // The open is a device request that names the new stream object.
  ClassDevice& device = device_of(device_);
  Request* request = stream::request_new(device, SRB_OPEN_STREAM, nullptr);
  if (request == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  request->srb.CommandData.OpenFormat = const_cast<PKSDATAFORMAT>(format);
  request->srb.StreamObject = stream.get();
  *status = stream::request_run(device, *request);
  stream::request_free(request);
  if (!NT_SUCCESS(*status)) return nullptr;
  return stream;
}

// Takes ownership of the stream object: the block is freed when pin leaves scope, after the close
// request has run, whatever status it returned.
NTSTATUS StreamFilter::close_pin(StreamObjectPtr pin) {
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  ClassDevice& device = device_of(device_);
  Request* request = stream::request_new(device, SRB_CLOSE_STREAM, nullptr);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  request->srb.StreamObject = pin.get();
  const NTSTATUS status = stream::request_run(device, *request);
  stream::request_free(request);
  return status;
}

// The ready counters are read just before the run, so the outcome counts only notifications raised
// during this request. The status comes from the SRB, not from request_run's return. Without pool,
// the outcome reports not completed with STATUS_INSUFFICIENT_RESOURCES.
SrbOutcome StreamFilter::raw(SRB_COMMAND command, PHW_STREAM_OBJECT stream,
                             const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup) {
  ClassDevice& device = device_of(device_);
  Request* request = stream::request_new(device, command, stream);
  if (request == nullptr) return {false, STATUS_INSUFFICIENT_RESOURCES};
  if (setup) setup(request->srb);
  const LONG device_ready = device.device_ready;
  const LONG stream_ready = device.stream_data_ready + device.stream_control_ready;
  stream::request_run(device, *request);
  const SrbOutcome outcome = outcome_of(*request, device, device_ready, stream_ready);
  stream::request_free(request);
  return outcome;
}

// The request is never submitted. It is built and handed straight to the minidriver's cancel or
// time-out handler, so the outcome shows only what that handler did with it. A missing handler is
// skipped silently.
SrbOutcome StreamFilter::at_dispatch(bool cancel, SRB_COMMAND command, PHW_STREAM_OBJECT stream,
                                     const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup) {
  ClassDevice& device = device_of(device_);
  Request* request = stream::request_new(device, command, stream);
  if (request == nullptr) return {false, STATUS_INSUFFICIENT_RESOURCES};
  if (setup) setup(request->srb);
  const LONG device_ready = device.device_ready;
  const LONG stream_ready = device.stream_data_ready + device.stream_control_ready;
  KIRQL old_irql;
  // Both handlers are called at DISPATCH_LEVEL, so the IRQL is raised around the call and restored
  // afterwards.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  if (cancel) {
    if (device.init.HwCancelPacket != nullptr) device.init.HwCancelPacket(&request->srb);
  } else if (device.init.HwRequestTimeoutHandler != nullptr) {
    device.init.HwRequestTimeoutHandler(&request->srb);
  }
  KeLowerIrql(old_irql);
  const SrbOutcome outcome = outcome_of(*request, device, device_ready, stream_ready);
  stream::request_free(request);
  return outcome;
}

SrbOutcome StreamFilter::cancel(SRB_COMMAND command, PHW_STREAM_OBJECT stream,
                                const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup) {
  return at_dispatch(true, command, stream, setup);
}

SrbOutcome StreamFilter::time_out(SRB_COMMAND command, PHW_STREAM_OBJECT stream,
                                  const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& setup) {
  return at_dispatch(false, command, stream, setup);
}

}  // namespace ks
