// The device table: how a started device enters and leaves it, register access over 1394,
// ownership of a device's `owner` word, the notification address each owned device writes to,
// the work that follows a notification, and the small operations the whole device manager
// shares (queueing reconfiguration and teardown, the clients' notification events).
#pragma once

#include "SystemObject.h"

namespace orvane {

// ---- arrival and removal -------------------------------------------------------------------
// Registers a started device. `*slot` comes in as the slot the device already holds (5 when
// none) and goes out as the slot it holds now (5 when none was free).
NTSTATUS device_arrival(SystemObject& sys, PDEVICE_OBJECT target, ULONG* slot,
                        PUNICODE_STRING service_path, PDEVICE_OBJECT pdo, ULONG* generation);
// Unregisters slot 0..4. The caller holds the configuration and dispatch mutexes. Returns the
// streams' destroy result.
ULONG device_removal(SystemObject& sys, ULONG slot);

NTSTATUS device_slot_free(SystemObject& sys, ULONG* slot);
bool device_registered(const SystemObject& sys, PDEVICE_OBJECT target);
// The lowest instance number no other registered device of `model` holds.
ULONG model_instance_free(const SystemObject& sys, ULONG model);

// ---- register access -------------------------------------------------------------------------
// Asynchronous 1394 read or write of `bytes` at (offset_high, offset_low) with the record's
// current generation; a failure other than a time-out fetches a fresh generation and tries again
// at once, 11 attempts in all. No byte swap.
NTSTATUS device_read(DEVICE_RECORD& record, ULONG bytes, void* buffer, USHORT offset_high,
                     ULONG offset_low);
NTSTATUS device_write(DEVICE_RECORD& record, ULONG bytes, const void* buffer, USHORT offset_high,
                      ULONG offset_low);
// The same with every quadlet converted: big-endian to host after a successful read; host to
// big-endian in place before the write (the buffer stays converted).
NTSTATUS device_read_quadlets(DEVICE_RECORD& record, ULONG bytes, void* buffer,
                              USHORT offset_high, ULONG offset_low);
NTSTATUS device_write_quadlets(DEVICE_RECORD& record, ULONG bytes, void* buffer,
                               USHORT offset_high, ULONG offset_low);
// Register byte offsets from the register base (the one addressing rule); offsets at or above
// 0x20000000 fail with STATUS_INVALID_PARAMETER instead of wrapping.
NTSTATUS register_read_quadlets(DEVICE_RECORD& record, ULONG byte_offset, ULONG bytes,
                                void* buffer);
NTSTATUS register_write_quadlets(DEVICE_RECORD& record, ULONG byte_offset, ULONG bytes,
                                 void* buffer);
// Register byte offset of `field` in the global section, worked out in 64 bits: a section offset
// the device gives must not wrap onto a low register (STATUS_INVALID_PARAMETER).
NTSTATUS global_field_offset(const DEVICE_RECORD& record, ULONG field, ULONG* byte_offset);

// ---- ownership -------------------------------------------------------------------------------
// This host's owner value for the record (node ID from host_bus/host_node, the notification
// range's 48-bit offset).
ULONGLONG owner_value_of(const DEVICE_RECORD& record);
NTSTATUS owner_claim(SystemObject& sys, DEVICE_RECORD& record, ULONG slot);
NTSTATUS owner_release(SystemObject& sys, ULONG slot);
NTSTATUS address_range_free(DEVICE_RECORD& record);
// Gives `owner` back and frees the range of a device that stays registered, so the next
// discovery claims it again.
void owner_drop(SystemObject& sys, ULONG slot);

// ---- notifications ---------------------------------------------------------------------------
void bus_reset_followup(SystemObject& sys);
void client_event_set(SystemObject& sys, ULONG event);
void client_ready_clear(SystemObject& sys);

// ---- work items ------------------------------------------------------------------------------
// Queues the reconfiguration unless one is pending (the pending flag is guarded by the dispatch
// mutex, which the caller holds). Clears InterfaceReady first, unless the caller just did.
void reconfigure_queue(SystemObject& sys, bool ready_cleared = false);
// Queues reconfiguration without looking at the pending flag (removal with a surprise removal
// outstanding).
void reconfigure_queue_always(SystemObject& sys, bool ready_cleared = false);
// Queues the teardown; the only place the outstanding-teardown counter grows. Clears
// InterfaceReady, unless the caller just did.
void teardown_queue(SystemObject& sys, bool ready_cleared = false);

// Hands a record's interface handles (open and pin) to a work item that closes them a
// millisecond later; the record no longer holds them.
void device_handles_release(SystemObject& sys, DEVICE_RECORD& record);
// Reads the device's `owner` word (host order).
NTSTATUS owner_read(DEVICE_RECORD& record, ULONGLONG* owner);

// Counter ticks per 125 us bus cycle for a performance-counter frequency (64-bit arithmetic).
ULONG counter_ticks_per_cycle(LONGLONG frequency);

}  // namespace orvane
