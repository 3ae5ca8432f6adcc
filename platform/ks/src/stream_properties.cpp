// Device properties and format intersection as the class hands them to the minidriver, shared by
// the request decoder's table and the kernel-side filter client.
#include <cstring>

#include "stream_device.h"

namespace ks::stream {

// Follows the same checks as pin_property, but against the device's property sets in the stream
// header. The request is sent as a device command.
NTSTATUS device_property(ClassDevice& device, bool get, const void* property,
                         ULONG property_bytes, void* data, ULONG data_bytes, ULONG* returned) {
  if (returned != nullptr) *returned = 0;
  if (!device.initialized || device.descriptor == nullptr) return STATUS_DEVICE_NOT_READY;
  if (property == nullptr || property_bytes < sizeof(KSPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
  KSPROPERTY head;
  std::memcpy(&head, property, sizeof(head));
  const HW_STREAM_HEADER& header = device.descriptor->StreamHeader;
  ULONG set_index = 0;
  while (set_index < header.NumDevPropArrayEntries &&
         !(*header.DevicePropertiesArray[set_index].Set == head.Set))
    ++set_index;
  if (set_index == header.NumDevPropArrayEntries) return STATUS_NOT_FOUND;
  const KSPROPERTY_ITEM* item = item_of(header.DevicePropertiesArray[set_index], head.Id);
  if (item == nullptr || !(get ? item->GetSupported : item->SetSupported)) return STATUS_NOT_FOUND;
  if (property_bytes < item->MinProperty || data_bytes < item->MinData)
    return STATUS_BUFFER_TOO_SMALL;

  auto* copy =
      static_cast<KSPROPERTY*>(ExAllocatePoolWithTag(NonPagedPool, property_bytes, kPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, property, property_bytes);
  copy->Flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
  // The descriptor and copy stay valid because request_run waits for completion before copy is
  // freed.
  STREAM_PROPERTY_DESCRIPTOR descriptor{copy, set_index, data, property_bytes, data_bytes};
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (Request* request =
          request_new(device, get ? SRB_GET_DEVICE_PROPERTY : SRB_SET_DEVICE_PROPERTY, nullptr)) {
    request->srb.CommandData.PropertyInfo = &descriptor;
    status = request_run(device, *request);
    // The byte count is read before the request is freed, even when the status is a failure.
    if (returned != nullptr) *returned = request->srb.ActualBytesTransferred;
    request_free(request);
  }
  ExFreePoolWithTag(copy, kPoolTag);
  return status;
}

// Asks the minidriver for a format of stream index that matches range, written into buffer. The
// size written is reported through returned.
NTSTATUS device_intersect(ClassDevice& device, ULONG index, const KSDATARANGE* range,
                          void* buffer, ULONG buffer_bytes, ULONG* returned) {
  if (returned != nullptr) *returned = 0;
  if (!device.initialized || device.descriptor == nullptr) return STATUS_DEVICE_NOT_READY;
  // The const is cast away only because the structure's field is non-const.
  STREAM_DATA_INTERSECT_INFO info{index, const_cast<PKSDATARANGE>(range), buffer, buffer_bytes};
  Request* request = request_new(device, SRB_GET_DATA_INTERSECTION, nullptr);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  request->srb.CommandData.IntersectInfo = &info;
  const NTSTATUS status = request_run(device, *request);
  if (returned != nullptr) *returned = request->srb.ActualBytesTransferred;
  request_free(request);
  return status;
}

}  // namespace ks::stream
