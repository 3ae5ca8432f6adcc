// DbgPrint: kept per machine, so a test or tool reads what its own drivers said.
#include "kernel/debug.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernel/emu/Kernel.h"

ULONG DbgPrint(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string line(length > 0 ? size_t(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  kern::current_kernel().debug_print(std::move(line));
  return STATUS_SUCCESS;
}

namespace kern {

void Kernel::debug_print(std::string line) {
  std::lock_guard guard(debug_lock_);
  debug_output_.push_back(std::move(line));
}

std::vector<std::string> Kernel::debug_output() const {
  std::lock_guard guard(debug_lock_);
  return debug_output_;
}

}  // namespace kern
