// The receive engine: each completed listen list checked, recorded and unpacked (DISPATCH_LEVEL,
// no wait, no allocation). Per packet: the CIP check, the ASIO start cycles, the master's timing
// history, the DBC count, the samples into the running ASIO clients and the MIDI bytes to the
// MIDI-in node. A refused packet is counted in `dropped` and touches nothing else.
#include <span>

#include "CaptureAlign.h"
#include "EngineAsio.h"
#include "Engines.h"
#include "IsochStreamInternal.h"
#include "ReceiveParts.h"
#include "SharedWord.h"
#include "Shortfall.h"
#include "Staging.h"
#include "TransmitSources.h"
#include "WavePosition.h"
#include "orvane/engine/receive_timeline.h"
#include "orvane/engine/samples.h"
#include "orvane/format/receive_check.h"

namespace orvane {

namespace {

struct ListContext {
  SystemObject& sys;
  IsochStream& stream;
  const format::StreamFormat& format;
  engine::WireLayout layout;
  IsochStream* history;  // talk stream 0 when this is the master's stream
  AsioView asio;
  MidiInput midi;
  ULONGLONG base_time;  // predicted performance-counter time of this list
  ULONG ticks_per_cycle;
  StagingCursor capture{};     // the capture record being filled (null data: none)
  bool capture_reference = false;  // the clock master's stream: it keeps the capture run's time
  bool capture_filled = false;  // a capture record came back in this list
  ULONGLONG capture_reported = 0;  // bytes, in the client's layout, into reporting records
  bool capture_wanted = false;  // frames with no capture record are a shortfall (Shortfall.h)
};

void count_dbc_gap(SystemObject& sys) {
  InterlockedIncrement(
      reinterpret_cast<volatile LONG*>(&sys.engine.counters.receive_dbc_discontinuities));
}

// The capture record took `frames` frames; a full one goes to the done list for the merge.
void capture_advance(ListContext& x, ULONG frames) {
  StagingCursor& cursor = x.capture;
  if (cursor.record->reporting) x.capture_reported += ULONGLONG(frames) * cursor.record->client_frame;
  const ULONG bytes = frames * cursor.record->frame_bytes;
  x.stream.capture_index += frames;
  cursor.data += bytes;
  cursor.record->offset += bytes;
  cursor.frames -= frames;
  if (cursor.frames != 0) return;
  staging_used_up(x.stream, false);
  x.capture_filled = true;
  staging_first(x.stream, false, &cursor);
}

// The packet's frames into the active clients, in spans that end at their half boundaries.
void unpack_to_clients(ListContext& x, const format::ReceivedPacket& p, ULONG from, ULONG frames) {
  const ULONG n = x.layout.channels;
  if (n > kStreamChannelsMax) return;  // wider than any stream is built
  int32_t* rows[kClients * kStreamChannelsMax];
  for (ULONG first = from; first < frames;) {
    ULONG span = asio_span_limit(x.asio, frames - first);
    if (x.capture.data != nullptr && x.capture.frames < span) span = x.capture.frames;
    ULONG clients = 0;
    ULONG acknowledged = 0;
    for (ULONG bits = x.asio.active; bits != 0; bits &= bits - 1) {
      const ULONG k = ULONG(__builtin_ctz(bits));
      int32_t** row = rows + clients * n;
      for (ULONG c = 0; c < n; ++c) {
        auto* buffer = static_cast<int32_t*>(x.stream.asio_channels[k][c]);
        row[c] = buffer != nullptr ? buffer + x.asio.position[k] : nullptr;
      }
      if (x.asio.acknowledged >> k & 1) acknowledged |= 1u << clients;
      ++clients;
    }
    engine::ListenSinks sinks;
    sinks.asio = std::span<int32_t* const>(rows, size_t(clients) * n);
    sinks.acknowledged = acknowledged;
    if (x.capture.data != nullptr) {
      sinks.capture = const_cast<uint8_t*>(x.capture.data);
      sinks.capture_container = x.capture.container;
    }
    engine::unpack_audio(x.layout, p.payload.data(), first, span, sinks);
    asio_advance(x.sys, x.asio, span);
    if (x.capture.data != nullptr) {
      // Received frames in a record again: the gap before them is over. (The silence that pads
      // a record after a gap, CaptureAlign.h, does not end it.)
      shortfall_end(x.sys, x.stream, x.capture.record->reporting != 0);
      capture_advance(x, span);
    } else if (x.capture_wanted) {
      shortfall_add(x.stream, span);
    }
    first += span;
  }
}

// A DBC gap of whole packets, at most this many, is taken for packets lost (or refused) on the
// way: in blocking mode every data packet carries one SYT interval. Their frames are replaced
// with silence so that the clients' positions keep time with the stream. Any other jump, and a
// long quiet, is measured by the SYTs around it instead (engine::timeline_take).
constexpr ULONG kFilledPacketsMax = 8;
// Silence on the wire: zero quadlets, enough for the widest packet a stream is built for.
constexpr ULONG kSilenceBytes = 4096;
const uint8_t kSilence[kSilenceBytes] = {};

// The frames the packets lost before this one carried, by how far its DBC jumped past the count.
ULONG missing_frames(const format::ExpectedDbc& dbc, const format::ReceivedPacket& p,
                     const format::StreamFormat& format) {
  if (dbc.next == format::kDbcNone || dbc.next == p.cip.dbc) return 0;
  const ULONG blocks = uint8_t(p.cip.dbc - uint8_t(dbc.next));
  if (format.max_wire_blocks == 0 || blocks % format.max_wire_blocks != 0 ||
      blocks > kFilledPacketsMax * format.max_wire_blocks)
    return 0;
  return blocks * format.frames_per_block;
}

// `frames` frames of silence into the clients, a packet's worth at a time.
void unpack_silence(ListContext& x, ULONG frames) {
  if (x.format.full_payload_bytes > kSilenceBytes || x.format.frames_per_packet == 0) return;
  format::ReceivedPacket silence;
  silence.verdict = format::ReceiveVerdict::Accepted;
  silence.payload = std::span<const uint8_t>(kSilence, x.format.full_payload_bytes);
  while (frames != 0) {
    const ULONG chunk = frames < x.format.frames_per_packet ? frames : x.format.frames_per_packet;
    silence.wire_blocks = chunk / x.format.frames_per_block;
    unpack_to_clients(x, silence, 0, chunk);
    frames -= chunk;
  }
}

// `frames` frames of silence into the capture records alone (they are zeroed when queued).
void capture_pad(ListContext& x, ULONG frames) {
  while (frames != 0 && x.capture.data != nullptr) {
    const ULONG span = frames < x.capture.frames ? frames : x.capture.frames;
    capture_advance(x, span);
    frames -= span;
  }
}

// A packet's frames into the clients; the capture records kept in step with the reference stream
// first (CaptureAlign.h): padded when behind it, or some frames left out of them when ahead.
void unpack_packet(ListContext& x, const format::ReceivedPacket& p, USHORT syt, ULONG frames) {
  IsochStream& s = x.stream;
  if (syt != format::kSytNone && (x.capture.data != nullptr || x.capture_reference)) {
    const ULONG tick =
        format::cycle_time_to_ticks(format::syt_to_cycle_time(p.arrival, syt));
    if (x.capture_reference) capture_publish(x.sys, s, tick);
    const LONG behind = x.capture.data != nullptr ? capture_behind(x.sys, s, tick) : 0;
    if (behind > 0) capture_pad(x, ULONG(behind));
    if (behind < 0) s.capture_drop += ULONG(-behind);
  }
  if (x.capture_reference) s.capture_time += frames;
  ULONG from = 0;
  if (s.capture_drop != 0 && x.capture.data != nullptr) {
    from = s.capture_drop < frames ? s.capture_drop : frames;
    s.capture_drop -= from;
    const StagingCursor capture = x.capture;
    const bool wanted = x.capture_wanted;
    x.capture = {};
    x.capture_wanted = false;  // left out on purpose
    unpack_to_clients(x, p, 0, from);
    x.capture = capture;
    x.capture_wanted = wanted;
  }
  unpack_to_clients(x, p, from, frames);
}

void deliver_midi(ListContext& x, const format::ReceivedPacket& p, ULONG packet) {
  ULONGLONG time = x.base_time + ULONGLONG(packet + 1) * x.ticks_per_cycle;
  if (time < x.stream.midi_input_time) time = x.stream.midi_input_time;
  x.stream.midi_input_time = time;
  for (ULONG block = 0; block < p.wire_blocks; ++block) {
    format::MidiByte m;
    if (!format::receive_midi(x.format, p, block, x.midi.slots, &m)) continue;
    if (!x.midi.enabled[m.slot] || x.midi.context[m.slot] == nullptr) continue;
    x.midi.callback(x.midi.context[m.slot], m.byte, ULONG(time), ULONG(time >> 32));
  }
}

void take_packet(ListContext& x, const PUCHAR buffer, ULONG packet) {
  IsochStream& s = x.stream;
  const format::ReceivedPacket p =
      format::receive_check(x.format, std::span<const uint8_t>(buffer, s.max_packet_bytes));
  if (p.verdict != format::ReceiveVerdict::Truncated) {
    s.received_fmt = p.cip.fmt;
    s.received_rate_hz = format::sfc_to_hz(p.cip.fdf & 7);
  }
  const ULONG cycle = format::cycle_count(p.arrival);
  if (x.asio.starting != 0) asio_start_check(x.sys, s, x.asio, cycle);
  if (!p.accepted()) {
    ++s.dropped;
    return;
  }
  const USHORT syt = p.cip.syt;
  const ULONG frames = p.wire_blocks * x.format.frames_per_block;
  if (syt != format::kSytNone && x.asio.active != 0 && asio_align_pending(s, x.asio))
    asio_align_on_syt(x.sys, s, x.asio, cycle, syt, syt_last_distance(x.sys));
  format::ExpectedDbc dbc{s.expected_dbc};
  const ULONG lost = missing_frames(dbc, p, x.format);
  if (x.history != nullptr) {
    const ULONG packet_frames = x.format.max_wire_blocks * x.format.frames_per_block;
    if (lost != 0 && packet_frames != 0)
      history_record_lost(x.sys, *x.history, lost / packet_frames, syt, packet_frames);
    history_record(x.sys, *x.history, p.arrival, syt, frames);
  }
  const bool dbc_broken = dbc.advance(p.cip.dbc, p.wire_blocks);
  if (dbc_broken) count_dbc_gap(x.sys);
  s.expected_dbc = dbc.next;
  const ULONG missing = engine::timeline_take(
      s.receive_timeline, s.rate_hz, cycle, syt != format::kSytNone,
      format::syt_to_cycle_time(p.arrival, syt), frames, dbc_broken, lost);
  // No client and no capture record: the samples have nowhere to go.
  if (x.asio.active != 0 || x.capture.data != nullptr || x.capture_reference) {
    if (x.capture_reference) s.capture_time += missing;
    if (missing != 0) unpack_silence(x, missing);
    if (frames != 0) unpack_packet(x, p, syt, frames);
  } else if (x.capture_wanted) {
    shortfall_add(s, missing + frames);
  }
  if (x.midi.callback != nullptr) deliver_midi(x, p, packet);
}

// At a list's start with the capture running: frames with no record are a shortfall once the
// stream has had records in this run.
void capture_gap_begin(ListContext& x) {
  IsochStream& s = x.stream;
  const LONG epoch = shared_load(x.sys.capture_epoch);
  if (s.short_epoch != epoch) {
    shortfall_forget(s);
    s.short_epoch = epoch;
    s.short_fed = 0;
  }
  if (x.capture.data != nullptr) s.short_fed = 1;
  x.capture_wanted = s.short_fed != 0;
}

}  // namespace

void receive_list(SystemObject& sys, IsochStream& stream, IsochList& list) {
  const format::StreamFormat shape =
      format::stream_format(stream.rate_hz, stream.audio_channels, stream.midi != 0);
  ListContext x{sys, stream, shape, engine::wire_layout(shape), history_owner(sys, stream),
                AsioView{}, MidiInput{}, stream.predicted_time, sys.counter_ticks_per_cycle,
                StagingCursor{}, false, false, 0, false};
  // The next list completes about half a list (7 cycles) from now.
  stream.predicted_time =
      ULONGLONG(KeQueryPerformanceCounter(nullptr).QuadPart) + 7ull * sys.counter_ticks_per_cycle;
  midi_input_find(sys, stream, x.midi);

  // The capture lock, held from the ASIO view to its write-back: a client's start, stop and
  // buffer release take it per stream, so none of them meets the list halfway.
  KIRQL irql;
  KeAcquireSpinLock(&stream.pcm_pending.lock, &irql);
  asio_view_take(sys, stream, x.asio);
  if (sys.wdm_capture != nullptr && shared_load(sys.wdm_capture_running) != 0) {
    const ULONG master = sys.master_listen_stream;
    x.capture_reference = master < kStreams && sys.listen()[master] == &stream;
    const bool records = shared_load(stream.pcm_pending.count) != 0;
    if (records || x.capture_reference) capture_align_begin(sys, stream);
    if (records) staging_first(stream, false, &x.capture);
    capture_gap_begin(x);
  } else {
    shortfall_forget(stream);
  }
  for (ULONG i = 0; i < list.count; ++i)
    if (list.buffers[i] != nullptr) take_packet(x, list.buffers[i], i);
  asio_view_store(stream, x.asio);
  KeReleaseSpinLock(&stream.pcm_pending.lock, irql);
  if (x.capture_filled) prepared_work_queue(sys.capture_work);
  if (x.capture_reported != 0) wave_position_report(*sys.wdm_capture, x.capture_reported);

  midi_input_release(sys, x.midi);
}

}  // namespace orvane
