// Requests that report state: generation, configuration ROM, node addresses, host information
// and the cycle time.
#include <cstddef>
#include <cstring>

#include "bus_private.h"
#include "kova/byte_order.h"

namespace ieee1394 {

namespace {

ULONG leaf_bytes(const char* text) {
  const size_t chars = std::strlen(text);
  // The text is rounded up to whole quadlets, with one quadlet reserved for an empty text. For
  // example, 5 characters take 2 quadlets, so the leaf is offsetof(TL_Data) plus 8.
  const size_t quadlets = chars == 0 ? 1 : (chars + 3) / 4;
  return ULONG(offsetof(TEXTUAL_LEAF, TL_Data) + 4 * quadlets);
}

// A leaf from the kept ROM text: header, descriptor type 0, language 0, ASCII zero padded.
void fill_leaf(PTEXTUAL_LEAF leaf, const char* text) {
  const ULONG bytes = leaf_bytes(text);
  std::memset(leaf, 0, bytes);
  // TL_Length counts quadlets from TL_Spec_Id on, excluding the header word. Because of the
  // memset, the spec, type, language and padding fields are all zero.
  leaf->TL_Length = USHORT((bytes - offsetof(TEXTUAL_LEAF, TL_Spec_Id)) / 4);
  std::memcpy(leaf->TL_Data, text, std::strlen(text));
}

// One optional output: null asks for its size; a short buffer fails the request.
bool give(ULONG needed, ULONG* size, void* buffer) {
  // The size is always overwritten with the need. A null buffer counts as fitting so that a size
  // query succeeds, and the caller fills the output only when the buffer is non-null.
  const bool fits = buffer == nullptr || *size >= needed;
  *size = needed;
  return fits;
}

}  // namespace

NTSTATUS get_generation_count(DevicePdo& pdo, GET_GENERATION_COUNT& r) {
  r.GenerationCount = pdo.bus->controller->generation();
  return STATUS_SUCCESS;
}

NTSTATUS get_configuration_info(DevicePdo& pdo, GET_CONFIGURATION_INFO& r) {
  if (r.ConfigRom == nullptr) return STATUS_INVALID_PARAMETER;
  const RomInfo& rom = pdo.rom;
  // As read from the wire: big-endian quadlets.
  r.ConfigRom->CR_Info = kova::host_to_be32(rom.bus_info[0]);
  r.ConfigRom->CR_Signiture = kova::host_to_be32(rom.bus_info[1]);
  r.ConfigRom->CR_BusInfoBlockCaps = kova::host_to_be32(rom.bus_info[2]);
  r.ConfigRom->CR_Node_UniqueID[0] = kova::host_to_be32(rom.bus_info[3]);
  r.ConfigRom->CR_Node_UniqueID[1] = kova::host_to_be32(rom.bus_info[4]);
  r.ConfigRom->CR_Root_Info = kova::host_to_be32(rom.root_header);

  // Each size field is updated even when an earlier output was too small, so a single call reports
  // all three sizes.
  bool fits = give(4 * rom.unit_directory_quadlets, &r.UnitDirectoryBufferSize, r.UnitDirectory);
  if (fits && r.UnitDirectory != nullptr)
    for (uint32_t i = 0; i < rom.unit_directory_quadlets; ++i)
      static_cast<ULONG*>(r.UnitDirectory)[i] = kova::host_to_be32(rom.unit_directory[i]);
  const Topology t = pdo.bus->controller->topology();
  uint16_t node = 0;
  // The result is ignored: a device missing from the topology leaves node at 0.
  node_of(pdo, t, &node);
  r.UnitDirectoryLocation.IA_Destination_ID = node_address_from(node);
  // For example, a unit directory index of 5 lies 20 bytes past kConfigRomOffset.
  const uint64_t unit = kConfigRomOffset + 4ull * rom.unit_directory_index;
  r.UnitDirectoryLocation.IA_Destination_Offset.Off_High = USHORT(unit >> 32);
  r.UnitDirectoryLocation.IA_Destination_Offset.Off_Low = ULONG(unit);

  const bool vendor_fits = give(leaf_bytes(rom.vendor_name), &r.VendorLeafBufferSize, r.VendorLeaf);
  if (vendor_fits && r.VendorLeaf != nullptr) fill_leaf(r.VendorLeaf, rom.vendor_name);
  const bool model_fits = give(leaf_bytes(rom.model_name), &r.ModelLeafBufferSize, r.ModelLeaf);
  if (model_fits && r.ModelLeaf != nullptr) fill_leaf(r.ModelLeaf, rom.model_name);
  // Any short buffer fails the whole call, but outputs that did fit have already been written.
  return fits && vendor_fits && model_fits ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS get_address(DevicePdo& pdo, GET_ADDR_FROM_DEVICE_OBJECT& r) {
  const Topology t = pdo.bus->controller->topology();
  uint16_t node = t.local_node_id;
  // With USE_LOCAL_NODE the host's node is returned without looking the device up.
  if ((r.fulFlags & USE_LOCAL_NODE) == 0 && !node_of(pdo, t, &node)) return STATUS_NO_SUCH_DEVICE;
  r.NodeAddress = node_address_from(node);
  return STATUS_SUCCESS;
}

NTSTATUS get_local_host_info(DevicePdo& pdo, GET_LOCAL_HOST_INFORMATION& r) {
  if (r.Information == nullptr) return STATUS_INVALID_PARAMETER;
  const Controller& c = *pdo.bus->controller;
  switch (r.nLevel) {
    case GET_HOST_UNIQUE_ID:
      static_cast<GET_LOCAL_HOST_INFO1*>(r.Information)->UniqueId.QuadPart =
          LONGLONG(c.host_guid());
      return STATUS_SUCCESS;
    case GET_HOST_CAPABILITIES: {
      auto* info = static_cast<GET_LOCAL_HOST_INFO2*>(r.Information);
      info->HostCapabilities = c.host_capabilities();
      info->MaxAsyncReadRequest = 2048;  // S400 payload
      info->MaxAsyncWriteRequest = 2048;
      return STATUS_SUCCESS;
    }
    default:
      // Any other information level is refused, and r.Information is left unwritten.
      return STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS query_cycle_time(DevicePdo& pdo, ISOCH_QUERY_CYCLE_TIME& r) {
  // The controller is queried with this device's GUID, so the reading may differ per device.
  r.CycleTime = cycle_time_from(pdo.bus->controller->cycle_time_query(pdo.guid));
  return STATUS_SUCCESS;
}

}  // namespace ieee1394
