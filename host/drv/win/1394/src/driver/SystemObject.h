// The system object: the shared state of the whole driver, held by the control device. One zeroed
// block of nonpaged memory; the field groups keep the order in which the driver's layers were
// laid out, each filled in by the layer that owns it.
#pragma once

#include "DeviceRecord.h"
#include "SharedWord.h"
#include "WorkItem.h"
#include "kernel/wdm.h"
#include "kova/class_interface.h"
#include "kova/control_codes.h"
#include "kova/limits.h"
#include "kova/records.h"

namespace kit {
class Mutex;
}

namespace orvane {
class DriverServices;
class FirewireDriver;
}  // namespace orvane

namespace orvane {

struct IsochStream;      // a host isochronous stream (talk or listen)
struct CHILD_EXTENSION;  // a child node

constexpr ULONG kStreams = kVESK_KOVA_STREAMS;
constexpr ULONG kChannels = kVESK_KOVA_ASIO_CHANNELS;
constexpr ULONG kClients = kVESK_KOVA_ASIO_CLIENTS;
constexpr ULONG kDevices = kVESK_KOVA_DEVICES;
constexpr ULONG kSlotNone = kVESK_KOVA_SLOT_NONE;
constexpr ULONG kClockSourceNameBytes = kKovaClockSourceNameBytes;
constexpr ULONG kClockSources = kKovaClockSources;
constexpr ULONG kAsioOpenBytes = 21844;
constexpr ULONG kChannelNameBytes = 544;
constexpr ULONG kNotificationEvents = kova::kBusNotificationEvents;
constexpr ULONG kHistoryCapacity = 1600;

// The six bus notification events, in the order clients register them.
using kova::BusNotification;
using kova::kBusNotificationDeviceArrived;
using kova::kBusNotificationDeviceRemoved;
using kova::kBusNotificationBusReset;
using kova::kBusNotificationConfigChanged;
using kova::kBusNotificationInterfaceReady;
using kova::kBusNotificationDeviceChanged;

// A user client that registered the six events; one per file object.
struct NOTIFICATION_CLIENT {
  LIST_ENTRY link;
  PKEVENT events[kNotificationEvents];  // referenced; null when the handle could not be
  PFILE_OBJECT file;
  ULONG notifications[kDevices];  // DEVICE_NOTIFICATIONS: quadlets ORed per slot
};

struct ASIO_CHANNEL_BUFFER {
  PVOID kernel;
  PMDL mdl;
  ULONG user;  // user address (below 4 GiB)
};

// The words a client shares with the driver, alone on one zeroed page of nonpaged memory that is
// mapped into the client's process: the client can reach nothing else of the driver through it.
// Both sides use them without locks (the engines under the client's spin lock).
struct ASIO_SHARED_WORDS {
  ULONG switch_count;     // driver: one more with each signalled switch
  ULONG ack_count;        // client: the switch_count it has handled
  ULONG current_half;     // driver: the half about to be filled or played next
  ULONG sample_position;  // driver: frames played since start
  ULONGLONG time_stamp;   // driver: interrupt time x 100 (ns) at the last period
  ULONGLONG reserved;     // stays 0
};
static_assert(offsetof(ASIO_SHARED_WORDS, time_stamp) % 8 == 0);

struct ASIO_CLIENT {
  ULONG buffer_frames;  // half of the double buffer
  UCHAR open;
  PKEVENT switch_event;
  PKEVENT reset_event;
  ASIO_SHARED_WORDS* words;  // one page; null while the slot is free
  PMDL words_mdl;
  ULONG words_user;                   // user address of the page in the client's process
  UCHAR open_record[kAsioOpenBytes];  // the client's ASIO_OPEN as completed at open
  PFILE_OBJECT file;                  // null = slot free
  UCHAR buffers;
  UCHAR running;
  ASIO_CHANNEL_BUFFER outputs[kChannels];
  ASIO_CHANNEL_BUFFER inputs[kChannels];
  ULONG double_buffer_frames;
  ULONG period_divider;
  ULONG start_cycle;
  ULONG restart_mark;
  ULONG no_lock;
};

// A class-driver stream client (render, capture, AC-3). Its callbacks are filled in when the
// class driver opens the stream.
struct WDM_CLIENT {
  KOVA_STREAM_COMPLETED completed;
  KOVA_STREAM_POSITION position;
  PVOID context;
  ULONG channels;
  ULONG container_bits;
  ULONG valid_bits;
};

// The class-driver stream kinds, numbered as the close request names them.
constexpr ULONG kWdmCapture = kVESK_KOVA_WDM_STREAM_CAPTURE;
constexpr ULONG kWdmRender = kVESK_KOVA_WDM_STREAM_RENDER;
constexpr ULONG kWdmAc3 = kVESK_KOVA_WDM_STREAM_AC3;
constexpr ULONG kWdmKinds = 3;

struct ROUTE_ENTRY {
  ULONG stream;   // host transmit (render) or receive (capture) stream index
  ULONG channel;  // channel within that stream
  // Render, while a render client is open: where the channel lies in one staging frame of its
  // stream, and that frame's size, in the client's container width.
  ULONG offset;
  ULONG frame_bytes;
};
static_assert(sizeof(ROUTE_ENTRY) == 16);

struct CHANNEL_NAME_ENTRY {
  ULONG stream;
  ULONG channel;
  char name[kChannelNameBytes];  // nickname, one space, the device's channel name
};

struct CLIENT_SPIN_LOCK {
  KSPIN_LOCK lock;
  KIRQL saved_irql;
};


// The packet engines' shared values.
struct ENGINE_SHARED {
  ULONG talk_streams;
  ULONG listen_streams;
  KSPIN_LOCK lock;
  ULONG block_factor;
  BUS_COUNTERS counters;
  // Since the driver loaded, as the streams carrying the clients' reporting records counted them
  // (Shortfall.h): render frames sent as silence and captured frames dropped, and their gaps.
  ULONGLONG render_starved_frames;
  ULONG render_starved_gaps;
  ULONGLONG capture_overrun_frames;
  ULONG capture_overrun_gaps;
};

// Timing statistics of the clock master's SYTs: the receive engine writes them under `lock`, the
// transmit engine reads them for its drift correction.
constexpr ULONG kSytDistances = 10;
struct SYT_STATISTICS {
  KSPIN_LOCK lock;
  USHORT last_distance;  // ticks; reconfiguration starts it at ticks_per_block of the rate
  ULONG distances[kSytDistances];
  ULONG index;
  ULONG last_syt_time;  // cycle time of the last SYT received from the master
};

struct SystemObject {
  // 1. the device table
  DEVICE_RECORD devices[kDevices];
  // 2. devices currently registered
  ULONG device_count;
  // 3. the three mutexes, in lock order: configuration, dispatch, device table
  kit::Mutex* table_mutex;
  kit::Mutex* dispatch_mutex;
  kit::Mutex* config_mutex;
  // 4. streaming geometry
  ULONG talk_lists;
  ULONG talk_packets_per_list;
  ULONG talk_packets_total;
  ULONG listen_lists;
  ULONG listen_packets_per_list;
  ULONG listen_buffers;
  ULONG sample_rate_hz;
  ULONG rate_index;
  ULONG clock_source;  // the master's chosen source
  // 5. the clock master's clock-source names
  char clock_source_names[kClockSources][kClockSourceNameBytes];
  // 6. the service key (stored by every device arrival)
  PUNICODE_STRING service_path;
  // 7.
  ULONG packets_per_talk_descriptor;
  // 8. counters and flags
  volatile LONG completions_running;
  volatile LONG register_requests;
  volatile LONG teardowns_outstanding;
  ULONG master_listen_stream;
  ULONG master_slot;
  ULONG open_count;
  volatile LONG notification_work_outstanding;
  volatile UCHAR reconfiguring;
  ULONG counter_ticks_per_cycle;
  ULONG asio_requested_rate;
  ULONG history_capacity;
  ULONG surprise_removals;
  ULONG reconfigure_pending;
  // 9. the notification clients
  KSPIN_LOCK client_lock;
  LIST_ENTRY clients;
  // 10. host streams: talk [0..19] then listen [20..39] (walks may run on from one into the other)
  IsochStream* streams[2 * kStreams];
  ULONG stream_start_times[2 * kStreams];
  // 11. channel-name tables
  CHANNEL_NAME_ENTRY input_names[kChannels];
  CHANNEL_NAME_ENTRY output_names[kChannels];
  // 12. ASIO client counts
  ULONG asio_open;
  ULONG asio_open_no_lock;
  // 13. the ASIO reset timer
  KTIMER reset_timer;
  KDPC reset_dpc;
  ULONG reset_pending;
  // 14.
  ASIO_CLIENT asio[kClients];
  // 15. running ASIO clients in start order
  ULONG asio_running[kClients];
  ULONG asio_running_count;
  // 16.
  ULONG output_channels;
  ULONG input_channels;
  // 17. routing tables
  ROUTE_ENTRY render_routes[kChannels];
  ROUTE_ENTRY capture_routes[kChannels];
  // 18. WDM and AC-3 routing and client state
  ULONG wdm_render_channels;
  ULONG wdm_capture_channels;
  ULONG speakers_out;
  ULONG speakers_in;
  WDM_CLIENT* wdm_capture;
  UCHAR wdm_capture_running;
  // The capture run (CaptureAlign.h): its count, and the reference stream's latest frame.
  volatile LONG capture_epoch;
  volatile ULONGLONG capture_reference;
  WDM_CLIENT* wdm_render;
  UCHAR wdm_render_running;
  // The render run's common start (RenderStart.h): tick in the 8-second circle, -1 until a talk
  // stream picks it; streams whose render_epoch differs from the system's have not started.
  volatile LONG render_start;
  volatile LONG render_epoch;
  WDM_CLIENT* wdm_ac3;
  UCHAR wdm_ac3_running;
  UCHAR children_rebuild;
  ULONG rate_caps;
  ULONG clock_caps;
  ROUTE_ENTRY ac3_routes[2];
  // 19. per-client spin locks
  CLIENT_SPIN_LOCK asio_locks[kClients];
  // 20. packet engines
  ENGINE_SHARED engine;
  // 21. clock acceptance
  KEVENT clock_accepted;
  volatile LONG clock_accept_pending;
  // 22.
  KSPIN_LOCK engine_lock;
  ULONG arrival_pending;
  ULONG removal_pending;
  SYT_STATISTICS syt_stats;
  // The engines' timing state. The history itself lives in talk stream 0.
  volatile UCHAR history_full;      // the master's history filled once in this configuration
  LONG syt_offset;                  // ticks added to every replayed SYT, <= 0
  volatile LONG aligned;            // talk stream 0 found its place in the history
  ULONG reference_read;             // its read index then ...
  ULONG reference_cycle;            // ... and the cycle count (0..63999) of that packet
  volatile UCHAR transmit_started;  // the talk streams were started by the talk restart
  // Interrupt time from which they send: their start cycle lies up to two seconds ahead.
  volatile ULONGLONG talk_sends_at;
  KSPIN_LOCK resync_lock;
  KSPIN_LOCK drift_lock;
  // Queued at DISPATCH_LEVEL by the engines, made when the control device is.
  PreparedWork talk_restart_work;  // first fill of the history: start the talk streams
  PreparedWork restart_work;       // a stream went wrong: rebuild the configuration
  PreparedWork capture_work;       // capture records came back: merge the whole buffers
  volatile LONG talk_restarts_queued;  // by the receive engine in this configuration (at most 1)
  // Since the driver loaded: restart work items and talk restarts that ran.
  volatile LONG restarts_run;
  volatile LONG talk_restarts_run;
  // Receive lists that may still call a MIDI-in node's callback: a node is deleted only at 0.
  volatile LONG midi_input_calls;
  // 23.
  KSPIN_LOCK stream_lock;
  ULONG wdm_streams;  // class-driver stream kinds open: the entries of wdm_openers set
  ULONG notification_clients;
  ULONG asio_buffer_frames;

