// A test bus driver ("TestBus") for the PnP tests: its FDO sits on a root-enumerated PDO, and the
// test plugs and unplugs children whose PDOs it reports in its bus relations. Header-only, so
// any test binary can use it.
//
// The drivers find the test's Bench through a REG_BINARY "Bench" value in their service key's
// Parameters (per machine, no global state); every PnP event they see goes into its log.
#pragma once

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Registry.h"
#include "kernel/wdm.h"

namespace testbus {

// {6c1f0a2e-3b7d-4f55-9a10-52d1e0b4c7a1}
inline constexpr GUID kBusTypeGuid = {
    0x6c1f0a2e, 0x3b7d, 0x4f55, {0x9a, 0x10, 0x52, 0xd1, 0xe0, 0xb4, 0xc7, 0xa1}};
// {A1B2C3D4-0102-4304-8506-0708090A0B0C}: the function driver's interface class.
inline constexpr GUID kWidgetInterface = {
    0xa1b2c3d4, 0x0102, 0x4304, {0x85, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c}};

// Keeps only the low 8 bits of each unit, so only ASCII text, such as serials, survives the
// conversion.
inline std::string narrow(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

// What a test shares with its drivers: the event log and the behaviours it asks for.
struct Bench {
  // Guards log, both sets and the two function_* fields. record, take and wants all hold it, so
  // drivers on other threads can log while the test reads.
  std::mutex lock;
  std::vector<std::string> log;
  std::set<std::string> fail_start;         // serials whose function device fails START
  std::set<std::string> veto_query_remove;  // serials whose function device fails QUERY_REMOVE
  // Zero turns the behaviour off, because function_pnp ignores minor 0.
  UCHAR forget_minor = 0;  // a PnP minor code function devices return success for, uncompleted
  // Counts TestFunc DriverEntry calls. function_registry_path keeps the last registry path it was
  // given.
  int function_entries = 0;
  std::u16string function_registry_path;
  // Set by bus_add_device. bus_fdo is cleared again when the bus FDO handles REMOVE, and plug and
  // unplug read it.
  PDEVICE_OBJECT bus_fdo = nullptr;
  PDEVICE_OBJECT bus_pdo = nullptr;

  void record(std::string entry) {
    std::lock_guard guard(lock);
    log.push_back(std::move(entry));
  }
  // The log so far, which starts afresh.
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    // The log is moved out and replaced by an empty one under the same lock, so no entry is lost
    // between reading and clearing.
    return std::exchange(log, {});
  }
  bool wants(const std::set<std::string>& set, const std::string& serial) {
    std::lock_guard guard(lock);
    return set.contains(serial);
  }
};

// Widens the service name by casting each char, so it expects ASCII names.
inline std::u16string parameters_key(const std::string& service) {
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
         std::u16string(service.begin(), service.end()) + u"\\Parameters";
}

// Makes `bench` reachable from the driver installed as `service` (call after install_driver).
inline void attach_bench(kern::Kernel& kernel, const std::string& service, Bench& bench) {
  // The bytes stored are the pointer itself. The value only means something in this process, and
  // only while bench lives, so bench must outlive the drivers using it.
  std::vector<uint8_t> bytes(sizeof(Bench*));
  Bench* pointer = &bench;
  std::memcpy(bytes.data(), &pointer, sizeof pointer);
  kernel.registry().set_value(parameters_key(service), u"Bench", REG_BINARY, bytes);
}

// registry_path is the driver's service key, so Parameters is appended. A missing value or one of
// the wrong size gives null, and DriverEntry then fails with STATUS_UNSUCCESSFUL.
inline Bench* bench_of(PUNICODE_STRING registry_path) {
  // Built from Length because the counted Buffer is not read up to a terminator.
  const std::u16string path(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
  auto value = kern::current_kernel().registry().value(path + u"\\Parameters", u"Bench");
  if (!value || value->data.size() != sizeof(Bench*)) return nullptr;
  Bench* bench;
  std::memcpy(&bench, value->data.data(), sizeof bench);
  return bench;
}

// Names the minors worth logging. Callers skip any minor that gets nullptr, so other PnP traffic
// never reaches the log.
inline const char* minor_name(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
      return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return "CANCEL_REMOVE";
    case IRP_MN_SURPRISE_REMOVAL:
      return "SURPRISE_REMOVAL";
    case 0x87:
      return "0x87";
    default:
      return nullptr;  // not logged
  }
}

// Builds a multi-string (or a plain string) in paged pool, as PnP answers are returned.
inline PWSTR pool_ids(const std::vector<std::u16string>& ids) {
  // One extra unit for the final zero of the multi-string, and each id adds its length plus its
  // own zero. For example, {"AB", "C"} needs 1 + 3 + 2 = 6 units: A B 0 C 0 0. A single id thus
  // reads as a plain terminated string too.
  size_t chars = 1;
  for (const auto& id : ids) chars += id.size() + 1;
  auto* out =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), PoolTag("TBus")));
  // Callers turn a null result into STATUS_INSUFFICIENT_RESOURCES.
  if (out == nullptr) return nullptr;
  PWSTR p = out;
  for (const auto& id : ids) {
    std::memcpy(p, id.data(), id.size() * sizeof(WCHAR));
    p += id.size();
    *p++ = 0;
  }
  *p = 0;
  return out;
}

