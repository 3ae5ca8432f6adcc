// The native create call of user mode, for what CreateFile cannot say: a name relative to an
// open file (RootDirectory), whose bytes need not be text.
#pragma once

#include "kernel/io.h"
#include "win32/base.h"

// `attributes->ObjectName` is an NT path, or with RootDirectory a name relative to that file
// handle of the calling process. `create_options` as the kernel's (FILE_SYNCHRONOUS_IO_NONALERT
// for a synchronous handle). Returns the kernel's status; `iosb` gets it and FILE_OPENED.
NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER allocation_size, ULONG file_attributes,
                      ULONG share_access, ULONG create_disposition, ULONG create_options,
                      PVOID ea_buffer, ULONG ea_length);
