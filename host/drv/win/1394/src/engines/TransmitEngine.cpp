// The transmit engine: each talk list refilled with packets timed from the master's history.
//
// Per list: the cycle check, then under the stream's render and AC-3 pending locks (in that
// order, for the whole list) the ASIO clients' view taken, every packet's timing, samples and
// MIDI, and the view written back; inside them only briefly the resync, statistics and drift
// locks (in that order), a client's lock and the MIDI ring lock. The render lock is the one a
// client's start, stop and buffer release take per stream, so none of them meets a list halfway.
// DISPATCH_LEVEL: nothing here waits or allocates.
#include <cstring>

#include "Engines.h"
#include "RenderPath.h"
#include "RenderStart.h"
#include "SharedWord.h"
#include "Shortfall.h"
#include "Staging.h"
#include "TransmitSources.h"
#include "TransmitTiming.h"
#include "WavePosition.h"
#include "orvane/engine/timing.h"
#include "orvane/format/packet_records.h"
#include "orvane/format/talk_packet.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

namespace fmt = orvane::format;

constexpr ULONG kHeaderRecordBytes = sizeof(fmt::TALK_PACKET_HEADER);

void write_header(UCHAR* records, ULONG r, const fmt::CIP_HEADER& cip, UCHAR dbc, USHORT syt,
                  ULONG payload_bytes) {
  const fmt::TALK_PACKET_HEADER h = fmt::talk_packet_header(cip, dbc, syt, USHORT(payload_bytes));
  std::memcpy(records + size_t(r) * kHeaderRecordBytes, &h, sizeof h);
}

// The fill the start makes before the bus sent anything: there is no completion stamp to time
// from, so every packet is empty (SYT 0xFFFF, no blocks, data descriptors of length 0, which
// the bus takes). No source advances, the resync stays set, the cycle check stays unarmed.
void fill_empty(IsochStream& s, IsochList& list, ULONG pairs) {
  for (ULONG p = 0; p < pairs; ++p) {
    for (ULONG r = 0; r < s.packets_per_descriptor; ++r) {
      write_header(list.buffers[2 * p], r, s.cip_template, s.cip_template.dbc, fmt::kSytNone, 0);
      ++s.packet_counter;
    }
    list.descriptors[2 * p + 1].ulLength = 0;
  }
}

// A stream whose timing can no longer be trusted goes back to the reconfiguration, unless one is
// queued already or no device is left.
void restart_queue(SystemObject& sys) {
  if (shared_load(sys.device_count) != 0 && shared_load(sys.reconfigure_pending) == 0)
    prepared_work_queue(sys.restart_work);
}

// The list completed on the stamp's cycle; the next one completes P cycles later. A gap means
// the bus skipped a cycle of this stream: the packets in flight are timed for the wrong cycles.
void cycle_check(SystemObject& sys, IsochStream& s, ULONG stamp, ULONG packets) {
  const ULONG cycle = fmt::cycle_time_fields(stamp).cycle;
  if (s.cycle_check_armed && cycle != s.expected_cycle) {
    InterlockedIncrement(
        reinterpret_cast<volatile LONG*>(&sys.engine.counters.transmit_cycle_skips));
    restart_queue(sys);
  }
  s.expected_cycle = (cycle + packets) % fmt::kCyclesPerSecond;
  s.cycle_first_seen = 1;
  s.cycle_check_armed = 1;
}

}  // namespace

