// Reading one TX or RX stream entry into the device record's cache.
#include <cstring>
#include <span>

#include "DeviceTable.h"
#include "Discovery.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// The four scalar quadlets every entry starts with, in the section's own order.
struct EntryHead {
  ULONG quadlets[4];
};

// Reads `bytes` starting at byte `field` of entry i; nothing is read when the offset does not fit
// in 32 bits.
NTSTATUS entry_run_read(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                        ULONG field, ULONG bytes, void* buffer) {
  ULONG at = 0;
  const NTSTATUS status = entry_field_offset(record, section, entry_size, i, field, &at);
  if (!NT_SUCCESS(status)) return status;
  return register_read_quadlets(record, at, bytes, buffer);
}

// Both counts are bounded before anything is sized by them.
bool counts_acceptable(ULONG audio_channels, ULONG midi_ports) {
  return audio_channels <= kMaxAudioChannels && midi_ports <= kMaxMidiPortsPerEntry;
}

// The names of an entry: nothing to read when it has no audio channels.
NTSTATUS names_read(DEVICE_RECORD& record, Section section, ULONG entry_size, ULONG i,
                    ULONG audio_channels, char (&slots)[kNameSlots][kNameSlotBytes]) {
  // Zeroed first, so an entry without channels, or a failed read, leaves no names from an earlier
  // discovery.
  std::memset(slots, 0, sizeof(slots));
  if (audio_channels == 0) return STATUS_SUCCESS;
  ULONG quadlets[kNameListBytes / 4];
  const NTSTATUS status =
      entry_run_read(record, section, entry_size, i, offsetof(KOVA_TX_ENTRY, channel_names),
                     sizeof(quadlets), quadlets);
  if (!NT_SUCCESS(status)) return status;
  UCHAR list[kNameListBytes];
  const std::span<const uint32_t> field(quadlets);
  // The bytes are taken one at a time through kova::text_char from the quadlets read, not copied
  // raw.
  for (ULONG b = 0; b < kNameListBytes; ++b) list[b] = UCHAR(kova::text_char(field, b));
  // The split fails on a name longer than kNameChars or on one cut off by the end of the list.
  return channel_names_split(list, audio_channels, slots);
}

}  // namespace

// Reads the entry size fresh from the section header, reads the four head quadlets of entry i in
// one request and caches them, then reads the names. When the counts are refused, the cache
// already holds the new scalars and the old names.
NTSTATUS tx_entry_read(DEVICE_RECORD& record, ULONG i) {
  if (i >= kKovaTxCountMax) return STATUS_INVALID_PARAMETER;
  ULONG entry_size = 0;
  NTSTATUS status = entry_size_read(record, Section::Tx, &entry_size);
  if (!NT_SUCCESS(status)) return status;
  EntryHead head{};
  status = entry_run_read(record, Section::Tx, entry_size, i, 0, sizeof(head), &head);
  if (!NT_SUCCESS(status)) return status;

  TX_ENTRY_CACHE& entry = record.tx_entries[i];
  // Each field is found by its byte offset divided by 4; a field at byte 8 is quadlets[2].
  entry.iso_channel = head.quadlets[offsetof(KOVA_TX_ENTRY, iso_channel) / 4];
  entry.audio_channels = head.quadlets[offsetof(KOVA_TX_ENTRY, audio_channels) / 4];
  entry.midi_ports = head.quadlets[offsetof(KOVA_TX_ENTRY, midi_ports) / 4];
  entry.speed = head.quadlets[offsetof(KOVA_TX_ENTRY, speed) / 4];
  // Checked before the names: the count decides how many there are.
  if (!counts_acceptable(entry.audio_channels, entry.midi_ports)) return STATUS_UNSUCCESSFUL;
  return names_read(record, Section::Tx, entry_size, i, entry.audio_channels, entry.names);
}

// Follows the same order as the TX read, with start_index in place of speed, and also reads the
// AC-3 words when the entry is long enough to hold them.
NTSTATUS rx_entry_read(DEVICE_RECORD& record, ULONG i) {
  if (i >= kKovaRxCountMax) return STATUS_INVALID_PARAMETER;
  ULONG entry_size = 0;
  NTSTATUS status = entry_size_read(record, Section::Rx, &entry_size);
  if (!NT_SUCCESS(status)) return status;
  EntryHead head{};
  status = entry_run_read(record, Section::Rx, entry_size, i, 0, sizeof(head), &head);
  if (!NT_SUCCESS(status)) return status;

  RX_ENTRY_CACHE& entry = record.rx_entries[i];
  entry.iso_channel = head.quadlets[offsetof(KOVA_RX_ENTRY, iso_channel) / 4];
  entry.start_index = head.quadlets[offsetof(KOVA_RX_ENTRY, start_index) / 4];
  entry.audio_channels = head.quadlets[offsetof(KOVA_RX_ENTRY, audio_channels) / 4];
  entry.midi_ports = head.quadlets[offsetof(KOVA_RX_ENTRY, midi_ports) / 4];
  // Cleared first, so a short entry or an early failure leaves both AC-3 words at 0.
  entry.ac3_caps = 0;
  entry.ac3_enable = 0;
  if (!counts_acceptable(entry.audio_channels, entry.midi_ports)) return STATUS_UNSUCCESSFUL;
  status = names_read(record, Section::Rx, entry_size, i, entry.audio_channels, entry.names);
  if (!NT_SUCCESS(status)) return status;

  // Shorter entries end before the AC-3 words; whatever lies there belongs to the next entry.
  if (entry_size < kKovaEntryAc3Quadlets) return status;
  // Capabilities and enable mask come in one 8-byte read, in that order.
  ULONG ac3[2] = {};
  status = entry_run_read(record, Section::Rx, entry_size, i, offsetof(KOVA_RX_ENTRY, ac3_caps),
                          sizeof(ac3), ac3);
  if (!NT_SUCCESS(status)) return status;
  entry.ac3_caps = ac3[0];
  entry.ac3_enable = ac3[1];
  return status;
}

}  // namespace orvane
