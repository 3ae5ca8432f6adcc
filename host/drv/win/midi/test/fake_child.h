// A fake bus driver with one MIDI child PDO, for the MIDI driver's tests: the child answers the
// class-driver codes from a script (values and failures), records every request, every call of
// its transmit and port_enable functions, and fires the registered input callback at
// DISPATCH_LEVEL under a spin lock, as the bus driver does. Its identifiers are those of the bus
// driver's MIDI nodes, so the PnP manager loads the MIDI driver on it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/wdm.h"
#include "kova/class_interface.h"
#include "kova/version.h"
#include "test_support/fake_bus.h"

namespace orvane::midi_test {

using orvane::testing::ChildRequest;
using orvane::testing::fake_bus_entry;

struct TransmitCall {
  ULONG device_slot, section_entry, port;
  std::vector<uint8_t> bytes;
  ULONGLONG time;   // the 100 ns time the driver passed
  LONGLONG at;      // interrupt time of the call
  KIRQL irql;
};

struct EnableCall {
  ULONG section_entry, port;
  bool enable;
  KIRQL irql;
};

// How transmit answers: accept up to `accept` bytes of each call (~0u: all), or leave the count
// as it came (a drop).
struct TransmitScript {
  ULONG accept = ~0u;
  bool leave_count = false;
};

// One call of the AC-3 client functions the fake handed out.
struct Ac3Call {
  enum Kind { Submit, Run, Remove } kind;
  std::vector<uint8_t> bytes;  // Submit
  bool run;                    // Run
  KIRQL irql;
};

struct FakeChildScript {
  bool output = true;  // MIDI-out node; else MIDI-in
  NTSTATUS version_status = STATUS_SUCCESS;
  uint32_t version = kVESK_KOVA_VERSION32;
  NTSTATUS kind_status = STATUS_SUCCESS;
  uint32_t kind_override = 0;  // nonzero: answered instead of the node's kind
  NTSTATUS features_status = STATUS_SUCCESS;
  CHILD_FEATURES features{1, 0};
  NTSTATUS ports_status = STATUS_SUCCESS;
  uint32_t model = 2;
  uint32_t model_instance = 0;
  uint32_t serial = 1234;
  uint32_t port_count = 2;
  bool no_port_enable = false;
  NTSTATUS input_status = STATUS_SUCCESS;  // of registrations; a withdrawal always succeeds
  TransmitScript transmit_script;
  NTSTATUS stream_open_status = STATUS_SUCCESS;
  NTSTATUS stream_close_status = STATUS_SUCCESS;
  bool submit_accept = true;
  std::function<void()> on_submit;  // runs inside each submit (PASSIVE_LEVEL)
  std::function<void(ULONG code, NTSTATUS status)> after_request;
};

struct FakeChild : orvane::testing::FakeBusChild, FakeChildScript {
  FakeChild() : FakeBusChild(PoolTag("FkMi")) {}
  std::u16string_view device_id() const override {
    return output ? u"OrvaneFirewire\\MidiOut" : u"OrvaneFirewire\\MidiIn";
  }
  // Back to the default script (what happened is kept).
  void rescript() { static_cast<FakeChildScript&>(*this) = FakeChildScript{}; }

  // ---- what happened (and `take()`) ----
  std::vector<TransmitCall> take_transmits();
  std::vector<EnableCall> take_enables();
  // The registered input context of `port` (null: none).
  PVOID input_context(ULONG port);
  // Delivers `byte` to port `port`'s registered context as the bus driver does (DISPATCH_LEVEL,
  // under the node's lock), with `ticks` as its performance-counter time. False: no context.
  bool input(ULONG port, UCHAR byte, ULONGLONG ticks);

  // The AC-3 client calls since the last take.
  std::vector<Ac3Call> take_ac3_calls();
  // The callbacks of the registered AC-3 client (null context: none).
  WDM_STREAM registered();
  // Reports `bytes` played to the registered client as the bus driver does (position, then
  // completion, at DISPATCH_LEVEL). False: no client.
  bool ac3_play(ULONG bytes);

  // ---- used by the fake bus ----
  NTSTATUS answer(ULONG code, ULONG in, ULONG out, PVOID record,
                  ULONG_PTR* information) override;
  std::vector<TransmitCall> transmits;
  std::vector<EnableCall> enables;
  KSPIN_LOCK input_lock{};
  KOVA_MIDI_INPUT input_callback = nullptr;
  std::vector<Ac3Call> ac3_calls;
  WDM_STREAM ac3_client{};  // under input_lock
  PVOID contexts[kVESK_KOVA_MIDI_PORTS] = {};
};

// The child the next fake bus creates; set before the bus's root device is added.
void fake_child_use(FakeChild* child);

// The section entry the fake's port table gives every port.
inline constexpr ULONG kFakeSectionEntry = 5;
inline constexpr ULONG kFakeDeviceSlot = 3;

}  // namespace orvane::midi_test
