// What applications and the classes exchange through the I/O manager: the pin connect record and
// its identifiers, the object names of creates, the control codes, and the Pin and Connection
// property items.
#pragma once

#include "kernel/io_shared.h"
#include "ks/stream_header.h"

// ---- control codes -----------------------------------------------------------------------------
inline constexpr ULONG IOCTL_KS_PROPERTY =
    CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KS_WRITE_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KS_READ_STREAM =
    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);

// ---- object names ------------------------------------------------------------------------------
inline constexpr GUID KSNAME_Filter = {
    0x9B365890, 0x165F, 0x11D0, {0xA1, 0x95, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSNAME_Pin = {
    0x146F1A80, 0x4791, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// A pin create names KSNAME_Pin in this form, then '\', then the connect record and the format.
inline constexpr char16_t KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// ---- connecting a pin --------------------------------------------------------------------------
struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(KSIDENTIFIER) == 24);
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

inline constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
static_assert(sizeof(KSPRIORITY) == 8);
inline constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// Native: it carries a handle. The data format follows it directly.
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;

// ---- property items ----------------------------------------------------------------------------
inline constexpr ULONG KSPROPERTY_PIN_CINSTANCES = 0;
inline constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;
inline constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;
inline constexpr ULONG KSPROPERTY_PIN_DATARANGES = 3;
inline constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;
inline constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;

// The head of a variable answer (DATARANGES) or question (DATAINTERSECTION): Size counts the
// head and the items.
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
