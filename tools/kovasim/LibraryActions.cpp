/*
 * Carries out the command line's library requests (register reads, value sets and a firmware
 * upload) through the library facade at their given times, and lists the facade's devices with
 * their state. run_library_actions wraps each request in a closure, orders the closures by time,
 * waits for each time through the host and records a result in the report, including requests it
 * never made. Devices are found by slot through listed_devices and device_in_slot. Firmware
 * versions come from the loader: a command is written to its opcode register, and loader_wait
 * polls until the execute bit clears.
 */
#include "LibraryActions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Options.h"
#include "kova/firmware_loader.h"
#include "kova/registers.h"
#include "win32/sync.h"

namespace kovasim {

namespace {

std::string no_device(uint32_t slot) {
  return "no device in slot " + std::to_string(slot);
}

// Splits the packed version with the loader's major and minor helpers into "MAJOR.MINOR".
std::string version_text(uint32_t packed) {
  return std::to_string(fl_version_major(packed)) + "." + std::to_string(fl_version_minor(packed));
}

// Base 0 takes decimal, "0x" hex and leading-zero octal; trailing characters or a value above
// `highest` reject the text, so "0x10" gives 16 and "12a" fails.
bool parse_number(const std::string& text, uint64_t highest, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || value > highest) return false;
  *out = value;
  return true;
}

// "[in:|out:]REST": the side (output unless "in:") and the rest.
std::pair<bool, std::string> side_of(const std::string& value) {
  // rfind at position 0 tests for a prefix: "in:3" gives input and "3", "7" gives output and "7".
  if (value.rfind("in:", 0) == 0) return {false, value.substr(3)};
  if (value.rfind("out:", 0) == 0) return {true, value.substr(4)};
  return {true, value};
}

// Runs one --lib-set on the facade; the problem with its value, or empty.
std::string apply_set(LibraryHost& host, const Options::LibrarySet& set) {
  // A branch needs both its name and a value that parses; when the value fails, the later names
  // cannot match either, so "rate" with "fast" ends at "not a value for rate".
  KovaInterface& f = host.facade();
  uint64_t number = 0;
  const auto whole = [&](uint64_t highest) { return parse_number(set.value, highest, &number); };
  if (set.name == "clock_source" && whole(0xFFFFFFFF)) {
    f.set_sync(int(number));
  } else if (set.name == "rate" && whole(0xFFFFFFFF)) {
    f.set_clock(int(number));
  } else if (set.name == "buffer_size" && whole(0xFFFFFFFF)) {
    f.set_io_size(int(number));
  } else if (set.name == "op_mode" && whole(0xFFFFFFFF)) {
    f.set_op_mode(int(number));
  } else if (set.name == "wdm" && whole(0xFFFFFFFF)) {
    f.set_wdm(number != 0);
  } else if (set.name == "master" && whole(4)) {
    // Only slots 0 to 4 are taken; the device's 64-bit guid is passed as its low and high 32 bits.
    void* device = device_in_slot(f, uint32_t(number));
    if (device == nullptr) return no_device(uint32_t(number));
    const uint64_t guid = f.get_guid(device);
    f.set_master(uint32_t(guid), uint32_t(guid >> 32));
  } else if (set.name == "speaker_config") {
    const auto [out, mask] = side_of(set.value);
    if (!parse_number(mask, 0xFFFFFFFF, &number)) return "a mask: [in:|out:]MASK";
    f.set_speaker(out, uint32_t(number));
  } else if (set.name == "speaker_map") {
    const auto [out, rest] = side_of(set.value);
    const auto colon = rest.find(':');
    uint64_t position = 0;
    if (colon == std::string::npos || !parse_number(rest.substr(0, colon), 0xFFFFFFFF, &position) ||
        !parse_number(rest.substr(colon + 1), 0xFFFFFFFF, &number))
      return "a position and a channel: [in:|out:]POSITION:CHANNEL";
    f.set_speaker_map(out, int(position), int(number));
  } else if (set.name == "nickname") {
    // Nickname and state sets reach here only with a slot in `argument`, which is read without a
    // check.
    void* device = device_in_slot(f, *set.argument);
    if (device == nullptr) return no_device(*set.argument);
    try {
      f.set_nickname(device, &set.value);
    } catch (const vesk::exception::base& failure) {
      return failure.class_path() + ": " + failure.where();
    }
  } else if (set.name == "state") {
    if (!whole(0xFFFFFFFF)) return "a device state";
    if (!host.device_state_set(*set.argument, uint32_t(number))) return "refused by the driver";
  } else {
    return "not a value for " + set.name;
  }
  return {};
}

// Polls the loader until its operation ends (at most `limit_ms`); false on a failed access.
bool loader_wait(KovaInterface& f, void* device, uint32_t limit_ms) {
  // Polls every 10 ms, so a limit of 5000 allows up to 501 reads, about 5 s. Three words are read
  // into the command starting at its opcode, which fills its error field in the same read; a
  // nonzero return from async_read counts as a failed access.
  for (uint32_t waited = 0; waited <= limit_ms; waited += 10) {
    FL_COMMAND command{};
    if (f.async_read(device, kVESK_KOVA_FL_BASE + kFlOpcode, &command.opcode, 3)) return false;
    if ((command.opcode & FL_OP_EXECUTE) == 0) return command.error == 0;
    Sleep(10);
  }
  return false;
}

}  // namespace

