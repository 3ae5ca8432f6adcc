/*
 * Counts a string's characters, reading at most limit + 1 of them.
 */
#include "orvane/format/text_helpers.h"

namespace orvane::format {

size_t bounded_length(const char* text, size_t limit) {
  size_t n = 0;
  while (n <= limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace orvane::format
