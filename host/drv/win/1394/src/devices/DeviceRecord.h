// The device table's record of one device slot.
#pragma once

#include "kernel/wdm.h"
#include "kova/guid64.h"

namespace orvane {

// Device states (also reported to user mode in DEVICE_INFO).
constexpr ULONG kDeviceStateEmpty = 0;
constexpr ULONG kDeviceStateActive = 1;
constexpr ULONG kDeviceStateStreamFailed = 2;
constexpr ULONG kDeviceStateOwnerError = 3;
constexpr ULONG kDeviceStateDisabled = 5;
constexpr ULONG kDeviceStateFailed = 6;
constexpr ULONG kDeviceStateRemoved = 7;
constexpr ULONG kDeviceStateOwnedElsewhere = 8;

constexpr ULONG kNameSlots = 17;
// A name holds at most 32 characters; the 33rd byte keeps every slot terminated.
constexpr ULONG kNameSlotBytes = 33;
constexpr ULONG kGlobalCopyBytes = 360;
constexpr ULONG kClaimNever = 0xFFFFFFFF;

struct TX_ENTRY_CACHE {
  ULONG iso_channel;
  ULONG audio_channels;
  ULONG midi_ports;
  ULONG speed;
  char names[kNameSlots][kNameSlotBytes];
};

struct RX_ENTRY_CACHE {
  ULONG audio_channels;
  ULONG midi_ports;
  ULONG iso_channel;
  ULONG start_index;
  char names[kNameSlots][kNameSlotBytes];
  ULONG ac3_caps;
  ULONG ac3_enable;
};

// Where a device's discovery failed, and on what: two passes in a row that fail alike leave the
// device out (see DiscoveryFailure.h).
enum DiscoveryStep : ULONG {
  kDiscoveryOk = 0,
  kDiscoveryHostAddress,
  kDiscoveryOwnership,
  kDiscoveryHostCapabilities,
  kDiscoveryNickname,
  kDiscoverySectionCounts,  // detail: the TX and RX counts read
  kDiscoveryEntries,
};

struct DISCOVERY_FAILURE {
  ULONG step;  // DiscoveryStep
  NTSTATUS status;
  ULONG detail[2];
};

struct NOTIFY_RANGE {
  USHORT offset_high;
  USHORT length;
  ULONG offset_low;
};

struct DEVICE_RECORD {
  ULONG model;
  PDEVICE_OBJECT target;  // the device's 1394 target; set = slot in use
  ULONG* generation;      // the function object's bus generation word
  ULONG claim_generation;
  UCHAR host_caps[4];  // packet-based, start-on-cycle, header insertion, returns header
  UCHAR host_node;
  ULONG host_bus;
  ULONG tx_count;
  TX_ENTRY_CACHE tx_entries[4];
  ULONG rx_count;
  RX_ENTRY_CACHE rx_entries[4];
  ULONG sections[10];
  UCHAR global[kGlobalCopyBytes];
  NOTIFY_RANGE notify_range;
  PVOID notify_context;
  PMDL notify_mdl;
  HANDLE notify_handle;
  ULONG notify_count;
  ULONG notify_quadlet;
  // The `owner` value this host's last claim wrote (its node ID then, and the range above): after
  // a reset renumbers the host, finding it still means this host's claim.
  ULONGLONG claimed_owner;
  ULONG state;
  PDEVICE_OBJECT pdo;
  ULONGLONG guid64;
  HANDLE open_handle;  // interface handle held by the control device's open
  HANDLE pin_handle;   // interface handle held during a reconfiguration
  UCHAR midi_in_child;
  UCHAR midi_out_child;
  ULONG model_instance;
  UCHAR drop_midi_out;
  UCHAR drop_midi_in;
  UCHAR streaming;                      // enabled by the last pass that started the devices
  DISCOVERY_FAILURE discovery_failure;  // of the last discovery; step kDiscoveryOk = none
  // Failed discovery alike on consecutive passes: kept out of streaming (kDeviceStateStreamFailed)
  // until it is plugged again, the bus resets or it reports new sections.
  UCHAR left_out;
};

// A device in a slot that takes part in the bus configuration.
inline bool device_active(const DEVICE_RECORD& record) {
  return record.target != nullptr && record.state == kDeviceStateActive;
}

}  // namespace orvane
