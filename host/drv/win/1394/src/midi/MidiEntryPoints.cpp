#include "MidiEntryPoints.h"

#include <algorithm>

#include "ChildNode.h"
#include "FirewireDriver.h"
#include "IsochStreams.h"
#include "MidiCall.h"
#include "MidiPorts.h"
#include "SharedWord.h"
#include "SystemObject.h"
#include "kit/Mutex.h"
#include "kova/tick_time.h"

namespace orvane {

namespace {

constexpr ULONGLONG kSpacingLead = 20'000;  // 2 ms, in 100 ns units
constexpr ULONGLONG kHundredNsPerCycle = 1250;
constexpr ULONGLONG kSpacingMaxCycles = 160;  // a longer pause is no rhythm to keep
constexpr ULONGLONG kSpacingMinCycles = 3;    // the pacing keeps shorter gaps anyway

SystemObject& sys_of(PVOID bus_context) { return *static_cast<SystemObject*>(bus_context); }

ULONGLONG now_100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0 || counter.QuadPart < 0) return 0;
  return kova::ticks_to_100ns(ULONGLONG(counter.QuadPart), ULONGLONG(frequency.QuadPart));
}

// The port's slot in its stream, from the device's MIDI node of `kind` (present, not removed),
// under the child list's lock; `store` then runs there too. False: no such node, or the port is
// not one of `section_entry`'s.
template <typename Fn>
bool with_port(SystemObject& sys, ULONG device_slot, ULONG kind, ULONG section_entry, ULONG port,
               ULONG* slot, Fn store) {
  if (sys.driver == nullptr) return false;
  bool found = false;
  sys.driver->children().for_each([&](CHILD_EXTENSION& child) {
    if (found || child.type != kChildTypeMidi || child.kind != kind ||
        child.device_slot != device_slot || !child_present(child) || child.removed)
      return;
    if (!midi_port_slot(child, section_entry, port, slot)) return;
    store(child);
    found = true;
  });
  return found;
}

// The started talk stream of (device_slot, section_entry); null when there is none.
IsochStream* talk_stream(SystemObject& sys, ULONG device_slot, ULONG section_entry) {
  IsochStream* s = isoch_stream_at(
      sys, isoch_stream_find(sys, device_slot, section_entry, kStreamTalk), kStreamTalk);
  if (s == nullptr || s->slot != device_slot || s->entry != section_entry) return nullptr;
  return s;
}

// The spacing of a call's first byte: the pause since the slot's previous call, in bus cycles,
// when it is worth keeping.
ULONGLONG spacing_gap(ULONGLONG previous, ULONGLONG reference, const UCHAR* bytes, ULONG count) {
  if (previous == kMidiSpacingNone || reference <= previous) return 0;
  if (count == 1 && (bytes[0] == 0xF8 || bytes[0] == 0xFE)) return 0;  // clock, active sensing
  const ULONGLONG gap = (reference - previous) / kHundredNsPerCycle;
  return gap > kSpacingMaxCycles || gap < kSpacingMinCycles ? 0 : gap;
}

}  // namespace

void KOVA_CLASS_CALL midi_transmit(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                   ULONG port, const UCHAR* bytes, ULONG* count, ULONG, ULONG) {
  if (bus_context == nullptr || count == nullptr) return;
  SystemObject& sys = sys_of(bus_context);
  MidiCall call(sys);
  if (!call.open() || *count == 0 || bytes == nullptr) return;
  IsochStream* s = talk_stream(sys, device_slot, section_entry);
  if (s == nullptr || shared_load(s->started) == 0) return;
  ULONG slot = 0;
  if (!with_port(sys, device_slot, kChildMidiOut, section_entry, port, &slot,
                 [](CHILD_EXTENSION&) {}) ||
      slot >= std::min<ULONG>(s->midi_ports, kMidiPorts))
    return;

  const ULONGLONG reference = now_100ns() + kSpacingLead;
  ULONG queued = 0;
  // One hold for the whole call: two callers on one port never interleave inside a message.
  KIRQL irql;
  KeAcquireSpinLock(&s->midi_lock, &irql);
  const ULONGLONG gap = spacing_gap(s->midi_spacing[slot], reference, bytes, *count);
  s->midi_spacing[slot] = reference;
  ULONG write = s->midi_write[slot] % kMidiRingBytes;
  const ULONG read = s->midi_read[slot] % kMidiRingBytes;
  const ULONG free = (read + kMidiRingBytes - write - 1) % kMidiRingBytes;
  const ULONG n = std::min(*count, free);
  for (; queued < n; ++queued) {
    s->midi_ring[slot][write] = bytes[queued];
    s->midi_stamps[slot][write] = queued == 0 ? gap : 0;
    write = (write + 1) % kMidiRingBytes;
  }
  s->midi_write[slot] = write;
  KeReleaseSpinLock(&s->midi_lock, irql);
  *count = queued;
}

void KOVA_CLASS_CALL midi_out_enable(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                     ULONG port, BOOLEAN enable) {
  if (bus_context == nullptr) return;
  SystemObject& sys = sys_of(bus_context);
  if (sys.dispatch_mutex == nullptr) return;
  kit::MutexGuard dispatch(*sys.dispatch_mutex);
  ULONG slot = 0;
  // The switch lives in the node, with or without a stream: one made while the streams are
  // being rebuilt holds for the new ones.
  if (!with_port(sys, device_slot, kChildMidiOut, section_entry, port, &slot,
                 [&](CHILD_EXTENSION& child) {
                   shared_store(child.port_enabled[port], UCHAR(enable != FALSE),
                                std::memory_order_relaxed);
                 }))
    return;
  // The next call's first byte goes out without waiting. The dispatch mutex keeps the stream.
  IsochStream* s = talk_stream(sys, device_slot, section_entry);
  if (s == nullptr || slot >= kMidiPorts) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->midi_lock, &irql);
  s->midi_spacing[slot] = kMidiSpacingNone;
  KeReleaseSpinLock(&s->midi_lock, irql);
}

void KOVA_CLASS_CALL midi_in_enable(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                    ULONG port, BOOLEAN enable) {
  if (bus_context == nullptr) return;
  SystemObject& sys = sys_of(bus_context);
  ULONG slot = 0;
  if (!with_port(sys, device_slot, kChildMidiIn, section_entry, port, &slot,
                 [&](CHILD_EXTENSION& child) {
                   shared_store(child.port_enabled[port], UCHAR(enable != FALSE),
                                std::memory_order_relaxed);
                 }))
    return;
  // Switched off at PASSIVE_LEVEL, the port's callback is not running either when this returns:
  // the class driver may free what it handed in.
  if (!enable && KeGetCurrentIrql() == PASSIVE_LEVEL) midi_input_drain(sys);
}

}  // namespace orvane
