// The verifier stop: a clear message, then the machine halts (death tests match the prefix).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel_private.h"

namespace kern {

void verifier_stop(const char* format, ...) {
  std::fputs("VERIFIER STOP: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kern
