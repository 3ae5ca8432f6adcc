// The firmware loader of a simulated Kova device: the register block at 0x100000, operations
// timed on the machine's scheduler, an installed firmware that survives unplugging, and a staging
// image that uploads fill and the check installs when it is a valid image for this product.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/firmware_loader.h"
#include "sim/RegisterSpace.h"

namespace sim {

// How one operation code behaves. Times in 100 ns units from the operation's start.
struct FirmwareOpScript {
  struct Step {
    int64_t at_100ns;
    uint32_t progress;  // the word written to `progress` (fl_progress builds one)
  };
  // nullopt: the code's usual time.
  std::optional<int64_t> duration_100ns;
  // Nonzero: the operation ends with this error whatever it did.
  uint32_t error = 0;
  std::vector<Step> progress;
  bool never_ends = false;
  // The check reports a checksum one off the true one.
  bool wrong_checksum = false;
};

// The rule by which FL_OP_UPLOAD_CHECK sums the image: every byte, or every whole little-endian
// word (a last 1-3 bytes left out).
enum class FirmwareChecksum : uint8_t { kByteSum, kWordSum };

struct InstalledFirmware {
  uint32_t base_version = fl_version(1, 0);
  uint32_t firmware_version = fl_version(3, 12);
  uint32_t vendor_id = kVendorIdOrvane;
  uint32_t product_id = 0;  // 0 at construction: the device's product
  std::string text1 = "Kova loader";
  std::string text2 = "Kova firmware";
  uint32_t info_word = 0x1;
  // FL_OP_VERSION_INFO's vendor words as these bytes (up to 8, no terminator added); unset: the
  // vendor as 8 hexadecimal digits.
  std::optional<std::string> vendor_text;
};

struct FirmwareLoaderOptions {
  std::map<uint32_t, FirmwareOpScript> scripts;  // by operation code
  // A loader that does not know FL_OP_FIRMWARE_INFO: it fails it.
  bool old_loader = false;
  FirmwareChecksum checksum = FirmwareChecksum::kByteSum;
  uint32_t staging_capacity = 1 << 20;  // bytes
  InstalledFirmware factory;            // installed when the device is made
};

// Error words the loader ends an operation with.
inline constexpr uint32_t kFlErrorUnknownCode = 1;
inline constexpr uint32_t kFlErrorChunkTooLong = 2;
inline constexpr uint32_t kFlErrorOffset = 3;
inline constexpr uint32_t kFlErrorCapacity = 4;
inline constexpr uint32_t kFlErrorSize = 5;
inline constexpr uint32_t kFlErrorImage = 6;
inline constexpr uint32_t kFlErrorOldLoader = 7;

struct FirmwareOperation {
  uint32_t code = 0;
  // The data area when it started: FL_OP_UPLOAD's offset and length, else the first 28 quadlets.
  std::vector<uint32_t> parameters;
  int64_t started = 0;  // machine time, 100 ns units
  int64_t ended = -1;   // -1 while it runs (or never ended)
  uint32_t error = 0;
  std::string fault;  // why the loader refused, in words
};

struct FirmwareLoaderState {
  InstalledFirmware installed;
  std::vector<uint8_t> staged;
  std::vector<FirmwareOperation> log;
  uint64_t ignored_starts = 0;  // starts written while an operation ran
  bool busy = false;
};

class FirmwareLoader {
 public:
  using Schedule = std::function<void(int64_t delay_100ns, uint64_t generation, int step)>;
  static constexpr int kEnd = -1;

  FirmwareLoader(const FirmwareLoaderOptions& options, uint32_t vendor, uint32_t product);

  // A host write of `value` landed on `opcode` (which held `previous`). Starts an operation when
  // bit 31 is set and none runs; `schedule` arranges the calls of step() for it.
  void opcode_written(RegisterSpace& space, const FirmwareLoaderOptions& options, uint32_t previous,
                      uint32_t value, int64_t now, const Schedule& schedule);
  // A timed event of the operation of `generation`: progress step `step`, or kEnd.
  void step(RegisterSpace& space, const FirmwareLoaderOptions& options, uint64_t generation,
            int step, int64_t now);
  // The device came (back) onto a bus: whatever ran or was staged is gone; the installed
  // firmware stays.
  void plugged_in(RegisterSpace& space);

  const FirmwareLoaderState& state() const { return state_; }

 private:
  void finish(RegisterSpace& space, const FirmwareLoaderOptions& options, int64_t now);
  uint32_t run(RegisterSpace& space, const FirmwareLoaderOptions& options, std::string* fault);
  uint32_t checksum(const FirmwareLoaderOptions& options) const;

  const uint32_t vendor_;
  const uint32_t product_;
  FirmwareLoaderState state_;
  uint64_t generation_ = 0;
  uint32_t code_ = 0;
  std::vector<uint32_t> parameters_;  // the whole data area at the start
};

}  // namespace sim
