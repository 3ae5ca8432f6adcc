// Uploading a firmware image: the file in chunks of at most 1024 bytes, then the loader's check,
// whose checksum must equal the host's (byte sum, or sum of the image's whole little-endian words).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "device.h"

namespace vesk::kova {

namespace {
constexpr const char* kUpload = "vesk::kova::device::firmware_upload";
constexpr std::uint32_t kUploadHeaderQuadlets = 44;
constexpr std::uint32_t kChunkTimeoutMs = 1000;
constexpr std::uint32_t kCheckTimeoutMs = 4000;
constexpr std::uint32_t kUploadDone = 4;

// The size of a regular file; 0 for anything else (a pipe has no size and may never end).
std::uint64_t regular_file_size(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return 0;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : std::uint64_t(size);
}
}  // namespace

std::uint32_t device::firmware_upload(const std::string& path, const std::string&,
                                      bool checksum32) {
  FL_REGISTERS fl = {};
  read_at(kVESK_KOVA_FL_BASE, &fl.word0, kUploadHeaderQuadlets);
  if (fl.opcode & FL_OP_EXECUTE) raise<xptn_device_firmware>(kUpload, "fl.opcode & FL_OP_EXECUTE");

  std::ifstream fws(path, std::ios::binary);
  if (!fws) raise<xptn_resource_file>(kUpload, "!fws");
  // Refused before anything is sent: the loader's size word holds 32 bits, and an empty image
  // has nothing to install.
  const std::uint64_t size = regular_file_size(path);
  if (size == 0 || size > 0xFFFFFFFF)
    raise<xptn_resource_file>(kUpload, "size==0||size>0xFFFFFFFF");

  std::uint64_t offset = 0;
  std::uint8_t checksum = 0;
  std::uint32_t checksum32_sum = 0;
  FL_UPLOAD& chunk = fl.data.parameters.upload;
  do {
    const auto percent = std::uint32_t(offset * 100 / size);
    std::memset(chunk.buffer, 0, sizeof chunk.buffer);
    fws.read(reinterpret_cast<char*>(chunk.buffer), kVESK_KOVA_FL_CHUNK);
    const auto length = std::uint32_t(fws.gcount());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.buffer);
    if (checksum32) {
      for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, 4);  // the host is little-endian, as the sum wants
        checksum32_sum += word;
      }
    } else {
      for (std::uint32_t i = 0; i < length; ++i) checksum = std::uint8_t(checksum + bytes[i]);
    }
    chunk.offset = std::uint32_t(offset);
    chunk.length = length;
    firmware_package(FL_OP_UPLOAD, kChunkTimeoutMs, fl.data.parameters.quadlets,
                     2 + (length + 3) / 4, percent, percent);
    offset += length;
  } while (fws.good());
  // A read error or a file that shrank ends the loop early: the device has not got the image.
  if (offset != size) raise<xptn_device_firmware>(kUpload, "offset!=size");

  std::uint32_t image_size = std::uint32_t(size);
  firmware_package(FL_OP_UPLOAD_CHECK, kCheckTimeoutMs, &image_size, 1, 100, 0);
  read_at(kVESK_KOVA_FL_BASE + kFlData, &chunk.buffer[0], 1);
  if (checksum32) {
    if (checksum32_sum != chunk.buffer[0])
      raise<xptn_device_firmware>(kUpload, "checksum32 != fl.data.parameters.upload.buffer[0]");
  } else if (checksum != (chunk.buffer[0] & 0xff)) {
    raise<xptn_device_firmware>(kUpload,
                                "checksum != (fl.data.parameters.upload.buffer[0] & 0xff)");
  }
  progress(100, kUploadDone);
  return image_size;
}

}  // namespace vesk::kova
