// Control side of the I/O manager: loading and unloading drivers, the name hooks the PnP manager
// plugs into, open counts per device stack, and the requests user mode makes through win32.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/io.h"

namespace kern {

class Kernel;

class IoManager {
 public:
  explicit IoManager(Kernel& kernel);
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // Undoes what the I/O manager still holds of its own (user mappings, links). Loaded drivers
  // stay: whoever loaded them unloads them. Idempotent.
  void shutdown();

  // ---- drivers ---------------------------------------------------------------------------------
  // Creates \Driver\<name> and calls `entry` once with `registry_path`. On failure the driver
  // object is gone again (a device left behind is a verifier stop).
  NTSTATUS load_driver(const std::string& name, PDRIVER_INITIALIZE entry,
                       std::u16string_view registry_path, PDRIVER_OBJECT* driver = nullptr);
  // Calls DriverUnload and frees the driver object. Verifier stop when device objects remain or
  // are still referenced.
  void unload_driver(PDRIVER_OBJECT driver);
  PDRIVER_OBJECT find_driver(std::string_view name) const;
  // Whether `driver` still has device objects, live or deleted but still referenced (then
  // unload_driver would stop).
  bool has_device_objects(PDRIVER_OBJECT driver) const;
  std::vector<PDRIVER_OBJECT> loaded_drivers() const;

  // ---- names -----------------------------------------------------------------------------------
  // Asked for a \??\ path that no symbolic link of the I/O manager matches (device interface
  // links). Returns true with a referenced device and the rest of the path (e.g. "\Ref" or "").
  using NameResolver = std::function<bool(std::u16string_view path, PDEVICE_OBJECT* device,
                                          std::u16string* remaining)>;
  void set_name_resolver(NameResolver resolver);

  // ---- open file objects -----------------------------------------------------------------------
  // File objects open on the stack of `any_in_stack`: counted from a successful IRP_MJ_CREATE
  // until their IRP_MJ_CLOSE (so an extra reference on a file object keeps the stack open).
  size_t open_count(PDEVICE_OBJECT any_in_stack) const;
  // Called, outside every lock, when a stack's open count drops to zero; gets the stack's bottom.
  using StackClosedHook = std::function<void(PDEVICE_OBJECT bottom)>;
  void set_stack_closed_hook(StackClosedHook hook);

  // ---- user mappings of MDLs -------------------------------------------------------------------
  // Fault injection: the `nth` user-mode MmMapLockedPagesSpecifyCache from now (1 = the next
  // one) fails and returns null; the mappings before and after it succeed. `nth` 0 disarms.
  void fail_user_mapping(uint32_t nth);
  // User mappings alive now, over every process.
  size_t user_mapping_count() const;

  // ---- observation (tests and tools) -----------------------------------------------------------
  // "\Device\X" as created; empty for an unnamed device.
  std::u16string device_name(PDEVICE_OBJECT device) const;
  // Every named device, as "\Device\X", in name order.
  std::vector<std::u16string> device_names() const;
  // The target of the symbolic link "\??\X" (e.g. "\Device\X"); empty when there is none.
  std::u16string link_target(std::u16string_view link) const;

  // ---- requests (the win32 seam and ZwCreateFile) ----------------------------------------------
  // Opens an NT path ("\Device\X", "\??\X", "\DosDevices\X") and inserts a handle in the calling
  // thread's process, or in the system process for `kernel_handle`.
  NTSTATUS create_file(std::u16string_view path, ACCESS_MASK desired_access, ULONG share_access,
                       ULONG disposition, ULONG options, KPROCESSOR_MODE mode, bool kernel_handle,
                       HANDLE* handle);
  // The same relative to an open file (`related`, a handle of the calling process, or of the
  // system process for `kernel_handle`): the create goes to that file's device with
  // RelatedFileObject set and `name` (any bytes, an even count) as FileName.
  NTSTATUS create_file_relative(HANDLE related, std::u16string_view name,
                                ACCESS_MASK desired_access, ULONG share_access, ULONG disposition,
                                ULONG options, KPROCESSOR_MODE mode, bool kernel_handle,
                                HANDLE* handle);
  // A synchronous device control on a file handle: buffers prepared for the code's method, the
  // request sent to the top of the stack, waited for when pended. `information` gets
  // IoStatus.Information.
  NTSTATUS device_io_control(HANDLE file, KPROCESSOR_MODE mode, ULONG code, const void* input,
                             ULONG input_length, void* output, ULONG output_length,
                             ULONG_PTR* information);
  // An overlapped device control. `iosb` (the caller's OVERLAPPED) holds STATUS_PENDING until
  // the request finishes; then it gets status and information and `event` (an event handle of
  // the caller, or null for the file's own event) is set. Returns STATUS_PENDING when the
  // driver pended the request, else its final status (already in `iosb`). A handle opened for
  // synchronous I/O runs the request to its end first. The request holds the file and the event;
  // when it is the last to hold the file (its handle closed meanwhile) the file is released, and
  // IRP_MJ_CLOSE sent, from a worker thread shortly after the request ends.
  NTSTATUS device_io_control_overlapped(HANDLE file, KPROCESSOR_MODE mode, ULONG code,
                                        const void* input, ULONG input_length, void* output,
                                        ULONG output_length, PIO_STATUS_BLOCK iosb, HANDLE event);
  // Cancels the overlapped requests the calling thread issued on `file` that are still pending.
  NTSTATUS cancel_io(HANDLE file, KPROCESSOR_MODE mode);

  // The I/O manager's own bookkeeping (defined and used only in its source files).
  struct State;
  State& state() { return *state_; }

 private:
  Kernel& kernel_;
  std::unique_ptr<State> state_;
};

}  // namespace kern