// ---- children --------------------------------------------------------------------------------
struct ChildSpec {
  // Reported as both the instance ID and the location text. The function driver reads it back
  // through the location property.
  std::string serial;  // instance ID and location text
  std::u16string device_id = u"TestBus\\Widget";
  std::vector<std::u16string> hardware_ids = {u"TestBus\\Widget&Rev1", u"TestBus\\Widget"};
  std::vector<std::u16string> compatible_ids = {u"TestBus\\Class"};
  std::u16string description = u"Test widget";
  // Copied into the UniqueID capability.
  bool unique_id = false;
};

// Common first part of both extension kinds. The dispatch routines read is_fdo through it before
// casting to BusFdo or ChildPdo.
struct Extension {
  bool is_fdo;
  Bench* bench;
};

struct ChildPdo : Extension {
  ChildSpec spec;
  PDEVICE_OBJECT bus_fdo = nullptr;
  // Cleared by unplug under the bus's children_lock. A REMOVE deletes the PDO only once this is
  // false.
  bool present = true;  // plugged: reported at the next bus relations query
};

struct BusFdo : Extension {
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  // Guards children and each child's present flag.
  KSPIN_LOCK children_lock = 0;
  std::vector<PDEVICE_OBJECT> children;  // every child PDO not yet deleted
};

