/*
 * Implements NtCreateFile by checking the pointers and the counted name, then opening through the
 * kernel's I/O manager. The open is either absolute or relative to RootDirectory when one is
 * given. The resulting status is returned and also stored in the I/O status block, and SYNCHRONIZE
 * is always added to the requested access.
 */
#include "win32/ntfile.h"

#include <string>

#include "kernel/emu/Io.h"
#include "user_context.h"

NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER, ULONG, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID, ULONG) {
  kern::Process& process = win32::user_process();
  if (handle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      iosb == nullptr)
    return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  const UNICODE_STRING& name = *attributes->ObjectName;
  // Length is in bytes, so an odd length, or a nonzero length with no buffer, is rejected. A zero
  // length yields an empty path.
  if ((name.Length % sizeof(WCHAR)) != 0 || (name.Length != 0 && name.Buffer == nullptr))
    return STATUS_INVALID_PARAMETER;
  const std::u16string text(name.Buffer, name.Buffer + name.Length / sizeof(WCHAR));
  kern::IoManager& io = process.kernel().io();
  const ACCESS_MASK access = desired_access | SYNCHRONIZE;
  const NTSTATUS status =
      attributes->RootDirectory != nullptr
          ? io.create_file_relative(attributes->RootDirectory, text, access, share_access,
                                    create_disposition, create_options, UserMode, false, handle)
          : io.create_file(text, access, share_access, create_disposition, create_options,
                           UserMode, false, handle);
  iosb->Status = status;
  // Success always reports FILE_OPENED, whatever the disposition did.
  iosb->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
  return status;
}
