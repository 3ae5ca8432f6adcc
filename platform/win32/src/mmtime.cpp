// timeGetTime on the machine clock.
#include "win32/mmtime.h"

#include "kernel/sync.h"

DWORD timeGetTime() {
  return DWORD(KeQueryInterruptTime() / 10'000);
}