inline std::u16string widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Returns the status it completed with, so dispatch routines can return it directly. Information
// must be set before the call.
inline NTSTATUS complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The lower driver reuses the current stack location, and no completion routine is set, so the
// result is whatever the lower driver returns.
inline NTSTATUS pass_down(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// The stack location is copied so a completion routine can be set. The routine signals the event
// and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP comes back unfinished and the caller
// must complete it. The wait happens only on STATUS_PENDING, because otherwise the status is
// already final.
inline NTSTATUS forward_and_wait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID event) {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// The extension was built with placement new, so its destructor runs by hand before IoDeleteDevice
// releases the storage. The log entry is made first, while spec is still alive.
inline void delete_child(PDEVICE_OBJECT pdo) {
  auto* child = static_cast<ChildPdo*>(pdo->DeviceExtension);
  child->bench->record("pdo " + child->spec.serial + " deleted");
  child->~ChildPdo();
  IoDeleteDevice(pdo);
}

inline NTSTATUS child_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* child = static_cast<ChildPdo*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Minors handled here without a status of their own complete with the status already in the IRP.
  NTSTATUS status = irp->IoStatus.Status;
  const ChildSpec& spec = child->spec;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
      PWSTR text = nullptr;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          text = pool_ids({spec.device_id});
          break;
        case BusQueryInstanceID:
          text = pool_ids({widen(spec.serial)});
          break;
        case BusQueryHardwareIDs:
          text = pool_ids(spec.hardware_ids);
          break;
        case BusQueryCompatibleIDs:
          text = pool_ids(spec.compatible_ids);
          break;
        default:
          // Other ID types complete with the incoming status and leave Information alone.
          return complete(irp, status);
      }
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
      return complete(irp, text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      const bool description =
          stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription;
      // A description request gets the description; any other text type gets the serial.
      PWSTR text = pool_ids({description ? spec.description : widen(spec.serial)});
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
      return complete(irp, text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      // Logs when the capabilities did not arrive preset to Version 1, Size at least 64, and
      // Address and UINumber 0xFFFFFFFF. This lets a test see whether the sender prepared the
      // structure.
      if (caps->Version != 1 || caps->Size < 64 || caps->Address != 0xFFFFFFFF ||
          caps->UINumber != 0xFFFFFFFF)
        child->bench->record("pdo " + spec.serial + " capabilities not preset");
      caps->UniqueID = spec.unique_id;
      caps->Removable = 1;
      caps->SurpriseRemovalOK = 1;
      caps->Address = 7;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PPNP_BUS_INFORMATION>(
          ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), PoolTag("TBus")));
      if (info == nullptr) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      *info = {kBusTypeGuid, PNPBus, 3};
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
      return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case 0x87:
      // These minors all succeed, but only 0x87 is logged by the PDO.
      if (stack->MinorFunction == 0x87) child->bench->record("pdo " + spec.serial + " 0x87");
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      child->bench->record("pdo " + spec.serial + " REMOVE");
      // REMOVE is completed first. If the child is still present the PDO stays; otherwise it
      // leaves children under the lock and is deleted outside it.
      complete(irp, STATUS_SUCCESS);
      auto* bus = static_cast<BusFdo*>(child->bus_fdo->DeviceExtension);
      {
        KSpinLockGuard guard(bus->children_lock);
        if (child->present) return STATUS_SUCCESS;  // still reported: the PDO stays
        std::erase(bus->children, device);
      }
      delete_child(device);  // a function device above detaches once REMOVE is back up
      return STATUS_SUCCESS;
    }
    default:
      return complete(irp, status);
  }
}

// Snapshots the present children under the spin lock, then allocates outside it. Each reported PDO
// gets a reference, because device relations hand one reference per object to the receiver. No
// children gives a list with Count 0.
inline NTSTATUS bus_relations(BusFdo* bus, PIRP irp) {
  std::vector<PDEVICE_OBJECT> present;
  {
    KSpinLockGuard guard(bus->children_lock);
    for (PDEVICE_OBJECT child : bus->children)
      if (static_cast<ChildPdo*>(child->DeviceExtension)->present) present.push_back(child);
  }
  const size_t bytes = sizeof(DEVICE_RELATIONS) + present.size() * sizeof(PDEVICE_OBJECT);
  auto* relations =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, PoolTag("TBus")));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  relations->Count = ULONG(present.size());
  for (size_t i = 0; i < present.size(); ++i) {
    ObReferenceObject(present[i]);
    relations->Objects[i] = present[i];
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

inline NTSTATUS bus_fdo_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* bus = static_cast<BusFdo*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = stack->MinorFunction;
  // Only minors named by minor_name are logged for the bus.
  if (const char* name = minor_name(minor)) bus->bench->record(std::string("bus ") + name);
  switch (minor) {
    case IRP_MN_START_DEVICE:
      // START goes down first and is completed here with the lower driver's status, once the lower
      // driver has finished.
      return complete(irp, forward_and_wait(bus->lower, irp));
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
        return pass_down(bus->lower, irp);
      // BusRelations is answered here and then passed down with the list in Information. If the
      // list cannot be allocated, the IRP is completed with that failure and not passed down.
      irp->IoStatus.Status = bus_relations(bus, irp);
      if (!NT_SUCCESS(irp->IoStatus.Status)) return complete(irp, irp->IoStatus.Status);
      return pass_down(bus->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
      // PnP has removed every child already: delete what is left of them.
      std::vector<PDEVICE_OBJECT> children;
      {
        // Swapping under the lock empties the list. The children are then deleted outside the
        // lock, each with its own log entry.
        KSpinLockGuard guard(bus->children_lock);
        children.swap(bus->children);
      }
      for (PDEVICE_OBJECT child : children) delete_child(child);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The IRP goes down before the FDO detaches and is deleted, because lower is still used for
      // it.
      const NTSTATUS status = pass_down(bus->lower, irp);
      // Lets the test see that the bus FDO is gone.
      bus->bench->bus_fdo = nullptr;
      IoDetachDevice(bus->lower);
      bus->~BusFdo();
      IoDeleteDevice(device);
      return status;
    }
    default:
      // These minors are marked successful before going down; all others go down with their status
      // unchanged.
      if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
          minor == IRP_MN_SURPRISE_REMOVAL)
        irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(bus->lower, irp);
  }
}

