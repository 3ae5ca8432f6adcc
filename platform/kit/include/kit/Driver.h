// Base of a driver, and the entry glue the platform calls as the driver's DRIVER_INITIALIZE.
#pragma once

#include <new>
#include <type_traits>

#include "kernel/io.h"
#include "kit/PoolObject.h"
#include "kit/UnicodeString.h"

namespace kit {

class Driver : public PoolObject {
 public:
  // Virtual operations in this slot order: destructor, DriverEntry, Unload, AddDevice,
  // DispatchFilter.
  virtual ~Driver() = default;
  // Called once by the glue after the dispatch table is filled; a failure unloads the driver.
  virtual NTSTATUS DriverEntry(PUNICODE_STRING registry_path) = 0;
  // Called by the platform before the driver goes; the glue deletes the instance after it.
  virtual void Unload() {}
  // A PnP manager's new device (null when it only wants the driver's own devices built).
  virtual NTSTATUS AddDevice(PDEVICE_OBJECT pdo);
  // Sees every request once enable_dispatch_filter() has been called; the default is the kit's
  // own dispatch.
  virtual NTSTATUS DispatchFilter(PDEVICE_OBJECT device, PIRP irp);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The instance behind a driver object the glue set up; null for any other driver object.
  static Driver* from(PDRIVER_OBJECT driver);
  // The kit's own dispatch: the target's kit::Device routes the request by major code (a device
  // object the kit did not make gets STATUS_INVALID_DEVICE_REQUEST).
  static NTSTATUS dispatch_to_device(PDEVICE_OBJECT device, PIRP irp);

  PDRIVER_OBJECT driver_object() const { return driver_; }
  // The service key's full name, as DriverEntry received it (an owned copy).
  const UnicodeString& registry_path() const { return registry_path_; }

  void enable_dispatch_filter() { __atomic_store_n(&filter_enabled_, true, __ATOMIC_RELEASE); }
  bool dispatch_filter_enabled() const {
    return __atomic_load_n(&filter_enabled_, __ATOMIC_ACQUIRE);
  }

 protected:
  Driver() = default;

 private:
  template <typename T>
  friend NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

  // Everything of the glue that does not depend on T; consumes `instance`.
  static NTSTATUS start(Driver* instance, PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
  static NTSTATUS dispatch_trampoline(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS add_device_trampoline(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
  static void unload_trampoline(PDRIVER_OBJECT driver);

  PDRIVER_OBJECT driver_ = nullptr;
  UnicodeString registry_path_;
  bool filter_enabled_ = false;
};

// The DRIVER_INITIALIZE of a kit driver: `kit::driver_entry<MyDriver>`. Builds the T instance,
// keeps it reachable from the driver object, fills the dispatch table for create, close, device
// control, internal device control, cleanup, PnP, power and system control with one trampoline,
// registers Unload and AddDevice, then calls T::DriverEntry. On failure the instance is gone.
template <typename T>
NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  static_assert(std::is_base_of_v<Driver, T>, "kit::driver_entry builds kit::Driver objects");
  T* instance = new (std::nothrow) T();
  if (instance == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return Driver::start(instance, driver, registry_path);
}

}  // namespace kit
