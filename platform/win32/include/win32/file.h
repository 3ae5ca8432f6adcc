// Opening devices and talking to them.
#pragma once

#include "win32/base.h"

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;

// Opens a device by its DOS name, "\\.\Name" (or an interface path "\\?\..."). Share modes are
// not enforced on devices. FILE_FLAG_OVERLAPPED makes a handle for overlapped device control.
// Returns INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
inline HANDLE CreateFile(LPCSTR name, DWORD desired_access, DWORD share_mode,
                         LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                         DWORD flags_and_attributes, HANDLE template_file) {
  return CreateFileA(name, desired_access, share_mode, security, creation_disposition,
                     flags_and_attributes, template_file);
}

// Without `overlapped`: waits for a request the driver pends. Returns FALSE with the mapped error
// for error and warning statuses; `bytes_returned` gets the bytes the driver reported (0 for an
// error status, when nothing is copied back).
// With `overlapped` on an overlapped handle: a request the driver pends returns FALSE with
// ERROR_IO_PENDING; Internal holds STATUS_PENDING until it finishes, then its status and
// InternalHigh its bytes, and hEvent (or, when null, the handle itself) is set. A request that
// finishes at once returns as without `overlapped` and fills the OVERLAPPED as well.
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped);

// Closes any handle of the calling process (device, event, thread).
BOOL CloseHandle(HANDLE handle);

// The end of an overlapped request: with `wait`, waits for it (on hEvent, or the handle when
// null) on the machine's clock; without, FALSE with ERROR_IO_INCOMPLETE while it runs. Then as
// DeviceIoControl: `bytes` gets InternalHigh, FALSE with the mapped error for an error or
// warning status (ERROR_OPERATION_ABORTED for a cancelled one).
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
// Cancels the overlapped requests the calling thread issued on `file` that are still pending;
// each finishes as its driver's cancel routine completes it.
BOOL CancelIo(HANDLE file);
