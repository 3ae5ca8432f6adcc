// The I/O manager itself and driver objects: load (DriverEntry once), unload, the hooks the PnP
// manager plugs in, and open counts per device stack.
#include <algorithm>

#include "io_private.h"

namespace kern {

namespace {

// Prefix of every driver object's DriverName: load_driver appends the widened loader name, so a
// driver loaded as "beep" is named "\Driver\beep" while its ServiceKeyName is plain "beep".
constexpr std::u16string_view kDriverPrefix = u"\\Driver\\";

// Each char becomes one char16_t with no UTF-8 decoding, so only single-byte characters come
// through as the same characters.
std::u16string widen_name(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// Delete routine of the driver type: frees the two names load_driver built. The DRIVER_EXTENSION
// shares the driver object's allocation, so it needs no separate free.
void driver_delete(PVOID body) {
  auto* driver = static_cast<PDRIVER_OBJECT>(body);
  free_unicode_string(&driver->DriverName);
  free_unicode_string(&driver->DriverExtension->ServiceKeyName);
}

OBJECT_TYPE g_driver_type = {"Driver", PoolTag("Driv"), driver_delete, nullptr, 0, 0, 0, 0};

// What every major function does until the driver says otherwise.
NTSTATUS invalid_device_request(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  // Completes the IRP here and returns the same status, so a request for a major function the
  // driver never set ends at once with STATUS_INVALID_DEVICE_REQUEST.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

POBJECT_TYPE io_driver_object_type = &g_driver_type;

IoManager::State& io_state() {
  return current_kernel().io().state();
}

// Goes through the kernel recorded in the object's header rather than the calling machine, so it
// reaches the state that owns the object.
IoManager::State& io_state_of(const void* object) {
  return ob_header(const_cast<void*>(object))->kernel->io().state();
}

// Linear search by object pointer; the caller holds state->lock. Returns null for a driver never
// loaded or already erased.
IoManager::State::Driver* IoManager::State::find_driver_locked(PDRIVER_OBJECT driver) {
  for (Driver& d : drivers)
    if (d.object == driver) return &d;
  return nullptr;
}

IoManager::IoManager(Kernel& kernel) : kernel_(kernel), state_(std::make_unique<State>(kernel)) {}

IoManager::~IoManager() {
  shutdown();
}

void IoManager::shutdown() {
  unmap_all_user_mappings(*state_);
  std::lock_guard guard(state_->lock);
  state_->links.clear();
}

// The driver is recorded before DriverEntry runs, so lookups made during DriverEntry find it. On
// failure the record is erased and the only reference is dropped, which runs driver_delete.
NTSTATUS IoManager::load_driver(const std::string& name, PDRIVER_INITIALIZE entry,
                                std::u16string_view registry_path, PDRIVER_OBJECT* out) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("load_driver above PASSIVE_LEVEL");
  if (&current_kernel() != &kernel_) verifier_stop("load_driver called from another machine");
  if (out) *out = nullptr;
  if (find_driver(name)) return STATUS_OBJECT_NAME_COLLISION;

  void* body =
      ob_create_object(io_driver_object_type, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION));
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* driver = static_cast<PDRIVER_OBJECT>(body);
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = CSHORT(sizeof(DRIVER_OBJECT));
  driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
  driver->DriverExtension->DriverObject = driver;
  driver->DriverInit = entry;
  std::fill(std::begin(driver->MajorFunction), std::end(driver->MajorFunction),
            invalid_device_request);
  UNICODE_STRING path{};
  if (!make_unicode_string(std::u16string(kDriverPrefix) + widen_name(name), &driver->DriverName) ||
      !make_unicode_string(widen_name(name), &driver->DriverExtension->ServiceKeyName) ||
      !make_unicode_string(registry_path, &path)) {
    // path starts zeroed, so the free gets either the built string or an empty one.
    free_unicode_string(&path);
    ObDereferenceObject(driver);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  {
    std::lock_guard guard(state_->lock);
    state_->drivers.push_back(State::Driver{driver, name, 0});
  }

  // The path is freed right after the call: a driver that keeps the pointer is caught.
  const NTSTATUS status = entry(driver, &path);
  free_unicode_string(&path);

  // A unique_lock, because the failure path unlocks before dropping the driver's last reference.
  std::unique_lock guard(state_->lock);
  if (!NT_SUCCESS(status)) {
    if (driver->DeviceObject)
      verifier_stop("DriverEntry of '%s' failed (0x%08X) but left device objects behind",
                    name.c_str(), unsigned(status));
    std::erase_if(state_->drivers, [&](const State::Driver& d) { return d.object == driver; });
    guard.unlock();
    ObDereferenceObject(driver);
    return status;
  }
  // Devices made in DriverEntry are ready once it returns; AddDevice clears the flag itself.
  for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice)
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  // On success the reference from ob_create_object stays with the loaded driver until
  // unload_driver drops it.
  if (out) *out = driver;
  return STATUS_SUCCESS;
}

void IoManager::unload_driver(PDRIVER_OBJECT driver) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("unload_driver above PASSIVE_LEVEL");
  // Copied under the lock so the verifier messages can name the driver after the record is erased
  // or gone.
  std::string name;
  {
    std::lock_guard guard(state_->lock);
    State::Driver* record = state_->find_driver_locked(driver);
    if (record == nullptr)
      verifier_stop("unload_driver(%p): not a loaded driver", static_cast<void*>(driver));
    name = record->name;
  }
  // Called outside the lock; the checks after it need DriverUnload to have deleted every device
  // object.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  {
    std::lock_guard guard(state_->lock);
    if (driver->DeviceObject)
      verifier_stop("driver '%s' unloaded with device objects remaining (first: %p)", name.c_str(),
                    static_cast<void*>(driver->DeviceObject));
    State::Driver* record = state_->find_driver_locked(driver);
    if (record == nullptr)
      verifier_stop("driver '%s' went away while it was being unloaded", name.c_str());
    // live_devices counts device objects already deleted but still referenced, which no longer
    // appear in driver->DeviceObject.
    if (record->live_devices != 0)
      verifier_stop(
          "driver '%s' unloaded while %zu of its deleted device objects are still referenced",
          name.c_str(), record->live_devices);
    std::erase_if(state_->drivers, [&](const State::Driver& d) { return d.object == driver; });
  }
  ObDereferenceObject(driver);
}

