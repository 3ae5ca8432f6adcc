// The driver base of the stream-class framework and its routers (see kit/stream/StreamDriver.h).
#include "kit/stream/StreamDriver.h"

namespace kit {

namespace {

// The adapter's pointer heads the extension; the adapter follows, 16-byte aligned.
constexpr size_t kAdapterOffset = 16;

void device_complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

}  // namespace

// Takes the adapter's storage address (extension + 16) and steps back to the pointer slot at the
// head of the extension. That is the same slot adapter_of reads.
StreamAdapter*& StreamDriver::adapter_slot(PVOID storage) {
  return *reinterpret_cast<StreamAdapter**>(static_cast<char*>(storage) - kAdapterOffset);
}

// Reads the pointer at offset 0 of the extension; it is null when no adapter is recorded there.
StreamAdapter* StreamDriver::adapter_of(PVOID device_extension) {
  if (device_extension == nullptr) return nullptr;
  return *static_cast<StreamAdapter**>(device_extension);
}

NTSTATUS StreamDriver::register_adapter(PUNICODE_STRING registry_path, size_t adapter_bytes,
                                        size_t request_bytes) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.HwReceivePacket = receive_packet;
  init.HwCancelPacket = cancel_packet;
  init.HwRequestTimeoutHandler = timeout_packet;
  // The 16 leading bytes hold the adapter pointer plus padding, so the adapter itself starts at
  // kAdapterOffset.
  init.DeviceExtensionSize = ULONG(kAdapterOffset + adapter_bytes);
  // Each stream extension holds just one StreamPin pointer, which attach writes and pin_of reads.
  init.PerStreamExtensionSize = sizeof(StreamPin*);
  init.PerRequestExtensionSize = ULONG(request_bytes);
  init.BufferAlignment = 3;
  // The stream class does not serialise calls into these callbacks, so the adapter and pins must
  // synchronise their own state.
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driver_object(), registry_path, &init);
}

// Called during uninitialize while the adapter is still intact, before its destructor runs; the
// default does nothing.
NTSTATUS StreamDriver::delete_adapter(StreamAdapter&, PHW_STREAM_REQUEST_BLOCK) {
  return STATUS_SUCCESS;
}

NTSTATUS StreamDriver::device_command(PHW_STREAM_REQUEST_BLOCK srb) {
  PVOID extension = srb->HwDeviceExtension;
  StreamAdapter* adapter = adapter_of(extension);
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
      auto* self = static_cast<StreamDriver*>(Driver::from(config->ClassDeviceObject->DriverObject));
      // Refused when the loaded driver is not a kit driver instance or when an adapter already
      // sits in the slot.
      if (self == nullptr || adapter != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
      return self->create_adapter(config, static_cast<char*>(extension) + kAdapterOffset, srb);
    }
    case SRB_UNINITIALIZE_DEVICE: {
      if (adapter == nullptr) return STATUS_SUCCESS;
      PDEVICE_OBJECT fdo = adapter->config().ClassDeviceObject;
      auto* self = static_cast<StreamDriver*>(Driver::from(fdo->DriverObject));
      const NTSTATUS status = self->delete_adapter(*adapter, srb);
      // The slot is cleared before the destructor runs, so a later cancel or timeout finds no
      // adapter and fails the request through complete_without_extension. Only the destructor is
      // called, because the stream class owns the extension memory.
      adapter_slot(static_cast<char*>(extension) + kAdapterOffset) = nullptr;
      adapter->~StreamAdapter();
      return status;
    }
    case SRB_PAGING_OUT_DRIVER:
      return STATUS_SUCCESS;
    default:
      // Before initialization, every other device command is refused.
      if (adapter == nullptr) return STATUS_NOT_IMPLEMENTED;
      return adapter->device_request(srb);
  }
}

void StreamDriver::receive_packet(PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->HwDeviceExtension == nullptr) return device_complete(srb, STATUS_IO_DEVICE_ERROR);
  const NTSTATUS status = device_command(srb);
  // STATUS_PENDING leaves completion to the adapter; any other status completes the request here.
  if (status != STATUS_PENDING) device_complete(srb, status);
}

namespace {

// Fails a request when the extension holds no adapter. Stream requests are completed on their
// stream and device requests on the device.
void complete_without_extension(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!srb_is_device_request(srb->Command) && srb->StreamObject != nullptr)
    return StreamPin::complete(srb, STATUS_IO_DEVICE_ERROR);
  device_complete(srb, STATUS_IO_DEVICE_ERROR);
}

}  // namespace

void StreamDriver::cancel_packet(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamAdapter* adapter = adapter_of(srb->HwDeviceExtension);
  if (adapter == nullptr) return complete_without_extension(srb);
  adapter->cancel(srb);
}

void StreamDriver::timeout_packet(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamAdapter* adapter = adapter_of(srb->HwDeviceExtension);
  if (adapter == nullptr) return complete_without_extension(srb);
  adapter->timeout(srb);
}

}  // namespace kit