inline NTSTATUS bus_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  // Both device kinds share this driver object, so the extension's is_fdo flag picks the handler.
  return static_cast<Extension*>(device->DeviceExtension)->is_fdo ? bus_fdo_pnp(device, irp)
                                                                  : child_pnp(device, irp);
}

inline NTSTATUS bus_dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  // Called first for every power IRP. The FDO passes the IRP down, and a child PDO completes it
  // with success.
  PoStartNextPowerIrp(irp);
  if (ext->is_fdo) return pass_down(static_cast<BusFdo*>(ext)->lower, irp);
  return complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS bus_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // DriverSection carries the Bench pointer stored by bus_driver_entry.
  auto* bench = static_cast<Bench*>(driver->DriverSection);
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(BusFdo), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // IoCreateDevice only sized the extension, so placement new constructs BusFdo there, including
  // its vector.
  auto* bus = new (fdo->DeviceExtension) BusFdo{};
  bus->is_fdo = true;
  bus->bench = bench;
  bus->pdo = pdo;
  // IRPs this FDO forwards go to whatever sat on top of the PDO's stack before the attach.
  bus->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Clearing DO_DEVICE_INITIALIZING leaves the device usable once AddDevice returns.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  bench->bus_fdo = fdo;
  bench->bus_pdo = pdo;
  bench->record("bus AddDevice");
  return STATUS_SUCCESS;
}

inline void bus_unload(PDRIVER_OBJECT driver) {
  static_cast<Bench*>(driver->DriverSection)->record("TestBus Unload");
}

inline NTSTATUS bus_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  // A missing Bench fails the load before any routine is registered.
  Bench* bench = bench_of(registry_path);
  if (bench == nullptr) return STATUS_UNSUCCESSFUL;
  driver->DriverSection = bench;  // the I/O manager leaves it unused
  driver->DriverExtension->AddDevice = bus_add_device;
  driver->DriverUnload = bus_unload;
  driver->MajorFunction[IRP_MJ_PNP] = bus_dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = bus_dispatch_power;
  bench->record("TestBus DriverEntry");
  return STATUS_SUCCESS;
}

// ---- the test's side -------------------------------------------------------------------------
// Creates a child's PDO and reports it at the next enumeration (queued here).
inline PDEVICE_OBJECT plug(Bench& bench, ChildSpec spec) {
  PDEVICE_OBJECT fdo = bench.bus_fdo;
  auto* bus = static_cast<BusFdo*>(fdo->DeviceExtension);
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(fdo->DriverObject, sizeof(ChildPdo), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
    return nullptr;
  auto* child = new (pdo->DeviceExtension) ChildPdo{};
  child->is_fdo = false;
  child->bench = &bench;
  child->spec = std::move(spec);
  child->bus_fdo = fdo;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    KSpinLockGuard guard(bus->children_lock);
    bus->children.push_back(pdo);
  }
  // Invalidating relations makes PnP query BusRelations again, where the new PDO is reported.
  IoInvalidateDeviceRelations(bus->pdo, BusRelations);
  return pdo;
}

// Stops reporting a child; PnP learns of it at the enumeration queued here.
inline void unplug(Bench& bench, PDEVICE_OBJECT child) {
  auto* bus = static_cast<BusFdo*>(bench.bus_fdo->DeviceExtension);
  {
    KSpinLockGuard guard(bus->children_lock);
    // Only the flag changes. The PDO stays in children until the REMOVE that follows the next
    // enumeration, and child_pnp deletes it there.
    static_cast<ChildPdo*>(child->DeviceExtension)->present = false;
  }
  IoInvalidateDeviceRelations(bus->pdo, BusRelations);
}

}  // namespace testbus
