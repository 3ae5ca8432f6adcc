// File objects: opening a device by name (IRP_MJ_CREATE), IRP_MJ_CLEANUP when the last handle
// closes, IRP_MJ_CLOSE when the last reference goes, and the open count of each device stack.
//
// Windows defers the close of a file object whose last reference drops at DISPATCH_LEVEL to a
// worker thread. Here the object's memory goes right after its delete routine returns, so the
// close cannot be deferred: dropping that last reference above PASSIVE_LEVEL is a verifier stop.
#include "io_private.h"
#include "kernel/emu/Dispatcher.h"

namespace kern {

namespace {

DEVOBJ_EXTENSION* file_io_ext(PDEVICE_OBJECT device) {
  return device->DeviceObjectExtension;
}

// Sends IRP_MJ_CLEANUP or IRP_MJ_CLOSE for `file` to the top of its stack, using the IRP
// reserved at open, and waits for it. These requests cannot fail.
void send_file_irp(PFILE_OBJECT file, UCHAR major) {
  PIRP& reserved = major == IRP_MJ_CLEANUP ? file->Io.CleanupIrp : file->Io.CloseIrp;
  PIRP irp = reserved;
  reserved = nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  if (irp == nullptr || irp->StackCount < top->StackSize) {
    // The stack grew since the open (a filter attached): the reserve is too small.
    if (irp) IoFreeIrp(irp);
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
      verifier_stop("no memory for the IRP_MJ_%s of file object %p",
                    major == IRP_MJ_CLEANUP ? "CLEANUP" : "CLOSE", static_cast<void*>(file));
  }
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  irp->Flags = IRP_SYNCHRONOUS_API | (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  send_and_wait(top, irp, nullptr);
  ObDereferenceObject(top);
}

void send_cleanup(PFILE_OBJECT file) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    verifier_stop("last handle to file object %p closed at IRQL %u", static_cast<void*>(file),
                  unsigned(KeGetCurrentIrql()));
  // Cleanup runs in the context of the process that held the handle, also when the handle goes
  // because that process exits.
  auto* process = static_cast<Process*>(file->Io.HandleProcess);
  if (process) {
    ProcessScope scope(*process);
    send_file_irp(file, IRP_MJ_CLEANUP);
  } else {
    send_file_irp(file, IRP_MJ_CLEANUP);
  }
  file->Io.HandleProcess = nullptr;
  file->Flags |= FO_CLEANUP_COMPLETE;
}

// The object manager closed a handle; `remaining` handles are left.
void file_close(PVOID body, ULONG remaining) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  if (remaining != 0 || !file->Io.Opened) return;
  // Requests still pending on the file are cancelled before the driver hears of the cleanup;
  // each holds a reference, so the close waits for the last of them to finish.
  cancel_file_irps(file, nullptr);
  send_cleanup(file);
}

// The last reference went.
void file_delete(PVOID body) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  IoManager::State& io = io_state_of(body);
  if (file->Io.Opened) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      verifier_stop(
          "last reference to file object %p dropped at IRQL %u; its IRP_MJ_CLOSE needs "
          "PASSIVE_LEVEL",
          static_cast<void*>(file), unsigned(KeGetCurrentIrql()));
    send_file_irp(file, IRP_MJ_CLOSE);
    PDEVICE_OBJECT bottom = file->Io.StackBottom;
    IoManager::StackClosedHook hook;
    {
      std::lock_guard guard(io.lock);
      --file->DeviceObject->ReferenceCount;
      if (--file_io_ext(bottom)->stack_open_count == 0) hook = io.stack_closed;
    }
    if (hook) hook(bottom);
    ObDereferenceObject(bottom);
  }
  if (file->Io.CleanupIrp) IoFreeIrp(file->Io.CleanupIrp);
  if (file->Io.CloseIrp) IoFreeIrp(file->Io.CloseIrp);
  free_unicode_string(&file->FileName);
  if (file->RelatedFileObject) ObDereferenceObject(file->RelatedFileObject);
  ObDereferenceObject(file->DeviceObject);
}

OBJECT_TYPE g_file_type = {"File",
                           PoolTag("File"),
                           file_delete,
                           file_close,
                           FILE_GENERIC_READ,
                           FILE_GENERIC_WRITE,
                           FILE_GENERIC_EXECUTE,
                           FILE_ALL_ACCESS};

