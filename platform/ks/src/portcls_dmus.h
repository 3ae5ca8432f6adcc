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

class PortDMus final : public IPortDMus, public IMasterClock, public PortControl {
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
  PPCFILTER_DESCRIPTOR description() override { return description_; }
  PUNKNOWN miniport() override { return miniport_; }
  const GUID& port_class() const override { return CLSID_PortDMus; }

  // ---- pins (PASSIVE_LEVEL unless stated) ----
  // Checks the pin's instance limit and stream type, then asks the miniport for a stream.
  Pin* open_pin(ULONG pin_id, NTSTATUS* status);
  void close_pin(Pin* pin);
  NTSTATUS set_state(Pin& pin, KSSTATE state);
  // Queues `bytes` as one event due `delta` after the previous one (at RUN: after RUN).
  NTSTATUS write(Pin& pin, const UCHAR* bytes, ULONG count, REFERENCE_TIME delta);
  // Hands a chain to the stream's PutMessage at DISPATCH_LEVEL, as the sequencer does.
  NTSTATUS put_raw(Pin& pin, PDMUS_KERNEL_EVENT chain);
  // The stream of an open pin, for property requests; null after shut-down.
  PMXF stream_of(Pin& pin);
  // How often the miniport asked for service.
  ULONG notifications() const { return notifications_.load(); }

 private:
  friend struct Pin;
  static void notify_dpc(PKDPC, PVOID context, PVOID, PVOID);
  static void sequencer_dpc(PKDPC, PVOID context, PVOID, PVOID);
  void sequencer_run(Pin& pin);
  void stream_close(Pin& pin);

  std::atomic<LONG> references_{1};
  std::atomic<ULONG> notifications_{0};
  PMINIPORTDMUS miniport_ = nullptr;
  PPCFILTER_DESCRIPTOR description_ = nullptr;
  PSERVICEGROUP miniport_group_ = nullptr;
  PSERVICEGROUP registered_group_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  KSPIN_LOCK lock_;  // pins_ and the instance counts
  KMUTEX pin_mutex_;  // opening, closing and shutting down, one at a time
  Pin* pins_[kMaxPins] = {};
  ULONG instances_[kMaxPins] = {};
  bool shut_ = false;
  KDPC notify_dpc_;
};

struct Pin {
  PortDMus* port;
  ULONG id;
  bool capture;
  PMXF stream;  // null once closed by a shut-down
  EventAllocator* allocator;
  RecordingSink* sink;  // capture pins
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
