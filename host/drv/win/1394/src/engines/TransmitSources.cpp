/*
 * Fills one talk list's packets from the stream's sources: the pending render and AC-3 staging
 * records, the ASIO clients' buffers and the MIDI port rings of the device's MIDI-out node.
 * talk_sources_prepare runs before the staging locks are taken and talk_sources_records with them
 * held; talk_pack_audio and talk_pack_midi then run for each packet. Records are read through
 * cursors: a record sent to its end moves from the pending list to the done list, and the next
 * pending record takes its place. The client-layout bytes taken from reporting records add up in
 * the state for the caller to report once the list is built.
 */
#include "TransmitSources.h"

#include <algorithm>

#include "ChildNode.h"
#include "FirewireDriver.h"
#include "IsochStreamInternal.h"
#include "SharedWord.h"
#include "Staging.h"
#include "orvane/format/am824.h"
#include "orvane/format/stream_format.h"

namespace orvane {

namespace {

constexpr ULONG kPackChannelsMax = 32;  // ASIO pointer rows per client (streams carry at most 17)

// The wire layout follows from the stream's rate, its audio channel count and whether it carries
// MIDI.
engine::WireLayout layout_of(const IsochStream& s) {
  return engine::wire_layout(format::stream_format(s.rate_hz, s.audio_channels, s.midi != 0));
}

}  // namespace

bool staging_first(IsochStream& s, bool ac3, StagingCursor* cursor) {
  *cursor = StagingCursor{};
  StagingList& pending = ac3 ? s.ac3_pending : s.pcm_pending;
  while (!IsListEmpty(&pending.records)) {
    auto* record = CONTAINING_RECORD(pending.records.Flink, STAGING_RECORD, link);
    // A frame size of 0 counts as an empty record instead of dividing by zero; e.g. length 1000,
    // offset 992, frame_bytes 12 gives 0 frames, so the record moves to the done list.
    const ULONG frames =
        record->frame_bytes == 0 ? 0 : (record->length - record->offset) / record->frame_bytes;
    engine::Container container;
    // The record stores its container in bytes; times 8 gives the bit width the engine's lookup
    // takes, and an unknown width drops the record like an empty one.
    if (frames == 0 || !engine::container_from_bits(record->container * 8u, &container)) {
      // This removes the head, the record just examined, so the loop goes on with the next one.
      staging_used_up(s, ac3);
      continue;
    }
    cursor->record = record;
    cursor->data = record->data + record->offset;
    cursor->container = container;
    cursor->frames = frames;
    return true;
  }
  return false;
}

void staging_used_up(IsochStream& s, bool ac3) {
  StagingList& pending = ac3 ? s.ac3_pending : s.pcm_pending;
  StagingList& done = ac3 ? s.ac3_done : s.pcm_done;
  if (IsListEmpty(&pending.records)) return;
  LIST_ENTRY* entry = RemoveHeadList(&pending.records);
  shared_store(pending.count, shared_load(pending.count, std::memory_order_relaxed) - 1);
  auto* record = CONTAINING_RECORD(entry, STAGING_RECORD, link);
  // Offset at length marks the record as sent in full before the done side sees it.
  record->offset = record->length;
  // The caller holds the pending lock at raised IRQL, so the done lock is taken at DPC level
  // inside it.
  KeAcquireSpinLockAtDpcLevel(&done.lock);
  InsertTailList(&done.records, entry);
  shared_store(done.count, shared_load(done.count, std::memory_order_relaxed) + 1);
  KeReleaseSpinLockFromDpcLevel(&done.lock);
}

ULONG ac3_routes_build(ULONG mask, ULONG stream_channels, ULONG client_channels,
                       engine::Ac3Route* routes, ULONG capacity) {
  if (client_channels == 0) return 0;
  ULONG count = 0;
  // Example: mask 0b1011, 4 stream channels, 2 client channels gives routes 0→0, 1→1, 3→0.
  for (ULONG c = 0; c < 32 && c < stream_channels && count < capacity; ++c) {
    if (!(mask >> c & 1)) continue;
    routes[count] = engine::Ac3Route{c, count % client_channels};
    ++count;
  }
  return count;
}

void midi_out_view(SystemObject& sys, const IsochStream& s, MidiOutView* view) {
  *view = MidiOutView{};
  if (s.midi_ports == 0 || sys.driver == nullptr) return;
  sys.driver->children().for_each([&](CHILD_EXTENSION& child) {
    // Only the first matching node fills the view: once slots is set, later children return at
    // once.
    if (view->slots != 0 || child.type != kChildTypeMidi || child.kind != kChildMidiOut ||
        child.removed || !child.output_present || child.device_slot != s.slot)
      return;
    // Device data: the table's count is bounded by the table itself.
    const ULONG count = std::min<ULONG>(child.port_count, kChildPorts);
    ULONG first = 0;
    while (first < count && child.ports[first].section_entry != s.entry) ++first;
    if (first == count) return;
    ULONG slots = std::min<ULONG>(s.midi_ports, kMidiPorts);
    // The span shrinks until it fits inside the table and its last port still belongs to the
    // stream's entry; e.g. count 6, first 2, 8 wanted: slots drop to 4, ending at port 5.
    while (slots > 0 && (first + slots > count ||
                         child.ports[first + slots - 1].section_entry != s.entry))
      --slots;
    for (ULONG slot = 0; slot < slots; ++slot)
      view->enabled[slot] = shared_load(child.port_enabled[first + slot], std::memory_order_relaxed);
    view->slots = slots;
  });
}

void talk_sources_prepare(SystemObject& sys, IsochStream& s, TalkSourceState& state) {
  state.stream = &s;
  state.layout = layout_of(s);
  if (s.midi)
    midi_out_view(sys, s, &state.midi);
  else
    state.midi = MidiOutView{};
  // Render is on only if a client runs and records are pending now.
  state.render_on = sys.wdm_render != nullptr && shared_load(sys.wdm_render_running) != 0 &&
                    shared_load(s.pcm_pending.count) != 0;
  state.ac3_route_count = 0;
  state.ac3_channels = 0;
  // A stream's AC-3 record holds one sample per AC-3 channel of the stream, in channel order.
  if (sys.wdm_ac3 != nullptr && shared_load(sys.wdm_ac3_running) && s.ac3_mask != 0 &&
      shared_load(s.ac3_pending.count) != 0) {
    const ULONG width = s.audio_channels < 32 ? s.audio_channels : 32;
    // A width of 32 keeps the full mask, since shifting 1u by 32 is not defined; e.g. 6 channels
    // keeps mask & 0x3F.
    const ULONG mask = width == 32 ? s.ac3_mask : s.ac3_mask & ((1u << width) - 1);
    state.ac3_channels = ULONG(__builtin_popcount(mask));
    state.ac3_route_count = ac3_routes_build(mask, s.audio_channels, state.ac3_channels,
                                             state.ac3_routes, 32);
  }
  // The reported totals start at zero for each list.
  state.render_reported = 0;
  state.ac3_reported = 0;
}

void talk_sources_records(IsochStream& s, TalkSourceState& state) {
  if (!state.render_on || !staging_first(s, false, &state.render)) state.render = {};
  if (state.ac3_route_count == 0 || !staging_first(s, true, &state.ac3)) state.ac3 = {};
}

namespace {

// Moves a cursor on by `frames`; a record sent to its end gives way to the next one. The frames
// of a reporting record count towards the client's position.
void cursor_advance(IsochStream& s, bool ac3, StagingCursor& cursor, ULONG frames,
                    ULONGLONG& reported) {
  if (cursor.data == nullptr) return;
  // Frames times the client's frame size gives the bytes the client's position moves by.
  if (cursor.record->reporting) reported += ULONGLONG(frames) * cursor.record->client_frame;
  const size_t bytes = size_t(frames) * cursor.record->frame_bytes;
  cursor.data += bytes;
  cursor.record->offset += ULONG(bytes);
  cursor.frames -= frames;
  // When the record is used up, the cursor reloads from the next pending record, or is cleared
  // when none is left.
  if (cursor.frames != 0) return;
  staging_used_up(s, ac3);
  staging_first(s, ac3, &cursor);
}

}  // namespace

ULONG talk_skip_render(TalkSourceState& state, ULONG frames) {
  ULONG skipped = 0;
  while (skipped < frames && state.render.data != nullptr) {
    // Each pass ends at most at the current record's end; e.g. 10 frames with 4 left in the record
    // skips 4, then 6 from the next.
    const ULONG span = std::min(frames - skipped, state.render.frames);
    cursor_advance(*state.stream, false, state.render, span, state.render_reported);
    skipped += span;
  }
  return skipped;
}

void talk_pack_audio(SystemObject& sys, TalkSourceState& state, ULONG first, ULONG frames,
                     UCHAR* payload) {
  IsochStream& s = *state.stream;
  const ULONG n = state.layout.channels;
  int32_t* table[kClients * kPackChannelsMax];
  for (ULONG f = first; f < frames;) {
    // The span ends at the packet's end, a client's half boundary or a record's end.
    ULONG span = asio_span_limit(state.asio, frames - f);
    ULONG rows = 0;
    // With more than 32 channels no ASIO rows are built; otherwise each set bit of the active
    // mask, lowest first, is one client row of n channel pointers.
    for (ULONG bits = n <= kPackChannelsMax ? state.asio.active : 0; bits != 0; bits &= bits - 1) {
      const ULONG k = ULONG(__builtin_ctz(bits));
      const bool acknowledged = (state.asio.acknowledged >> k) & 1;
      for (ULONG c = 0; c < n; ++c) {
        auto* base = static_cast<int32_t*>(s.asio_channels[k][c]);
        table[rows * n + c] =
            acknowledged && base != nullptr ? base + state.asio.position[k] : nullptr;
      }
      ++rows;
    }
    if (state.render.data != nullptr)
      span = std::min(span, state.render.frames);
    else
      state.render_without += span;
    if (state.ac3.data != nullptr) span = std::min(span, state.ac3.frames);

    engine::TalkSources sources;
    sources.asio = std::span<int32_t* const>(table, size_t(rows) * n);
    if (state.render.data != nullptr) sources.render = {state.render.data, state.render.container};
    if (state.ac3.data != nullptr) {
      sources.ac3 = {state.ac3.data, state.ac3.container};
      sources.ac3_channels = state.ac3_channels;
      sources.ac3_routes = std::span<const engine::Ac3Route>(state.ac3_routes,
                                                             state.ac3_route_count);
    }
    // f is the span's first frame inside the packet.
    engine::pack_audio(state.layout, sources, f, span, payload);

    cursor_advance(s, false, state.render, span, state.render_reported);
    cursor_advance(s, true, state.ac3, span, state.ac3_reported);
    asio_advance(sys, state.asio, span);
    f += span;
  }
}

void talk_pack_midi(IsochStream& s, const TalkSourceState& state, UCHAR dbc, ULONG wire_blocks,
                    UCHAR* payload) {
  if (!s.midi) return;
  uint32_t quadlets[32];
  const ULONG blocks = std::min<ULONG>(wire_blocks, 32);
  for (ULONG i = 0; i < blocks; ++i) quadlets[i] = format::kAm824MidiNone;
  KIRQL irql;
  KeAcquireSpinLock(&s.midi_lock, &irql);
  // Every call counts one packet, even one with no blocks, so a slot's pacing of 3 set on packet N
  // lets its next byte go on packet N + 3.
  for (ULONG& pacing : s.midi_pacing)
    if (pacing != 0) --pacing;
  const ULONGLONG packet = ++s.packet_counter;
  for (ULONG i = 0; i < blocks; ++i) {
    const ULONG slot = format::midi_slot(dbc, i);
    if (slot >= state.midi.slots || !state.midi.enabled[slot] || s.midi_pacing[slot] != 0)
      continue;
    const ULONG read = s.midi_read[slot] % kMidiRingBytes;
    // Equal read and write positions mean the slot's ring is empty.
    if (read == s.midi_write[slot] % kMidiRingBytes) continue;
    // A spaced byte leaves no earlier than its gap after the slot's previous spaced byte.
    const ULONGLONG gap = s.midi_stamps[slot][read];
    const ULONGLONG last = s.midi_last_paced[slot];
    // Example: last spaced byte on packet 100, gap 5: packets 101 to 104 hold it back, packet 105
    // sends it.
    if (gap != 0 && last != kMidiNeverPaced && packet - last < gap) continue;
    quadlets[i] = format::am824_midi(s.midi_ring[slot][read]);
    s.midi_read[slot] = (read + 1) % kMidiRingBytes;
    s.midi_pacing[slot] = kMidiPacing;
    if (gap != 0) s.midi_last_paced[slot] = packet;
  }
  KeReleaseSpinLock(&s.midi_lock, irql);
  // Blocks with no byte carry the no-data quadlet filled in above.
  engine::pack_midi(state.layout, 0, std::span<const uint32_t>(quadlets, blocks), payload);
}

}  // namespace orvane
