// Internals shared by the kit's source files.
#pragma once

#include "kernel/emu/Kernel.h"

namespace kit {

// The kit's misuse checks stop the machine like the kernel's own verifier does.
using kern::verifier_stop;

inline LARGE_INTEGER relative_time(LONGLONG interval_100ns) {
  LARGE_INTEGER t;
  t.QuadPart = -interval_100ns;
  return t;
}

}  // namespace kit
