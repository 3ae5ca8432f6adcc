// The DirectMusic port: binds one DirectMusic miniport, opens its pins as streams with a bounded
// event pool and the machine clock, plays render events on time through a sequencer timer, and
// drains capture streams into a recording sink when the miniport notifies.
#pragma once

#include "portcls_private.h"

namespace ks::pcl {

// The bounded event pool of one pin.
class EventAllocator final : public IAllocatorMXF {
 public:
  static EventAllocator* create();
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
  NTSTATUS PutMessage(PDMUS_KERNEL_EVENT events) override;
  NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS GetMessage(PDMUS_KERNEL_EVENT* event) override;
  PUCHAR GetBuffer(ULONG bytes) override;

  LONG outstanding() const { return outstanding_.load(); }
  void exhaust(bool on) { exhausted_.store(on); }
  // Called (at any IRQL up to DISPATCH_LEVEL) whenever events come back; null: nobody.
  void on_return(void (*routine)(PVOID), PVOID context);

  EventAllocator();
  ~EventAllocator();

 private:
  void take_back(PDMUS_KERNEL_EVENT event);

  std::atomic<LONG> references_{1};
  std::atomic<LONG> outstanding_{0};
  std::atomic<bool> exhausted_{false};
  KSPIN_LOCK lock_;
  DMUS_KERNEL_EVENT* block_ = nullptr;
  DMUS_KERNEL_EVENT* free_ = nullptr;
  void (*return_routine_)(PVOID) = nullptr;  // under lock_
  PVOID return_context_ = nullptr;
};

// What a capture pin's sink received, one record per event.
struct CaptureRecord {
  UCHAR bytes[DMUS_KERNEL_EVENT_INLINE];
  USHORT count;
  USHORT channel_group;
  USHORT flags;
  REFERENCE_TIME time;
};

// Records every event it is given and hands the chain back to the pool.
class RecordingSink final : public IMXF {
 public:
  explicit RecordingSink(EventAllocator* allocator);
  ~RecordingSink();
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
  NTSTATUS PutMessage(PDMUS_KERNEL_EVENT events) override;
  NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }

  // Moves the records out (PASSIVE_LEVEL).
  ULONG take(CaptureRecord* out, ULONG room);
  ULONG lost() const { return lost_.load(); }
  ULONG held();
  bool ready() const { return records_ != nullptr; }

 private:
  std::atomic<LONG> references_{1};
  EventAllocator* allocator_;
  KSPIN_LOCK lock_;
  CaptureRecord* records_ = nullptr;
  ULONG count_ = 0;
  std::atomic<ULONG> lost_{0};
};

struct Pin;
class DMusUserPin;
// Fills the pin's pending reads from its sink; DISPATCH_LEVEL.
void user_deliver(DMusUserPin& user);
// Completes every request the pin keeps with `status` (the port shut down).
void user_fail_all(DMusUserPin& user, NTSTATUS status);

class PortDMus final : public IPortDMus,
                       public IMasterClock,
                       public PortCommon<PMINIPORTDMUS, CLSID_PortDMus> {
 public:
  PortDMus();
  ~PortDMus();
  // IUnknown (shared by the port and its clock)
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override;
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override;
  // IPort, IPortDMus
  NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                PRESOURCELIST resources) override;
  void Notify(PSERVICEGROUP group) override;
  void RegisterServiceGroup(PSERVICEGROUP group) override;
  // IMasterClock: the machine's interrupt time.
  NTSTATUS GetTime(REFERENCE_TIME* time) override;
  // PortControl
  void shut_down() override;
  ULONG instances(ULONG pin_id) override;
  NTSTATUS open_user_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size,
                         UserPin** pin) override;

  // ---- pins (PASSIVE_LEVEL unless stated) ----
  // Checks the pin's instance limit and stream type, then asks the miniport for a stream (with
  // the caller's format, or one made from the pin's first range).
  Pin* open_pin(ULONG pin_id, NTSTATUS* status, const KSDATAFORMAT* caller_format = nullptr);
  void close_pin(Pin* pin);
  NTSTATUS set_state(Pin& pin, KSSTATE state);
  // Queues `bytes` as one event due `delta` after the previous one (at RUN: after RUN).
  NTSTATUS write(Pin& pin, const UCHAR* bytes, ULONG count, REFERENCE_TIME delta);
  // An event of the pin's pool holding `bytes` (inline or in a pool buffer); null when the pool
  // or the buffer pool has none.
  PDMUS_KERNEL_EVENT make_event(Pin& pin, const UCHAR* bytes, ULONG count);
  // Queues `event` (taken over) `delta` after the previous one; DEVICE_REMOVED once closing.
  NTSTATUS queue_event(Pin& pin, PDMUS_KERNEL_EVENT event, REFERENCE_TIME delta);
  // Hands a chain to the stream's PutMessage at DISPATCH_LEVEL, as the sequencer does.
  NTSTATUS put_raw(Pin& pin, PDMUS_KERNEL_EVENT chain);
  // The stream of an open pin; null once closed or shut down.
  PMXF stream_of(Pin& pin);
  // The stream for one call into it (null: gone); the pin's close waits for stream_leave.
  PMXF stream_enter(Pin& pin);
  void stream_leave(Pin& pin);
  KSSTATE state_of(Pin& pin);
  // An application's pin takes over the pin's requests (null: lets go of them).
  void attach_user(Pin& pin, DMusUserPin* user);

 private:
  friend struct Pin;
  static void notify_dpc(PKDPC, PVOID context, PVOID, PVOID);
  static void sequencer_dpc(PKDPC, PVOID context, PVOID, PVOID);
  void sequencer_run(Pin& pin);
  // The pins' rundown (see portcls_dmus.cpp).
  bool enter(Pin& pin);
  void leave(Pin& pin);
  bool take(Pin& pin);
  void busy_done();
  void stream_close(Pin& pin);

  PSERVICEGROUP miniport_group_ = nullptr;
  PSERVICEGROUP registered_group_ = nullptr;
  // pins_, the instance counts, each pin's stream, calls and taken, busy_, and the fields the
  // shut-down takes away.
  KSPIN_LOCK lock_;
  Pin* pins_[kMaxPins] = {};
  ULONG instances_[kMaxPins] = {};
  std::atomic<bool> shut_{false};
  LONG busy_ = 0;  // opens and stream closes in flight
  KEVENT idle_;    // set while busy_ is 0
  KDPC notify_dpc_;
};

struct Pin {
  PortDMus* port;
  ULONG id;
  bool capture;
  PMXF stream;  // null while opening and once closed
  LONG calls;   // calls into the stream in flight
  bool taken;   // its close or the port's shut-down takes the stream down
  KEVENT calls_done;  // set while no call is in flight
  KEVENT closed;      // set once the stream is down
  EventAllocator* allocator;
  RecordingSink* sink;  // capture pins
  DMusUserPin* user;    // an application's pin: its requests
  KSSTATE state;
  // The sequencer of a render pin: events not yet due, linked through pNextEvt, each carrying
  // its delta in ullPresTime100ns until it is due.
  KSPIN_LOCK lock;
  PDMUS_KERNEL_EVENT queue_head;
  PDMUS_KERNEL_EVENT queue_tail;
  REFERENCE_TIME base;  // due time of the last event handed on
  bool closing;
  KTIMER timer;
  KDPC dpc;
};

}  // namespace ks::pcl
