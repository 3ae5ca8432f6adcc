// What drivers may ask about a device node: its properties and its registry keys.
#include <cstring>

#include "io_private.h"
#include "kernel/emu/Registry.h"
#include "pnp_private.h"

namespace kern {

namespace {

// Native byte order, four bytes.
std::vector<uint8_t> ulong_bytes(ULONG value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The property's bytes; empty when the device does not have it.
std::vector<uint8_t> property_of(const DeviceNode& node, DEVICE_REGISTRY_PROPERTY property) {
  // An empty string counts as "no such property", not as an empty value.
  auto text = [](std::u16string_view s) {
    return s.empty() ? std::vector<uint8_t>() : sz_bytes(s);
  };
  switch (property) {
    case DevicePropertyHardwareID:
      return node.hardware_ids.empty() ? std::vector<uint8_t>() : multi_sz_bytes(node.hardware_ids);
    case DevicePropertyCompatibleIDs:
      return node.compatible_ids.empty() ? std::vector<uint8_t>()
                                         : multi_sz_bytes(node.compatible_ids);
    case DevicePropertyDeviceDescription:
      return text(node.description);
    case DevicePropertyLocationInformation:
      return text(node.location);
    case DevicePropertyDriverKeyName:
      return text(node.driver_key);
    case DevicePropertyClassGuid:
      return node.service ? sz_bytes(guid_text(node.service->options.class_guid, true))
                          : std::vector<uint8_t>();
    case DevicePropertyPhysicalDeviceObjectName:
      // The PDO's own object name, as kept in its device object extension.
      return text(node.pdo->DeviceObjectExtension->name);
    case DevicePropertyEnumeratorName:
      // The device ID up to its first backslash: "ROOT\FOO" gives "ROOT". An ID with no backslash
      // is returned whole, since `find` gives npos.
      return text(std::u16string_view(node.device_id).substr(0, node.device_id.find(u'\\')));
    case DevicePropertyAddress:
      // `query_capabilities` presets Address and UINumber to 0xFFFFFFFF before the IRP goes down,
      // so a value still equal to it means the bus never set one and the property is absent.
      return node.caps.Address == 0xFFFFFFFF ? std::vector<uint8_t>()
                                             : ulong_bytes(node.caps.Address);
    case DevicePropertyUINumber:
      return node.caps.UINumber == 0xFFFFFFFF ? std::vector<uint8_t>()
                                              : ulong_bytes(node.caps.UINumber);
    case DevicePropertyBusTypeGuid: {
      // Bus properties exist only once a bus-information query succeeded for this node.
      if (!node.has_bus_info) return {};
      std::vector<uint8_t> bytes(sizeof(GUID));
      std::memcpy(bytes.data(), &node.bus_info.BusTypeGuid, sizeof(GUID));
      return bytes;
    }
    case DevicePropertyLegacyBusType:
      return node.has_bus_info ? ulong_bytes(ULONG(node.bus_info.LegacyBusType))
                               : std::vector<uint8_t>();
    case DevicePropertyBusNumber:
      return node.has_bus_info ? ulong_bytes(node.bus_info.BusNumber) : std::vector<uint8_t>();
    default:
      return {};
  }
}

// Raises a verifier stop for a device the PnP manager has no node for. Filter or function device
// objects above a PDO count as unknown too, since `by_pdo` is keyed by PDO.
DeviceNode& node_of_pdo(PnpManager::Impl& pnp, PDEVICE_OBJECT device, const char* caller) {
  auto it = pnp.by_pdo.find(device);
  if (it == pnp.by_pdo.end())
    verifier_stop("%s(%p): not a PDO the PnP manager knows", caller, static_cast<void*>(device));
  return *it->second;
}

}  // namespace

}  // namespace kern

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                             ULONG buffer_length, PVOID buffer, PULONG result_length) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoGetDeviceProperty above PASSIVE_LEVEL");
  *result_length = 0;
  switch (property) {
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
    case DevicePropertyClassName:
    case DevicePropertyManufacturer:
    case DevicePropertyFriendlyName:
      return STATUS_OBJECT_NAME_NOT_FOUND;  // nothing here ever sets these
    default:
      // This relies on the enum order: every supported property sorts at or below
      // DevicePropertyUINumber.
      if (property > DevicePropertyUINumber) return STATUS_INVALID_PARAMETER;
  }
  kern::PnpManager::Impl& pnp = kern::pnp_of(device);
  std::vector<uint8_t> data;
  {
    std::lock_guard guard(pnp.lock);
    // The bytes are copied out under the lock, so the copy into the caller's buffer happens with
    // the lock released.
    data = kern::property_of(kern::node_of_pdo(pnp, device, "IoGetDeviceProperty"), property);
  }
  if (data.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *result_length = ULONG(data.size());
  // The needed size is already in `*result_length`. For example, an 8-byte value with a 4-byte
  // buffer returns 8 and this status, so the caller can retry with a buffer of that size.
  if (buffer_length < data.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, data.data(), data.size());
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG type, ACCESS_MASK access,
                                 PHANDLE key) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoOpenDeviceRegistryKey above PASSIVE_LEVEL");
  *key = nullptr;
  kern::PnpManager::Impl& pnp = kern::pnp_of(device);
  std::u16string path;
  {
    std::lock_guard guard(pnp.lock);
    const kern::DeviceNode& node = kern::node_of_pdo(pnp, device, "IoOpenDeviceRegistryKey");
    // An unidentified node has no instance path yet, so neither key path could be built.
    if (!node.identified) return STATUS_INVALID_DEVICE_REQUEST;
    if (type == PLUGPLAY_REGKEY_DEVICE)
      path = kern::enum_key_of(node) + u"\\Device Parameters";
    else if (type == PLUGPLAY_REGKEY_DRIVER && !node.driver_key.empty())
      path = kern::class_key_path(node.driver_key);
    else
      return STATUS_INVALID_PARAMETER;
  }
  // Created first because `ZwOpenKey` only opens an existing key. A driver asking for its Device
  // Parameters key before anything was written there still gets a handle.
  pnp.kernel.registry().create_key(path);
  // The UNICODE_STRING points into `path`, which lives until `ZwOpenKey` has returned.
  UNICODE_STRING name{USHORT(path.size() * sizeof(WCHAR)), USHORT(path.size() * sizeof(WCHAR)),
                      path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                             nullptr);
  return ZwOpenKey(key, access, &attributes);
}
