// What exists from library load to unload, in this order (unload ends it in reverse): the debug
// output buffer, the trace stream over the standard output's buffer, the global lock, and last
// the module's entry point (when the library is built as one). One unit fixes the order.
#include <iostream>

#include "lock.h"
#include "trace.h"
#include "win32/critical_section.h"

namespace vesk::kova {

// Defined only in the module: the library's sources linked into a program have no entry point.
void library_entry_point() __attribute__((weak, visibility("hidden")));

namespace {

DebugBuf g_debug_buf;
trace_stream g_trace(std::cout.rdbuf());

class global_lock {
 public:
  global_lock() { InitializeCriticalSection(&section_); }
  ~global_lock() { DeleteCriticalSection(&section_); }
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;
  LPCRITICAL_SECTION get() { return &section_; }

 private:
  CRITICAL_SECTION section_;
};
global_lock g_lock;

// Runs the module's entry point at load and unload, with everything above in place.
class entry_point {
 public:
  entry_point() {
    if (library_entry_point != nullptr) library_entry_point();
  }
  ~entry_point() {
    if (library_entry_point != nullptr) library_entry_point();
  }
  entry_point(const entry_point&) = delete;
  entry_point& operator=(const entry_point&) = delete;
};
entry_point g_entry_point;

}  // namespace

trace_stream& trace() {
  return g_trace;
}
DebugBuf& debug_buf() {
  return g_debug_buf;
}

void lock(base*) {
  EnterCriticalSection(g_lock.get());
}
void unlock(base*) {
  LeaveCriticalSection(g_lock.get());
}
bool try_lock() {
  return TryEnterCriticalSection(g_lock.get()) != FALSE;
}

}  // namespace vesk::kova