  // Emulation of the layers not yet built, and counters the device manager adds: the driver's
  // services, MIDI transmit calls in flight (stream destruction waits for them).
  DriverServices* services;
  FirewireDriver* driver;  // the child list lives with the driver object
  volatile LONG midi_calls;
  // Class-driver data-path calls in flight (submits, removes, completion work items): streams
  // are freed only at 0.
  volatile LONG wave_calls;
  ULONG pass_running;       // a reconfiguration pass holds the mutexes now
  ULONG reconfigure_again;  // asked for while a pass ran: one more follows it
  ULONG passes_completed;   // reconfigurations run to their end
  ULONG teardowns_completed;

  // The child node that holds each class-driver stream kind open (kWdmCapture, kWdmRender,
  // kWdmAc3), compared only; null: that kind is closed. Changed under the configuration mutex.
  CHILD_EXTENSION* wdm_openers[kWdmKinds];
  // The AC-3 client is open and sends compressed data: the devices' AC-3 enables are on.
  UCHAR wdm_ac3_open;
  // The device slot the AC-3 stream goes to, as the last pass routed it (5: none).
  ULONG ac3_slot;

  // 24. what the packet engines do with completed lists (IsochStreams.h); null: nothing yet
  const struct IsochEngine* isoch_engine;

  IsochStream** talk() { return streams; }
  IsochStream** listen() { return streams + kStreams; }
};

}  // namespace orvane
