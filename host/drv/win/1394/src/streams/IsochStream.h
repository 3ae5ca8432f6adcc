// A host isochronous stream: one per device stream entry the host exchanges audio and MIDI with.
// The identity and shape fields come first; the stream layer adds its platform handles, buffers,
// engine state and watchdog after them.
#pragma once

#include "ieee1394/1394.h"
#include "kernel/wdm.h"
#include "kova/limits.h"
#include "orvane/engine/receive_timeline.h"
#include "orvane/format/cip.h"

namespace orvane {

constexpr ULONG kStreamTalk = 1;    // host transmits to a device RX entry
constexpr ULONG kStreamListen = 2;  // host receives from a device TX entry
constexpr ULONG kSpeedS400 = 4;     // platform speed flag

constexpr ULONG kIsochChannelNone = 64;
constexpr USHORT kExpectedDbcNone = 256;
constexpr ULONG kMidiPorts = 8;  // ports one stream's MIDI quadlet can carry
constexpr ULONG kMidiRingBytes = 1024;
// A slot's spacing reference that makes the next call's first byte wait for nothing, and its
// last-paced packet before it sent any byte with a spacing.
constexpr ULONGLONG kMidiSpacingNone = 0;
constexpr ULONGLONG kMidiNeverPaced = ~0ull;
constexpr ULONG kAsioStreamChannels = 256;  // channel buffer pointers per ASIO client
constexpr ULONG kStreamHistory = 1600;      // timing history entries (talk stream 0)

struct IsochStream;
struct IsochTransfer;

// One descriptor list of a stream, as it goes to the bus driver and comes back.
struct IsochList {
  IsochStream* stream;
  ULONG index;  // within the stream
  ULONG count;  // descriptors
  ISOCH_DESCRIPTOR* descriptors;
  // Talk: per (header, data) pair, the header records' and the payloads' kernel addresses.
  // Listen: per descriptor, its receive buffer. (The engines write and read through these.)
  PUCHAR* buffers;
};

// A list of staging records (render, capture or AC-3) with its own lock.
struct StagingList {
  LIST_ENTRY records;
  KSPIN_LOCK lock;
  // Records on the list, changed under the lock; the engines read it without the lock to skip
  // an empty list at no cost.
  volatile LONG count;
};

struct IsochStream {
  // identity
  ULONG slot;   // device slot 0..4
  ULONG entry;  // entry index within the device's section
  ULONG kind;   // kStreamTalk or kStreamListen
  ULONG speed;  // platform speed flag (always kSpeedS400)
  // shape
  ULONG audio_channels;    // the entry's audio_channels
  ULONG midi;              // 1 when the entry's midi_ports is not 0
  ULONG channel;           // allocated isochronous channel (64 = none)
  ULONG channel_position;  // first channel's position in the channel-name table
  ULONG ac3_mask;          // AC-3 channel mask (talk streams)
  UCHAR started;

  // ---- the rest of the shape ----
  ULONG midi_ports;         // the entry's midi_ports
  ULONG rate_hz;            // the rate the stream was built for
  ULONG frame_quadlets;     // F = audio channels + MIDI flag
  ULONG dbs;                // quadlets per wire block
  ULONG payload_bytes;      // a full packet's payload
  ULONG max_packet_bytes;   // F x m x 4 + 36: one receive buffer's worth
  ULONG frames_per_packet;  // m = syt_interval_ceil(rate)
  ULONG blocks_per_cycle;   // W
  ULONG syt_interval;       // 0 for a rate outside the table
  ULONG* scratch;           // 2 x F quadlets: frame interleaving above 96 kHz
  // The CIP header as the host sends it; its DBC byte carries the transmit DBC between packets.
  orvane::format::CIP_HEADER cip_template;
  // Receive side: the DBC the next packet should carry, and what the last packet named.
  USHORT expected_dbc;
  UCHAR received_fmt;
  ULONG received_rate_hz;
  // Receive side: the capture run this stream counts (CaptureAlign.h), the frames it put into
  // capture records in it, the frames still to leave out of them, and (the clock master's stream)
  // the frames it received in the run.
  LONG capture_epoch;
  ULONG capture_index;
  ULONG capture_drop;
  ULONG capture_time;
  // Receive side: the sender's timeline, which measures the frames a gap in its packets took.
  orvane::engine::ReceiveTimeline receive_timeline;

