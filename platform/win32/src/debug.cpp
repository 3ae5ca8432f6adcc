// OutputDebugStringA: the machine's debug output, or stderr off every machine.
#include <cstdio>

#include "kernel/emu/Dispatcher.h"
#include "win32/debug.h"
#include "win32/emu/Environment.h"

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  PKTHREAD thread = kern::current_thread_or_null();
  if (thread == nullptr) {
    std::fputs(text, stderr);
    return;
  }
  win32::Environment::of(*thread->kernel).write_debug_output(text);
}
