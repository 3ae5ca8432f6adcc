// One DirectMusic stream of a MIDI miniport: render streams queue events and send their bytes,
// retrying every millisecond what the bus driver did not take; capture streams keep the bytes of
// the input callback in a ring and drain it into events when the port services them.
#pragma once

#include <atomic>

#include "MidiMiniport.h"

namespace orvane::midi {

class MidiStream final : public IMXF {
 public:
  MidiStream(MidiMiniport* miniport, bool capture, PALLOCATORMXF allocator, PMASTERCLOCK clock);
  ~MidiStream();

  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS PutMessage(PDMUS_KERNEL_EVENT events) override;
  NTSTATUS ConnectOutput(PMXF sink) override;
  NTSTATUS DisconnectOutput(PMXF sink) override;

  bool capture() const { return capture_; }
  bool running() const { return state_.load(std::memory_order_acquire) == KSSTATE_RUN; }
  // From midi_input, under the miniport's capture lock (DISPATCH_LEVEL): false when full.
  bool ring_put(UCHAR byte, ULONGLONG ticks);
  ULONG ring_drops() const { return drops_.load(); }
  PMASTERCLOCK master_clock() const { return master_clock_; }

 private:
  static void timer_dpc(PKDPC, PVOID context, PVOID, PVOID);
  // Render: sends what is pending, under lock_ at DISPATCH_LEVEL.
  void send_locked();
  NTSTATUS capture_drain();
  void clock_sync();

  std::atomic<LONG> references_{1};
  MidiMiniport* miniport_;
  const bool capture_;
  std::atomic<KSSTATE> state_{KSSTATE_STOP};
  PALLOCATORMXF allocator_;
  PMXF sink_;
  PMASTERCLOCK master_clock_;
  // render
  KSPIN_LOCK lock_;
  PDMUS_KERNEL_EVENT pending_ = nullptr;
  ULONG sent_ = 0;
  bool retry_pending_ = false;
  bool closing_ = false;
  KTIMER timer_;
  KDPC dpc_;
  // capture: the callback writes ring_write_, the drain ring_read_
  UCHAR ring_bytes_[kCaptureRing] = {};
  ULONGLONG ring_times_[kCaptureRing] = {};
  std::atomic<ULONG> ring_read_{0};
  std::atomic<ULONG> ring_write_{0};
  std::atomic<ULONG> drops_{0};
  ULONGLONG frequency_ = 1;
  LONGLONG clock_offset_ = 0;  // 100 ns: converted counter minus master clock
};

}  // namespace orvane::midi
