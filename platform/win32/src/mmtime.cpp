// timeGetTime on the machine clock, plus the machine's offset: 32 bits that wrap.
#include "win32/mmtime.h"

#include "kernel/sync.h"
#include "win32/emu/Environment.h"

DWORD timeGetTime() {
  const DWORD offset = win32::Environment::of(kern::current_kernel()).time_offset();
  return DWORD(KeQueryInterruptTime() / 10'000) + offset;
}
