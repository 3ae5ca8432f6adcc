// The records of the control device's user control codes: fixed layouts of little-endian u32
// fields (u64 where noted), the same bytes for the driver, the device-access library and the
// tools. Offsets and sizes are checked below; a change that moves a field does not build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/limits.h"

inline constexpr uint32_t kKovaNicknameBytes = 64;
inline constexpr uint32_t kKovaClockSources = 13;
inline constexpr uint32_t kKovaClockSourceNameBytes = 256;
inline constexpr uint32_t kKovaChannelNameBytes = 100;
inline constexpr uint32_t kKovaBusCounters = 5;
// Bytes of the register request header in front of the data.
inline constexpr uint32_t kKovaOhciHeaderBytes = 16;

// kIoctlDeviceOhciRead / kIoctlDeviceOhciWrite: this header, then `count` data bytes in bus byte
// order (big-endian quadlets), which the driver does not convert.
struct OHCI_HEADER {
  uint32_t address_hi;  // high 16 bits of the 48-bit offset (0xFFFF: register space)
  uint32_t address_lo;  // low 32 bits (0xE0000000 + byte offset in the register space)
  uint32_t count;       // data bytes
  uint32_t idx;         // device slot 0..4
};

// One device of a list: an element of BUS_STATE and DEVICE_NICKNAME, and the input of
// kIoctlDeviceDisabledSet.
struct DEVICE_INFO {
  char nickname[kKovaNicknameBytes];  // as stored, not necessarily terminated
  uint32_t state;                     // kDeviceStateActive 1 ... kDeviceStateOwnedElsewhere 8
  uint32_t reserved0;
  uint64_t guid64;
  uint32_t idx;  // device slot 0..4
  uint32_t reserved1;
};

// kIoctlBusStateGet.
struct BUS_STATE {
  uint32_t buffer_size;   // "Buffer Size In Samples"
  uint32_t clock_source;  // bits 0-7 of the master's clock_select, read for this request
  uint32_t rate_index;    // bits 8-15 of it
  uint32_t rate_caps;     // bit per rate index
  uint32_t clock_caps;    // bit per clock source
  char clock_source_names[kKovaClockSources][kKovaClockSourceNameBytes];
  uint32_t reserved0;
  DEVICE_INFO devices[kVESK_KOVA_DEVICES];  // the devices present, packed from the first
  uint64_t master_guid;
  uint32_t device_count;  // valid entries of `devices`
  uint32_t reserved1;
};

// kIoctlDeviceStatusGet.
struct DEVICE_STATUS {
  uint32_t sample_rate;        // the device's registers, read for this request
  uint32_t status;
  uint32_t ext_status;
  uint32_t idx;                // in: device slot; returned as 0
  uint32_t stream_running[2];  // 1 per started listen stream of the device, packed
};

// kIoctlDeviceNicknameSet.
struct DEVICE_NICKNAME {
  uint32_t idx;           // in: device slot
  uint32_t device_count;  // out: valid entries of `devices`
  DEVICE_INFO devices[kVESK_KOVA_DEVICES];  // out: the list after the change
  char nickname[kKovaNicknameBytes];        // in: at most 64 characters, zero padded
};

// kIoctlBusClientsGet.
struct BUS_CLIENTS {
  uint32_t asio_clients;  // open ASIO clients not opened with no_lock
  uint32_t wdm_streams;   // open child audio streams
  uint32_t notification_clients;
};

// kIoctlBusCountersGet; the packet engines count into the driver's copy.
struct BUS_COUNTERS {
  uint32_t watchdog_expiries;
  uint32_t transmit_cycle_skips;
  uint32_t receive_dbc_discontinuities;
  uint32_t syt_out_of_window;
  uint32_t asio_acks_missed;
};

// kIoctlBusNotificationsGet: per device slot, the notification quadlets ORed since the last read.
struct DEVICE_NOTIFICATIONS {
  uint32_t bits[kVESK_KOVA_DEVICES];
};

// kIoctlBusNotificationsSet: six user event handles, by bus notification index.
struct BUS_NOTIFICATIONS {
  uint32_t events[6];
};

// kIoctlBusSpeakerConfigGet / Set.
struct SPEAKER_CONFIG {
  uint32_t mask;    // speaker mask: out on get, in on set
  uint32_t output;  // in: nonzero render side ("Out Speaker Config"), 0 capture side
};

// kIoctlBusSpeakerMapGet / Set.
struct SPEAKER_MAP {
  uint32_t position;  // in: n-th speaker of the side
  uint32_t channel;   // index into the side's BUS_CHANNELS list: out on get, in on set
  uint32_t output;    // in: nonzero render, 0 capture
};

// One channel of BUS_CHANNELS.
struct CHANNEL_NAME {
  char name[kKovaChannelNameBytes];  // "<nickname> <channel name>", terminated
  uint32_t ac3_capable;              // output list only
};

// kIoctlBusChannelsGet.
struct BUS_CHANNELS {
  uint32_t count;   // out: valid entries of `channels`
  uint32_t output;  // in: nonzero output (render) list, 0 input (capture) list
  CHANNEL_NAME channels[kVESK_KOVA_ASIO_CHANNELS];
  uint32_t ac3_channel[2];  // out: render channel of each AC-3 route; unchanged when none
};

