// Base of a device object whose C++ object lives in the device extension.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "kernel/io.h"
#include "kit/RemoveLock.h"
#include "kit/UnicodeString.h"

namespace kit {

class Device;

// What Device::create asks the I/O manager for. Names are borrowed for the create call only.
struct DeviceOptions {
  UnicodeView name = PCWSTR(nullptr);  // under \Device; empty = unnamed
  UnicodeView link = PCWSTR(nullptr);  // under \DosDevices (user mode: \\.\<link>); empty = none
  DEVICE_TYPE type = FILE_DEVICE_UNKNOWN;
  ULONG characteristics = 0;
  ULONG flags = 0;        // DO_BUFFERED_IO, DO_DIRECT_IO, DO_POWER_PAGABLE, ...
  ULONG extra_bytes = 0;  // zeroed bytes after the object, see Device::extra()
  bool exclusive = false;
};

namespace detail {

// The first bytes of a kit device's extension. The object follows at kDeviceObjectOffset, so
// from() never depends on where T puts its Device base.
struct DeviceHeader {
  static constexpr ULONG kMagic = PoolTag("KitD");
  ULONG magic;
  Device* self;
  PVOID extra;
  ULONG extra_bytes;
  UnicodeString link;  // \DosDevices\<link>, removed by destroy()
};

constexpr size_t round_up_16(size_t n) {
  return (n + 15) & ~size_t(15);
}
constexpr size_t kDeviceObjectOffset = round_up_16(sizeof(DeviceHeader));

}  // namespace detail

// Requests reach a Device through dispatch(), which holds the device's remove lock around the
// handler and routes by major code. Every handler completes the IRP (or passes it on) and
// returns its status; the defaults complete with STATUS_INVALID_DEVICE_REQUEST.
class Device {
 public:
  // Creates the device object with room for T, constructs T(device_object, args...) in its
  // extension, applies the options and clears DO_DEVICE_INITIALIZING. On success *out is the
  // object; on failure nothing is left behind.
  template <typename T, typename... Args>
  static NTSTATUS create(PDRIVER_OBJECT driver, const DeviceOptions& options, T** out,
                         Args&&... args) {
    static_assert(std::is_base_of_v<Device, T>, "kit::Device::create makes kit::Device objects");
    static_assert(alignof(T) <= 16, "the device extension is 16-byte aligned");
    *out = nullptr;
    PDEVICE_OBJECT object = nullptr;
    const NTSTATUS status = create_object(driver, options, detail::round_up_16(sizeof(T)), &object);
    if (!NT_SUCCESS(status)) return status;
    T* device = ::new (object_storage(object)) T(object, std::forward<Args>(args)...);
    finish_create(object, device);
    *out = device;
    return STATUS_SUCCESS;
  }

  // The kit object in `device`'s extension; null for a device object the kit did not make (or
  // one already destroyed).
  static Device* from(PDEVICE_OBJECT device);

  // Deletes the symbolic link, runs the destructor and deletes the device object. `this` is gone
  // afterwards. Destroying a device while a request is inside it stops the machine.
  void destroy();

  // Holds the remove lock, routes by major code, lets go when the handler returns.
  NTSTATUS dispatch(PIRP irp);

  PDEVICE_OBJECT device_object() const { return device_; }
  // The zeroed bytes asked for with DeviceOptions::extra_bytes (null when none).
  PVOID extra() const;
  ULONG extra_bytes() const;
  RemoveLock& remove_lock() { return remove_lock_; }

  // Completes `irp` with `status`, keeping IoStatus.Information / setting it; returns `status`.
  static NTSTATUS complete(PIRP irp, NTSTATUS status);
  static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
  // Tells the power manager the device's power state (D0 once it works).
  void report_power_state(DEVICE_POWER_STATE state = PowerDeviceD0);

 protected:
  explicit Device(PDEVICE_OBJECT self) : device_(self) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual NTSTATUS Create(PIRP irp);
  virtual NTSTATUS Close(PIRP irp);
  virtual NTSTATUS Cleanup(PIRP irp);
  virtual NTSTATUS DeviceControl(PIRP irp);
  virtual NTSTATUS InternalDeviceControl(PIRP irp);
  virtual NTSTATUS Pnp(PIRP irp);
  virtual NTSTATUS Power(PIRP irp);
  virtual NTSTATUS SystemControl(PIRP irp);

  // Set by a base whose PnP policy ends the remove lock itself at IRP_MN_REMOVE_DEVICE (and
  // deletes the device), so dispatch() must not touch the lock or the object after it.
  bool remove_ends_lock_ = false;

 private:
  static NTSTATUS create_object(PDRIVER_OBJECT driver, const DeviceOptions& options,
                                size_t object_bytes, PDEVICE_OBJECT* out);
  static void* object_storage(PDEVICE_OBJECT object);
  static void finish_create(PDEVICE_OBJECT object, Device* device);
  NTSTATUS route(PIRP irp);

  PDEVICE_OBJECT device_;
  RemoveLock remove_lock_;
};

}  // namespace kit
