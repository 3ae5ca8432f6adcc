// The MIDI class driver as the bus driver meets it, for one device: when the device's MIDI nodes
// start it asks each for its port table and registers one input context per MIDI-in port; it
// switches ports at PASSIVE_LEVEL and queues bytes at DISPATCH_LEVEL (raised on the calling
// thread) with an in/out count. Its input callback logs, under a spin lock and into room made
// up front, every byte with its port, time and IRQL; it never waits. Once the client has let go
// of its contexts, any call that still reaches one is counted as late.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ChildNode.h"
#include "internal_request.h"
#include "kernel/io.h"
#include "kernel/sync.h"
#include "kova/class_interface.h"
#include "kova/control_codes.h"

namespace orvane::testing {

class KernelMidiClient {
 public:
  struct Heard {
    ULONG port;
    ULONG byte;
    ULONGLONG time;  // performance counter
    KIRQL irql;
  };

  KernelMidiClient() {
    KeInitializeSpinLock(&lock_);
    heard_.reserve(kRoom);
  }
  KernelMidiClient(const KernelMidiClient&) = delete;
  KernelMidiClient& operator=(const KernelMidiClient&) = delete;

  // The nodes' start (PASSIVE_LEVEL): both port tables, and the input registrations.
  NTSTATUS start(const CHILD_EXTENSION* out_node, const CHILD_EXTENSION* in_node) {
    if (out_node == nullptr || in_node == nullptr) return STATUS_NO_SUCH_DEVICE;
    out_pdo_ = out_node->pdo;
    in_pdo_ = in_node->pdo;
    NTSTATUS status = request(out_pdo_, kova::kIoctlMidiPortsGet, &out, sizeof(out));
    if (!NT_SUCCESS(status)) return status;
    status = request(in_pdo_, kova::kIoctlMidiPortsGet, &in, sizeof(in));
    if (!NT_SUCCESS(status)) return status;
    contexts_.clear();
    for (ULONG p = 0; p < in.count && p < kVESK_KOVA_MIDI_PORTS; ++p)
      contexts_.push_back(std::make_unique<Context>(this, p));
    for (ULONG p = 0; p < contexts_.size(); ++p) {
      MIDI_INPUT input{p, in.ports[p].section_entry, &on_input, contexts_[p].get()};
      status = request(in_pdo_, kova::kIoctlMidiInputSet, &input, sizeof(input));
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  // PASSIVE_LEVEL, as the class driver switches a port when its first stream opens.
  void enable_out(ULONG port, bool on) { enable(out, port, on); }
  void enable_in(ULONG port, bool on) { enable(in, port, on); }
  // Any (entry, port) pair, for refusals.
  void enable_raw(bool output, ULONG section_entry, ULONG port, bool on) {
    const MIDI_PORTS& ports = output ? out : in;
    ports.port_enable(ports.bus_context, ports.device_slot, section_entry, port, on);
  }

  // Queues at DISPATCH_LEVEL; the count the driver reports back.
  ULONG transmit(ULONG port, std::span<const UCHAR> bytes) {
    return transmit_raw(port < kVESK_KOVA_MIDI_PORTS ? out.ports[port].section_entry : 0, port,
                        bytes, ULONG(bytes.size()));
  }
  ULONG transmit_raw(ULONG section_entry, ULONG port, std::span<const UCHAR> bytes, ULONG count) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    out.transmit(out.bus_context, out.device_slot, section_entry, port, bytes.data(), &count, 0, 0);
    KeLowerIrql(old);
    return count;
  }

  std::vector<Heard> take() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    std::vector<Heard> out_heard(heard_.begin(), heard_.end());
    heard_.clear();
    KeReleaseSpinLock(&lock_, irql);
    return out_heard;
  }
  // The class driver frees its port objects: a later call is a fault.
  void release_contexts() {
    for (auto& c : contexts_) c->gone.store(true);
  }
  size_t late_calls() const { return late_.load(); }
  size_t unlogged() const { return unlogged_.load(); }

  MIDI_PORTS out{};
  MIDI_PORTS in{};

 private:
  static constexpr size_t kRoom = 1 << 16;
  struct Context {
    KernelMidiClient* client;
    ULONG port;
    std::atomic<bool> gone{false};
    Context(KernelMidiClient* c, ULONG p) : client(c), port(p) {}
  };

  static void KOVA_CLASS_CALL on_input(PVOID context, ULONG byte, ULONG time_lo, ULONG time_hi) {
    auto* c = static_cast<Context*>(context);
    KernelMidiClient& self = *c->client;
    if (c->gone.load()) {
      ++self.late_;
      return;
    }
    const Heard h{c->port, byte, ULONGLONG(time_hi) << 32 | time_lo, KeGetCurrentIrql()};
    KIRQL irql;
    KeAcquireSpinLock(&self.lock_, &irql);
    if (self.heard_.size() < kRoom)
      self.heard_.push_back(h);
    else
      ++self.unlogged_;
    KeReleaseSpinLock(&self.lock_, irql);
  }

  static void enable(const MIDI_PORTS& ports, ULONG port, bool on) {
    if (port >= kVESK_KOVA_MIDI_PORTS) return;
    ports.port_enable(ports.bus_context, ports.device_slot, ports.ports[port].section_entry, port,
                      on);
  }

  // An internal request with one record as input and output, waited for.
  static NTSTATUS request(PDEVICE_OBJECT target, ULONG code, void* record, ULONG bytes) {
    return internal_request(target, code, record, bytes, bytes).status;
  }

  PDEVICE_OBJECT out_pdo_ = nullptr;
  PDEVICE_OBJECT in_pdo_ = nullptr;
  KSPIN_LOCK lock_;
  std::vector<Heard> heard_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> late_{0};
  std::atomic<size_t> unlogged_{0};
};

}  // namespace orvane::testing