PDRIVER_OBJECT IoManager::find_driver(std::string_view name) const {
  std::lock_guard guard(state_->lock);
  // Case-insensitive: both names are widened and folded alike, so looking up "Beep" finds a driver
  // loaded as "beep".
  const std::u16string wanted = fold(widen_name(name));
  for (const State::Driver& d : state_->drivers)
    if (fold(widen_name(d.name)) == wanted) return d.object;
  return nullptr;
}

bool IoManager::has_device_objects(PDRIVER_OBJECT driver) const {
  std::lock_guard guard(state_->lock);
  const State::Driver* record = state_->find_driver_locked(driver);
  // A driver without a record is judged by its device list alone.
  return driver->DeviceObject != nullptr || (record && record->live_devices != 0);
}

std::vector<PDRIVER_OBJECT> IoManager::loaded_drivers() const {
  std::lock_guard guard(state_->lock);
  std::vector<PDRIVER_OBJECT> out;
  for (const State::Driver& d : state_->drivers) out.push_back(d.object);
  return out;
}

void IoManager::set_name_resolver(NameResolver resolver) {
  std::lock_guard guard(state_->lock);
  state_->resolver = std::move(resolver);
}

void IoManager::set_stack_closed_hook(StackClosedHook hook) {
  std::lock_guard guard(state_->lock);
  state_->stack_closed = std::move(hook);
}

size_t IoManager::open_count(PDEVICE_OBJECT any_in_stack) const {
  std::lock_guard guard(state_->lock);
  // The count lives on the bottom device's extension, so passing any device of the stack gives the
  // same number.
  return bottom_of_stack_locked(any_in_stack)->DeviceObjectExtension->stack_open_count;
}

}  // namespace kern

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
  // Packs major into the high byte and minor into the low byte. For example, 1.16 gives 1<<8 | 16
  // = 272, and it is available when that is not above the configured wdm_version.
  return (major << 8 | minor) <= kern::current_kernel().options().wdm_version;
}

PEPROCESS IoGetCurrentProcess() {
  return reinterpret_cast<PEPROCESS>(&kern::current_process());
}
