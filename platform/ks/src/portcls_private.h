// The port class's own records: the adapter device, its subdevices, the DirectMusic port with
// its pins, event pool, clock and capture sink.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"
#include "ks/portcls.h"

namespace ks::pcl {

constexpr ULONG kPoolTag = PoolTag("PcCl");        // port-class objects
constexpr ULONG kEventPoolTag = PoolTag("PcEv");   // allocator events and long-message buffers
constexpr size_t kMaxSubdevices = 64;
constexpr size_t kMaxLinks = 4;
constexpr size_t kMaxPins = 32;       // open pins per port
constexpr ULONG kAllocatorEvents = 64;
constexpr ULONG kCaptureRecords = 4096;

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
// Stops every subdevice (pins, miniport) and disables its interfaces. PASSIVE_LEVEL.
void subdevices_release(AdapterDevice& adapter);

// Port-side behaviour every port type offers to the adapter and the client.
struct PortControl {
  // Closes the pins' streams and lets go of the miniport; PASSIVE_LEVEL.
  virtual void shut_down() = 0;
  virtual PPCFILTER_DESCRIPTOR description() = 0;
  virtual PUNKNOWN miniport() = 0;
  virtual const GUID& port_class() const = 0;

 protected:
  ~PortControl() = default;
};
PortControl* port_control(PUNKNOWN port);
// A port's Init binds it to the adapter's device (false: no room or no adapter); its destructor
// unbinds it.
bool port_bind(PDEVICE_OBJECT device, PortControl* port);
void port_unbind(PDEVICE_OBJECT device, PortControl* port);

}  // namespace ks::pcl
