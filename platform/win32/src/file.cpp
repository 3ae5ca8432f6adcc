// CreateFile, DeviceIoControl and CloseHandle: device handles of the calling process, served by
// the kernel's I/O manager.
#include <cstddef>
#include <string>

#include "kernel/emu/Io.h"
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace {

// "\\.\Name" and "\\?\Name" are the DOS device namespace, "\??\Name" to the kernel.
bool device_path(std::u16string_view name, std::u16string* nt_path) {
  for (std::u16string_view prefix : {u"\\\\.\\", u"\\\\?\\"}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      *nt_path = u"\\??\\" + std::u16string(name.substr(prefix.size()));
      return true;
    }
  }
  return false;
}

// Maps a Win32 creation disposition to the NT one. Any other value returns false, and open_device
// then reports ERROR_INVALID_PARAMETER.
bool nt_disposition(DWORD disposition, ULONG* out) {
  switch (disposition) {
    case CREATE_NEW:
      *out = FILE_CREATE;
      return true;
    case CREATE_ALWAYS:
      *out = FILE_OVERWRITE_IF;
      return true;
    case OPEN_EXISTING:
      *out = FILE_OPEN;
      return true;
    case OPEN_ALWAYS:
      *out = FILE_OPEN_IF;
      return true;
    case TRUNCATE_EXISTING:
      *out = FILE_OVERWRITE;
      return true;
    default:
      return false;
  }
}

