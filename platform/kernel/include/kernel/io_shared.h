// I/O values that drivers and user mode share: control codes, file access rights, share modes.
#pragma once

#include "kernel/object.h"
#include "kernel/types.h"

using DEVICE_TYPE = ULONG;

constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x0000002F;
constexpr DEVICE_TYPE FILE_DEVICE_SOUND = 0x0000001D;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;

// Transfer methods (the low two bits of a control code).
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;

// Access the caller's handle needs (bits 14-15 of a control code).
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_SPECIAL_ACCESS = FILE_ANY_ACCESS;
constexpr ULONG FILE_READ_ACCESS = 0x0001;
constexpr ULONG FILE_WRITE_ACCESS = 0x0002;

constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) {
  return code & 3;
}
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) {
  return (code & 0xFFFF0000) >> 16;
}
constexpr ULONG ACCESS_FROM_CTL_CODE(ULONG code) {
  return (code >> 14) & 3;
}

// File access rights (what a handle to a device grants) and their generic mapping.
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
constexpr ACCESS_MASK FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA |
                                           FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                           FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Share modes (recorded, not enforced on device opens).
constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;
