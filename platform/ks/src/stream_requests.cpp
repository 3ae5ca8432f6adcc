// Requests the class hands to a minidriver, and the notifications that end them.
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

// The SRB is the start of a Request, so the cast is confirmed by the magic that request_new set.
Request* request_of(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* request = reinterpret_cast<Request*>(srb);
  if (srb == nullptr || request->magic != Request::kMagic)
    kern::verifier_stop("stream class: completion of a request the class did not send (%p)",
                        static_cast<void*>(srb));
  return request;
}

void request_complete(PHW_STREAM_REQUEST_BLOCK srb) {
  Request* request = request_of(srb);
  // The first completion raises completions to 1; any other value means it was already completed.
  if (InterlockedIncrement(&request->completions) != 1)
    kern::verifier_stop("stream class: request %p (command 0x%x) completed twice",
                        static_cast<void*>(srb), unsigned(srb->Command));
  // A data request's caller hears of it later, from a worker; nothing of the caller runs here.
  if (request->pin != nullptr) return data_completed(*request);
  // Wakes request_run, which is waiting on done.
  KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
}

void at_most_dispatch(const char* call) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) kern::verifier_stop("%s above DISPATCH_LEVEL", call);
}

}  // namespace

// The size is the Request rounded up to 16 plus PerRequestExtensionSize. For example, a 200-byte
// Request puts the extension at offset 208.
Request* request_new(ClassDevice& device, SRB_COMMAND command, PHW_STREAM_OBJECT stream) {
  // The minidriver's per-request extension follows the request, zeroed.
  const size_t extension_offset = round_up_16(sizeof(Request));
  const size_t bytes = extension_offset + device.init.PerRequestExtensionSize;
  auto* request = static_cast<Request*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
  if (request == nullptr) return nullptr;
  std::memset(request, 0, bytes);
  request->magic = Request::kMagic;
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  HW_STREAM_REQUEST_BLOCK& srb = request->srb;
  srb.SizeOfThisPacket = sizeof(srb);
  srb.Command = command;
  // STATUS_PENDING marks the request as not yet finished by the minidriver.
  srb.Status = STATUS_PENDING;
  srb.StreamObject = stream;
  srb.HwDeviceExtension = device.hw_extension;
  if (device.init.PerRequestExtensionSize != 0)
    srb.SRBExtension = reinterpret_cast<char*>(request) + extension_offset;
  return request;
}

void request_free(Request* request) {
  if (request == nullptr) return;
  // The magic is cleared so request_of no longer matches this block.
  request->magic = 0;
  ExFreePoolWithTag(request, kPoolTag);
}

NTSTATUS request_run(ClassDevice& device, Request& request) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("stream class: a device or control request above PASSIVE_LEVEL");
  HW_STREAM_REQUEST_BLOCK& srb = request.srb;
  // The status is reset so that each run starts pending, even for a reused request.
  srb.Status = STATUS_PENDING;
  // Device commands (opening and closing a stream included) go to the minidriver, stream
  // commands to the stream's own handler.
  if (srb_is_device_request(srb.Command)) {
    device.init.HwReceivePacket(&srb);
  } else {
    if (srb.StreamObject->ReceiveControlPacket == nullptr)
      kern::verifier_stop("stream class: stream %lu has no control handler",
                          static_cast<unsigned long>(srb.StreamObject->StreamNumber));
    srb.StreamObject->ReceiveControlPacket(&srb);
  }
  // A request the minidriver neither completed nor kept would never end.
  if (__atomic_load_n(&request.completions, __ATOMIC_ACQUIRE) == 0 && srb.Status != STATUS_PENDING)
    kern::verifier_stop("stream class: request 0x%x returned with status 0x%08x, neither "
                        "completed nor pending",
                        unsigned(srb.Command), unsigned(srb.Status));
  // The wait has no timeout; it ends only when request_complete signals done.
  KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
  // The status is read after completion, when the minidriver has finished writing it.
  return srb.Status;
}

}  // namespace ks::stream

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                                   PVOID hw_extension, PHW_STREAM_REQUEST_BLOCK srb) {
  using namespace ks::stream;
  at_most_dispatch("StreamClassDeviceNotification");
  switch (type) {
    case DeviceRequestComplete:
      // A request that reached the minidriver without an extension is still the class's to end.
      if (hw_extension != nullptr) class_device_of_extension(hw_extension);
      if (srb != nullptr && !srb_is_device_request(srb->Command))
        kern::verifier_stop("stream class: a stream request completed as a device request");
      request_complete(srb);
      break;
    case ReadyForNextDeviceRequest:
      // Only counts readiness; nothing here sends the next request.
      InterlockedIncrement(&class_device_of_extension(hw_extension)->device_ready);
      break;
    default:
      kern::verifier_stop("StreamClassDeviceNotification: unknown type %u", unsigned(type));
  }
}

void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                                   PHW_STREAM_OBJECT stream, PHW_STREAM_REQUEST_BLOCK srb) {
  using namespace ks::stream;
  at_most_dispatch("StreamClassStreamNotification");
  if (stream == nullptr) kern::verifier_stop("StreamClassStreamNotification without a stream");
  switch (type) {
    case StreamRequestComplete:
      // The request must belong to the stream that reports it.
      if (srb == nullptr || srb->StreamObject != stream)
        kern::verifier_stop("stream class: a request completed on another stream");
      if (srb_is_device_request(srb->Command))
        kern::verifier_stop("stream class: a device request completed as a stream request");
      request_complete(srb);
      break;
    case ReadyForNextStreamDataRequest:
      // The device is found through the stream's device extension, which pin_new set to the
      // device's hw_extension.
      InterlockedIncrement(&class_device_of_extension(stream->HwDeviceExtension)->stream_data_ready);
      break;
    case ReadyForNextStreamControlRequest:
      InterlockedIncrement(
          &class_device_of_extension(stream->HwDeviceExtension)->stream_control_ready);
      break;
    default:
      kern::verifier_stop("StreamClassStreamNotification: unknown type %u", unsigned(type));
  }
}
