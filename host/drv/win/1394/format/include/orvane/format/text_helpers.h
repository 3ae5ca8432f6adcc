// Text the isochronous code and the clock pages share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/registers.h"

namespace orvane::format {

// Default clock-source names until the master's own are read; "Unknown" past index 12.
using kova::clock_source_name;

// Characters before the terminating zero, but never reading more than limit + 1 of them: a result
// above `limit` means "too long" without walking an unterminated buffer.
size_t bounded_length(const char* text, size_t limit);

}  // namespace orvane::format
