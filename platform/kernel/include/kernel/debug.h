// The kernel debugger's output: what a driver says about itself for whoever watches.
#pragma once

#include "kernel/types.h"

// Formats as printf does; one call is one entry of the machine's debug output
// (kern::Kernel::debug_output). Callable at any IRQL.
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
