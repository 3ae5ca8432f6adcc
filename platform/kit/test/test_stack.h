// A two-driver stack for the kit's tests: a plain bus driver whose PDOs log what reaches them,
// and a kit driver (TestDriver / TestDevice) attached on top. One Scenario per stack steers both
// and collects their log, so a test can check the order in which things happened.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kit/Driver.h"
#include "kit/Event.h"
#include "kit/PnpDevice.h"

namespace kit_test {

class EventLog {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

// Device controls the test device understands.
constexpr ULONG kIoctlPing = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);
// Sets `ioctl_entered`, then waits for `ioctl_gate` (a request held inside the driver).
constexpr ULONG kIoctlHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG_PTR kPingAnswer = 0x5157;

struct Scenario {
  EventLog log;
  // The bus driver's PDO.
  NTSTATUS pdo_start_status = STATUS_SUCCESS;
  bool pdo_pends_start = false;  // completes START later, from a work item
  // The kit device on top.
  NTSTATUS fdo_start_status = STATUS_SUCCESS;
  NTSTATUS fdo_query_remove_status = STATUS_SUCCESS;
  PDEVICE_RELATIONS fdo_relations = nullptr;     // handed out at QUERY_DEVICE_RELATIONS
  NTSTATUS remove_lock_retake = STATUS_PENDING;  // OnRemoveDevice's release-and-take-again
  kit::Event ioctl_entered;
  kit::Event ioctl_gate;
};

// "start", "remove", ..., or the code in hex for minors without a name here.
std::string pnp_name(UCHAR minor);

// ---- the bus driver ---------------------------------------------------------------------------
// Its PDOs complete PnP state changes with success (START with pdo_start_status), answer the
// identification queries ("KitBus\Child", instance <n>), leave other minor codes (and relation
// queries) with the status they came with, and log every request except identification as
// "pdo:<what>".
NTSTATUS test_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// A PDO outside any bus relations, for tests that drive the stack themselves (they delete it).
PDEVICE_OBJECT create_test_pdo(PDRIVER_OBJECT bus, Scenario* scenario);
Scenario* scenario_of_pdo(PDEVICE_OBJECT pdo);
// Under the PnP manager, the bus driver's FDO (on a root device) reports the PDOs plugged into it;
// each call asks for a re-enumeration. The PDOs are deleted with the bus.
PDEVICE_OBJECT plug_test_child(PDEVICE_OBJECT bus_fdo, Scenario* scenario);
void unplug_test_child(PDEVICE_OBJECT bus_fdo, PDEVICE_OBJECT pdo);

// ---- the kit driver ---------------------------------------------------------------------------
class TestDevice : public kit::PnpDevice {
 public:
  TestDevice(PDEVICE_OBJECT self, Scenario* scenario) : PnpDevice(self), scenario_(scenario) {}
  ~TestDevice() override;

 protected:
  NTSTATUS Create(PIRP irp) override { return complete(irp, STATUS_SUCCESS, 0); }
  NTSTATUS Close(PIRP irp) override { return complete(irp, STATUS_SUCCESS, 0); }
  NTSTATUS DeviceControl(PIRP irp) override;
  NTSTATUS OnStartDevice(PIRP irp) override;
  NTSTATUS OnStopDevice(PIRP irp) override;
  NTSTATUS OnQueryStopDevice(PIRP irp) override;
  NTSTATUS OnCancelStopDevice(PIRP irp) override;
  NTSTATUS OnQueryRemoveDevice(PIRP irp) override;
  NTSTATUS OnCancelRemoveDevice(PIRP irp) override;
  NTSTATUS OnSurpriseRemoval(PIRP irp) override;
  void OnRemoveDevice(PIRP irp) override;
  NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
  NTSTATUS OnPnpOther(UCHAR minor, PIRP irp) override;

 private:
  Scenario* scenario_;
};

// DriverEntry reads the DWORD "EntryStatus" under the service key's "Parameters" and fails with
// it when present. AddDevice builds a TestDevice named "KitTest<n>" on the PDO.
class TestDriver : public kit::Driver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING registry_path) override;
  NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;
  NTSTATUS DispatchFilter(PDEVICE_OBJECT device, PIRP irp) override;

  ULONG devices_added() const { return devices_added_; }
  // Every request that went through DispatchFilter, as "<major>" numbers in order.
  std::vector<UCHAR> filtered;

 private:
  ULONG devices_added_ = 0;
};

}  // namespace kit_test
