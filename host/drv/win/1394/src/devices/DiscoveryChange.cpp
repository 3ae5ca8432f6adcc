// Change checks after a device reported that a stream section changed: does the live section
// still match what the last discovery cached? They only compare; the reconfiguration a change
// triggers re-reads everything.
#include <cstddef>

#include "Discovery.h"
#include "kova/registers.h"

namespace orvane {

namespace {

struct SectionView {
  Section section;
  ULONG cached_count;
  ULONG audio_field;
  ULONG midi_field;
  UCHAR* drop_midi;  // the MIDI child this section feeds
};

SectionView view_of(DEVICE_RECORD& record, Section section) {
  if (section == Section::Tx)
    return {section, record.tx_count, offsetof(KOVA_TX_ENTRY, audio_channels),
            offsetof(KOVA_TX_ENTRY, midi_ports), &record.drop_midi_in};
  return {section, record.rx_count, offsetof(KOVA_RX_ENTRY, audio_channels),
          offsetof(KOVA_RX_ENTRY, midi_ports), &record.drop_midi_out};
}

ULONG cached_audio(const DEVICE_RECORD& record, Section section, ULONG i) {
  return section == Section::Tx ? record.tx_entries[i].audio_channels
                                : record.rx_entries[i].audio_channels;
}

ULONG cached_midi(const DEVICE_RECORD& record, Section section, ULONG i) {
  return section == Section::Tx ? record.tx_entries[i].midi_ports : record.rx_entries[i].midi_ports;
}

bool cached_midi_any(const DEVICE_RECORD& record, const SectionView& v) {
  for (ULONG j = 0; j < v.cached_count && j < section_count_max(v.section); ++j)
    if (cached_midi(record, v.section, j) != 0) return true;
  return false;
}

// Did MIDI ports come or go? A layout discovery would refuse is not scanned: its count bounds
// nothing (a count of 0xFFFFFFFF would mean billions of reads under both mutexes).
NTSTATUS midi_check(DEVICE_RECORD& record, const SectionView& v, ULONG count, ULONG entry_size,
                    ULONG i, bool* midi_changed) {
  if (!section_count_valid(v.section, count) || !entry_size_valid(entry_size)) {
    *midi_changed = cached_midi_any(record, v);
    return STATUS_SUCCESS;
  }
  if (i >= count && cached_midi(record, v.section, i) != 0) *midi_changed = true;
  for (ULONG j = v.cached_count; j < count && !*midi_changed; ++j) {
    ULONG ports = 0;
    if (!NT_SUCCESS(entry_quadlet_read(record, v.section, entry_size, j, v.midi_field, &ports)))
      return STATUS_UNSUCCESSFUL;
    if (ports != 0) *midi_changed = true;
  }
  if (i < count) {
    ULONG ports = 0;
    if (!NT_SUCCESS(entry_quadlet_read(record, v.section, entry_size, i, v.midi_field, &ports)))
      return STATUS_UNSUCCESSFUL;
    if (ports != cached_midi(record, v.section, i)) *midi_changed = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS entry_changed(DEVICE_RECORD& record, Section section, ULONG i, bool* changed) {
  *changed = false;
  if (i >= section_count_max(section)) return STATUS_INVALID_PARAMETER;
  const SectionView v = view_of(record, section);
  ULONG count = 0, entry_size = 0;
  if (!NT_SUCCESS(section_header_read(record, section, &count, &entry_size)))
    return STATUS_UNSUCCESSFUL;

  if (count != v.cached_count || !entry_size_valid(entry_size)) {
    *changed = true;
  } else {
    ULONG value = 0;
    if (!NT_SUCCESS(entry_quadlet_read(record, section, entry_size, i, 0, &value)))
      return STATUS_UNSUCCESSFUL;
    if (value == kKovaIsoChannelNone) {
      *changed = true;
    } else {
      if (!NT_SUCCESS(entry_quadlet_read(record, section, entry_size, i, v.audio_field, &value)))
        return STATUS_UNSUCCESSFUL;
      if (value != cached_audio(record, section, i)) *changed = true;
    }
  }

  // Once the MIDI child is marked for dropping, nothing more can be learnt about MIDI here.
  if (*v.drop_midi) return STATUS_SUCCESS;
  bool midi_changed = false;
  const NTSTATUS status = midi_check(record, v, count, entry_size, i, &midi_changed);
  if (midi_changed) {
    *changed = true;
    *v.drop_midi = 1;
  }
  return status;
}

}  // namespace

NTSTATUS tx_entry_changed(DEVICE_RECORD& record, ULONG i, bool* changed) {
  return entry_changed(record, Section::Tx, i, changed);
}

NTSTATUS rx_entry_changed(DEVICE_RECORD& record, ULONG i, bool* changed) {
  return entry_changed(record, Section::Rx, i, changed);
}

}  // namespace orvane
