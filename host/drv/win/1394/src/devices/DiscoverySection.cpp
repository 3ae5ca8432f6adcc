// Where the stream sections and their entries lie, and the quadlet reads and writes of them.
#include <cstddef>

#include "DeviceTable.h"
#include "Discovery.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// The section's start comes from the cached sections header, counted in quadlets; the header
// quadlet holding it is its field's byte offset divided by 4.
ULONG section_quadlets(const DEVICE_RECORD& record, Section section) {
  const size_t field = section == Section::Tx ? offsetof(KOVA_SECTIONS, tx_offset)
                                              : offsetof(KOVA_SECTIONS, rx_offset);
  return record.sections[field / 4];
}

// Offsets are worked out in 64 bits: a device's sizes must not wrap them onto another register.
NTSTATUS checked(ULONGLONG offset, ULONG* byte_offset) {
  // Anything above 32 bits would address something other than the intended register, so it is
  // refused.
  if (offset > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  *byte_offset = ULONG(offset);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS entry_field_offset(const DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                            ULONG field, ULONG* byte_offset) {
  // entry_size is in quadlets and field in bytes. For example, a section at quadlet 10 with
  // entry_size 16, i 2 and field 8 gives 40 + kKovaStreamEntries + 128 + 8.
  const ULONGLONG base = 4ull * section_quadlets(record, section) + kKovaStreamEntries;
  return checked(base + 4ull * entry_size * i + field, byte_offset);
}

// The header is two quadlets at the section's start: the entry count, then the entry size. The
// outputs are left untouched when the read fails.
NTSTATUS section_header_read(DEVICE_RECORD& record, Section section, ULONG* count,
                             ULONG* entry_size) {
  ULONG at = 0;
  NTSTATUS status = checked(4ull * section_quadlets(record, section), &at);
  if (!NT_SUCCESS(status)) return status;
  ULONG header[2] = {};
  status = register_read_quadlets(record, at, sizeof(header), header);
  if (!NT_SUCCESS(status)) return status;
  *count = header[0];
  *entry_size = header[1];
  return status;
}

// The count is dropped; an entry size that entry_size_valid refuses fails the call.
NTSTATUS entry_size_read(DEVICE_RECORD& record, Section section, ULONG* entry_size) {
  ULONG count = 0;
  const NTSTATUS status = section_header_read(record, section, &count, entry_size);
  if (!NT_SUCCESS(status)) return status;
  return entry_size_valid(*entry_size) ? status : STATUS_UNSUCCESSFUL;
}

NTSTATUS entry_quadlet_read(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                            ULONG field, ULONG* value) {
  ULONG at = 0;
  NTSTATUS status = entry_field_offset(record, section, entry_size, i, field, &at);
  if (!NT_SUCCESS(status)) return status;
  ULONG quadlet = 0;
  status = register_read_quadlets(record, at, sizeof(quadlet), &quadlet);
  // *value changes only on a successful read.
  if (NT_SUCCESS(status)) *value = quadlet;
  return status;
}

NTSTATUS entry_quadlet_write(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                             ULONG field, ULONG value) {
  ULONG at = 0;
  const NTSTATUS status = entry_field_offset(record, section, entry_size, i, field, &at);
  if (!NT_SUCCESS(status)) return status;
  return register_write_quadlets(record, at, sizeof(value), &value);
}

}  // namespace orvane
