// A function device object on top of a bus driver's PDO, with the standard PnP and power policy.
#pragma once

#include "kit/Device.h"

namespace kit {

// The PnP policy (Pnp() below) calls one handler per minor code:
// - START: the request goes down first and completes there; then OnStartDevice, whose status
//   completes it (a lower failure completes it without the handler).
// - STOP, QUERY_STOP, CANCEL_STOP, QUERY_REMOVE, SURPRISE_REMOVAL, QUERY_DEVICE_RELATIONS: the
//   handler first; success passes the request down with that status, a failure completes it
//   here without passing it on, and STATUS_NOT_SUPPORTED ("not mine") passes it down untouched.
// - CANCEL_REMOVE: down first, then the handler.
// - REMOVE: the remove lock's release-and-wait, OnRemoveDevice, forward, detach, delete.
// - any other minor code, bus-specific ones such as 0x87 included: OnPnpOther (default: down).
class PnpDevice : public Device {
 public:
  // Attaches to the top of `pdo`'s stack and keeps both the device below and the PDO.
  // STATUS_NO_SUCH_DEVICE when the stack is being torn down.
  NTSTATUS attach(PDEVICE_OBJECT pdo);
  PDEVICE_OBJECT lower_device() const { return lower_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }

  // Sends `irp` to the device below in this stack location's place; returns its status.
  NTSTATUS pass_down(PIRP irp);
  // Sends `irp` down and waits until the drivers below have completed it; the IRP is this
  // driver's again afterwards (complete it). Returns the lower status. PASSIVE_LEVEL.
  NTSTATUS forward_and_wait(PIRP irp);

 protected:
  explicit PnpDevice(PDEVICE_OBJECT self) : Device(self) { remove_ends_lock_ = true; }
  // Detaches when still attached (a device destroyed after a failed AddDevice).
  ~PnpDevice() override;

  NTSTATUS Pnp(PIRP irp) override;
  // PoStartNextPowerIrp, then down unchanged.
  NTSTATUS Power(PIRP irp) override;
  // Down unchanged.
  NTSTATUS SystemControl(PIRP irp) override;

  // Handlers of the policy; the defaults succeed (relations: STATUS_NOT_SUPPORTED, not handled).
  virtual NTSTATUS OnStartDevice(PIRP irp);
  virtual NTSTATUS OnStopDevice(PIRP irp);
  virtual NTSTATUS OnQueryStopDevice(PIRP irp);
  virtual NTSTATUS OnCancelStopDevice(PIRP irp);
  virtual NTSTATUS OnQueryRemoveDevice(PIRP irp);
  virtual NTSTATUS OnCancelRemoveDevice(PIRP irp);
  virtual NTSTATUS OnSurpriseRemoval(PIRP irp);
  // Runs with the remove lock drained and held by this thread alone; cannot fail.
  virtual void OnRemoveDevice(PIRP irp);
  // May replace IoStatus.Information (free the old list) before the request goes down.
  virtual NTSTATUS OnQueryDeviceRelations(PIRP irp);
  // Completes or passes on `irp` itself.
  virtual NTSTATUS OnPnpOther(UCHAR minor, PIRP irp);

 private:
  NTSTATUS handle_then_pass_down(NTSTATUS handler_status, PIRP irp);
  NTSTATUS start(PIRP irp);
  NTSTATUS cancel_remove(PIRP irp);
  NTSTATUS remove(PIRP irp);

  PDEVICE_OBJECT lower_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool attached_ = false;
};

}  // namespace kit
