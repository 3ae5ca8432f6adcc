// Device discovery and stream sections: what the reconfiguration learns about each device (host
// node, ownership, nickname, TX and RX stream entries with their channel names), the checks that
// decide whether a change notification needs a rebuild, and the writes that bind the host streams
// to the device entries they serve.
//
// Everything here runs at PASSIVE_LEVEL under the configuration and dispatch mutexes held by the
// caller (the reconfiguration or the notification work).
#pragma once

#include <string_view>

#include "SystemObject.h"
#include "kova/registers.h"

namespace orvane {

// ---- limits the host puts on what a device reports ------------------------------------------
// One data block is 2n+1 wire quadlets at the highest rates and DBS is one byte.
constexpr ULONG kMaxAudioChannels = 127;
constexpr ULONG kMaxMidiPortsPerEntry = 8;       // MIDI slots one stream carries
constexpr ULONG kMaxMidiPortsPerDirection = 16;  // ports the MIDI children can hold
// An entry must reach the end of `channel_names` (0x110 bytes).
constexpr ULONG kMinEntryQuadlets = 0x110 / 4;
constexpr ULONG kNameListBytes = 256;
constexpr ULONG kNameChars = kNameSlotBytes - 1;  // 32
constexpr ULONG kNicknameBytes = 64;

// Which stream section of the device: TX (device transmits, host listens) or RX.
enum class Section { Tx, Rx };

// ---- discovery ---------------------------------------------------------------------------------
// Host node and capabilities, ownership, nickname, both stream sections. The record's `sections`
// and `global` must hold this pass's copies. A device that is not active is not discovered and
// the call fails with the state untouched; any other failure leaves the device failed (or in the
// ownership state owner_claim set).
NTSTATUS device_discover(SystemObject& sys, DEVICE_RECORD& record, ULONG slot);
// The local host's node address into `host_node` and `host_bus`.
NTSTATUS host_address_read(DEVICE_RECORD& record);
// Settles the cached nickname against "KOVAII %016I64x": the registry value wins; a missing value
// is created from the device's nickname.
NTSTATUS nickname_sync(SystemObject& sys, DEVICE_RECORD& record);
NTSTATUS tx_entry_read(DEVICE_RECORD& record, ULONG i);
NTSTATUS rx_entry_read(DEVICE_RECORD& record, ULONG i);

// ---- change checks (notification work) --------------------------------------------------------
// Compares entry i's live registers with the cache; sets `*changed`, and the drop flag of the
// MIDI child when an entry's MIDI ports came or went. Never updates the cache.
NTSTATUS tx_entry_changed(DEVICE_RECORD& record, ULONG i, bool* changed);
NTSTATUS rx_entry_changed(DEVICE_RECORD& record, ULONG i, bool* changed);

// ---- binding host streams to device entries ---------------------------------------------------
// Writes host stream k's channel into its device entry: talk `iso_channel` then `start_index` 0,
// listen `iso_channel` then `speed`. Stops at the first failure.
NTSTATUS stream_channel_write(SystemObject& sys, ULONG k, ULONG kind);
// Sorts both stream tables by device GUID, then entry index, and closes any holes.
void stream_order(SystemObject& sys);
// Fills the output (talk) or input (listen) channel-name table for stream k from `*position` on
// and advances it. Positions stop at the table's end.
NTSTATUS channel_names_build(SystemObject& sys, ULONG* position, ULONG k, ULONG kind);
// Adds the record's channels to the host totals (output = its RX entries, input = its TX entries).
void channel_totals(SystemObject& sys, const DEVICE_RECORD& record);
// Writes `ac3_enable` of the device entries the two AC-3 routes use: the stream's mask, or 0.
NTSTATUS ac3_enable_write(SystemObject& sys, bool enable);

// ---- helpers shared by the parts above and by their readers -------------------------------------
// The record of the device a stream serves, or null when its slot is empty.
DEVICE_RECORD* stream_record(SystemObject& sys, const IsochStream& stream);
// The cached nickname: at most 64 bytes, ended by the first zero byte if there is one.
std::string_view cached_nickname(const DEVICE_RECORD& record);
// A cached channel name: at most 32 characters.
std::string_view slot_name(const char (&slot)[kNameSlotBytes]);

// Splits a KOVA_TEXT list of exactly 256 bytes into `channels` names. Names go into the 17 slots;
// channels past them or past the list's end get empty names. Fails when a name reaches 33
// characters or the bytes end inside a name.
NTSTATUS channel_names_split(const UCHAR (&list)[kNameListBytes], ULONG channels,
                             char (&slots)[kNameSlots][kNameSlotBytes]);

// Register byte offset of `field` in entry i of a section; STATUS_INVALID_PARAMETER when it lies
// outside the space the host addresses.
NTSTATUS entry_field_offset(const DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                            ULONG field, ULONG* byte_offset);
// The section's `count` and `entry_size`, read in one request.
NTSTATUS section_header_read(DEVICE_RECORD& record, Section section, ULONG* count,
                             ULONG* entry_size);
// The section's `entry_size`; STATUS_UNSUCCESSFUL when no entry of that size holds its names.
NTSTATUS entry_size_read(DEVICE_RECORD& record, Section section, ULONG* entry_size);
// One quadlet of entry i.
NTSTATUS entry_quadlet_read(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                            ULONG field, ULONG* value);
NTSTATUS entry_quadlet_write(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                             ULONG field, ULONG value);

constexpr ULONG section_count_max(Section section) {
  return section == Section::Tx ? kKovaTxCountMax : kKovaRxCountMax;
}
constexpr bool section_count_valid(Section section, ULONG count) {
  return count >= 1 && count <= section_count_max(section);
}
constexpr bool entry_size_valid(ULONG entry_size) {
  return entry_size >= kMinEntryQuadlets;
}

}  // namespace orvane
