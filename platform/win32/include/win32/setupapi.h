// SetupAPI, as far as finding the paths of a device interface class goes: a device-information
// set is a snapshot of the class's interfaces taken when it is made.
#pragma once

#include "win32/registry.h"
#include "win32/window.h"

using HDEVINFO = PVOID;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPINT_ACTIVE = 0x1;
constexpr DWORD SPINT_DEFAULT = 0x2;
constexpr DWORD SPINT_REMOVED = 0x4;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// cbSize is the fixed part's size: sizeof of this record.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// DIGCF_DEVICEINTERFACE with a class GUID only (else ERROR_INVALID_PARAMETER); DIGCF_PRESENT
// keeps the enabled interfaces. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR enumerator, HWND parent, DWORD flags);
// ERROR_NO_MORE_ITEMS past the last interface of `class_guid`; ERROR_INVALID_USER_BUFFER for a
// wrong cbSize.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* class_guid,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data);
// `required` gets the detail size the path needs; ERROR_INSUFFICIENT_BUFFER when the given one is
// smaller (a null detail with size 0 asks for the size). A `device` record (cbSize checked) names
// the interface's device for SetupDiGetDeviceRegistryPropertyA.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      PDWORD required, PSP_DEVINFO_DATA device);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;
// A device property as of the set's making, for a device record filled by
// SetupDiGetDeviceInterfaceDetailA. Only SPDRP_DEVICEDESC (REG_SZ, the node's device text) is
// kept; any other property, or a node without a text, gives ERROR_INVALID_DATA.
// ERROR_INSUFFICIENT_BUFFER (with `required` set) when the text and its terminator do not fit.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD type, PBYTE buffer, DWORD size, PDWORD required);
// The interface's "Device Parameters" key, where its driver keeps values such as "FriendlyName":
// HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{CLASS GUID}\<link>\Device Parameters,
// the link in kernel form ("\??\...") with every backslash as '#'. INVALID_HANDLE_VALUE with the
// registry's error (ERROR_FILE_NOT_FOUND while the driver has not made it) on failure.
HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, DWORD reserved,
                                      REGSAM desired);
using HINF = PVOID;
// The same key, made when missing (with the registry's rules for a process that is not
// elevated). No INF section is run: `inf` and `section` must be null.
HKEY SetupDiCreateDeviceInterfaceRegKeyA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                         DWORD reserved, REGSAM desired, HINF inf,
                                         LPCSTR section);
