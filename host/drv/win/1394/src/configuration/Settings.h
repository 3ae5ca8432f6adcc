// The settings store: every persistent setting is a value directly under the driver's service
// key. Each call opens and closes the key itself; nothing is cached.
#pragma once

#include "kernel/wdm.h"

namespace orvane {

// Value names.
inline constexpr char kSettingSampleRateIndex[] = "Sampling Rate Index";
inline constexpr char kSettingBufferSize[] = "Buffer Size In Samples";
inline constexpr char kSettingOperationMode[] = "Operation Mode";
inline constexpr char kSettingSampleRateLockMode[] = "Sample Rate Lock Mode";
inline constexpr char kSettingWdmEnable[] = "Wdm Enable Status";
inline constexpr char kSettingOutSpeakerConfig[] = "Out Speaker Config";
inline constexpr char kSettingInSpeakerConfig[] = "In Speaker Config";
inline constexpr char kSettingClockSource[] = "Clock Source";
inline constexpr char kSettingUseInternalClock[] = "Use Internal Clock Source";
inline constexpr char kSettingMasterGuid[] = "Master Device Unique ID";
inline constexpr char kSettingBreakOnEntry[] = "BreakOnEntry";  // under "Parameters"

// Defaults.
constexpr ULONG kDefaultSampleRateIndex = 2;
constexpr ULONG kDefaultBufferSize = 512;
constexpr ULONG kDefaultOperationMode = 1;
constexpr ULONG kDefaultSampleRateLockMode = 0;
constexpr ULONG kDefaultWdmEnable = 1;
constexpr ULONG kDefaultSpeakerConfig = 3;
constexpr ULONG kDefaultClockSource = 12;
constexpr ULONG kDefaultUseInternalClock = 0;

// Per-device and per-channel value names. `out` receives a zero-terminated name; 64 bytes hold
// every one of them.
constexpr size_t kSettingNameBytes = 64;
void name_device_disabled(char (&out)[kSettingNameBytes],
                          ULONGLONG guid);                           // "DeviceDisabled %016I64x"
void name_nickname(char (&out)[kSettingNameBytes], ULONGLONG guid);  // "KOVAII %016I64x"
enum class RouteSide { Out, In };
enum class RouteField { Device, Transceiver, Channel };
// "WDM Out Seq %003d Device Index", "... Transciever Index", "... Channel Index" (and "In").
void name_route(char (&out)[kSettingNameBytes], RouteSide side, ULONG position, RouteField field);
// "AC3%d Device Index", "AC3%d Transciever Index", "AC3%d Channel Index".
void name_ac3_route(char (&out)[kSettingNameBytes], ULONG route, RouteField field);

// Reads a REG_DWORD. A missing value is created with `fallback` (through a key opened for
// writing); the status is then that write's. On every failure `*value` holds `fallback`, so a
// caller that ignores the status still sees the default. A value of another type or size fails.
NTSTATUS settings_read(PCUNICODE_STRING service_path, const char* name, ULONG* value,
                       ULONG fallback);
NTSTATUS settings_write(PCUNICODE_STRING service_path, const char* name, ULONG value);

// REG_BINARY values are always 8 bytes (device GUIDs, little-endian).
NTSTATUS settings_read_binary(PCUNICODE_STRING service_path, const char* name, ULONGLONG* value);
NTSTATUS settings_write_binary(PCUNICODE_STRING service_path, const char* name, ULONGLONG value);

// REG_SZ values: the UTF-16 form of an ANSI text, terminator included. Reading copies at most
// `capacity - 1` characters and always terminates `text`.
NTSTATUS settings_read_string(PCUNICODE_STRING service_path, const char* name, char* text,
                              size_t capacity);
NTSTATUS settings_write_string(PCUNICODE_STRING service_path, const char* name, const char* text);

// The "DeviceDisabled %016I64x" state of a device. Only active (1) and disabled (5) are stored
// states: any other stored value reads as active, and the writer refuses others.
NTSTATUS settings_device_state_read(PCUNICODE_STRING service_path, ULONGLONG guid, ULONG* state);
NTSTATUS settings_device_state_write(PCUNICODE_STRING service_path, ULONGLONG guid, ULONG state);

}  // namespace orvane
