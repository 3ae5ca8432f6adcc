// One loader operation: parameters, start, polling until the loader clears its execute bit, with
// the operation's time-out or the progress report's own, and the two named operations built on it.
#include <algorithm>
#include <cstring>

#include "device.h"
#include "pal.h"

namespace vesk::kova {

namespace {
constexpr const char* kPackage = "vesk::kova::device::firmware_package";
constexpr std::uint32_t kPollMs = 10;
constexpr std::uint32_t kNamedTimeoutMs = 20000;
constexpr std::uint32_t kNameQuadlets = 4;

// start + (end - start) * part / whole, part clamped to whole; a whole of 0 gives start.
std::uint32_t scaled(std::uint32_t start, std::uint32_t end, std::uint64_t part,
                     std::uint64_t whole) {
  if (whole == 0) return start;
  part = std::min(part, whole);
  return start + std::uint32_t(std::uint64_t(end - start) * part / whole);
}

// The first 16 bytes of `name`, zero-filled, in text order.
void pack_name(const std::string& name, std::uint32_t* quadlets) {
  char bytes[4 * kNameQuadlets] = {};
  std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
  std::memcpy(quadlets, bytes, sizeof bytes);
}
}  // namespace

void device::firmware_package(std::uint32_t opcode, std::uint32_t timeout,
                              const std::uint32_t* parameters, std::uint32_t count,
                              std::uint32_t progress_end, std::uint32_t progress_start) {
  if (parameters != nullptr && count != 0)
    write_at(kVESK_KOVA_FL_BASE + kFlData, parameters, count);
  FL_COMMAND cmd = {opcode | FL_OP_EXECUTE, 0, 0};
  write_at(kVESK_KOVA_FL_BASE + kFlOpcode, &cmd.opcode, 1);
  if (opcode == FL_OP_UNPOLLED) return;

  const bool reports = progress_end + progress_start != 0;
  std::uint32_t started = pal::time();
  std::uint32_t last = 0;
  std::uint32_t progress_timeout = 0;
  while (cmd.opcode & FL_OP_EXECUTE) {
    const std::uint32_t elapsed = pal::time() - started;
    read_at(kVESK_KOVA_FL_BASE + kFlOpcode, &cmd.opcode, 3);
    // An operation seen ended has ended well, however late the poll that saw it.
    const bool busy = (cmd.opcode & FL_OP_EXECUTE) != 0;
    if (cmd.progress & FL_PROGRESS_VALID) {
      if (cmd.progress != last) {
        started = pal::time();
        last = cmd.progress;
        progress_timeout = fl_progress_timeout_s(cmd.progress) * 1000;
        if (reports)
          progress(scaled(progress_start, progress_end, fl_progress_done(cmd.progress),
                          fl_progress_total(cmd.progress)),
                   opcode);
      } else if (busy && elapsed > progress_timeout) {
        raise<xptn_device_firmware_timeout>(kPackage, "time>progress_timeout");
      }
    } else {
      if (busy && elapsed > timeout) raise<xptn_device_firmware_timeout>(kPackage, "time>timeout");
      if (reports) progress(scaled(progress_start, progress_end, elapsed, timeout), opcode);
    }
    if (busy) pal::sleep(kPollMs);
  }
  if (cmd.error != 0) raise<xptn_device_firmware>(kPackage, "cmd.error");
}

void device::firmware_op1(std::string name) {
  FL_REGISTERS fl = {};
  pack_name(name, fl.data.parameters.quadlets);
  firmware_package(FL_OP_NAMED, kNamedTimeoutMs, fl.data.parameters.quadlets, kNameQuadlets, 100,
                   0);
  progress(100, 1);
}

void device::firmware_op2(std::string name, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  FL_REGISTERS fl = {};
  std::uint32_t* p = fl.data.parameters.quadlets;
  p[0] = a;
  p[1] = b;
  p[2] = c;
  pack_name(name, p + 3);
  firmware_package(FL_OP_NAMED_VALUES, kNamedTimeoutMs, p, 28, 100, 0);
  progress(100, 2);
}

}  // namespace vesk::kova
