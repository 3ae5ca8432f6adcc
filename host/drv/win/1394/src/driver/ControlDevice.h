// The control device \\.\OrvaneFirewire: serves the user-mode clients and holds the system object,
// the shared state of the whole driver.
#pragma once

#include "SystemObject.h"
#include "kit/Device.h"

namespace orvane {

class FirewireDriver;

class ControlDevice : public kit::Device {
 public:
  ControlDevice(PDEVICE_OBJECT self, FirewireDriver& driver) : kit::Device(self), driver_(driver) {}
  ~ControlDevice() override;

  // Allocates and fills the system object; STATUS_INSUFFICIENT_RESOURCES when memory runs out
  // (the caller then destroys the object).
  NTSTATUS initialize();

  SystemObject& sys() { return *sys_; }
  FirewireDriver& driver() { return driver_; }

 protected:
  NTSTATUS Create(PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Cleanup(PIRP irp) override;
  NTSTATUS DeviceControl(PIRP irp) override;
  NTSTATUS InternalDeviceControl(PIRP irp) override;
  NTSTATUS Pnp(PIRP irp) override;
  NTSTATUS Power(PIRP irp) override;
  NTSTATUS SystemControl(PIRP irp) override;

 private:
  NTSTATUS open();
  ULONG pin_devices();
  bool audio_child_absent();
  static void release_handles_work(struct WorkItem* block, PVOID context);

  FirewireDriver& driver_;
  SystemObject* sys_ = nullptr;
};

}  // namespace orvane