std::vector<void*> listed_devices(KovaInterface& facade) {
  // Asks for indexes 0, 1, 2 and so on until the facade returns null or throws out_of_range;
  // either ends the list.
  std::vector<void*> devices;
  try {
    for (int i = 0;; ++i) {
      void* device = facade.get_device(i);
      if (device == nullptr) break;
      devices.push_back(device);
    }
  } catch (const std::out_of_range&) {
    // Past the last one.
  }
  return devices;
}

void* device_in_slot(KovaInterface& facade, uint32_t slot) {
  // The slot is the facade's index for the device, not its place in the list.
  for (void* device : listed_devices(facade))
    if (facade.get_index(device) == int(slot)) return device;
  return nullptr;
}

std::string loader_version(KovaInterface& f, void* device) {
  // Setting the execute bit starts the info command; a failed write, a wait over 5 s, a loader
  // error or a failed read each give an empty version.
  const uint32_t start = FL_OP_FIRMWARE_INFO | FL_OP_EXECUTE;
  if (f.async_write(device, kVESK_KOVA_FL_BASE + kFlOpcode, &start, 1) ||
      !loader_wait(f, device, 5000))
    return {};
  FL_FIRMWARE_INFO info{};
  // The whole info block is read as 32-bit words.
  if (f.async_read(device, kVESK_KOVA_FL_BASE + kFlData, reinterpret_cast<uint32_t*>(&info),
                   sizeof info / 4))
    return {};
  return version_text(info.firmware_version);
}

std::vector<LibraryDevice> library_devices(KovaInterface& f) {
  std::vector<LibraryDevice> out;
  for (void* device : listed_devices(f)) {
    LibraryDevice d;
    d.slot = uint32_t(f.get_index(device));
    d.guid = f.get_guid(device);
    // What the loader reports now; the facade's figure is the one read when the library made
    // the device, which a quick replug does not renew.
    d.firmware = loader_version(f, device);
    if (d.firmware.empty())
      d.firmware = std::to_string(f.get_firmware_major(device)) + "." +
                   std::to_string(f.get_firmware_minor(device));
    char nickname[1024] = {};
    f.get_nickname(device, nickname, sizeof nickname);
    d.nickname = nickname;
    // The rest is the device's global section, read through register access.
    KOVA_SECTIONS sections{};
    // The first two words are read into the sections block starting at its global offset; that
    // offset, times 4, is the base for the global registers. If this read fails, the status fields
    // keep their defaults.
    if (!f.async_read(device, 0, &sections.global_offset, 2)) {
      const uint32_t global = sections.global_offset * 4;
      // Failures of these reads are not checked; a field whose read fails keeps what it held.
      f.async_read(device, global + kKovaGlobalStatus, &d.status, 1);
      f.async_read(device, global + kKovaGlobalExtStatus, &d.ext_status, 1);
      f.async_read(device, global + kKovaGlobalSampleRate, &d.sample_rate, 1);
      uint32_t field[kKovaNicknameBytes / 4] = {};
      if (!f.async_read(device, global + kKovaGlobalNickname, field, kKovaNicknameBytes / 4)) {
        const char* text = reinterpret_cast<const char*>(field);
        // strnlen stops at the field's end, so a nickname register without a terminating zero
        // still yields a bounded string.
        d.nickname_register = std::string(text, strnlen(text, sizeof field));
      }
    }
    out.push_back(std::move(d));
  }
  // Sorted by slot, whatever order the facade listed the devices in.
  std::sort(out.begin(), out.end(),
            [](const LibraryDevice& a, const LibraryDevice& b) { return a.slot < b.slot; });
  return out;
}

