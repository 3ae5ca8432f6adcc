// The multimedia millisecond clock.
#pragma once

#include "win32/base.h"

// Milliseconds since the machine booted, on the machine's clock; wraps at 2^32 (49.7 days).
DWORD timeGetTime();
