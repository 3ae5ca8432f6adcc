// Internals of the I/O manager shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/timer.h"
#include "kernel/emu/LendingMutex.h"

// The I/O manager's record of one device object; reached through DeviceObjectExtension.
struct DEVOBJ_EXTENSION {
  std::u16string name;                   // "\Device\X" as created; empty when unnamed
  PDEVICE_OBJECT attached_to = nullptr;  // the device below in its stack
  size_t stack_open_count = 0;           // kept on the bottom device of a stack
  bool deleted = false;                  // IoDeleteDevice ran
  // Deleted while a device was still attached on top (a bus driver removing its PDO inside the
  // REMOVE that the function device passes down before it detaches): the object's own reference
  // goes when that device detaches.
  bool delete_on_detach = false;
};

namespace kern {

struct IoManager::State {
  explicit State(Kernel& k) : kernel(k) {}

  Kernel& kernel;
  // Names, links, drivers, device lists and stack links. Held briefly, never across a call into
  // a driver or a platform wait.
  mutable kern::LendingMutex lock;
  std::map<std::u16string, PDEVICE_OBJECT> devices;  // folded "\Device\X" -> device
  struct Link {
    std::u16string name;    // as created
    std::u16string target;  // e.g. "\Device\X"
  };
  std::map<std::u16string, Link> links;  // folded "\??\X" -> link
  struct Driver {
    PDRIVER_OBJECT object;
    std::string name;
    size_t live_devices = 0;  // device objects not yet freed (deleted ones may be referenced)
  };
  std::vector<Driver> drivers;
  uint32_t next_generated_name = 0;
  NameResolver resolver;
  StackClosedHook stack_closed;

  KSPIN_LOCK cancel_lock = 0;

  // User mappings of MDLs, per process id. A process has an entry from its first mapping until
  // it exits (its on_exit hook is ours meanwhile).
  kern::LendingMutex mappings_lock;
  struct Mapping {
    PMDL mdl;
    void* user_address;  // what the driver got (base + byte offset)
    void* base;          // page-aligned start of the host mapping
    size_t bytes;
  };
  struct ProcessMappings {
    Process* process;
    std::vector<Mapping> list;
  };
  std::map<uint32_t, ProcessMappings> mappings;
  bool mappings_closed = false;  // after shutdown: every mapping is gone, no new ones
  uint32_t mappings_until_failure = 0;  // the n-th next user mapping fails; 0: none

  Driver* find_driver_locked(PDRIVER_OBJECT driver);
};

IoManager::State& io_state();                       // of the calling thread's kernel
IoManager::State& io_state_of(const void* object);  // of the kernel that made `object`

// Names: ASCII case folding, UNICODE_STRING conversion.
std::u16string fold(std::u16string_view name);
std::u16string to_u16(const UNICODE_STRING* s);
bool starts_with_folded(std::u16string_view text, std::u16string_view prefix);
// Fills `out` with a pool copy of `text` (tag 'IoNm'); false when the pool is exhausted.
bool make_unicode_string(std::u16string_view text, UNICODE_STRING* out);
void free_unicode_string(UNICODE_STRING* s);

// Resolves an NT path to a referenced device and the rest of the path.
NTSTATUS resolve_path(IoManager::State& io, std::u16string_view path, PDEVICE_OBJECT* device,
                      std::u16string* remaining);
// Device names under \Device (lock held).
NTSTATUS register_device_name_locked(IoManager::State& io, std::u16string_view name,
                                     PDEVICE_OBJECT device);
void unregister_device_name_locked(IoManager::State& io, std::u16string_view name);

PDEVICE_OBJECT bottom_of_stack_locked(PDEVICE_OBJECT device);
PDEVICE_OBJECT top_of_stack_locked(PDEVICE_OBJECT device);

// Sends an IRP the I/O manager built (UserIosb/UserEvent not yet set) and waits for it when it
// is pended. Returns the final status; `information` gets IoStatus.Information.
NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information);

// Sets up the buffers of a device control for its method (next stack location); false when the
// pool is exhausted (nothing left attached).
bool prepare_device_control(PIRP irp, ULONG code, const void* input, ULONG input_length,
                            void* output, ULONG output_length);

// A handle checked for a device control (buffers probed for user callers, access bits against
// the handle): the file object, referenced.
NTSTATUS reference_file_for_control(HANDLE handle, KPROCESSOR_MODE mode, ULONG code,
                                    const void* input, ULONG input_length, void* output,
                                    ULONG output_length, PFILE_OBJECT* file);
// A device control IRP for `file` sized for `top`, buffers prepared; null when out of pool.
PIRP build_file_control(PFILE_OBJECT file, PDEVICE_OBJECT top, KPROCESSOR_MODE mode, ULONG code,
                        const void* input, ULONG input_length, void* output,
                        ULONG output_length);

// Overlapped requests (io_overlapped.cpp). The IRP's end: unlinked from its file, status block
// and event written, its references released from a worker thread.
void finish_overlapped(PIRP irp, NTSTATUS status, ULONG_PTR information);
// Cancels the pending overlapped requests of `file`; only those `thread` issued unless null.
void cancel_file_irps(PFILE_OBJECT file, PKTHREAD thread);
// Calls the cancel routine of `irp` (marked cancelled) with the cancel spin lock, which the
// caller holds (acquired at `irql`); the lock is released either way.
BOOLEAN cancel_irp_locked(PIRP irp, KIRQL irql);

extern POBJECT_TYPE io_driver_object_type;

// Mappings of MDLs into processes (mdl.cpp).
void unmap_all_user_mappings(IoManager::State& io);
bool mdl_is_mapped_to_user(IoManager::State& io, PMDL mdl, uint32_t* process_id);

constexpr ULONG kIoNameTag = PoolTag("IoNm");
constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kSystemBufferTag = PoolTag("IoSb");
constexpr ULONG kMdlTag = PoolTag("Mdl ");
constexpr ULONG kOverlappedTag = PoolTag("IoOv");

}  // namespace kern
