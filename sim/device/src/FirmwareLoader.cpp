/*
 * Simulates the firmware loader's register block. Writing an opcode with FL_OP_EXECUTE starts an
 * operation: opcode_written snapshots the parameter words and schedules progress and end steps,
 * each tagged with a generation. step applies a step only while its generation is current, and
 * finish runs the operation and writes its error. Uploaded chunks pile up in the staged image
 * until an upload check validates it and updates the installed version.
 */
#include "sim/FirmwareLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/FirmwareImage.h"

namespace sim {

namespace {

constexpr uint32_t kOpcode = kVESK_KOVA_FL_BASE + kFlOpcode;
constexpr uint32_t kError = kVESK_KOVA_FL_BASE + offsetof(FL_REGISTERS, error);
constexpr uint32_t kProgress = kVESK_KOVA_FL_BASE + offsetof(FL_REGISTERS, progress);
constexpr uint32_t kData = kVESK_KOVA_FL_BASE + kFlData;
// Durations are in 100 ns units: 1 ms is 10,000 of them, so the 3000 ms default of an unpolled
// operation is 30,000,000.
constexpr int64_t kMs = 10'000;

// What each operation takes on a real unit, roughly.
int64_t usual_duration(uint32_t code) {
  switch (code) {
    case FL_OP_UPLOAD:
      return 3 * kMs;
    case FL_OP_UPLOAD_CHECK:
      return 150 * kMs;
    case FL_OP_UNPOLLED:
      return 3000 * kMs;
    case FL_OP_NAMED:
    case FL_OP_NAMED_VALUES:
      return 40 * kMs;
    default:
      return 15 * kMs;
  }
}

// `text` as KOVA_TEXT into `quadlets` words from `word` on (cut to fit, zero padded).
void put_text(std::vector<uint32_t>& out, size_t word, size_t quadlets, std::string_view text) {
  // KOVA_TEXT puts the first character in the least significant byte: "AB" in one quadlet becomes
  // 0x00004241. Bytes beyond 4 × quadlets are dropped.
  for (size_t i = 0; i < quadlets; ++i) out[word + i] = 0;
  for (size_t i = 0; i < text.size() && i < 4 * quadlets; ++i)
    out[word + i / 4] |= uint32_t(uint8_t(text[i])) << (8 * (i % 4));
}

}  // namespace

FirmwareLoader::FirmwareLoader(const FirmwareLoaderOptions& options, uint32_t vendor,
                               uint32_t product)
    : vendor_(vendor), product_(product) {
  state_.installed = options.factory;
  if (state_.installed.product_id == 0) state_.installed.product_id = product;
}

void FirmwareLoader::opcode_written(RegisterSpace& space, const FirmwareLoaderOptions& options,
                                    uint32_t previous, uint32_t value, int64_t now,
                                    const Schedule& schedule) {
  // A write without the execute bit stays as written and starts nothing.
  if (!(value & FL_OP_EXECUTE)) return;
  if (state_.busy) {
    // One operation at a time: the running one keeps its word.
    ++state_.ignored_starts;
    space.set(kOpcode, previous);
    return;
  }
  state_.busy = true;
  // The new generation makes step() ignore anything still scheduled by an earlier operation.
  ++generation_;
  code_ = value & ~FL_OP_EXECUTE;
  // The parameters are taken now, so data words the host writes while the operation runs do not
  // change it.
  parameters_ = space.get_run(kData, kFlDataQuadlets);
  space.set(kError, 0);
  space.set(kProgress, 0);
  FirmwareOperation entry;
  entry.code = code_;
  entry.started = now;
  // An upload logs only its offset and length, not the chunk bytes.
  const size_t logged = code_ == FL_OP_UPLOAD ? 2 : 28;
  entry.parameters.assign(parameters_.begin(), parameters_.begin() + logged);
  state_.log.push_back(std::move(entry));

  const auto found = options.scripts.find(code_);
  const FirmwareOpScript script =
      found != options.scripts.end() ? found->second : FirmwareOpScript{};
  for (size_t i = 0; i < script.progress.size(); ++i)
    schedule(script.progress[i].at_100ns, generation_, int(i));
  // With never_ends the loader stays busy, and it refuses every later start until plugged_in.
  if (!script.never_ends)
    schedule(script.duration_100ns.value_or(usual_duration(code_)), generation_, kEnd);
}

void FirmwareLoader::step(RegisterSpace& space, const FirmwareLoaderOptions& options,
                          uint64_t generation, int step, int64_t now) {
  // Steps from an earlier generation, or steps that arrive when no operation runs, are dropped.
  if (generation != generation_ || !state_.busy) return;
  if (step == kEnd) return finish(space, options, now);
  const auto found = options.scripts.find(code_);
  if (found == options.scripts.end() || size_t(step) >= found->second.progress.size()) return;
  space.set(kProgress, found->second.progress[size_t(step)].progress);
}

void FirmwareLoader::plugged_in(RegisterSpace& space) {
  // Cancels the pending steps and drops any partial image; the installed firmware record is kept.
  ++generation_;
  state_.busy = false;
  state_.staged.clear();
  space.set(kOpcode, 0);
  space.set(kError, 0);
  space.set(kProgress, 0);
}

void FirmwareLoader::finish(RegisterSpace& space, const FirmwareLoaderOptions& options,
                            int64_t now) {
  std::string fault;
  uint32_t error = run(space, options, &fault);
  const auto found = options.scripts.find(code_);
  // A scripted error replaces the computed one. By then run() has already written its data words
  // and changed the staged or installed state.
  if (found != options.scripts.end() && found->second.error != 0) error = found->second.error;
  space.set(kError, error);
  // The opcode word ends as the bare code, which clears the execute bit the host wrote.
  space.set(kOpcode, code_);
  state_.busy = false;
  FirmwareOperation& entry = state_.log.back();
  entry.ended = now;
  entry.error = error;
  entry.fault = fault;
}

uint32_t FirmwareLoader::checksum(const FirmwareLoaderOptions& options) const {
  uint32_t sum = 0;
  const auto& image = state_.staged;
  if (options.checksum == FirmwareChecksum::kByteSum) {
    for (uint8_t b : image) sum += b;
  } else {
    // Word mode sums little-endian 32-bit words and ignores a trailing 1 to 3 bytes. For the bytes
    // 01 02 03 04 05 it gives 0x04030201, where byte mode gives 15.
    for (size_t i = 0; i + 4 <= image.size(); i += 4)
      sum += uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 |
             uint32_t(image[i + 3]) << 24;
  }
  return sum;
}

uint32_t FirmwareLoader::run(RegisterSpace& space, const FirmwareLoaderOptions& options,
                             std::string* fault) {
  const InstalledFirmware& fw = state_.installed;
  std::vector<uint32_t> out(kFlDataQuadlets, 0);
  switch (code_) {
    case FL_OP_FIRMWARE_INFO: {
      // Each failure sets `fault` and returns its code through the comma operator, and leaves the
      // data words untouched.
      if (options.old_loader) return *fault = "unknown to an old loader", kFlErrorOldLoader;
      out[0] = fw.base_version;
      out[1] = fw.firmware_version;
      out[2] = fw.vendor_id;
      out[3] = fw.product_id;
      put_text(out, 4, 16, fw.text1);
      put_text(out, 20, 16, fw.text2);
      out[36] = fw.info_word;
      break;
    }
    case FL_OP_VERSION_INFO: {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", fw.vendor_id);
      out[0] = fw.product_id;
      // Without a vendor text, the vendor id is shown as eight uppercase hex digits, which exactly
      // fill two quadlets: 0x0A5C9E becomes "000A5C9E".
      put_text(out, 1, 2, fw.vendor_text.value_or(hex));
      out[3] = fw.firmware_version >> 24;  // all eight bits: a test may put any byte there
      out[4] = fl_version_minor(fw.firmware_version);
      break;
    }
    case FL_OP_IMAGE_INFO:
      out[10] = fw.info_word;
      out[11] = fw.base_version >> 24;
      out[12] = fl_version_minor(fw.base_version);
      put_text(out, 14, 16, fw.text1);
      put_text(out, 30, 16, fw.text2);
      break;
    case FL_OP_NAMED:
    case FL_OP_NAMED_VALUES:
    case FL_OP_UNPOLLED:
      return 0;
    case FL_OP_UPLOAD: {
      const uint32_t offset = parameters_[0];
      const uint32_t length = parameters_[1];
      if (length > kVESK_KOVA_FL_CHUNK) return *fault = "chunk too long", kFlErrorChunkTooLong;
      // Offset 0 starts a new image. Any other offset must equal the bytes already staged, so
      // chunks must come in order: after two 16-byte chunks, the next offset is 32.
      if (offset == 0) state_.staged.clear();  // a new image
      if (offset != state_.staged.size())
        return *fault = "offset not the bytes received", kFlErrorOffset;
      // The sum is taken in 64 bits, so a large offset plus length cannot wrap around below the
      // capacity.
      if (uint64_t(offset) + length > options.staging_capacity)
        return *fault = "staging capacity passed", kFlErrorCapacity;
      const auto* bytes = reinterpret_cast<const uint8_t*>(parameters_.data() + 2);
      state_.staged.insert(state_.staged.end(), bytes, bytes + length);
      return 0;
    }
    case FL_OP_UPLOAD_CHECK: {
      if (parameters_[0] != state_.staged.size())
        return *fault = "size differs from the bytes received", kFlErrorSize;
      FirmwareImageHeader header;
      *fault = firmware_image_fault(state_.staged, vendor_, product_, &header);
      if (!fault->empty()) return kFlErrorImage;
      const auto found = options.scripts.find(code_);
      const bool wrong = found != options.scripts.end() && found->second.wrong_checksum;
      // Data word 0 returns the checksum, plus one when the script asks for a wrong one.
      out[0] = checksum(options) + (wrong ? 1 : 0);
      state_.installed.firmware_version = header.firmware_version;
      break;
    }
    default:
      return *fault = "unknown operation", kFlErrorUnknownCode;
  }
  // Only operations that fill `out` get here, and they rewrite the whole data area, with unused
  // words as zero.
  space.set_run(kData, out);
  return 0;
}

}  // namespace sim
