// The adapter driver's device: AddDevice, plug and play, power, and the subdevice table.
#include <cstring>

#include "fdo_pnp.h"
#include "portcls_dmus.h"
#include "portcls_wavecyclic.h"

namespace ks::pcl {

namespace {

// Registers the adapter's functional device and keeps its table of subdevices.
// PcInitializeAdapterDriver routes plug and play, power and cleanup to this file's dispatchers.
// PcAddAdapterDevice builds an AdapterDevice in the device extension and attaches it below nothing
// but the PDO's stack. PcRegisterSubdevice records a named port and enables its device interfaces.
// The adapter's kernel mutex guards both the subdevice table and the list of ports that port_bind
// and port_unbind maintain, and adapter_of checks the extension's magic and self pointer so
// dispatchers refuse foreign or forgotten devices. On stop, removal or a failed start,
// subdevices_release disables the interfaces and shuts the ports down, and device power changes
// reach miniports that expose IPowerNotify.
NTSTATUS complete(PIRP irp, NTSTATUS status) {
  return ks::fdo_complete(irp, status);
}

// A kernel mutex, so callers must be able to wait; the thread holding it may take it again, which
// lets a port's shut_down call port_unbind while subdevices_release still holds the lock for its
// bound-port loop.
void lock(AdapterDevice& adapter) {
  KeWaitForSingleObject(&adapter.lock, Executive, KernelMode, FALSE, nullptr);
}
void unlock(AdapterDevice& adapter) {
  KeReleaseMutex(&adapter.lock, FALSE);
}

// The miniports that want to hear of power changes, called outside the subdevice lock.
void power_notify(AdapterDevice& adapter, DEVICE_POWER_STATE state) {
  // Sized by kMaxSubdevices, which bounds subdevice_count because PcAddAdapterDevice caps
  // max_objects there and PcRegisterSubdevice refuses registrations past max_objects.
  IPowerNotify* targets[kMaxSubdevices];
  ULONG count = 0;
  lock(adapter);
  for (ULONG i = 0; i < adapter.subdevice_count; ++i) {
    PortControl* control = port_control(adapter.subdevices[i].port);
    PUNKNOWN miniport = control != nullptr ? control->miniport() : nullptr;
    PVOID notify = nullptr;
    // Each successful QueryInterface leaves a reference in targets that the second loop drops
    // after the notification; miniports without IPowerNotify are skipped.
    if (miniport != nullptr && NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, &notify)))
      targets[count++] = static_cast<IPowerNotify*>(notify);
  }
  // The mutex is dropped before calling out, so a miniport's PowerChangeNotify cannot block
  // registration or release on this lock.
  unlock(adapter);
  POWER_STATE power;
  power.DeviceState = state;
  for (ULONG i = 0; i < count; ++i) {
    targets[i]->PowerChangeNotify(power);
    targets[i]->Release();
  }
}

// The adapter's steps: its start routine once the stack below runs; every way out closes the
// pins' streams, releases the miniports and disables the interfaces.
class AdapterSteps final : public ks::FdoSteps {
 public:
  AdapterSteps(AdapterDevice& adapter, PDEVICE_OBJECT self) : adapter_(adapter), self_(self) {}
  // Runs the adapter's start routine with no resource list; a failure releases whatever subdevices
  // it registered before failing, so a later start begins with an empty table.
  NTSTATUS start(PIRP irp) override {
    const NTSTATUS status = adapter_.start(self_, irp, nullptr);
    if (!NT_SUCCESS(status)) subdevices_release(adapter_);
    return status;
  }
  void stop() override { subdevices_release(adapter_); }
  void surprise_removal() override { subdevices_release(adapter_); }
  void remove() override { subdevices_release(adapter_); }
  // Clearing the magic makes adapter_of return null for this device from now on, so every
  // dispatcher turns its requests away.
  void forget() override { adapter_.magic = 0; }

 private:
  AdapterDevice& adapter_;
  PDEVICE_OBJECT self_;
};

