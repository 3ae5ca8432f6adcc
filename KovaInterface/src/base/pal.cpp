// The platform functions on Win32.
#include "pal.h"

#include "win32/mmtime.h"
#include "win32/sync.h"

namespace vesk::kova::pal {

void sleep(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

std::uint32_t time() {
  return timeGetTime();
}

// Swaps each word's bytes, so 0x12345678 becomes 0x78563412; reading source[i] before writing
// destination[i] lets both be one array.
void quadlets_to_host(std::uint32_t* destination, const std::uint32_t* source, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = __builtin_bswap32(source[i]);
}

}  // namespace vesk::kova::pal
