// The stream class's own record of a minidriver's device: it heads the device extension, the
// minidriver's zeroed extension follows at a fixed offset. And the record of one request.
#pragma once

#include "kernel/wdm.h"
#include "ks/irp.h"
#include "ks/stream.h"
#include "ks/stream_pin.h"

namespace ks::stream {

constexpr ULONG kPoolTag = PoolTag("StrC");
constexpr size_t kMaxCategories = 8;

struct ClassDevice {
  static constexpr ULONG kMagic = PoolTag("StrD");
  ks::DeviceHeader header;  // first: the request decoder finds its table here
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
  // Open pins; the mutex also keeps a close and the device's own stop from racing.
  KMUTEX pins_mutex;
  LIST_ENTRY pins;
};

constexpr size_t round_up_16(size_t n) {
  return (n + 15) & ~size_t(15);
}
constexpr size_t kHwExtensionOffset = round_up_16(sizeof(ClassDevice));

// The class device of a device object the stream class made; null for any other.
ClassDevice* class_device(PDEVICE_OBJECT device);
// The class device whose minidriver extension is `hw_extension`; verifier stop for any other.
ClassDevice* class_device_of_extension(PVOID hw_extension);

struct Pin;

// A request the class built: the block the minidriver sees and how it ended.
struct Request {
  static constexpr ULONG kMagic = PoolTag("StrQ");
  HW_STREAM_REQUEST_BLOCK srb;  // first: the minidriver's pointer is the request's
  ULONG magic;
  volatile LONG completions;
  KEVENT done;
  // Data requests only: the pin, its list (pending, then completed), the caller's routine,
  // and references (the pin's lists hold one, a cancel or time-out in progress another).
  Pin* pin;
  LIST_ENTRY link;
  volatile LONG references;
  ks::DataCompletionRoutine routine;
  PVOID context;
  ULONG order;
  bool cancel_sent;  // by a close
};

// The class's record of a pin; the stream object and the minidriver's extension follow it in
// the same block.
struct Pin {
  static constexpr ULONG kMagic = PoolTag("StrP");
  ULONG magic;
  ClassDevice* device;  // its device object stays referenced while the pin exists
  PDEVICE_OBJECT fdo;
  LIST_ENTRY link;      // in the device's pins while listed
  bool listed;
  bool open;            // SRB_OPEN_STREAM succeeded and SRB_CLOSE_STREAM not yet sent
  bool closing;         // no new data requests
  KSSTATE state;
  PKSDATAFORMAT format;  // the class's copy, kept while open
  KSPIN_LOCK lock;       // guards the lists, counts and delivery below
  LIST_ENTRY pending;
  LIST_ENTRY completed;  // waiting for their routine
  ULONG pending_count;
  ULONG completed_count;
  bool delivering;       // the delivery work item is queued or running
  ULONG order;
  WORK_QUEUE_ITEM delivery;
  KEVENT idle;           // set while nothing is pending, completed or being delivered
};

constexpr size_t kStreamObjectOffset = round_up_16(sizeof(Pin));
constexpr size_t kStreamExtensionOffset =
    kStreamObjectOffset + round_up_16(sizeof(HW_STREAM_OBJECT));

// A pin block with a zeroed stream object of stream `index` (not opened, not listed); null
// without pool. The device object is referenced until pin_free.
Pin* pin_new(ClassDevice& device, ULONG index);
void pin_free(Pin* pin);
PHW_STREAM_OBJECT stream_of(Pin& pin);
inline bool pin_is_open(const Pin& pin) { return __atomic_load_n(&pin.open, __ATOMIC_ACQUIRE); }
// The pin of a stream object the class made; a verifier stop for any other.
Pin& pin_of_stream(PHW_STREAM_OBJECT stream);
// Closes every open pin of the device before the minidriver is uninitialised.
void pins_close_all(ClassDevice& device);
// Drops a data request's reference; the last one frees it (≤ DISPATCH_LEVEL).
void request_release(Request& request);
// The pin's delivery work item: runs the routines of its completed requests in order.
void data_deliver(PVOID pin);
// The minidriver completed data request `request` (≤ DISPATCH_LEVEL).
void data_completed(Request& request);

// A zeroed request for `command` on `device` (null: a device request); null without pool.
Request* request_new(ClassDevice& device, SRB_COMMAND command, PHW_STREAM_OBJECT stream);
void request_free(Request* request);
// Hands a device request (SRB_GET_STREAM_INFO and above) to the minidriver, or a stream control
// request to its stream, at PASSIVE_LEVEL and waits for its completion; the final status.
NTSTATUS request_run(ClassDevice& device, Request& request);

// The item of a property set with the given id, or null.
inline const KSPROPERTY_ITEM* item_of(const KSPROPERTY_SET& set, ULONG id) {
  for (ULONG i = 0; i < set.PropertiesCount; ++i)
    if (set.PropertyItem[i].PropertyId == id) return &set.PropertyItem[i];
  return nullptr;
}

// The registration a driver object made; null when it made none.
const HW_INITIALIZATION_DATA* registration_of(PDRIVER_OBJECT driver);

// A device property: the minidriver's property sets, checked for the item, MinProperty and
// MinData, then SRB_GET_DEVICE_PROPERTY or SRB_SET_DEVICE_PROPERTY (PASSIVE_LEVEL).
NTSTATUS device_property(ClassDevice& device, bool get, const void* property,
                         ULONG property_bytes, void* data, ULONG data_bytes, ULONG* returned);
// SRB_GET_DATA_INTERSECTION of stream `index` with `range` into `buffer` (PASSIVE_LEVEL).
NTSTATUS device_intersect(ClassDevice& device, ULONG index, const KSDATARANGE* range,
                          void* buffer, ULONG buffer_bytes, ULONG* returned);
// Open pins of stream `index` (for the instance count); takes the pins mutex.
ULONG pins_open_of(ClassDevice& device, ULONG index);

// What the request decoder calls for the class's devices, and its handle cleanup.
const ks::Dispatch& user_dispatch();
NTSTATUS user_cleanup(PDEVICE_OBJECT device, PIRP irp);

NTSTATUS class_pnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS class_power(PDEVICE_OBJECT device, PIRP irp);

}  // namespace ks::stream
