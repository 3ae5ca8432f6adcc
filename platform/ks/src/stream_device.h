// The stream class's own record of a minidriver's device: it heads the device extension, the
// minidriver's zeroed extension follows at a fixed offset. And the record of one request.
#pragma once

#include "kernel/wdm.h"
#include "ks/stream.h"

namespace ks::stream {

constexpr ULONG kPoolTag = PoolTag("StrC");
constexpr size_t kMaxCategories = 8;

struct ClassDevice {
  static constexpr ULONG kMagic = PoolTag("StrD");
  ULONG magic;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  HW_INITIALIZATION_DATA init;
  PVOID hw_extension;
  PORT_CONFIGURATION_INFORMATION config;
  PHW_STREAM_DESCRIPTOR descriptor;  // StreamDescriptorSize bytes, from SRB_GET_STREAM_INFO
  ULONG descriptor_size;
  bool initialized;  // SRB_INITIALIZE_DEVICE succeeded, SRB_UNINITIALIZE_DEVICE not yet sent
  UNICODE_STRING links[kMaxCategories];
  ULONG link_count;
  volatile LONG device_ready;       // ReadyForNextDeviceRequest notifications
  volatile LONG stream_data_ready;  // ReadyForNextStreamDataRequest
  volatile LONG stream_control_ready;
};

constexpr size_t round_up_16(size_t n) {
  return (n + 15) & ~size_t(15);
}
constexpr size_t kHwExtensionOffset = round_up_16(sizeof(ClassDevice));

// The class device of a device object the stream class made; null for any other.
ClassDevice* class_device(PDEVICE_OBJECT device);
// The class device whose minidriver extension is `hw_extension`; verifier stop for any other.
ClassDevice* class_device_of_extension(PVOID hw_extension);

// A request the class built: the block the minidriver sees and how it ended.
struct Request {
  static constexpr ULONG kMagic = PoolTag("StrQ");
  HW_STREAM_REQUEST_BLOCK srb;  // first: the minidriver's pointer is the request's
  ULONG magic;
  volatile LONG completions;
  KEVENT done;
};

// A zeroed request for `command` on `device` (null: a device request); null without pool.
Request* request_new(ClassDevice& device, SRB_COMMAND command, PHW_STREAM_OBJECT stream);
void request_free(Request* request);
// Hands a device request (SRB_GET_STREAM_INFO and above) to the minidriver, or a stream control
// request to its stream, at PASSIVE_LEVEL and waits for its completion; the final status.
NTSTATUS request_run(ClassDevice& device, Request& request);

// The registration a driver object made; null when it made none.
const HW_INITIALIZATION_DATA* registration_of(PDRIVER_OBJECT driver);

NTSTATUS class_pnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS class_power(PDEVICE_OBJECT device, PIRP irp);

}  // namespace ks::stream