// kIoctlBusAc3RouteSet.
struct AC3_ROUTE {
  uint32_t channel;  // index into the output channel list
  uint32_t ac3;      // route 0 or 1
};

// ---- ASIO sessions ------------------------------------------------------------------------------
inline constexpr uint32_t kKovaAsioNameBytes = 32;

// The status word of every ASIO record. The request itself succeeds when the driver refuses in
// the status word.
namespace kova {
inline constexpr uint32_t kAsioStatusOk = 0;
inline constexpr uint32_t kAsioStatusNoMemory = 1;         // a channel buffer could not be made
inline constexpr uint32_t kAsioStatusEventError = 2;       // events or shared words failed
inline constexpr uint32_t kAsioStatusNotReady = 5;         // streaming is not running
inline constexpr uint32_t kAsioStatusNotOpen = 6;          // no session (buffers: or no streaming)
inline constexpr uint32_t kAsioStatusRunning = 7;          // the client is running
inline constexpr uint32_t kAsioStatusBuffersExist = 8;     // the client has buffers
inline constexpr uint32_t kAsioStatusNoBuffers = 9;        // the client has no buffers
inline constexpr uint32_t kAsioStatusBufferTooSmall = 10;  // frames below the double buffer
}  // namespace kova

// kIoctlAsioOpen / kIoctlAsioInfoGet. User addresses are 32 bits: the driver maps below 4 GiB.
struct ASIO_OPEN {
  uint32_t client;           // out: 0..4 (open only)
  uint32_t sample_rate;      // out: Hz
  uint32_t double_buffer;    // out: frames of both halves
  uint32_t timing1;          // out: talk lists x packets per talk list x blocks per cycle
  uint32_t timing2;          // out: blocks per cycle x packets per listen list
  uint32_t output_latency;   // out: frames
  uint32_t input_latency;    // out: frames
  uint32_t switch_event;     // in: handle of an auto-reset event, set at each buffer switch
  uint32_t reset_event;      // in: handle of an auto-reset event, set when the host must reset
  uint32_t client_param1;    // in: unused
  uint32_t client_param2;    // in: unused
  uint32_t status;           // out
  uint32_t switch_count;     // out: user address of the shared u32
  uint32_t ack_count;        // out: user address of the shared u32
  uint32_t current_half;     // out: user address of the shared u32
  uint32_t time_stamp;       // out: user address of the shared u64
  uint32_t sample_position;  // out: user address of the shared u32
  uint32_t outputs;          // out: output channel count
  uint32_t inputs;           // out: input channel count
  char output_names[kVESK_KOVA_ASIO_CHANNELS][kKovaAsioNameBytes];  // out: terminated
  char input_names[kVESK_KOVA_ASIO_CHANNELS][kKovaAsioNameBytes];   // out: terminated
  uint32_t shared_reserved;  // out: user address of a shared u64 that stays 0
  uint32_t no_lock;          // in: nonzero: the session does not lock the bus parameters
};

// kIoctlAsioBuffersCreate.
struct ASIO_BUFFERS {
  uint32_t frames;                                       // in: both halves
  uint32_t output_buffers[kVESK_KOVA_ASIO_CHANNELS][2];  // out: user addresses of the halves
  uint32_t input_buffers[kVESK_KOVA_ASIO_CHANNELS][2];   // out
  uint32_t output_enable[kVESK_KOVA_ASIO_CHANNELS];      // in: nonzero: make this buffer
  uint32_t input_enable[kVESK_KOVA_ASIO_CHANNELS];       // in
  uint32_t client;                                       // in
  uint32_t status;                                       // out
};

// kIoctlAsioBuffersDispose, kIoctlAsioStart, kIoctlAsioStop, kIoctlAsioClose.
struct ASIO_CONTROL {
  uint32_t status;  // out
  uint32_t client;  // in
};

// kIoctlAsioBufferSizeGet, in frames.
struct ASIO_BUFFER_SIZE {
  uint32_t status;
  uint32_t min;
  uint32_t max;
  uint32_t preferred;
  int32_t granularity;  // -1: powers of two; 0: the one size `preferred`
};

// kIoctlAsioSampleRateSet / kIoctlAsioSampleRateCheck.
struct ASIO_SAMPLE_RATE {
  uint32_t rate;  // in: Hz
  uint32_t reserved;
  uint32_t status;  // out (set only)
};

#define KOVA_RECORD_AT(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "." #field " moved")

static_assert(sizeof(OHCI_HEADER) == kKovaOhciHeaderBytes);
KOVA_RECORD_AT(OHCI_HEADER, address_lo, 4);
KOVA_RECORD_AT(OHCI_HEADER, count, 8);
KOVA_RECORD_AT(OHCI_HEADER, idx, 12);

static_assert(sizeof(DEVICE_INFO) == 88);
KOVA_RECORD_AT(DEVICE_INFO, state, 64);
KOVA_RECORD_AT(DEVICE_INFO, guid64, 72);
KOVA_RECORD_AT(DEVICE_INFO, idx, 80);

