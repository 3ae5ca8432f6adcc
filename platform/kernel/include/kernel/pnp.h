// The PnP and power managers as drivers see them: re-enumeration, device properties, device
// interfaces and the few power calls our drivers make.
#pragma once

#include "kernel/io.h"
#include "kernel/types.h"

// ---- PnP ---------------------------------------------------------------------------------------
// Queues a re-enumeration of `pdo`'s relations on the PnP thread; returns at once. Callable up to
// DISPATCH_LEVEL. Only BusRelations is acted on.
void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);

enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
};

// Strings come back UTF-16 with their terminator, ID lists as REG_MULTI_SZ. A short buffer gives
// STATUS_BUFFER_TOO_SMALL with the needed length in *ResultLength; a property the device does not
// have gives STATUS_OBJECT_NAME_NOT_FOUND. PASSIVE_LEVEL only.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// Device key: Enum\<instance path>\Device Parameters; driver key: the node's key under
// Control\Class. The handle is a kernel handle; close it with ZwClose.
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// What a bus driver answers to IRP_MN_QUERY_BUS_INFORMATION (paged pool; the PnP manager frees it).
enum INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  PCIBus = 5,
  PNPBus = 15,
};
struct PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

// ---- device interfaces -------------------------------------------------------------------------
// The link is "\??\<instance path, '\' as '#'>#{guid in lower case}" plus "\<reference>" when a
// reference string is given. Registering the same interface again returns the same link. The
// link's buffer is paged pool; free it with RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName);
// Enabling makes the link openable and raises an arrival notice; disabling a removal notice.
// Enabling an enabled interface gives STATUS_OBJECT_NAME_EXISTS, disabling an inactive one
// STATUS_OBJECT_NAME_NOT_FOUND. The PnP manager disables whatever is still enabled when the
// device is removed.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// The interface's own registry key, opened or created, for a registered link in kernel or user
// form; any other name gives STATUS_OBJECT_NAME_NOT_FOUND. PASSIVE_LEVEL only.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey);

constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;
// A REG_MULTI_SZ-style list of links (kernel form), from paged pool: free it with ExFreePool. No
// match gives an empty list (two terminators). A non-null PDO narrows the list to that device.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList);

// ---- power -------------------------------------------------------------------------------------
// Recorded per device object (the PnP manager's snapshot shows it); returns the previous state.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Power IRPs are not serialised here, so there is nothing to start.
void PoStartNextPowerIrp(PIRP Irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