void transmit_list(SystemObject& sys, IsochStream& s, IsochList& list) {
  const ULONG pairs = s.pairs_per_list < list.count / 2 ? s.pairs_per_list : list.count / 2;
  const ULONG k = s.packets_per_descriptor;
  if (pairs == 0 || k == 0 || s.dbs == 0) return;
  if (s.start_fill) {
    fill_empty(s, list, pairs);
    return;
  }
  const ULONG stamp = cycle_time_value(list.descriptors[2 * pairs - 1].CycleTime);
  cycle_check(sys, s, stamp, pairs * k);

  TalkClock clock;
  talk_clock_begin(clock, sys, s, stamp);
  TalkSourceState src;
  talk_sources_prepare(sys, s, src);

  KIRQL pcm_irql;
  KIRQL ac3_irql;
  KeAcquireSpinLock(&s.pcm_pending.lock, &pcm_irql);
  KeAcquireSpinLock(&s.ac3_pending.lock, &ac3_irql);
  asio_view_take(sys, s, src.asio);
  talk_sources_records(s, src);
  const bool render_running = sys.wdm_render != nullptr && shared_load(sys.wdm_render_running) != 0;
  // A gap in the render data ends when a record is there again within the same run.
  if (!render_running || !render_started(sys, s))
    shortfall_forget(s);
  else if (src.render.data != nullptr)
    shortfall_end(sys, s, src.render.record->reporting != 0);
  UCHAR dbc = s.cip_template.dbc;
  ULONG previous = 0;  // frames of the list's previous packet
  ULONG j = 0;
  for (ULONG p = 0; p < pairs; ++p) {
    UCHAR* records = list.buffers[2 * p];
    UCHAR* data = list.buffers[2 * p + 1];
    ULONG length = 0;
    for (ULONG r = 0; r < k; ++r, ++j) {
      const PacketTime t = talk_packet_time(clock, j, previous);
      asio_start_check(sys, s, src.asio, t.previous_cycle);
      if (t.syt != fmt::kSytNone && src.asio.active != 0 && asio_align_pending(s, src.asio))
        asio_align_on_syt(sys, s, src.asio, t.previous_cycle, t.syt, syt_last_distance(sys));
      const ULONG wire_blocks = t.frames / clock.frame_step;
      const ULONG payload_bytes = wire_blocks * s.dbs * 4;
      UCHAR* payload = data + length;
      if (t.frames != 0) {
        // Frames that play before the render run's common start go out without render data, and
        // frames that were due while the stream had no record are passed over.
        ULONG silent = 0;
        if (src.render.data != nullptr) {
          silent = render_start_frames(sys, s, t.cycle, t.syt, t.frames, 2 * clock.packets);
          // A short gap (the next buffer came a little late) is caught up; after a longer one
          // (the client paused) the next buffer plays whole, from where the stream stands.
          if (s.render_behind > 2 * clock.packets * clock.max_frames) s.render_behind = 0;
          if (silent < t.frames && s.render_behind != 0)
            s.render_behind -= talk_skip_render(src, s.render_behind);
        }
        if (silent != 0) {
          const StagingCursor render = src.render;
          src.render = {};
          talk_pack_audio(sys, src, 0, silent, payload);
          src.render = render;
        }
        const ULONG without_before = src.render_without;
        talk_pack_audio(sys, src, silent, t.frames, payload);
        if (render_running && render_started(sys, s)) {
          s.render_behind += src.render_without - without_before;
          shortfall_add(s, src.render_without - without_before);
        }
      }
      talk_pack_midi(s, src, dbc, wire_blocks, payload);
      write_header(records, r, s.cip_template, dbc, t.syt, payload_bytes);
      length += payload_bytes;
      dbc = fmt::next_dbc(dbc, wire_blocks);
      previous = t.frames;
    }
    list.descriptors[2 * p + 1].ulLength = length;
  }
  asio_view_store(s, src.asio);
  KeReleaseSpinLock(&s.ac3_pending.lock, ac3_irql);
  KeReleaseSpinLock(&s.pcm_pending.lock, pcm_irql);
  // Only this stream's own done records: the buffers it sent complete one list after it.
  if (shared_load(s.pcm_done.count) != 0) render_done_complete(sys, s);
  if (shared_load(s.ac3_done.count) != 0) ac3_done_complete(sys, s);
  if (src.render_reported != 0) wave_position_report(*sys.wdm_render, src.render_reported);
  if (src.ac3_reported != 0) wave_position_report(*sys.wdm_ac3, src.ac3_reported);

  s.cip_template.dbc = dbc;
  talk_clock_end(clock);
}

// The ring is a list short: every refilled packet would go out a list's worth of cycles sooner
// than it was timed for. Counted nowhere else, so the restart puts the streams on a fresh cycle.
void talk_list_failed(SystemObject& sys, IsochStream&) {
  restart_queue(sys);
}

}  // namespace orvane
