// The class drivers' internal requests to a wanted child: which request a node answers, the
// lengths it needs, and the handlers that only describe the node or register callbacks.
#include "ChildRequests.h"

#include <algorithm>
#include <cstring>

#include "Children.h"
#include "Control.h"
#include "FirewireDriver.h"
#include "MidiPorts.h"
#include "SharedWord.h"
#include "kova/guid64.h"
#include "kova/version.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

// Which child type a request row is served for; Any admits both MIDI and audio children.
enum class Nodes { Any, Midi, Audio };

// One row per request code, found by a linear search in child_request; the row decides the node
// check, the minimum output length and how the completed Information is set.
struct RequestRow {
  ULONG code;
  Nodes nodes;
  ULONG out_min;        // kind request: the MIDI nodes' minimum; the audio node needs 8
  bool answers_length;  // Information = output length (else 0, or 4 for the version)
  NTSTATUS (*handler)(ChildRequest&);
};

// A MIDI node's kind answer is a single 32-bit word, while the audio node's answer is a CHILD_KIND
// with its speaker mask, so child_request swaps in that larger minimum.
constexpr ULONG kKindBytesMidi = sizeof(uint32_t);
constexpr ULONG kVersionBytes = sizeof(uint32_t);

// find_if takes the first row whose code matches, and a code with no row is refused as an invalid
// parameter.
constexpr RequestRow kRequests[] = {
    {kova::kIoctlVersionGet, Nodes::Any, kVersionBytes, false, child_version_get},
    {kova::kIoctlChildKindGet, Nodes::Any, kKindBytesMidi, true, child_kind_get},
    {kova::kIoctlChildFeaturesGet, Nodes::Any, sizeof(CHILD_FEATURES), false, child_features_get},
    {kova::kIoctlMidiPortsGet, Nodes::Midi, sizeof(MIDI_PORTS), true, child_midi_ports_get},
    {kova::kIoctlMidiInputSet, Nodes::Midi, sizeof(MIDI_INPUT), true, child_midi_input_set},
    {kova::kIoctlWdmStreamInfoGet, Nodes::Audio, sizeof(WDM_STREAM_INFO), true,
     child_stream_info_get},
    {kova::kIoctlWdmStreamOpen, Nodes::Any, sizeof(WDM_STREAM), true, child_stream_open},
    // Callers declare no lengths for these two: only the record pointer is checked.
    {kova::kIoctlWdmStreamClose, Nodes::Any, 0, false, child_stream_close},
    {kova::kIoctlWdmSpeakerConfigSet, Nodes::Any, 0, false, child_speaker_config_set},
};

// Nodes::Any falls to the default and accepts every child type.
bool serves(Nodes nodes, const CHILD_EXTENSION& child) {
  switch (nodes) {
    case Nodes::Midi:
      return child.type == kChildTypeMidi;
    case Nodes::Audio:
      return child.type == kChildTypeAudio;
    default:
      return true;
  }
}

// MIDI children map to in or out by their kind; audio capture and render kinds get their own node
// kinds, and any other audio kind reports the generic audio node.
ULONG node_kind(const CHILD_EXTENSION& child) {
  if (child.type == kChildTypeMidi)
    return child.kind == kChildMidiIn ? kVESK_KOVA_NODE_MIDI_IN : kVESK_KOVA_NODE_MIDI_OUT;
  switch (child.kind) {
    case kChildAudioCapture:
      return kVESK_KOVA_NODE_AUDIO_IN;
    case kChildAudioRender:
      return kVESK_KOVA_NODE_AUDIO_OUT;
    default:
      return kVESK_KOVA_NODE_AUDIO;
  }
}

// Copies exactly sizeof(Record) bytes from the caller's record; child_request has already checked
// that the declared output length covers the row's minimum.
template <typename Record>
Record record_in(const ChildRequest& request) {
  Record record;
  std::memcpy(&record, request.record, sizeof(record));
  return record;
}

template <typename Record>
void record_out(ChildRequest& request, const Record& record) {
  std::memcpy(request.record, &record, sizeof(record));
}

// Runs `fn` on the child under the child list's lock (where the engines read its callbacks).
template <typename Fn>
void under_list_lock(FirewireDriver& driver, CHILD_EXTENSION& child, Fn fn) {
  // fn runs only if the child is still linked into the list; for an unlinked child it never runs,
  // and the caller's captured values keep their initial state.
  driver.children().for_each([&](CHILD_EXTENSION& c) {
    if (&c == &child) fn(c);
  });
}

}  // namespace

