// The channel-name tables clients see ("<nickname> <channel name>" per host channel) and the
// channel totals of the active devices.
#include <cstdio>

#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"

namespace orvane {

namespace {

// Caps a channel position or total at kChannels, taking a 64-bit value so that a large sum caps
// instead of wrapping; for example 330 + 20 gives kChannels rather than 350.
ULONG clamp_channels(ULONGLONG n) {
  return n < kChannels ? ULONG(n) : kChannels;
}

}  // namespace

// Fills stream k's names into the output table (talk streams, from the device's RX entries) or the
// input table (others, from TX entries), starting at *position. It records that start on the
// stream and advances *position by the stream's audio channel count, capped.
NTSTATUS channel_names_build(SystemObject& sys, ULONG* position, ULONG k, ULONG kind) {
  IsochStream* stream = isoch_stream_at(sys, k, kind);
  if (stream == nullptr) return STATUS_UNSUCCESSFUL;
  DEVICE_RECORD* record = stream_record(sys, *stream);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG e = stream->entry;
  const bool talk = kind == kStreamTalk;
  if (e >= (talk ? kKovaRxCountMax : kKovaTxCountMax)) return STATUS_UNSUCCESSFUL;
  const auto& names = talk ? record->rx_entries[e].names : record->tx_entries[e].names;
  CHANNEL_NAME_ENTRY* table = talk ? sys.output_names : sys.input_names;

  // Channels beyond the table's 340 get no entry; the position stays at its end.
  const ULONG first = clamp_channels(*position);
  stream->channel_position = first;
  const std::string_view nickname = cached_nickname(*record);
  // Each entry reads "nickname name", cut to fit entry.name; channels from kNameSlots on have no
  // stored name and get the nickname alone.
  for (ULONG c = 0; c < stream->audio_channels && first + c < kChannels; ++c) {
    CHANNEL_NAME_ENTRY& entry = table[first + c];
    entry.stream = k;
    entry.channel = c;
    const std::string_view name = c < kNameSlots ? slot_name(names[c]) : std::string_view();
    std::snprintf(entry.name, sizeof(entry.name), "%.*s %.*s", int(nickname.size()),
                  nickname.data(), int(name.size()), name.data());
  }
  *position = clamp_channels(ULONGLONG(first) + stream->audio_channels);
  return STATUS_SUCCESS;
}

// Adds this device's cached audio counts to the running system totals. Entries past the section
// maximum are skipped even when the cached count claims more; the sums are kept in 64 bits and
// then capped at kChannels.
void channel_totals(SystemObject& sys, const DEVICE_RECORD& record) {
  ULONGLONG in = sys.input_channels, out = sys.output_channels;
  for (ULONG i = 0; i < record.tx_count && i < kKovaTxCountMax; ++i)
    in += record.tx_entries[i].audio_channels;
  for (ULONG i = 0; i < record.rx_count && i < kKovaRxCountMax; ++i)
    out += record.rx_entries[i].audio_channels;
  sys.input_channels = clamp_channels(in);
  sys.output_channels = clamp_channels(out);
}

}  // namespace orvane
