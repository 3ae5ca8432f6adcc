// A module built from the library's objects, as the library is, with two entry points of its own:
// a register write that fails inside the module, and a trace line through the debug output.
#include "failure_report.h"
#include "trace.h"
#include "vesk/exception.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void kova_probe_failing_write() {
  vesk::kova::report_device_failure("vesk::kova::device::ohci_write", "m_bus->request()", [] {
    vesk::kova::raise<vesk::kova::xptn_device_timeout>("vesk::kova::bus_impl::request",
                                                       "pal::time()-time > m_timeout");
  });
}

PROBE_EXPORT void kova_probe_locked() {
  vesk::kova::raise<vesk::kova::xptn_driver_locked>("vesk::kova::bus_impl::request", "true");
}

PROBE_EXPORT void kova_probe_trace(const char* text) {
  auto& trace = vesk::kova::trace();
  std::streambuf* const previous = trace.replace(&vesk::kova::debug_buf());
  vesk::kova::trace_line(text);
  trace.replace(previous);
}
