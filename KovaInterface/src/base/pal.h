// The small platform functions the library's objects share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::kova::pal {

// Suspends the calling thread.
void sleep(std::uint32_t milliseconds);
// The millisecond clock: 32 bits, wrapping; compare times by their difference.
std::uint32_t time();
// `count` register quadlets from bus order (big-endian) to host order, word i of `source` into
// word i of `destination`; the same swap serves the other direction. `destination` may be
// `source`.
void quadlets_to_host(std::uint32_t* destination, const std::uint32_t* source, std::size_t count);

}  // namespace vesk::kova::pal
