// The firmware information read at creation, and its fallback for loaders that do not know the
// newer operation: version and image information combined into the same record.
#include <cstdlib>
#include <cstring>

#include "device.h"

namespace vesk::kova {

namespace {
constexpr std::uint32_t kInfoTimeoutMs = 5000;

// The text of a 64-byte field up to its first zero byte, zero-filled.
void copy_text(char (&to)[64], const std::uint32_t* from) {
  const std::string text = text_of(from, 64);
  std::memset(to, 0, sizeof to);
  std::memcpy(to, text.data(), text.size());
}

// Words 1-2 of the version information: 8 hexadecimal characters, or fewer before a zero byte.
std::uint32_t vendor_of(const std::uint32_t* version) {
  const std::string digits = "0x" + text_of(version + 1, 8);
  const auto vendor = std::uint32_t(std::strtoul(digits.c_str(), nullptr, 16));
  return vendor != 0 ? vendor : kVendorIdOrvane;
}
}  // namespace

void device::firmware_info_read() {
  try {
    firmware_package(FL_OP_FIRMWARE_INFO, kInfoTimeoutMs, nullptr, 0, 0, 0);
    read_at(kVESK_KOVA_FL_BASE + kFlData, reinterpret_cast<std::uint32_t*>(&firmware_),
            kFlFirmwareInfoQuadlets);
  } catch (const xptn_device_firmware&) {
    firmware_info_fallback();
  }
}

void device::firmware_info_fallback() {
  try {
    std::uint32_t version[kFlVersionInfoQuadlets] = {};
    firmware_package(FL_OP_VERSION_INFO, kInfoTimeoutMs, nullptr, 0, 0, 0);
    read_at(kVESK_KOVA_FL_BASE + kFlData, version, kFlVersionInfoQuadlets);
    std::uint32_t image[kFlImageInfoQuadlets] = {};
    const std::uint32_t zero = 0;
    firmware_package(FL_OP_IMAGE_INFO, kInfoTimeoutMs, &zero, 1, 0, 0);
    read_at(kVESK_KOVA_FL_BASE + kFlData, image, kFlImageInfoQuadlets);
    copy_text(firmware_.text2, image + 30);
    copy_text(firmware_.text1, image + 14);
    firmware_.base_version = fl_version(image[11], image[12]);
    firmware_.firmware_version = fl_version(version[3], version[4]);
    firmware_.vendor_id = vendor_of(version);
    firmware_.product_id = version[0];
    firmware_.info_word = image[10];
  } catch (const xptn_device_firmware&) {
    // A loader that cannot tell its firmware does not keep the device from being used (and its
    // firmware from being replaced): version 0.0.
    firmware_ = {};
  }
}

}  // namespace vesk::kova