HANDLE open_device(std::u16string_view name, DWORD desired_access, DWORD share_mode,
                   DWORD creation_disposition, DWORD flags_and_attributes) {
  kern::Process& process = win32::user_process();
  std::u16string nt_path;
  ULONG disposition = 0;
  if (!device_path(name, &nt_path)) {
    // Only devices exist on this platform; there is no file system behind other paths.
    win32::fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (!nt_disposition(creation_disposition, &disposition)) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Without FILE_FLAG_OVERLAPPED the file is opened for synchronous, non-alertable I/O, so
  // requests on it finish before returning. With the flag, options hold only
  // FILE_NON_DIRECTORY_FILE.
  const ULONG options = FILE_NON_DIRECTORY_FILE | ((flags_and_attributes & FILE_FLAG_OVERLAPPED)
                                                       ? 0
                                                       : FILE_SYNCHRONOUS_IO_NONALERT);
  HANDLE handle = nullptr;
  // SYNCHRONIZE and FILE_READ_ATTRIBUTES are added to the caller's access. This means even a
  // handle asked for with no access can be waited on, as wait_for_file needs.
  const NTSTATUS status = process.kernel().io().create_file(
      nt_path, desired_access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share_mode, disposition,
      options, UserMode, false, &handle);
  if (!NT_SUCCESS(status)) {
    win32::fail_status(status);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// A value that can name a handle of a user process: 32 bits, not 0 or all ones, no kernel bit.
bool plausible_user_handle(HANDLE handle) {
  // Example: 0x4 passes. Null, all ones (INVALID_HANDLE_VALUE) and any value above 0x7FFFFFFF
  // fail, which on 64-bit also rejects values with upper bits set.
  const auto value = reinterpret_cast<uintptr_t>(handle);
  return value != 0 && value <= 0x7FFFFFFF;
}

// The OVERLAPPED's Internal and InternalHigh are the request's status block.
PIO_STATUS_BLOCK status_block(LPOVERLAPPED overlapped) {
  // These asserts pin the layout that the cast relies on: completion writes into Status and
  // Information must land exactly on Internal and InternalHigh.
  static_assert(offsetof(OVERLAPPED, Internal) == offsetof(IO_STATUS_BLOCK, Status));
  static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(IO_STATUS_BLOCK, Information));
  return reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
}

// Internal and InternalHigh are written while the caller looks: the status last, whole.
NTSTATUS completed_status(LPOVERLAPPED overlapped) {
  // The acquire load pairs with the status being written last. Once a non-pending status is seen,
  // a later read of InternalHigh gives the final byte count, which is why the status is always
  // read before the bytes.
  return NTSTATUS(ULONG(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}
ULONG_PTR completed_bytes(LPOVERLAPPED overlapped) {
  return __atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED);
}

// Waits for the file's own event: overlapped requests issued without an event set it.
DWORD wait_for_file(HANDLE handle) {
  // Errors are returned as a DOS code rather than set, so the caller decides how to fail.
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, IoFileObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
  // The wait has no timeout and is not alertable. It returns once the file object's event is
  // signaled.
  KeWaitForSingleObject(&static_cast<PFILE_OBJECT>(object)->Event, UserRequest, UserMode, FALSE,
                        nullptr);
  ObDereferenceObject(object);
  return ERROR_SUCCESS;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (name == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Each byte becomes one UTF-16 unit without code-page conversion, so only ASCII names keep their
  // meaning.
  const std::string narrow(name);
  return open_device(std::u16string(narrow.begin(), narrow.end()), desired_access, share_mode,
                     creation_disposition, flags_and_attributes);
}

HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (name == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return open_device(name, desired_access, share_mode, creation_disposition, flags_and_attributes);
}

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped) {
  kern::Process& process = win32::user_process();
  // Every call is recorded with the process id and control code before any argument is checked, so
  // rejected calls appear in the record too.
  win32::Environment::of(process.kernel()).record_device_control(process.id(), io_control_code);
  // bytes_returned is zeroed first so it reads 0 on every failure path, including the handle
  // checks below.
  if (bytes_returned) *bytes_returned = 0;
  if (!plausible_user_handle(device)) return win32::fail(ERROR_INVALID_HANDLE);
  ULONG_PTR information = 0;
  NTSTATUS status;
  if (overlapped != nullptr) {
    // A null hEvent is allowed. Completion then signals the file's own event, which
    // GetOverlappedResult waits on.
    if (overlapped->hEvent != nullptr && !plausible_user_handle(overlapped->hEvent))
      return win32::fail(ERROR_INVALID_HANDLE);
    status = process.kernel().io().device_io_control_overlapped(
        device, UserMode, io_control_code, in_buffer, in_buffer_size, out_buffer,
        out_buffer_size, status_block(overlapped), overlapped->hEvent);
    // Pending means the request is still running: the caller gets FALSE with ERROR_IO_PENDING and
    // collects the result later through GetOverlappedResult. Any other status means the request
    // already finished, so its byte count is already in InternalHigh.
    if (status == STATUS_PENDING) return win32::fail(ERROR_IO_PENDING);
    information = completed_bytes(overlapped);
  } else {
    status = process.kernel().io().device_io_control(device, UserMode, io_control_code, in_buffer,
                                                     in_buffer_size, out_buffer, out_buffer_size,
                                                     &information);
  }
  // Errors report no byte count. Warnings still store the bytes transferred and then return FALSE
  // with the error fail_status derives from the warning.
  if (NT_ERROR(status)) return win32::fail_status(status);
  if (bytes_returned) *bytes_returned = DWORD(information);
  if (NT_WARNING(status)) return win32::fail_status(status);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  kern::Process& process = win32::user_process();
  if (!plausible_user_handle(handle)) return win32::fail(ERROR_INVALID_HANDLE);
  const NTSTATUS status = process.close(handle);
  return NT_SUCCESS(status) ? TRUE : win32::fail_status(status);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
  win32::user_process();
  if (overlapped == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  // Any status other than STATUS_PENDING means completion already happened, so no wait occurs even
  // when wait is TRUE.
  if (completed_status(overlapped) == STATUS_PENDING) {
    if (!wait) return win32::fail(ERROR_IO_INCOMPLETE);
    if (overlapped->hEvent != nullptr) {
      // If the wait fails, FALSE is returned with the last error left as WaitForSingleObject set
      // it.
      if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
    } else {
      // Without an event, completion signals the file object's own event, so here the file handle
      // must name a file.
      if (!plausible_user_handle(file)) return win32::fail(ERROR_INVALID_HANDLE);
      if (const DWORD error = wait_for_file(file); error != ERROR_SUCCESS)
        return win32::fail(error);
    }
  }
  // The status is read again after the wait, and the acquire load makes the byte count read below
  // match it.
  const NTSTATUS status = completed_status(overlapped);
  if (bytes) *bytes = DWORD(completed_bytes(overlapped));
  // Warnings count as failure here too, but *bytes is already filled, the same as in
  // DeviceIoControl.
  if (NT_ERROR(status) || NT_WARNING(status)) return win32::fail_status(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CancelIo(HANDLE file) {
  kern::Process& process = win32::user_process();
  if (!plausible_user_handle(file)) return win32::fail(ERROR_INVALID_HANDLE);
  const NTSTATUS status = process.kernel().io().cancel_io(file, UserMode);
  if (!NT_SUCCESS(status)) return win32::fail_status(status);
  return TRUE;
}
