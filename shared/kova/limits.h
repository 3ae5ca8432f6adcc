// Sizes shared by the driver, the library and the ASIO driver.
#pragma once

#include <cstdint>

inline constexpr uint32_t kVESK_KOVA_DEVICES = 5;          // device slots 0..4
inline constexpr uint32_t kVESK_KOVA_ASIO_CHANNELS = 340;  // channels per direction
inline constexpr uint32_t kVESK_KOVA_ASIO_CLIENTS = 5;     // ASIO sessions at once
inline constexpr uint32_t kVESK_KOVA_STREAMS = 20;         // host streams per direction
inline constexpr uint32_t kVESK_KOVA_SLOT_NONE = 5;        // "no slot assigned"
