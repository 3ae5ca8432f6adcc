// The scripted MIDI child of the fake bus (see fake_child.h).
#include "fake_child.h"

#include <cstring>
#include <utility>

namespace orvane::midi_test {

namespace {

// The bus context is the FakeChild itself, because answer() hands out `this` as both the port
// table's bus_context and the stream's context, so this cast only holds for contexts this fake
// gave out.
FakeChild* child_of_context(PVOID bus_context) { return static_cast<FakeChild*>(bus_context); }

// The driver's transmit entry: it records each call under the child's lock, then applies the
// transmit script to *count, and it never fails.
void KOVA_CLASS_CALL fake_transmit(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                   ULONG port, const UCHAR* bytes, ULONG* count, ULONG time_lo,
                                   ULONG time_hi) {
  FakeChild* child = child_of_context(bus_context);
  // The offered count is read before the script can rewrite *count, so the recorded bytes are
  // exactly what the driver offered.
  const ULONG offered = *count;
  {
    std::lock_guard guard(child->lock);
    // The 100 ns time comes in two halves and is joined as hi << 32 | lo: hi 1 and lo 5 give
    // 0x100000005. The interrupt time and the IRQL of the call are stored with it.
    child->transmits.push_back({device_slot, section_entry, port,
                                std::vector<uint8_t>(bytes, bytes + offered),
                                ULONGLONG(time_hi) << 32 | time_lo,
                                LONGLONG(KeQueryInterruptTime()), KeGetCurrentIrql()});
  }
  // With leave_count set, *count is left as the driver passed it.
  if (child->transmit_script.leave_count) return;
  // Otherwise the accepted count is capped: accept 4 with 10 bytes offered reports 4. The default
  // ~0u never caps.
  if (offered > child->transmit_script.accept) *count = child->transmit_script.accept;
}

// The device slot argument is ignored. Only the section entry, the port, the flag (made into a
// bool) and the IRQL are recorded.
void KOVA_CLASS_CALL fake_port_enable(PVOID bus_context, ULONG, ULONG section_entry, ULONG port,
                                      BOOLEAN enable) {
  FakeChild* child = child_of_context(bus_context);
  std::lock_guard guard(child->lock);
  child->enables.push_back({section_entry, port, enable != FALSE, KeGetCurrentIrql()});
}

// Records a copy of the submitted bytes and then runs the on_submit hook. It returns the scripted
// submit_accept as a BOOLEAN.
BOOLEAN KOVA_CLASS_CALL fake_submit(PVOID bus_context, PVOID, PVOID data, ULONG bytes) {
  FakeChild* child = child_of_context(bus_context);
  const auto* begin = static_cast<const uint8_t*>(data);
  {
    std::lock_guard guard(child->lock);
    child->ac3_calls.push_back(
        {Ac3Call::Submit, std::vector<uint8_t>(begin, begin + bytes), false, KeGetCurrentIrql()});
  }
  // The hook runs after the guard's scope ends, so it runs without the child's lock and may call
  // take_ac3_calls, which takes that lock.
  if (child->on_submit) child->on_submit();
  return child->submit_accept ? TRUE : FALSE;
}

// Records the removal and always hands back null.
PVOID KOVA_CLASS_CALL fake_remove(PVOID bus_context, PVOID) {
  FakeChild* child = child_of_context(bus_context);
  std::lock_guard guard(child->lock);
  child->ac3_calls.push_back({Ac3Call::Remove, {}, false, KeGetCurrentIrql()});
  return nullptr;
}

void KOVA_CLASS_CALL fake_run(PVOID bus_context, BOOLEAN run) {
  FakeChild* child = child_of_context(bus_context);
  std::lock_guard guard(child->lock);
  child->ac3_calls.push_back({Ac3Call::Run, {}, run != FALSE, KeGetCurrentIrql()});
}

// Copies the raw bytes of `value` into the caller's record and reports sizeof(T) as the
// information. The record must have room for a T.
template <typename T>
void record_out(PVOID record, const T& value, ULONG_PTR* information) {
  std::memcpy(record, &value, sizeof(value));
  *information = sizeof(value);
}

}  // namespace

// Swaps the log out under the lock. Each recorded call is returned by exactly one take, and the
// next take starts empty.
std::vector<TransmitCall> FakeChild::take_transmits() {
  std::lock_guard guard(lock);
  return std::exchange(transmits, {});
}

std::vector<EnableCall> FakeChild::take_enables() {
  std::lock_guard guard(lock);
  return std::exchange(enables, {});
}

// Reads under input_lock, the spin lock answer() holds while it writes contexts. A port at or past
// kVESK_KOVA_MIDI_PORTS gives null instead of indexing out of bounds.
PVOID FakeChild::input_context(ULONG port) {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const PVOID context = port < kVESK_KOVA_MIDI_PORTS ? contexts[port] : nullptr;
  KeReleaseSpinLock(&input_lock, irql);
  return context;
}

// The callback runs while input_lock is held, so it runs at DISPATCH_LEVEL. The ticks are passed
// split into their low and high 32-bit halves.
bool FakeChild::input(ULONG port, UCHAR byte, ULONGLONG ticks) {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const bool delivered =
      port < kVESK_KOVA_MIDI_PORTS && input_callback != nullptr && contexts[port] != nullptr;
  if (delivered) input_callback(contexts[port], byte, ULONG(ticks), ULONG(ticks >> 32));
  KeReleaseSpinLock(&input_lock, irql);
  return delivered;
}

// Records the request, then answers it from the script. Every code's final status goes through
// after_request.
NTSTATUS FakeChild::answer(ULONG code, ULONG in, ULONG out, PVOID record,
                           ULONG_PTR* information) {
  // This is the size logged with the request for each code. The port table and unknown codes log 0
  // bytes.
  size_t bytes = 0;
  switch (code) {
    case kova::kIoctlVersionGet: bytes = sizeof(uint32_t); break;
    case kova::kIoctlChildKindGet: bytes = sizeof(CHILD_KIND); break;
    case kova::kIoctlChildFeaturesGet: bytes = sizeof(CHILD_FEATURES); break;
    case kova::kIoctlMidiPortsGet: bytes = 0; break;
    case kova::kIoctlMidiInputSet: bytes = sizeof(MIDI_INPUT); break;
    case kova::kIoctlWdmStreamOpen: bytes = sizeof(WDM_STREAM); break;
    case kova::kIoctlWdmStreamClose: bytes = sizeof(ULONG); break;
    default: break;
  }
  // A close carries its kind in the record even with lengths 0.
  record_request(code, in, out, in == 0 && code != kova::kIoctlWdmStreamClose ? nullptr : record,
                 bytes);
  // Any code with a null record, and any unknown code, fails with STATUS_INVALID_PARAMETER.
  // Information stays 0 on every path that writes nothing.
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  *information = 0;
  if (record != nullptr) {
    switch (code) {
      case kova::kIoctlVersionGet:
        status = version_status;
        if (NT_SUCCESS(status)) record_out(record, version, information);
        break;
      case kova::kIoctlChildKindGet: {
        status = kind_status;
        // A nonzero kind_override wins. Otherwise `output` picks the MIDI-out or the MIDI-in node
        // kind.
        const uint32_t kind = kind_override != 0 ? kind_override
                              : output           ? kVESK_KOVA_NODE_MIDI_OUT
                                                 : kVESK_KOVA_NODE_MIDI_IN;
        if (NT_SUCCESS(status)) record_out(record, CHILD_KIND{kind, 0}, information);
        break;
      }
      case kova::kIoctlChildFeaturesGet:
        status = features_status;
        if (NT_SUCCESS(status)) record_out(record, features, information);
        break;
      case kova::kIoctlMidiPortsGet: {
        status = ports_status;
        // A failing ports_status is returned as it is. An output buffer smaller than MIDI_PORTS
        // returns the scripted status with nothing written.
        if (!NT_SUCCESS(status) || out < sizeof(MIDI_PORTS)) break;
        MIDI_PORTS ports{};
        ports.count = port_count;
        // All kVESK_KOVA_MIDI_PORTS entries are filled, not just port_count of them. Each entry
        // gets kFakeSectionEntry and its own index.
        for (ULONG p = 0; p < kVESK_KOVA_MIDI_PORTS; ++p)
          ports.ports[p] = {kFakeSectionEntry, p, 0};
        ports.transmit = fake_transmit;
        // With no_port_enable set, the table carries a null port_enable, so the driver gets no
        // port_enable function to call.
        ports.port_enable = no_port_enable ? nullptr : fake_port_enable;
        ports.device_slot = kFakeDeviceSlot;
        ports.model = model;
        // This is the pointer that fake_transmit and fake_port_enable cast back to the child.
        ports.bus_context = this;
        ports.serial = serial;
        ports.model_instance = model_instance;
        record_out(record, ports, information);
        break;
      }
      case kova::kIoctlMidiInputSet: {
        MIDI_INPUT input;
        std::memcpy(&input, record, sizeof(input));
        // A short input or a port at or past port_count leaves STATUS_INVALID_PARAMETER.
        if (in < sizeof(input) || input.port >= port_count) break;
        // Only a registration (non-null callback) can fail with input_status. A withdrawal always
        // gets past this check.
        if (input.midi_input != nullptr && !NT_SUCCESS(input_status)) {
          status = input_status;
          break;
        }
        KIRQL irql;
        KeAcquireSpinLock(&input_lock, &irql);
        // A withdrawal keeps the last callback and only clears the port's context, so input() then
        // returns false for that port.
        if (input.midi_input != nullptr) input_callback = input.midi_input;
        contexts[input.port] = input.midi_input != nullptr ? input.context : nullptr;
        KeReleaseSpinLock(&input_lock, irql);
        status = STATUS_SUCCESS;
        break;
      }
      case kova::kIoctlWdmStreamOpen: {
        status = stream_open_status;
        // Short lengths leave the scripted status (success by default) with nothing written back.
        if (!NT_SUCCESS(status) || in < sizeof(WDM_STREAM) || out < sizeof(WDM_STREAM)) break;
        WDM_STREAM stream;
        std::memcpy(&stream, record, sizeof(stream));
        KIRQL irql;
        KeAcquireSpinLock(&input_lock, &irql);
        // The driver's own record, with its callbacks, is kept for registered() and ac3_play()
        // before the same record is rewritten below.
        ac3_client = stream;
        KeReleaseSpinLock(&input_lock, irql);
        // The record goes back to the driver with the fake's functions and `this` as the context,
        // so the driver's submit, remove and run calls land in the recorders above.
        stream.submit = fake_submit;
        stream.remove = fake_remove;
        stream.run = fake_run;
        stream.context = this;
        record_out(record, stream, information);
        break;
      }
      case kova::kIoctlWdmStreamClose: {
        status = stream_close_status;
        if (!NT_SUCCESS(status)) break;
        KIRQL irql;
        KeAcquireSpinLock(&input_lock, &irql);
        // On success the stored client is cleared, so registered() shows a null context and
        // ac3_play() returns false.
        ac3_client = WDM_STREAM{};
        KeReleaseSpinLock(&input_lock, irql);
        break;
      }
      default:
        break;
    }
  }
  // The hook sees every request with its final status, including the failed ones. The start test
  // uses it after the version request to arm allocation faults.
  if (after_request) after_request(code, status);
  return status;
}

std::vector<Ac3Call> FakeChild::take_ac3_calls() {
  std::lock_guard guard(lock);
  return std::exchange(ac3_calls, {});
}

WDM_STREAM FakeChild::registered() {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const WDM_STREAM client = ac3_client;
  KeReleaseSpinLock(&input_lock, irql);
  return client;
}

// Calls position and then completed, skipping whichever is null, both under input_lock and so at
// DISPATCH_LEVEL. The result reports whether a client context was registered.
bool FakeChild::ac3_play(ULONG bytes) {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const WDM_STREAM client = ac3_client;
  if (client.position != nullptr) client.position(client.context, bytes);
  if (client.completed != nullptr) client.completed(client.context, nullptr, bytes);
  KeReleaseSpinLock(&input_lock, irql);
  return client.context != nullptr;
}

// Hands the child to the fake bus, then initializes its spin lock. A null child is passed through
// without initializing anything.
void fake_child_use(FakeChild* child) {
  orvane::testing::fake_bus_use(child);
  if (child != nullptr) KeInitializeSpinLock(&child->input_lock);
}

}  // namespace orvane::midi_test
