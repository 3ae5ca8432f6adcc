// The driver object: makes the control device and one function device object per FireWire
// device, and filters every request (child nodes first, then the device's own object).
#pragma once

#include "ChildNode.h"
#include "Services.h"
#include "SharedWord.h"
#include "kit/Driver.h"
#include "kit/Mutex.h"

namespace orvane {

class ControlDevice;
class FirewireDevice;

// Lock levels for the kernel's order check. The lifetime lock guards the control device's
// creation and destruction and is never taken under the other three.
constexpr ULONG kLevelLifetime = 1;
constexpr ULONG kLevelConfig = 2;
constexpr ULONG kLevelDispatch = 3;
constexpr ULONG kLevelTable = 4;

class FirewireDriver : public kit::Driver {
 public:
  FirewireDriver() : FirewireDriver(production_services()) {}
  explicit FirewireDriver(DriverServices& services) : services_(&services) {}
  ~FirewireDriver() override;

  NTSTATUS DriverEntry(PUNICODE_STRING registry_path) override;
  void Unload() override;
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;
  NTSTATUS DispatchFilter(PDEVICE_OBJECT device, PIRP irp) override;

  DriverServices& services() { return *services_; }
  ChildList& children() { return children_; }
  kit::Mutex& lifetime_lock() { return *lifetime_; }
  // Null until the first AddDevice and again after the control device was destroyed.
  ControlDevice* control() const { return control_; }
  ULONG break_on_entry() const { return break_on_entry_; }
  ULONG instances() const { return instances_; }
  // Function device objects alive now.
  LONG live_devices() const { return shared_load(live_devices_); }

  // The control device goes when no device is registered, no handle is open and no function
  // device is left. Called with the lifetime lock held: waits until no work item refers to the
  // system object, checks again, destroys.
  void control_destroy_if_idle();
  // From the close path: the last handle went while no function device is left.
  void control_destroy_later();
  void device_gone() { InterlockedDecrement(&live_devices_); }

 private:
  NTSTATUS control_create();
  static void control_destroy_work(struct WorkItem* block, PVOID context);

  DriverServices* services_;
  ChildList children_;
  kit::Mutex* lifetime_ = nullptr;
  ControlDevice* control_ = nullptr;
  ULONG instances_ = 0;
  ULONG break_on_entry_ = 0;
  volatile LONG live_devices_ = 0;
  volatile LONG pending_work_ = 0;  // driver-level work items not yet finished
};

}  // namespace orvane