// Checks run in order: a known code, then the node type, then the length and record pointer. Only
// then is the handler called, with the system object taken from the child's bus_context.
NTSTATUS child_request(FirewireDriver& driver, CHILD_EXTENSION& child, ULONG code, ULONG out,
                       PVOID record, ULONG_PTR* information) {
  *information = 0;
  const RequestRow* row = std::find_if(std::begin(kRequests), std::end(kRequests),
                                       [code](const RequestRow& r) { return r.code == code; });
  if (row == std::end(kRequests)) return STATUS_INVALID_PARAMETER;
  if (!serves(row->nodes, child)) return STATUS_INVALID_DEVICE_REQUEST;
  // The audio node's kind request needs a whole CHILD_KIND, because the MIDI row's 4-byte minimum
  // is too short for it.
  const ULONG out_min = code == kova::kIoctlChildKindGet && child.type == kChildTypeAudio
                            ? sizeof(CHILD_KIND)
                            : row->out_min;
  if (out < out_min || record == nullptr) return STATUS_INVALID_PARAMETER;
  ChildRequest request{driver, *static_cast<SystemObject*>(child.bus_context), child, record};
  const NTSTATUS status = row->handler(request);
  // On success, the version request always reports 4 bytes. Other rows report either the caller's
  // declared length or 0. For example, a MIDI ports request declaring 300 bytes completes with
  // Information 300, not sizeof(MIDI_PORTS).
  if (NT_SUCCESS(status))
    *information = code == kova::kIoctlVersionGet ? kVersionBytes : row->answers_length ? out : 0;
  return status;
}

NTSTATUS child_version_get(ChildRequest& request) {
  record_out(request, uint32_t(kVESK_KOVA_VERSION32));
  return STATUS_SUCCESS;
}

NTSTATUS child_kind_get(ChildRequest& request) {
  const uint32_t kind = node_kind(request.child);
  if (request.child.type != kChildTypeAudio) {
    record_out(request, kind);
    return STATUS_SUCCESS;
  }
  ULONG mask = 0;
  // Any failure to read the speaker mask becomes STATUS_UNSUCCESSFUL, and the caller's record is
  // not written.
  if (!NT_SUCCESS(speaker_mask_read(request.sys, 1, &mask))) return STATUS_UNSUCCESSFUL;
  record_out(request, CHILD_KIND{kind, mask});
  return STATUS_SUCCESS;
}

NTSTATUS child_features_get(ChildRequest& request) {
  const CHILD_EXTENSION& child = request.child;
  CHILD_FEATURES features{};
  // Only a MIDI-out node that has at least one port reports MIDI output.
  features.midi_out =
      child.type == kChildTypeMidi && child.kind == kChildMidiOut && child.port_count != 0;
  const ULONG ac3_slot = shared_load(request.sys.ac3_slot);
  // The slot is compared only when it is below kDevices, so an out-of-range stored slot never
  // marks any node as AC-3 capable.
  features.ac3_out = ac3_slot < kDevices && ac3_slot == child.device_slot;
  record_out(request, features);
  return STATUS_SUCCESS;
}

NTSTATUS child_midi_ports_get(ChildRequest& request) {
  const CHILD_EXTENSION& child = request.child;
  MIDI_PORTS ports{};
  // The count is clamped to kChildPorts while the whole ports array is copied, so entries past the
  // count are copied as well.
  ports.count = std::min<ULONG>(child.port_count, kChildPorts);
  std::copy(std::begin(child.ports), std::end(child.ports), std::begin(ports.ports));
  ports.transmit = child.transmit;
  ports.port_enable = child.port_enable;
  ports.device_slot = child.device_slot;
  ports.model = kova::guid_model(child.guid64);
  ports.bus_context = child.bus_context;
  ports.serial = kova::guid_serial(child.guid64);
  ports.model_instance = child.model_instance;
  record_out(request, ports);
  return STATUS_SUCCESS;
}