NTSTATUS adapter_pnp(PDEVICE_OBJECT self, PIRP irp) {
  AdapterDevice* adapter = adapter_of(self);
  // A device whose extension fails the magic check, such as one already forgotten, is completed
  // here instead of being passed down.
  if (adapter == nullptr) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  AdapterSteps steps(*adapter, self);
  return ks::fdo_pnp(self, adapter->lower, steps, irp);
}

NTSTATUS adapter_power(PDEVICE_OBJECT self, PIRP irp) {
  AdapterDevice* adapter = adapter_of(self);
  if (adapter == nullptr) {
    PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Only a device set-power request notifies miniports, and only at PASSIVE_LEVEL, because
  // power_notify waits on the adapter mutex; every power request is still passed down.
  if (stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == DevicePowerState && KeGetCurrentIrql() == PASSIVE_LEVEL)
    power_notify(*adapter, stack->Parameters.Power.State.DeviceState);
  // PoStartNextPowerIrp comes before forwarding, and the stack location is skipped so the lower
  // driver sees the same parameters.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(adapter->lower, irp);
}

NTSTATUS adapter_unsupported(PDEVICE_OBJECT, PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

void interfaces_disable(Subdevice& subdevice) {
  // Each link is turned off and its string freed; link_count returns to zero so a second call
  // finds nothing to do.
  for (ULONG i = 0; i < subdevice.link_count; ++i) {
    IoSetDeviceInterfaceState(&subdevice.links[i], FALSE);
    RtlFreeUnicodeString(&subdevice.links[i]);
  }
  subdevice.link_count = 0;
}

}  // namespace

AdapterDevice* adapter_of(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  auto* candidate = static_cast<AdapterDevice*>(device->DeviceExtension);
  // Both the magic and the back-pointer to the device must match, so a foreign device object, or
  // an extension whose magic was cleared, yields null.
  return candidate->magic == AdapterDevice::kMagic && candidate->self == device ? candidate
                                                                                : nullptr;
}

PortControl* port_control(PUNKNOWN port) {
  PVOID queried = nullptr;
  // The returned PortControl owns no reference: the one QueryInterface added is released at once.
  if (port == nullptr || !NT_SUCCESS(port->QueryInterface(kIidPortControl, &queried))) return nullptr;
  port->Release();  // the caller holds the port
  return static_cast<PortControl*>(queried);
}

void subdevices_release(AdapterDevice& adapter) {
  require_passive("subdevice release");
  lock(adapter);
  // The table is copied and emptied under the mutex, so the interface and port calls below run
  // unlocked and a concurrent release finds an empty table.
  const ULONG count = adapter.subdevice_count;
  Subdevice taken[kMaxSubdevices];
  std::memcpy(taken, adapter.subdevices, sizeof(Subdevice) * count);
  adapter.subdevice_count = 0;
  unlock(adapter);
  for (ULONG i = 0; i < count; ++i) {
    Subdevice& subdevice = taken[i];
    interfaces_disable(subdevice);
    if (PortControl* control = port_control(subdevice.port)) control->shut_down();
    // Drops the reference PcRegisterSubdevice took with AddRef, after the port has shut down; the
    // name copy is freed last.
    subdevice.port->Release();
    ExFreePoolWithTag(subdevice.name, kPoolTag);
  }
  // Ports the driver bound but never registered (or still holds) let go of their miniports.
  lock(adapter);
  // Each entry is removed from the list before its shut_down runs, so an unbind from inside that
  // shut_down finds nothing left to remove.
  while (adapter.bound_count != 0) {
    PortControl* port = adapter.bound[--adapter.bound_count];
    port->shut_down();
  }
  unlock(adapter);
}

bool port_bind(PDEVICE_OBJECT device, PortControl* port) {
  AdapterDevice* adapter = adapter_of(device);
  if (adapter == nullptr) return false;
  lock(*adapter);
  // The list holds up to twice kMaxSubdevices ports; when full, port_bind returns false and
  // PortDMus::Init fails with STATUS_INSUFFICIENT_RESOURCES.
  const bool room = adapter->bound_count < kMaxSubdevices * 2;
  if (room) adapter->bound[adapter->bound_count++] = port;
  unlock(*adapter);
  return room;
}

void port_unbind(PDEVICE_OBJECT device, PortControl* port) {
  AdapterDevice* adapter = adapter_of(device);
  if (adapter == nullptr) return;
  lock(*adapter);
  for (ULONG i = 0; i < adapter->bound_count; ++i)
    if (adapter->bound[i] == port) adapter->bound[i--] = adapter->bound[--adapter->bound_count];
  unlock(*adapter);
}

}  // namespace ks::pcl

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING,
                                   PDRIVER_ADD_DEVICE add_device) {
  using namespace ks::pcl;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("PcInitializeAdapterDriver above PASSIVE_LEVEL");
  if (driver == nullptr || add_device == nullptr) return STATUS_INVALID_PARAMETER;
  driver->DriverExtension->AddDevice = add_device;
  // Every major function first gets the refusing handler; install_decoder then sets its own, and
  // the three assignments after it take precedence over both.
  for (auto& major : driver->MajorFunction) major = adapter_unsupported;
  ks::install_decoder(driver);
  driver->MajorFunction[IRP_MJ_CLEANUP] = user_cleanup;
  driver->MajorFunction[IRP_MJ_PNP] = adapter_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = adapter_power;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start,
                            ULONG max_objects, ULONG device_extension_size) {
  using namespace ks::pcl;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("PcAddAdapterDevice above PASSIVE_LEVEL");
  // max_objects bounds the subdevice table, which has kMaxSubdevices entries.
  if (driver == nullptr || pdo == nullptr || start == nullptr || max_objects == 0 ||
      max_objects > kMaxSubdevices)
    return STATUS_INVALID_PARAMETER;
  const uint64_t bytes = uint64_t(sizeof(AdapterDevice)) + device_extension_size;
  // The extension size is summed in 64 bits and refused if it exceeds a ULONG, since
  // IoCreateDevice takes a ULONG size.
  if (bytes > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, ULONG(bytes), nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // The extension starts zeroed, so the subdevice and bound counts and every pointer not set below
  // begin at zero.
  std::memset(fdo->DeviceExtension, 0, size_t(bytes));
  auto* adapter = static_cast<AdapterDevice*>(fdo->DeviceExtension);
  adapter->magic = AdapterDevice::kMagic;
  adapter->header.dispatch = &user_dispatch();
  adapter->self = fdo;
  adapter->pdo = pdo;
  adapter->start = start;
  adapter->max_objects = max_objects;
  KeInitializeMutex(&adapter->lock, 0);
  adapter->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (adapter->lower == nullptr) {
    // Clearing the magic before deleting the device keeps adapter_of from accepting the dead
    // extension.
    adapter->magic = 0;
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // One stack location more than the lower device, so IRPs this device passes down still have a
  // location for each driver below.
  fdo->StackSize = CCHAR(adapter->lower->StackSize + 1);
  // Clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests to the new device.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(PPORT* port, REFCLSID port_class) {
  using namespace ks::pcl;
  // The out-parameter is cleared next, so every later failure leaves it null.
  if (port == nullptr) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  if (port_class == CLSID_PortWaveCyclic) {
    PortWaveCyclic* wave = pool_new<PortWaveCyclic>(kPoolTag);
    if (wave == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *port = static_cast<IPortWaveCyclic*>(wave);
    return STATUS_SUCCESS;
  }
  // Only the WaveCyclic and DirectMusic port classes are built; every other class is
  // STATUS_NOT_SUPPORTED.
  if (!(port_class == CLSID_PortDMus)) return STATUS_NOT_SUPPORTED;
  PortDMus* dmus = pool_new<PortDMus>(kPoolTag);
  if (dmus == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortDMus*>(dmus);
  return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PUNKNOWN* miniport, REFCLSID) {
  // No miniport classes are built here; the out-parameter is still cleared when given.
  if (miniport != nullptr) *miniport = nullptr;
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port) {
  using namespace ks::pcl;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("PcRegisterSubdevice above PASSIVE_LEVEL");
  AdapterDevice* adapter = adapter_of(device);
  if (adapter == nullptr || name == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
  PortControl* control = port_control(port);
  // The port must answer the PortControl interface and have a filter description to register
  // interfaces from.
  if (control == nullptr || control->description() == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  size_t chars = 0;
  while (name[chars] != 0) ++chars;
  // Names must be 1 to 200 characters; a name of "Wave" gives chars 4 and a 10-byte copy including
  // the terminator.
  if (chars == 0 || chars > 200) return STATUS_INVALID_PARAMETER;
  auto* copy = static_cast<WCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), kPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, name, (chars + 1) * sizeof(WCHAR));

  lock(*adapter);
  // Registration is refused once max_objects subdevices exist, freeing the copy before returning.
  if (adapter->subdevice_count >= adapter->max_objects) {
    unlock(*adapter);
    ExFreePoolWithTag(copy, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Names are compared exactly, character for character, against every registered subdevice; a
  // duplicate is STATUS_OBJECT_NAME_COLLISION.
  for (ULONG i = 0; i < adapter->subdevice_count; ++i) {
    const WCHAR* other = adapter->subdevices[i].name;
    if (std::u16string_view(other) == std::u16string_view(copy, chars)) {
      unlock(*adapter);
      ExFreePoolWithTag(copy, kPoolTag);
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  // The slot just past the count is filled but counted only on success, so a failed registration
  // leaves the table unchanged.
  Subdevice& subdevice = adapter->subdevices[adapter->subdevice_count];
  std::memset(&subdevice, 0, sizeof(subdevice));
  subdevice.name = copy;
  subdevice.port = port;
  // The table's own reference, dropped in subdevices_release or on failure below.
  port->AddRef();
  // The reference string is the name without its terminator: for "Wave", Length 8 and
  // MaximumLength 10 bytes.
  UNICODE_STRING reference{USHORT(chars * sizeof(WCHAR)), USHORT((chars + 1) * sizeof(WCHAR)),
                           copy};
  const PCFILTER_DESCRIPTOR& description = *control->description();
  // A wave filter that names no categories is still found as an audio renderer; DirectMusic
  // adapters register their own interfaces.
  static constexpr GUID kDefaultCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
  // A WaveCyclic port with no categories falls back to the two defaults; any other port class uses
  // its descriptor's list even when empty, which registers no interface.
  const bool named = (description.CategoryCount != 0 && description.Categories != nullptr) ||
                     !(control->port_class() == CLSID_PortWaveCyclic);
  const GUID* categories = named ? description.Categories : kDefaultCategories;
  const ULONG category_count = named ? description.CategoryCount : 2;
  NTSTATUS status = STATUS_SUCCESS;
  // At most kMaxLinks interfaces are registered per subdevice. Each link is counted as soon as it
  // is registered, so a failure while enabling it still disables and frees it.
  for (ULONG i = 0; i < category_count && subdevice.link_count < kMaxLinks; ++i) {
    UNICODE_STRING& link = subdevice.links[subdevice.link_count];
    status = IoRegisterDeviceInterface(adapter->pdo, &categories[i], &reference, &link);
    if (!NT_SUCCESS(status)) break;
    ++subdevice.link_count;
    status = IoSetDeviceInterfaceState(&link, TRUE);
    // An interface that is already enabled counts as success.
    if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) {
    // Registered links are disabled and freed, the AddRef is undone and the name copy freed, all
    // before the mutex is released.
    interfaces_disable(subdevice);
    port->Release();
    ExFreePoolWithTag(copy, kPoolTag);
    unlock(*adapter);
    return status;
  }
  ++adapter->subdevice_count;
  unlock(*adapter);
  return STATUS_SUCCESS;
}
