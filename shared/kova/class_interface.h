// What the bus driver and the kernel class drivers on its child nodes exchange: the internal
// request codes, the node and close kinds, the fixed records and the records that carry native
// pointers (functions handed out by the bus driver, callbacks and contexts handed in).
//
// Kernel only. The fixed records are byte-exact; the pointer records are as wide as the
// platform's pointers, so their lengths are sizeof and their offsets are those of a 32-bit build
// only there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/wdm.h"
#include "kova/control_codes.h"

// The calling convention of every function and callback crossing between the drivers: stdcall on
// 32-bit x86, the one native convention elsewhere.
#if defined(_M_IX86) || defined(__i386__)
#define KOVA_CLASS_CALL __stdcall
#else
#define KOVA_CLASS_CALL
#endif

namespace kova {

// ---- internal request codes (METHOD_BUFFERED, FILE_ANY_ACCESS) ---------------------------------
inline constexpr ULONG kIoctlChildKindGet = 0x232498;
inline constexpr ULONG kIoctlChildFeaturesGet = 0x22254C;
inline constexpr ULONG kIoctlMidiPortsGet = 0x2224A0;
inline constexpr ULONG kIoctlMidiInputSet = 0x2224C0;
inline constexpr ULONG kIoctlWdmStreamInfoGet = 0x22249C;
inline constexpr ULONG kIoctlWdmStreamOpen = 0x2224A4;
inline constexpr ULONG kIoctlWdmStreamClose = 0x2224C4;
inline constexpr ULONG kIoctlWdmSpeakerConfigSet = 0x2225C0;
// kIoctlVersionGet (control_codes.h) is answered on the child nodes too.

static_assert(kIoctlVersionGet == CTL_CODE(0x22, 0x909, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlChildKindGet == CTL_CODE(0x23, 0x926, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlChildFeaturesGet == CTL_CODE(0x22, 0x953, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlMidiPortsGet == CTL_CODE(0x22, 0x928, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlMidiInputSet == CTL_CODE(0x22, 0x930, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlWdmStreamInfoGet == CTL_CODE(0x22, 0x927, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlWdmStreamOpen == CTL_CODE(0x22, 0x929, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlWdmStreamClose == CTL_CODE(0x22, 0x931, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlWdmSpeakerConfigSet == CTL_CODE(0x22, 0x970, METHOD_BUFFERED, FILE_ANY_ACCESS));

}  // namespace kova

// ---- kinds -------------------------------------------------------------------------------------
// CHILD_KIND.kind.
inline constexpr ULONG kVESK_KOVA_NODE_AUDIO = 0x31;      // render and capture
inline constexpr ULONG kVESK_KOVA_NODE_AUDIO_IN = 0x21;   // capture only
inline constexpr ULONG kVESK_KOVA_NODE_AUDIO_OUT = 0x11;  // render only
inline constexpr ULONG kVESK_KOVA_NODE_MIDI_OUT = 0x12;
inline constexpr ULONG kVESK_KOVA_NODE_MIDI_IN = 0x22;

// The u32 of kIoctlWdmStreamClose; any value above RENDER closes the AC-3 stream.
inline constexpr ULONG kVESK_KOVA_WDM_STREAM_CAPTURE = 0;
inline constexpr ULONG kVESK_KOVA_WDM_STREAM_RENDER = 1;
inline constexpr ULONG kVESK_KOVA_WDM_STREAM_AC3 = 2;

inline constexpr ULONG kVESK_KOVA_MIDI_PORTS = 16;  // ports one MIDI node lists at most

// ---- functions handed out (bus_context first) --------------------------------------------------
// A buffer to queue (render and AC-3: samples to send; capture: room to fill).
using KOVA_STREAM_SUBMIT = BOOLEAN(KOVA_CLASS_CALL*)(PVOID bus_context, PVOID tag, PVOID data,
                                                     ULONG bytes);
// Takes back a queued buffer (NULL: the oldest) without completing it; its tag, or NULL.
using KOVA_STREAM_REMOVE = PVOID(KOVA_CLASS_CALL*)(PVOID bus_context, PVOID tag);
using KOVA_STREAM_RUN = void(KOVA_CLASS_CALL*)(PVOID bus_context, BOOLEAN run);
// Queues *count bytes for a MIDI output port; *count becomes the number queued.
using KOVA_MIDI_TRANSMIT = void(KOVA_CLASS_CALL*)(PVOID bus_context, ULONG device_slot,
                                                  ULONG section_entry, ULONG port,
                                                  const UCHAR* bytes, ULONG* count, ULONG time_lo,
                                                  ULONG time_hi);
using KOVA_MIDI_PORT_ENABLE = void(KOVA_CLASS_CALL*)(PVOID bus_context, ULONG device_slot,
                                                     ULONG section_entry, ULONG port,
                                                     BOOLEAN enable);

// ---- callbacks handed in (the class driver's context first) ------------------------------------
using KOVA_STREAM_COMPLETED = void(KOVA_CLASS_CALL*)(PVOID context, PVOID tag, ULONG bytes);
using KOVA_STREAM_POSITION = void(KOVA_CLASS_CALL*)(PVOID context, ULONG bytes);
// The bus runs at `hz` from now on (DISPATCH_LEVEL, inside the child list's lock).
using KOVA_RATE_CHANGED = void(KOVA_CLASS_CALL*)(PVOID context, ULONG hz);
// One received MIDI byte with the performance-counter time of its packet (DISPATCH_LEVEL).
using KOVA_MIDI_INPUT = void(KOVA_CLASS_CALL*)(PVOID context, ULONG byte, ULONG time_lo,
                                               ULONG time_hi);

// ---- fixed records -----------------------------------------------------------------------------
struct CHILD_KIND {
  uint32_t kind;
  uint32_t speaker_mask;  // audio node only: the render speaker mask
};
static_assert(sizeof(CHILD_KIND) == 8);

struct CHILD_FEATURES {
  uint32_t midi_out;  // the node is a MIDI-out node with a port
  uint32_t ac3_out;   // the AC-3 stream goes to the node's device
};
static_assert(sizeof(CHILD_FEATURES) == 8);

struct MIDI_PORT_ENTRY {
  uint32_t section_entry;  // the device entry whose stream carries the port
  uint32_t port;           // the port's index in its node's table
  uint32_t input_context;  // MIDI in: the low word of the context kIoctlMidiInputSet gave
};
static_assert(sizeof(MIDI_PORT_ENTRY) == 12);

// ---- pointer records ---------------------------------------------------------------------------
struct MIDI_PORTS {
  uint32_t count;
  MIDI_PORT_ENTRY ports[kVESK_KOVA_MIDI_PORTS];
  KOVA_MIDI_TRANSMIT transmit;
  KOVA_MIDI_PORT_ENABLE port_enable;
  uint32_t device_slot;
  uint32_t model;
  PVOID bus_context;
  uint32_t serial;
  uint32_t model_instance;
};

struct MIDI_INPUT {
  uint32_t port;
  uint32_t section_entry;  // not used
  KOVA_MIDI_INPUT midi_input;
  PVOID context;
};

struct WDM_STREAM_INFO {
  KOVA_RATE_CHANGED rate_changed;  // in
  PVOID context;                   // in
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bits;
  uint32_t latency_us;
  uint32_t buffer_count;
  uint32_t buffer_frames;
  uint32_t render;  // in: nonzero for render
};

struct WDM_STREAM {
  KOVA_STREAM_SUBMIT submit;
  KOVA_STREAM_REMOVE remove;
  KOVA_STREAM_RUN run;
  KOVA_STREAM_COMPLETED completed;  // in
  KOVA_STREAM_POSITION position;    // in
  PVOID context;                    // in: the callbacks' context; out: bus_context
  uint32_t channels;                // in
  uint32_t container_bits;          // in
  uint32_t valid_bits;              // in
  const volatile UCHAR* reconfiguring;
  const volatile UCHAR* rebuilding;
  uint32_t render;       // in: PCM direction
  uint32_t sample_rate;  // in: Hz
  uint32_t ac3;          // in: the AC-3 client
  uint32_t ac3_data;     // in: the AC-3 stream carries compressed data
};

#if defined(_M_IX86) || defined(__i386__)
static_assert(sizeof(void*) == 4);
static_assert(offsetof(MIDI_PORTS, transmit) == 196 && offsetof(MIDI_PORTS, port_enable) == 200 &&
              offsetof(MIDI_PORTS, device_slot) == 204 && offsetof(MIDI_PORTS, model) == 208 &&
              offsetof(MIDI_PORTS, bus_context) == 212 && offsetof(MIDI_PORTS, serial) == 216 &&
              offsetof(MIDI_PORTS, model_instance) == 220 && sizeof(MIDI_PORTS) == 224);
static_assert(offsetof(MIDI_INPUT, midi_input) == 8 && offsetof(MIDI_INPUT, context) == 12 &&
              sizeof(MIDI_INPUT) == 16);
static_assert(offsetof(WDM_STREAM_INFO, channels) == 8 &&
              offsetof(WDM_STREAM_INFO, buffer_frames) == 28 &&
              offsetof(WDM_STREAM_INFO, render) == 32 && sizeof(WDM_STREAM_INFO) == 36);
static_assert(offsetof(WDM_STREAM, context) == 20 && offsetof(WDM_STREAM, channels) == 24 &&
              offsetof(WDM_STREAM, reconfiguring) == 36 && offsetof(WDM_STREAM, rebuilding) == 40 &&
              offsetof(WDM_STREAM, render) == 44 && offsetof(WDM_STREAM, ac3_data) == 56 &&
              sizeof(WDM_STREAM) == 60);
#endif