// The callback is the node's, the context the port's. A NULL callback withdraws only that
// port's context (each port's client goes on its own); once it returns, no call carries it.
NTSTATUS child_midi_input_set(ChildRequest& request) {
  const MIDI_INPUT input = record_in<MIDI_INPUT>(request);
  // The port is checked against the same clamped count that child_midi_ports_get reports.
  if (input.port >= std::min<ULONG>(request.child.port_count, kChildPorts))
    return STATUS_INVALID_PARAMETER;
  bool withdrawn = false;
  under_list_lock(request.driver, request.child, [&](CHILD_EXTENSION& c) {
    // A NULL callback clears just this port's context and leaves the node's midi_input callback
    // registered. It counts as a withdrawal only if the port had a context.
    if (input.midi_input == nullptr) {
      withdrawn = c.input_context[input.port] != nullptr;
      c.input_context[input.port] = nullptr;
      c.ports[input.port].input_context = 0;
      return;
    }
    c.midi_input = input.midi_input;
    c.input_context[input.port] = input.context;
    c.ports[input.port].input_context = uint32_t(reinterpret_cast<ULONG_PTR>(input.context));
  });
  // The drain runs after the list lock is released, and only when a context was actually removed.
  if (withdrawn) midi_input_drain(request.sys);
  return STATUS_SUCCESS;
}

// One rate registration per direction; a NULL callback withdraws that direction's.
NTSTATUS child_stream_info_get(ChildRequest& request) {
  WDM_STREAM_INFO info = record_in<WDM_STREAM_INFO>(request);
  const bool render = info.render != 0;
  const ULONG direction = render ? kChildRender : kChildCapture;
  ULONG rate_hz = 0;
  // The registration is stored and the rate is read in one pass under the lock; if the child is no
  // longer linked, nothing is stored and the reported rate stays 0.
  under_list_lock(request.driver, request.child, [&](CHILD_EXTENSION& c) {
    c.rate_changed[direction] = info.rate_changed;
    c.rate_context[direction] = info.context;
    rate_hz = c.sample_rate;
  });
  const CHILD_EXTENSION& child = request.child;
  const SystemObject& sys = request.sys;
  constexpr ULONG kPacketsMin = 14;  // a list shorter than this still buffers 14 cycles
  constexpr ULONG kCaptureLists = 10;
  constexpr ULONG kMicrosecondsPerCycle = 125;
  const ULONG packets = std::max<ULONG>(shared_load(sys.talk_packets_per_list), kPacketsMin);
  info.channels = render ? child.render_channels : child.capture_channels;
  info.sample_rate = rate_hz;
  info.bits = child.bits;
  // One bus cycle is 125 µs, so at the 14-packet minimum the latency is 125 × 14 = 1750 µs.
  info.latency_us = kMicrosecondsPerCycle * packets;
  // Render reports the live talk list count, while capture always reports 10 lists.
  info.buffer_count = render ? shared_load(sys.talk_lists) : kCaptureLists;
  info.buffer_frames = format::blocks_per_cycle(rate_hz) * packets;
  record_out(request, info);
  return STATUS_SUCCESS;
}

// Reads the raw request without a ChildRequest, so it checks the node type, the code, the length
// and the buffer itself before copying. A false result means the request is something other than a
// withdrawal.
bool child_rate_withdrawal(const CHILD_EXTENSION& child, const IO_STACK_LOCATION* stack,
                           PIRP irp) {
  if (child.type != kChildTypeAudio ||
      stack->Parameters.DeviceIoControl.IoControlCode != kova::kIoctlWdmStreamInfoGet ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(WDM_STREAM_INFO) ||
      irp->AssociatedIrp.SystemBuffer == nullptr)
    return false;
  WDM_STREAM_INFO info;
  std::memcpy(&info, irp->AssociatedIrp.SystemBuffer, sizeof(info));
  return info.rate_changed == nullptr;
}

void child_registrations_clear(FirewireDriver& driver, CHILD_EXTENSION& child) {
  bool had_input = false;
  under_list_lock(driver, child, [&](CHILD_EXTENSION& c) {
    // Whether a MIDI input callback existed decides the drain below; a node with none skips it.
    had_input = c.midi_input != nullptr;
    c.midi_input = nullptr;
    for (ULONG direction : {kChildCapture, kChildRender}) c.rate_changed[direction] = nullptr;
    std::fill(std::begin(c.port_enabled), std::end(c.port_enabled), UCHAR(0));
    std::fill(std::begin(c.input_context), std::end(c.input_context), nullptr);
    for (MIDI_PORT_ENTRY& port : c.ports) port.input_context = 0;
  });
  // The drain needs the system object, so it is skipped when the child has no bus_context.
  if (had_input && child.bus_context != nullptr)
    midi_input_drain(*static_cast<SystemObject*>(child.bus_context));
}

}  // namespace orvane
