// Power, as far as our drivers use it: device power states are recorded, power IRPs go straight
// down their stack.
#include "pnp_private.h"

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  POWER_STATE previous{};
  if (type != DevicePowerState) return previous;  // system states are not tracked
  kern::PnpManager::Impl& pnp = kern::pnp_of(device);
  PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(device);
  {
    std::lock_guard guard(pnp.lock);
    auto [it, inserted] = pnp.device_power.try_emplace(device, PowerDeviceUnspecified);
    previous.DeviceState = it->second;
    it->second = state.DeviceState;
    auto node = pnp.by_pdo.find(bottom);
    if (node != pnp.by_pdo.end()) node->second->power = state.DeviceState;
  }
  ObDereferenceObject(bottom);
  return previous;
}

void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  return IoCallDriver(device, irp);
}
