/*
 * Implements QueryPerformanceCounter and QueryPerformanceFrequency on the kernel's performance
 * counter. A null output pointer fails with ERROR_NOACCESS.
 */
#include "win32/profile.h"

#include "user_context.h"

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  win32::user_process();
  if (count == nullptr) return win32::fail(ERROR_NOACCESS);
  *count = KeQueryPerformanceCounter(nullptr);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  win32::user_process();
  if (frequency == nullptr) return win32::fail(ERROR_NOACCESS);
  KeQueryPerformanceCounter(frequency);
  return TRUE;
}