static_assert(sizeof(BUS_STATE) == 3808);
KOVA_RECORD_AT(BUS_STATE, clock_source, 4);
KOVA_RECORD_AT(BUS_STATE, rate_index, 8);
KOVA_RECORD_AT(BUS_STATE, rate_caps, 12);
KOVA_RECORD_AT(BUS_STATE, clock_caps, 16);
KOVA_RECORD_AT(BUS_STATE, clock_source_names, 20);
KOVA_RECORD_AT(BUS_STATE, reserved0, 3348);
KOVA_RECORD_AT(BUS_STATE, devices, 3352);
KOVA_RECORD_AT(BUS_STATE, master_guid, 3792);
KOVA_RECORD_AT(BUS_STATE, device_count, 3800);
KOVA_RECORD_AT(BUS_STATE, reserved1, 3804);

static_assert(sizeof(DEVICE_STATUS) == 24);
KOVA_RECORD_AT(DEVICE_STATUS, status, 4);
KOVA_RECORD_AT(DEVICE_STATUS, ext_status, 8);
KOVA_RECORD_AT(DEVICE_STATUS, idx, 12);
KOVA_RECORD_AT(DEVICE_STATUS, stream_running, 16);

static_assert(sizeof(DEVICE_NICKNAME) == 512);
KOVA_RECORD_AT(DEVICE_NICKNAME, device_count, 4);
KOVA_RECORD_AT(DEVICE_NICKNAME, devices, 8);
KOVA_RECORD_AT(DEVICE_NICKNAME, nickname, 448);

static_assert(sizeof(BUS_CLIENTS) == 12);
static_assert(sizeof(BUS_COUNTERS) == 20);
KOVA_RECORD_AT(BUS_COUNTERS, asio_acks_missed, 16);
static_assert(sizeof(DEVICE_NOTIFICATIONS) == 20);
static_assert(sizeof(BUS_NOTIFICATIONS) == 24);
static_assert(sizeof(SPEAKER_CONFIG) == 8);
static_assert(sizeof(SPEAKER_MAP) == 12);
KOVA_RECORD_AT(SPEAKER_MAP, output, 8);

static_assert(sizeof(CHANNEL_NAME) == 104);
KOVA_RECORD_AT(CHANNEL_NAME, ac3_capable, 100);
static_assert(sizeof(BUS_CHANNELS) == 35376);
KOVA_RECORD_AT(BUS_CHANNELS, output, 4);
KOVA_RECORD_AT(BUS_CHANNELS, channels, 8);
KOVA_RECORD_AT(BUS_CHANNELS, ac3_channel, 35368);

static_assert(sizeof(AC3_ROUTE) == 8);

static_assert(sizeof(ASIO_OPEN) == 21844);
KOVA_RECORD_AT(ASIO_OPEN, sample_rate, 4);
KOVA_RECORD_AT(ASIO_OPEN, input_latency, 24);
KOVA_RECORD_AT(ASIO_OPEN, switch_event, 28);
KOVA_RECORD_AT(ASIO_OPEN, reset_event, 32);
KOVA_RECORD_AT(ASIO_OPEN, status, 44);
KOVA_RECORD_AT(ASIO_OPEN, switch_count, 48);
KOVA_RECORD_AT(ASIO_OPEN, time_stamp, 60);
KOVA_RECORD_AT(ASIO_OPEN, sample_position, 64);
KOVA_RECORD_AT(ASIO_OPEN, outputs, 68);
KOVA_RECORD_AT(ASIO_OPEN, inputs, 72);
KOVA_RECORD_AT(ASIO_OPEN, output_names, 76);
KOVA_RECORD_AT(ASIO_OPEN, input_names, 10956);
KOVA_RECORD_AT(ASIO_OPEN, shared_reserved, 21836);
KOVA_RECORD_AT(ASIO_OPEN, no_lock, 21840);
static_assert(sizeof(ASIO_BUFFERS) == 8172);
KOVA_RECORD_AT(ASIO_BUFFERS, output_buffers, 4);
KOVA_RECORD_AT(ASIO_BUFFERS, input_buffers, 2724);
KOVA_RECORD_AT(ASIO_BUFFERS, output_enable, 5444);
KOVA_RECORD_AT(ASIO_BUFFERS, input_enable, 6804);
KOVA_RECORD_AT(ASIO_BUFFERS, client, 8164);
KOVA_RECORD_AT(ASIO_BUFFERS, status, 8168);
static_assert(sizeof(ASIO_CONTROL) == 8);
KOVA_RECORD_AT(ASIO_CONTROL, client, 4);
static_assert(sizeof(ASIO_BUFFER_SIZE) == 20);
KOVA_RECORD_AT(ASIO_BUFFER_SIZE, preferred, 12);
KOVA_RECORD_AT(ASIO_BUFFER_SIZE, granularity, 16);
static_assert(sizeof(ASIO_SAMPLE_RATE) == 12);
KOVA_RECORD_AT(ASIO_SAMPLE_RATE, status, 8);

#undef KOVA_RECORD_AT
