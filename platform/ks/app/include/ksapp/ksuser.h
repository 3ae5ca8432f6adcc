// Creating a pin from user mode: a create relative to the filter handle named KSSTRING_Pin "\"
// followed by the connect record and its data format.
#pragma once

#include <cstddef>

#include "ks/io.h"
#include "win32/base.h"

// The format follows `connect` directly; its FormatSize says how long it is. The pin handle is
// for overlapped I/O. Returns ERROR_SUCCESS or the Win32 error of the create.
DWORD KsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK desired_access, PHANDLE pin);

namespace ksapp {

// The same with the name's bytes as given (connect and format, `size` bytes), whatever they say.
DWORD create_pin_from_bytes(HANDLE filter, const void* bytes, size_t size,
                            ACCESS_MASK desired_access, PHANDLE pin);

}  // namespace ksapp
