// The function device object of one FireWire device: attaches to the 1394 bus driver's PDO,
// registers the device interface and hands PnP events to the device manager.
#pragma once

#include "SystemObject.h"
#include "kit/PnpDevice.h"
#include "kit/UnicodeString.h"

namespace orvane {

class ControlDevice;
class FirewireDriver;

class FirewireDevice : public kit::PnpDevice {
 public:
  FirewireDevice(PDEVICE_OBJECT self, FirewireDriver& driver, ControlDevice& control,
                 ULONG instance);

  // Attaches below and registers the interface with the reference string "<instance>".
  NTSTATUS construct(PDEVICE_OBJECT pdo);

  ULONG instance() const { return instance_; }
  ULONG slot() const { return slot_; }
  ULONG generation() const { return __atomic_load_n(&generation_, __ATOMIC_ACQUIRE); }
  const kit::UnicodeString& interface_link() const { return interface_link_; }

 protected:
  NTSTATUS Create(PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Cleanup(PIRP irp) override;
  NTSTATUS DeviceControl(PIRP irp) override;
  NTSTATUS InternalDeviceControl(PIRP irp) override;

  NTSTATUS OnStartDevice(PIRP irp) override;
  NTSTATUS OnStopDevice(PIRP irp) override;
  NTSTATUS OnQueryRemoveDevice(PIRP irp) override;
  NTSTATUS OnCancelRemoveDevice(PIRP irp) override;
  NTSTATUS OnSurpriseRemoval(PIRP irp) override;
  void OnRemoveDevice(PIRP irp) override;
  NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
  NTSTATUS OnPnpOther(UCHAR minor, PIRP irp) override;

 private:
  SystemObject& sys();
  void set_interface(bool enabled);
  NTSTATUS bus_relations(PIRP irp);
  static void bus_reset_work(struct WorkItem* block, PVOID context);

  ULONG instance_;
  ControlDevice* control_;
  ULONG slot_ = kSlotNone;
  FirewireDriver* driver_;
  ULONG generation_ = 0;
  kit::UnicodeString interface_link_;
  bool interface_enabled_ = false;
  // This device counted a surprise removal that its REMOVE has not yet taken back.
  bool surprise_counted_ = false;
};

}  // namespace orvane