// Builds a file object for `path` and sends IRP_MJ_CREATE. On success the file object (one
// reference, no handle yet) counts as open on its stack.
// With `related`, `path` is a name relative to that open file, whose device gets the create.
NTSTATUS open_file_object(IoManager::State& io, std::u16string_view path, ACCESS_MASK access,
                          ULONG share, ULONG disposition, ULONG options, KPROCESSOR_MODE mode,
                          PFILE_OBJECT* out, PFILE_OBJECT related = nullptr) {
  *out = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::u16string remaining;
  NTSTATUS status = STATUS_SUCCESS;
  if (related != nullptr) {
    device = related->DeviceObject;
    ObReferenceObject(device);
    remaining = path;
  } else {
    status = resolve_path(io, path, &device, &remaining);
  }
  if (!NT_SUCCESS(status)) return status;
  {
    std::lock_guard guard(io.lock);
    status = file_io_ext(device)->deleted                                   ? STATUS_DELETE_PENDING
             : (device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0 ? STATUS_ACCESS_DENIED
                                                                            : STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(device);
    return status;
  }
  auto* file = static_cast<PFILE_OBJECT>(ob_create_object(IoFileObjectType, sizeof(FILE_OBJECT)));
  if (file == nullptr) {
    ObDereferenceObject(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  file->Type = IO_TYPE_FILE;
  file->Size = CSHORT(sizeof(FILE_OBJECT));
  InitializeListHead(&file->Io.PendingIrps);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  file->DeviceObject = device;  // the resolver's reference now belongs to the file object
  file->ReadAccess = (access & FILE_READ_DATA) != 0;
  file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  file->SharedRead = (share & FILE_SHARE_READ) != 0;
  file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  if (options & FILE_SYNCHRONOUS_IO_NONALERT) file->Flags |= FO_SYNCHRONOUS_IO;
  if (related != nullptr) {
    ObReferenceObject(related);  // for the file's lifetime, as its RelatedFileObject
    file->RelatedFileObject = related;
  }

  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = nullptr;
  const bool ready = (remaining.empty() || make_unicode_string(remaining, &file->FileName)) &&
                     (file->Io.CleanupIrp = IoAllocateIrp(top->StackSize, FALSE)) != nullptr &&
                     (file->Io.CloseIrp = IoAllocateIrp(top->StackSize, FALSE)) != nullptr &&
                     (irp = IoAllocateIrp(top->StackSize, FALSE)) != nullptr;
  if (!ready) {
    ObDereferenceObject(top);
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IO_SECURITY_CONTEXT security{nullptr, nullptr, access, options};
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_CREATE;
  stack->FileObject = file;
  stack->Parameters.Create.SecurityContext = &security;
  stack->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
  stack->Parameters.Create.ShareAccess = USHORT(share);
  irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  status = send_and_wait(top, irp, nullptr);
  ObDereferenceObject(top);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);  // never opened: no cleanup, no close
    return status;
  }
  {
    std::lock_guard guard(io.lock);
    PDEVICE_OBJECT bottom = bottom_of_stack_locked(device);
    ObReferenceObject(bottom);
    file->Io.StackBottom = bottom;
    ++file_io_ext(bottom)->stack_open_count;
    ++device->ReferenceCount;
    file->Io.Opened = TRUE;
  }
  *out = file;
  return status;
}

}  // namespace

NTSTATUS IoManager::create_file(std::u16string_view path, ACCESS_MASK desired_access,
                                ULONG share_access, ULONG disposition, ULONG options,
                                KPROCESSOR_MODE mode, bool kernel_handle, HANDLE* handle) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("opening a file above PASSIVE_LEVEL");
  *handle = nullptr;
  const ACCESS_MASK access = ob_map_generic(IoFileObjectType, desired_access);
  Process& process = kernel_handle ? kernel_.system_process() : current_process();
  PFILE_OBJECT file;
  const NTSTATUS status =
      open_file_object(*state_, path, access, share_access, disposition, options, mode, &file);
  if (!NT_SUCCESS(status)) return status;
  file->Io.HandleProcess = &process;
  file->Flags |= FO_HANDLE_CREATED;
  *handle = process.insert(file, access);
  ObDereferenceObject(file);  // the handle holds it now
  return status;
}

NTSTATUS IoManager::create_file_relative(HANDLE related, std::u16string_view name,
                                         ACCESS_MASK desired_access, ULONG share_access,
                                         ULONG disposition, ULONG options, KPROCESSOR_MODE mode,
                                         bool kernel_handle, HANDLE* handle) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("opening a file above PASSIVE_LEVEL");
  *handle = nullptr;
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(related, 0, IoFileObjectType, mode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  auto* parent = static_cast<PFILE_OBJECT>(object);
  const ACCESS_MASK access = ob_map_generic(IoFileObjectType, desired_access);
  Process& process = kernel_handle ? kernel_.system_process() : current_process();
  PFILE_OBJECT file = nullptr;
  status = parent->Io.Opened ? open_file_object(*state_, name, access, share_access, disposition,
                                                options, mode, &file, parent)
                             : STATUS_INVALID_HANDLE;
  ObDereferenceObject(parent);
  if (!NT_SUCCESS(status)) return status;
  file->Io.HandleProcess = &process;
  file->Flags |= FO_HANDLE_CREATED;
  *handle = process.insert(file, access);
  ObDereferenceObject(file);
  return status;
}

}  // namespace kern

POBJECT_TYPE IoFileObjectType = &kern::g_file_type;

NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER, ULONG, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID, ULONG) {
  const bool kernel_handle = (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  kern::IoManager& io = kern::current_kernel().io();
  const NTSTATUS status =
      attributes->RootDirectory != nullptr
          ? io.create_file_relative(attributes->RootDirectory, kern::to_u16(attributes->ObjectName),
                                    desired_access, share_access, create_disposition,
                                    create_options, KernelMode, kernel_handle, handle)
          : io.create_file(kern::to_u16(attributes->ObjectName), desired_access, share_access,
                           create_disposition, create_options, KernelMode, kernel_handle, handle);
  iosb->Status = status;
  iosb->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
  return status;
}

// Opens, then drops the handle at once (so the driver sees create and cleanup), keeping a
// reference to the file object; the caller's ObDereferenceObject sends the close.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK desired_access,
                                  PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoGetDeviceObjectPointer above PASSIVE_LEVEL");
  *file = nullptr;
  *device = nullptr;
  const ACCESS_MASK access = kern::ob_map_generic(IoFileObjectType, desired_access);
  PFILE_OBJECT opened;
  const NTSTATUS status =
      kern::open_file_object(kern::io_state(), kern::to_u16(name), access, 0, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE, KernelMode, &opened);
  if (!NT_SUCCESS(status)) return status;
  kern::send_cleanup(opened);
  *file = opened;
  *device = IoGetRelatedDeviceObject(opened);
  return status;
}