void run_library_actions(LibraryHost& host, const Options& options, LibraryReport& report) {
  // `order` is the action's index in the list it was added to, which not_made uses to find the
  // request as it was given.
  struct Action {
    double at;
    size_t order;
    std::function<void()> run;
  };
  // Each error line is prefixed with the request as it was given.
  const auto failed = [&report](const std::string& given, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) report.errors.push_back(given + ": " + line);
  };
  std::vector<Action> actions;
  // Indexes are taken before each push: reads get 0 to R-1, sets the next S, and the firmware
  // upload comes last.
  for (const auto& read : options.lib_reads)
    actions.push_back({read.at, actions.size(), [&host, &report, failed, read] {
                         LibraryRead out{read.given, {}, "ok"};
                         void* device = device_in_slot(host.facade(), read.slot);
                         if (device == nullptr) {
                           out.result = no_device(read.slot);
                         } else {
                           out.words.resize(read.count);
                           bool refused = false;
                           const auto outcome = host.outcome_of([&] {
                             refused = host.facade().async_read(device, read.offset,
                                                                out.words.data(), int(read.count));
                           });
                           // A nonzero return from async_read refuses the read; the words are
                           // dropped, and the library's failure lines or a generic line go to the
                           // errors.
                           if (refused) {
                             out.words.clear();
                             out.result = "failed";
                             failed(read.given, outcome.failures.empty()
                                                    ? std::vector<std::string>{"async_read failed"}
                                                    : outcome.failures);
                           }
                         }
                         report.reads.push_back(std::move(out));
                       }});
  for (const auto& set : options.lib_sets)
    actions.push_back({set.at, actions.size(), [&host, &report, failed, set] {
                         std::string problem;
                         const auto outcome = host.outcome_of([&] { problem = apply_set(host, set); });
                         LibrarySet out{set.given, "ok"};
                         // The result prefers the set's own problem, then the library's first
                         // failure, then "no change" when nothing was sent; the problem and every
                         // failure also go to the errors.
                         if (!problem.empty())
                           out.result = problem;
                         else if (!outcome.failures.empty())
                           out.result = outcome.failures.front();
                         else if (!outcome.sent)
                           out.result = "no change";
                         if (!problem.empty()) failed(set.given, {problem});
                         failed(set.given, outcome.failures);
                         report.sets.push_back(std::move(out));
                       }});
  if (options.lib_firmware) {
    const auto firmware = *options.lib_firmware;
    actions.push_back({firmware.at, actions.size(), [&host, &report, failed, firmware] {
                         KovaInterface& f = host.facade();
                         LibraryFirmware out{firmware.given, 0, 0, "ok", ""};
                         void* device = device_in_slot(f, firmware.slot);
                         if (device == nullptr) {
                           out.result = no_device(firmware.slot);
                           report.firmware = std::move(out);
                           return;
                         }
                         struct Steps {
                           // Counts progress calls and ignores the value; the callback is cleared
                           // right after the upload so it stops pointing at this local count.
                           static void count(void* context, uint32_t) {
                             ++*static_cast<uint32_t*>(context);
                           }
                         };
                         uint32_t steps = 0;
                         f.set_progress_callback(device, &steps, &Steps::count);
                         int bytes = 0;
                         const auto outcome = host.outcome_of(
                             [&] { bytes = f.firmware_upload(device, &firmware.file, nullptr, 0); });
                         f.set_progress_callback(device, nullptr, nullptr);
                         // A negative byte count is reported as 0.
                         out.bytes = uint32_t(std::max(bytes, 0));
                         out.progress_steps = steps;
                         // Zero bytes means the upload failed; the reason is taken from the trace
                         // lines with the prefix, the last such line winning.
                         if (bytes == 0) {
                           // The library's trace tells why: "firmware_upload() exception: WHY".
                           const std::string prefix = "firmware_upload() exception: ";
                           out.result = "failed";
                           for (const std::string& line : outcome.failures)
                             if (line.rfind(prefix, 0) == 0) out.result = line.substr(prefix.size());
                           failed(firmware.given, outcome.failures.empty()
                                                      ? std::vector<std::string>{"firmware_upload failed"}
                                                      : outcome.failures);
                         }
                         // A device that left during the upload has no version to tell.
                         if (device_in_slot(f, firmware.slot) == device)
                           out.version_after = loader_version(f, device);
                         report.firmware = std::move(out);
                       }});
  }
  // The stable sort keeps the given order among equal times: reads, then sets, then the upload.
  std::stable_sort(actions.begin(), actions.end(),
                   [](const Action& a, const Action& b) { return a.at < b.at; });
  // A request that was not made is listed with why.
  const auto not_made = [&](const Action& action, const std::string& why) {
    // The action's order picks the read, the set or the upload it came from.
    if (action.order < options.lib_reads.size())
      report.reads.push_back({options.lib_reads[action.order].given, {}, why});
    else if (action.order < options.lib_reads.size() + options.lib_sets.size())
      report.sets.push_back(
          {options.lib_sets[action.order - options.lib_reads.size()].given, why});
    else
      report.firmware = LibraryFirmware{options.lib_firmware->given, 0, 0, why, ""};
  };
  bool ended = false;
  for (const Action& action : actions) {
    // Once wait_until answers false, the short-circuit skips further waits and every later action
    // is listed as not made.
    ended = ended || !host.wait_until(action.at);
    if (ended) {
      not_made(action, "not made: the run ended first");
      continue;
    }
    // Without a bus, the action is listed as "no bus" and the loop goes on to wait for the next
    // one.
    if (host.facade().get_bus() != nullptr) {
      action.run();
      continue;
    }
    not_made(action, "no bus");  // the request meets no device
  }
}

}  // namespace kovasim
