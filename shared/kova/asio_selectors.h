// Selectors of ASIO future() that only this system's ASIO driver understands.
#pragma once

#include <cstdint>

namespace kova {

// future(kAsioSelectorNoLock, nullptr) before init: the session that init opens does not lock the
// bus parameters (ASIO_OPEN.no_lock), so the bus setters stay free while it runs.
inline constexpr int32_t kAsioSelectorNoLock = 0x33112004;

}  // namespace kova
