// The firmware loader's register block: where it lies in the device register space, its words,
// the operation codes and the records the operations take and give. The library drives it, the
// simulated device implements it. Records are images in host order (quadlet i = the i-th
// big-endian quadlet on the wire, converted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/vendors.h"

// Register byte offset of the block (from the register base).
inline constexpr uint32_t kVESK_KOVA_FL_BASE = 0x100000;
// Most image bytes one upload operation carries.
inline constexpr uint32_t kVESK_KOVA_FL_CHUNK = 1024;

// `opcode`: the host sets this bit to start an operation; the loader clears it at the end.
inline constexpr uint32_t FL_OP_EXECUTE = 0x80000000;

inline constexpr uint32_t FL_OP_IMAGE_INFO = 0x0;
inline constexpr uint32_t FL_OP_NAMED = 0x1;
inline constexpr uint32_t FL_OP_NAMED_VALUES = 0x2;
inline constexpr uint32_t FL_OP_UPLOAD = 0x3;
inline constexpr uint32_t FL_OP_UPLOAD_CHECK = 0x4;
inline constexpr uint32_t FL_OP_UNPOLLED = 0x5;
inline constexpr uint32_t FL_OP_VERSION_INFO = 0xA;
inline constexpr uint32_t FL_OP_FIRMWARE_INFO = 0xC;

// `progress`: bit 31 = a report; bits 27-24 its time-out in seconds; total 23-12; done 11-0.
inline constexpr uint32_t FL_PROGRESS_VALID = 0x80000000;
constexpr uint32_t fl_progress(uint32_t timeout_s, uint32_t total, uint32_t done) {
  return FL_PROGRESS_VALID | (timeout_s & 0xF) << 24 | (total & 0xFFF) << 12 | (done & 0xFFF);
}
constexpr uint32_t fl_progress_timeout_s(uint32_t word) {
  return word >> 24 & 0xF;
}
constexpr uint32_t fl_progress_total(uint32_t word) {
  return word >> 12 & 0xFFF;
}
constexpr uint32_t fl_progress_done(uint32_t word) {
  return word & 0xFFF;
}

// Parameters of FL_OP_UPLOAD: one chunk of the image.
struct FL_UPLOAD {
  uint32_t offset;  // byte position of the chunk in the image
  uint32_t length;  // bytes in the chunk, at most kVESK_KOVA_FL_CHUNK
  uint32_t buffer[kVESK_KOVA_FL_CHUNK / 4];
};
inline constexpr uint32_t kFlDataQuadlets = sizeof(FL_UPLOAD) / 4;  // 258

union FL_PARAMETERS {
  FL_UPLOAD upload;
  uint32_t quadlets[kFlDataQuadlets];
};

struct FL_DATA {
  FL_PARAMETERS parameters;
};

// The three words read together while an operation is polled.
struct FL_COMMAND {
  uint32_t opcode;
  uint32_t error;
  uint32_t progress;
};

// The whole block: eleven header words, then the parameter and result area.
struct FL_REGISTERS {
  uint32_t word0;  // not interpreted by the host
  uint32_t opcode;
  uint32_t error;
  uint32_t progress;
  uint32_t unused[7];
  FL_DATA data;
};
static_assert(offsetof(FL_REGISTERS, opcode) == 0x04);
static_assert(offsetof(FL_REGISTERS, error) == 0x08);
static_assert(offsetof(FL_REGISTERS, progress) == 0x0C);
static_assert(offsetof(FL_REGISTERS, data) == 0x2C);
static_assert(sizeof(FL_REGISTERS) == 0x2C + 4 * 258);
inline constexpr uint32_t kFlRegistersQuadlets = sizeof(FL_REGISTERS) / 4;  // 269
inline constexpr uint32_t kFlOpcode = offsetof(FL_REGISTERS, opcode);
inline constexpr uint32_t kFlData = offsetof(FL_REGISTERS, data);

// FL_OP_FIRMWARE_INFO's result.
struct FL_FIRMWARE_INFO {
  uint32_t base_version;      // major from bit 24, minor in bits 23-20
  uint32_t firmware_version;  // major bits 28-24, minor bits 23-20
  uint32_t vendor_id;
  uint32_t product_id;
  char text1[64];
  char text2[64];
  uint32_t info_word;
};
static_assert(sizeof(FL_FIRMWARE_INFO) == 37 * 4);
static_assert(offsetof(FL_FIRMWARE_INFO, text1) == 4 * 4);
static_assert(offsetof(FL_FIRMWARE_INFO, text2) == 20 * 4);
static_assert(offsetof(FL_FIRMWARE_INFO, info_word) == 36 * 4);

constexpr uint32_t fl_version_major(uint32_t packed) {
  return packed >> 24 & 0x1F;
}
constexpr uint32_t fl_version_minor(uint32_t packed) {
  return packed >> 20 & 0xF;
}
constexpr uint32_t fl_version(uint32_t major, uint32_t minor) {
  return (major * 16 | minor) << 20;
}
static_assert(fl_version_major(fl_version(3, 12)) == 3 &&
              fl_version_minor(fl_version(3, 12)) == 12);

// FL_OP_VERSION_INFO's result: word 0 product, words 1-2 the vendor as 8 hexadecimal characters
// (KOVA_TEXT), word 3 major, word 4 minor.
inline constexpr uint32_t kFlVersionInfoQuadlets = 7;
// FL_OP_IMAGE_INFO's result: word 10 info word, 11 major, 12 minor, 14-29 text1, 30-45 text2.
inline constexpr uint32_t kFlImageInfoQuadlets = 46;
inline constexpr uint32_t kFlFirmwareInfoQuadlets = sizeof(FL_FIRMWARE_INFO) / 4;
