// The port class's own records: the adapter device, its subdevices, the DirectMusic port with
// its pins, event pool, clock and capture sink.
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"
#include "ks/irp.h"
#include "ks/portcls.h"

namespace ks::pcl {

constexpr ULONG kPoolTag = PoolTag("PcCl");        // port-class objects
constexpr ULONG kEventPoolTag = PoolTag("PcEv");   // allocator events and long-message buffers
constexpr size_t kMaxSubdevices = 64;
constexpr size_t kMaxLinks = 4;
constexpr size_t kMaxPins = 32;       // open pins per port
constexpr ULONG kAllocatorEvents = 64;
constexpr ULONG kCaptureRecords = 4096;

// The port class's set-up and pin calls run at PASSIVE_LEVEL only.
inline void require_passive(const char* what) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("port class: %s above PASSIVE_LEVEL", what);
}

// Objects of the port class live in tagged nonpaged pool, so that a leak shows.
template <typename T, typename... Args>
T* pool_new(ULONG tag, Args&&... args) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
  return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}
template <typename T>
void pool_delete(T* object, ULONG tag) {
  if (object == nullptr) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

class PortDMus;
struct PortControl;

struct Subdevice {
  WCHAR* name;  // pool copy
  PUNKNOWN port;
  UNICODE_STRING links[kMaxLinks];
  ULONG link_count;
};

struct AdapterDevice {
  static constexpr ULONG kMagic = PoolTag("PcAd");
  ks::DeviceHeader header;  // first: the request decoder finds its table here
  ULONG magic;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  PCPFNSTARTDEVICE start;
  ULONG max_objects;
  KMUTEX lock;  // the subdevice table
  Subdevice subdevices[kMaxSubdevices];
  ULONG subdevice_count;
  // Every port bound to this device by IPort::Init, registered or not: a port and its miniport
  // hold each other, so the adapter breaks the pair when it stops.
  PortControl* bound[kMaxSubdevices * 2];
  ULONG bound_count;
};

AdapterDevice* adapter_of(PDEVICE_OBJECT device);
// Reference strings and subdevice names compare without regard to case, as the object manager does.
bool same_name(std::u16string_view a, std::u16string_view b);
// Calls visit for each subdevice of the port-class adapter right above pdo (no filters are
// emulated), under the adapter's lock. PASSIVE_LEVEL.
void visit_subdevices(PDEVICE_OBJECT pdo, const std::function<void(const Subdevice&)>& visit);
// Stops every subdevice (pins, miniport) and disables its interfaces. PASSIVE_LEVEL.
void subdevices_release(AdapterDevice& adapter);

// A pin an application opened, as its port type drives it. PASSIVE_LEVEL unless stated.
struct UserPin {
  virtual KSSTATE state() = 0;
  // One step up or down; the class steps through the states between.
  virtual NTSTATUS set_state(KSSTATE state) = 0;
  // The pin's stream for one property request (its MinorTarget), null once the stream is gone;
  // the pin's close waits for stream_leave.
  virtual PUNKNOWN stream_enter() = 0;
  virtual void stream_leave() = 0;
  // A stream request the decoder checked (headers in pool): STATUS_PENDING when the pin keeps it
  // (made cancellable with ks::pend_cancelable), any other status completes it now.
  virtual NTSTATUS request(PIRP irp, bool write, KSSTREAM_HEADER* headers, ULONG count) = 0;
  // The cancel routine of a request the pin keeps ran; DISPATCH_LEVEL.
  virtual void cancel(PIRP irp) = 0;
  // The last handle went: every request the pin keeps completes cancelled.
  virtual void cancel_all() = 0;
  // Ends the pin: its requests are done, its stream closed, the object gone.
  virtual void close() = 0;
  // Audio POSITION as the port itself answers it (the bytes played and the bytes taken); false
  // where the port leaves the property to the miniport's tables.
  virtual bool audio_position(KSAUDIO_POSITION* /*position*/) { return false; }

 protected:
  ~UserPin() = default;
};

// Port-side behaviour every port type offers to the adapter, the client and applications.
struct PortControl {
  // Closes the pins' streams and lets go of the miniport; PASSIVE_LEVEL.
  virtual void shut_down() = 0;
  virtual PPCFILTER_DESCRIPTOR description() = 0;
  virtual PUNKNOWN miniport() = 0;
  virtual const GUID& port_class() const = 0;
  // Pins of `pin_id` open now.
  virtual ULONG instances(ULONG pin_id) = 0;
  // Opens a pin for an application with its format (already found within one of the pin's
  // ranges; `format_size` bytes). PASSIVE_LEVEL.
  virtual NTSTATUS open_user_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size,
                                 UserPin** pin) = 0;

 protected:
  ~PortControl() = default;
};
// What every port type keeps alike and answers through PortControl from: the miniport (of
// `Miniport`, held from Init until the shut-down) and its description, the device its Init bound
// it to, the reference count and the notifications counted. `kClass` is the port's class.
template <typename Miniport, const GUID& kClass>
class PortCommon : public PortControl {
 public:
  PPCFILTER_DESCRIPTOR description() override { return description_; }
  PUNKNOWN miniport() override { return miniport_; }
  const GUID& port_class() const override { return kClass; }
  // How often the miniport asked for service.
  ULONG notifications() const { return notifications_.load(); }

 protected:
  ~PortCommon() = default;

  std::atomic<LONG> references_{1};
  std::atomic<ULONG> notifications_{0};
  Miniport miniport_ = nullptr;
  PPCFILTER_DESCRIPTOR description_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};
// The item of `table` for (set, id), if any.
const PCPROPERTY_ITEM* property_item(PPCAUTOMATION_TABLE table, const GUID& set, ULONG id);

// Every port answers this identifier with its PortControl (referenced).
inline constexpr GUID kIidPortControl = {
    0x6B1C0E51, 0x2F4D, 0x4C3A, {0x9E, 0x21, 0x5D, 0x0B, 0x77, 0x4A, 0x13, 0xC8}};
PortControl* port_control(PUNKNOWN port);
// The application side of the port class: the decoder's table for adapter devices, and the
// cleanup that cancels what a pin's last handle leaves in flight.
const ks::Dispatch& user_dispatch();
NTSTATUS user_cleanup(PDEVICE_OBJECT device, PIRP irp);
// A port's Init binds it to the adapter's device (false: no room or no adapter); its destructor
// unbinds it.
bool port_bind(PDEVICE_OBJECT device, PortControl* port);
void port_unbind(PDEVICE_OBJECT device, PortControl* port);

}  // namespace ks::pcl