  // ---- platform handles ----
  HANDLE bandwidth;
  ULONG bandwidth_bytes;
  ULONG bandwidth_speed;
  HANDLE resource;
  IsochTransfer* transfer;
  ULONG buffer_count;
  PVOID* buffers;  // one MDL each
  PMDL* mdls;
  ULONG list_count;
  IsochList* lists;
  // Talk geometry the lists were built with.
  ULONG packets_per_descriptor;  // k
  ULONG pairs_per_list;          // block factor / 2
  ULONG data_offset;             // where a data descriptor's MDL starts in its buffer

  // ---- events and status ----
  KEVENT start_done;
  NTSTATUS start_status;
  KEVENT stop_done;
  NTSTATUS stop_status;

  // ---- ASIO state per client ----
  LONG asio_start_marker[kVESK_KOVA_ASIO_CLIENTS];  // 0 idle, -1 armed, 1 align to the next SYT
  PVOID asio_channels[kVESK_KOVA_ASIO_CLIENTS][kAsioStreamChannels];
  ULONG asio_position[kVESK_KOVA_ASIO_CLIENTS];
  UCHAR asio_running[kVESK_KOVA_ASIO_CLIENTS];
  UCHAR asio_acknowledged[kVESK_KOVA_ASIO_CLIENTS];

  // ---- timing history (meaningful in talk stream 0 only) ----
  // The receive engine writes the rings and the write index without a lock while the transmit
  // engines read them: entries through shared_load/shared_store (relaxed), the write index
  // with release and acquire.
  ULONG* history_blocks;
  USHORT* history_syts;
  ULONG history_capacity;
  LONG history_write;  // -1 = empty
  USHORT history_sent;  // the SYT the master sent for the last timed entry (the entry may differ)
  LONG history_read;   // -1 = not placed
  UCHAR resync;
  UCHAR drift_done;
  ULONG drift_countdown;
  USHORT drift_correction;  // ticks

  // ---- staging lists ----
  StagingList pcm_pending;
  StagingList pcm_done;
  StagingList ac3_pending;
  StagingList ac3_done;

  // ---- MIDI (talk streams) ----
  // Rings, stamps, countdowns, the packet counter and the last-paced packets are guarded by
  // midi_lock; `started` is set only once they are empty.
  UCHAR midi_ring[kMidiPorts][kMidiRingBytes];
  ULONG midi_read[kMidiPorts];
  ULONG midi_write[kMidiPorts];
  ULONGLONG midi_stamps[kMidiPorts][kMidiRingBytes];
  ULONG midi_pacing[kMidiPorts];
  ULONGLONG packet_counter;
  ULONGLONG midi_last_paced[kMidiPorts];
  ULONGLONG midi_spacing[kMidiPorts];
  KSPIN_LOCK midi_lock;

  // ---- cycle check (talk streams) ----
  ULONG expected_cycle;
  UCHAR cycle_first_seen;
  UCHAR cycle_check_armed;
  // Talk streams: the render epoch whose frames this stream has started (RenderStart.h), and the
  // frames it sent since without render data because no record was there: the next records'
  // frames that were due then are passed over, so that every frame leaves at its time.
  LONG render_epoch;
  ULONG render_behind;
  // The start is filling the lists before the bus sent any: there is no completion stamp yet.
  UCHAR start_fill;

  // Performance-counter time predicted for the next completion.
  ULONGLONG predicted_time;
  // Listen streams: the latest time handed to a MIDI input callback. A prediction that comes out
  // short of the previous list's last packet must not move the class driver's clock back.
  ULONGLONG midi_input_time;

  // ---- since the start ----
  ULONGLONG packets;  // packets of the lists completed
  ULONG dropped;      // received packets refused (listen streams)
  // Class-driver data that was not there in time (Shortfall.h): talk streams, render frames sent
  // as silence; listen streams, captured frames with no buffer to go to. The gap under way, and
  // the frames and gaps counted once the data came back.
  ULONG short_waiting;
  ULONGLONG short_frames;
  ULONG short_gaps;
  LONG short_epoch;  // listen streams: the capture run whose records the stream has taken
  UCHAR short_fed;   // ... when set

  // ---- watchdog ----
  KTIMER watchdog;
  KDPC watchdog_dpc;
};

}  // namespace orvane
