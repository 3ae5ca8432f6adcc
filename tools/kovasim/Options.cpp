/*
 * Turns the kovasim command line into one Options value, or into the first problem found, reported
 * as a single message. parse_options registers flags and value options with CLI11 and lets CLI11
 * split the arguments. It then replays every value in command-line order through that option's
 * Apply function, which parses the text and then fills in or appends to fields of one shared
 * Options. After that it runs checks that need the whole line: device slots, options that need
 * other options, the run's events and the registry folder. usage, one_line_error and model_of give
 * callers the help text, a one-line error and each booted device's model.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <sstream>

#include "sim/KovaModel.h"

namespace kovasim {

namespace {

// Succeeds only when strtod read at least one character and used the whole string, so "1.5" passes
// while "1.5s" and "" fail. strtod also accepts forms such as "nan" and "inf", which is why
// callers write range tests as !(x >= low) so that a NaN fails them.
bool parse_number(const std::string& text, double* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  *out = std::strtod(begin, &end);
  return end != begin && *end == 0;
}

// A whole number from `low` to `high`.
bool parse_whole(const std::string& text, double low, double high, uint32_t* out) {
  double number = 0;
  // Rejects, in order: text that does not parse, a value outside low to high (the negated form
  // also rejects NaN) and a fraction. So "3.0" is taken as 3 and "3.5" is refused. The cast runs
  // only after the range test, so high must fit in uint32_t.
  if (!parse_number(text, &number) || !(number >= low && number <= high) ||
      number != std::floor(number))
    return false;
  *out = uint32_t(number);
  return true;
}

bool known_model(const std::string& name) {
  // An exact string comparison against the simulator's preset names, so case and spelling must
  // match.
  const auto& names = sim::kova_preset_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "WHAT@S": splits at the last '@'. `at` stays unset without one; false for a time that is not a
// number of seconds after boot.
bool split_time(const std::string& text, std::string* what, std::optional<double>* at) {
  const auto at_sign = text.rfind('@');
  *what = text.substr(0, at_sign);
  // Cleared first so that a value left in *at from earlier never survives a call without '@'.
  at->reset();
  if (at_sign == std::string::npos) return true;
  double seconds = 0;
  // An empty or non-numeric time fails, and so does a negative one; !(seconds >= 0) also turns
  // away a NaN.
  if (!parse_number(text.substr(at_sign + 1), &seconds) || !(seconds >= 0)) return false;
  *at = seconds;
  return true;
}

// Each option's value goes through one of these, in command-line order; a non-empty result is
// the error.
using Apply = std::function<std::string(const std::string& value)>;

// What was given and what the option takes, e.g. "--rate got '17': takes INDEX or INDEX@S, an
// index from 0 to 6".
std::string got(const std::string& option, const std::string& value, const std::string& valid) {
  return option + " got '" + value + "': takes " + valid;
}

// --rate, --clock-source: INDEX before boot, INDEX@S through the setter.
Apply rate_or_clock_source(Options& options, const std::string& option, uint32_t highest,
                           std::optional<uint32_t> Options::*boot, Options::Setter::Kind kind) {
  // The lambda holds options by reference, so that Options must outlive every call. boot is a
  // pointer to the member to fill, which lets one builder serve both --rate and --clock-source
  // with their own highest index.
  return [&options, option, highest, boot, kind](const std::string& value) -> std::string {
    std::string what;
    std::optional<double> at;
    uint32_t index = 0;
    if (!split_time(value, &what, &at) || !parse_whole(what, 0, highest, &index))
      return got(option, value,
                 "INDEX or INDEX@S, an index from 0 to " + std::to_string(highest) +
                     " and S seconds after boot");
    // With a time the value becomes a timed setter, queued in command-line order with the others.
    // Without one it overwrites the boot value. So "--rate 3 --rate 5" boots at index 5, while
    // "--rate 3 --rate 5@2" boots at 3 and queues a change to 5 at 2 s.
    if (at)
      options.setters.push_back({kind, index, {}, *at, option + " " + value});
    else
      options.*boot = index;
    // An empty string means success to the replay loop in parse_options; any other text ends
    // parsing with that text as the error.
    return {};
  };
}

// --unplug, --remove: SLOT@S; --plug: MODEL@S.
Apply timed_device(std::vector<Options::Timed>& into, const std::string& option, bool model) {
  // Unlike --rate, a time is required here. A slot is only checked to lie in 0 to 4, and what
  // keeps the text as written, not the parsed number. check_slots later reads it back with stoi
  // and matches --replug against --unplug by comparing these strings.
  return [&into, option, model](const std::string& value) -> std::string {
    std::string what;
    std::optional<double> at;
    uint32_t slot = 0;
    if (!split_time(value, &what, &at) || !at ||
        (model ? !known_model(what) : !parse_whole(what, 0, 4, &slot)))
      return got(option, value,
                 model ? "MODEL@S, a model (tamberlo, quel, varnisk) and S seconds after boot"
                       : "SLOT@S, a slot from 0 to 4 and S seconds after boot");
    // Events are stored in command-line order, not sorted by time; later code gets them in the
    // order given.
    into.push_back({what, *at});
    return {};
  };
}

// --master SLOT@S, --buffer-size N@S.
Apply timed_setter(Options& options, const std::string& option, double highest,
                   Options::Setter::Kind kind) {
  // highest bounds the whole number: 4 for master slots, and the largest uint32_t for buffer
  // sizes. The error wording is chosen by kind, so only kMaster gets the slot description.
  return [&options, option, highest, kind](const std::string& value) -> std::string {
    std::string what;
    std::optional<double> at;
    uint32_t number = 0;
    if (!split_time(value, &what, &at) || !at || !parse_whole(what, 0, highest, &number))
      return got(option, value,
                 kind == Options::Setter::Kind::kMaster
                     ? "SLOT@S, a slot from 0 to 4 and S seconds after boot"
                     : "N@S, a whole number of samples and S seconds after boot");
    // The last field keeps the option and its value as written, together with the parsed number
    // and time.
    options.setters.push_back({kind, number, {}, *at, option + " " + value});
    return {};
  };
}

// --nickname SLOT=TEXT@S; the text may hold '=' and '@' itself.
std::string apply_nickname(Options& options, const std::string& value) {
  const std::string option = "--nickname";
  std::string what;
  std::optional<double> at;
  const auto equals = value.find('=');
  uint32_t slot = 0;
  // what.size() < equals guards that the first '=' lies inside what, before the time, so that the
  // slot and the text can be cut from what alone.
  if (equals == std::string::npos || !split_time(value, &what, &at) || !at ||
      what.size() < equals || !parse_whole(what.substr(0, equals), 0, 4, &slot))
    return got(option, value, "SLOT=TEXT@S, a slot from 0 to 4 and S seconds after boot");
  std::string text = what.substr(equals + 1);
  // The limit counts std::string::size, which is bytes, so text in a multi-byte encoding reaches
  // the limit with fewer visible characters.
  if (text.size() > kNicknameCharacters)
    return "--nickname takes at most " + std::to_string(kNicknameCharacters) + " characters";
  options.setters.push_back(
      {Options::Setter::Kind::kNickname, slot, std::move(text), *at, option + " " + value});
  return {};
}

// A register offset or count as written: decimal, or hexadecimal with 0x.
bool parse_unsigned(const std::string& text, uint64_t highest, uint32_t* out) {
  // A leading sign is refused because strtoull would accept "-1" and wrap it to a very large
  // value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  // Base 0 lets strtoull read "0x100" as 256, and it also reads a leading 0 as octal, so "010" is
  // 8. A value above highest fails before the narrowing cast.
  const unsigned long long value = std::strtoull(begin, &end, 0);
  if (end == begin || *end != 0 || value > highest) return false;
  *out = uint32_t(value);
  return true;
}

// Works outward in: it splits off the time first, then uses the two colons to separate slot,
// offset and count. For example, "1:0x100:8@2" reads 8 quadlets from slot 1, starting at byte 256,
// 2 s after boot.
std::string apply_lib_read(Options& options, const std::string& value) {
  const std::string problem =
      "--lib-read takes SLOT:OFFSET:COUNT@S, a slot from 0 to 4, a byte offset and 1 to 4096 "
      "quadlets";
  std::string what;
  std::optional<double> at;
  if (!split_time(value, &what, &at) || !at) return problem;
  const auto first = what.find(':');
  // Searching from 0 when the first ':' is missing only keeps the call well defined; the npos test
  // below refuses such text anyway.
  const auto second = what.find(':', first == std::string::npos ? 0 : first + 1);
  // Built before the checks so that the parsers write straight into its fields; it is stored only
  // when every check passes.
  Options::LibraryRead read{0, 0, 0, *at, "--lib-read " + value};
  // A count of 0 passes parse_unsigned but is refused at the end of the condition, so a stored
  // count lies in 1 to 0x1000, that is 4096.
  if (first == std::string::npos || second == std::string::npos ||
      !parse_whole(what.substr(0, first), 0, 4, &read.slot) ||
      !parse_unsigned(what.substr(first + 1, second - first - 1), 0xFFFFFFFF, &read.offset) ||
      !parse_unsigned(what.substr(second + 1), 0x1000, &read.count) || read.count == 0)
    return problem;
  options.lib_reads.push_back(read);
  return {};
}

// Each setter --lib-set knows: whether it takes an argument (NAME:ARGUMENT) and how its value
// is checked. A setter the library gains is one more row.
struct LibrarySetter {
  const char* name;
  // True when the name must be followed by ":SLOT"; apply_lib_set refuses a slot on every row
  // where this is false.
  bool slot_argument;
  // Validates only the text after '=' and returns an error message, or an empty string when the
  // value is acceptable.
  std::function<std::string(const std::string& value)> check;
};

const std::vector<LibrarySetter>& library_setters() {
  // number builds a check that accepts any unsigned 32-bit value as parse_unsigned reads it. The
  // check keeps the name pointer, so name must outlive the table; every row passes a string
  // literal.
  const auto number = [](const char* name) {
    return [name](const std::string& text) -> std::string {
      uint32_t value = 0;
      if (parse_unsigned(text, 0xFFFFFFFF, &value)) return {};
      return std::string("--lib-set ") + name + " takes a number";
    };
  };
  // "[in:|out:]REST": the side of a speaker setting, the output unless "in:".
  const auto rest_of = [](const std::string& text) {
    // rfind(prefix, 0) == 0 is a starts-with test. With neither prefix, the whole text is checked,
    // and the setting applies to the output.
    if (text.rfind("in:", 0) == 0) return text.substr(3);
    if (text.rfind("out:", 0) == 0) return text.substr(4);
    return text;
  };
  // A function-local static, built once on the first call and shared by every later lookup. The
  // row order is also the order in which names appear in the unknown-setter message.
  static const std::vector<LibrarySetter> setters = {
      {"clock_source", false, number("clock_source")},
      {"rate", false, number("rate")},
      {"buffer_size", false, number("buffer_size")},
      {"op_mode", false, number("op_mode")},
      {"wdm", false, number("wdm")},
      {"master", false,
       [](const std::string& text) -> std::string {
         uint32_t slot = 0;
         if (parse_whole(text, 0, 4, &slot)) return {};
         return "--lib-set master takes a slot from 0 to 4";
       }},
      {"speaker_config", false,
       [rest_of](const std::string& text) -> std::string {
         uint32_t mask = 0;
         if (parse_unsigned(rest_of(text), 0xFFFFFFFF, &mask)) return {};
         return "--lib-set speaker_config takes [in:|out:]MASK";
       }},
      {"speaker_map", false,
       [rest_of](const std::string& text) -> std::string {
         const std::string rest = rest_of(text);
         const auto colon = rest.find(':');
         uint32_t value = 0;
         // Both halves are parsed into the same variable because only whether they parse matters
         // here; the values themselves are not kept.
         if (colon != std::string::npos &&
             parse_unsigned(rest.substr(0, colon), 0xFFFFFFFF, &value) &&
             parse_unsigned(rest.substr(colon + 1), 0xFFFFFFFF, &value))
           return {};
         return "--lib-set speaker_map takes [in:|out:]POSITION:CHANNEL";
       }},
      {"state", true, number("state")},
      {"nickname", true,
       [](const std::string& text) -> std::string {
         // Applies the same length limit as --nickname, counted on the VALUE after
         // "nickname:SLOT=".
         if (text.size() > kNicknameCharacters)
           return "--lib-set nickname takes at most " + std::to_string(kNicknameCharacters) +
                  " characters";
         return {};
       }},
  };
  return setters;
}

std::string apply_lib_set(Options& options, const std::string& value) {
  const std::string option = "--lib-set";
  std::string what;
  std::optional<double> at;
  const std::string form = "NAME=VALUE@S or NAME:SLOT=VALUE@S, S seconds after boot";
  // The time is split off first, then the first '=' separates NAME[:SLOT] from VALUE. So VALUE may
  // itself hold '=' or ':', as speaker_map's POSITION:CHANNEL does.
  if (!split_time(value, &what, &at) || !at) return got(option, value, form);
  const auto equals = what.find('=');
  if (equals == std::string::npos) return got(option, value, form);
  const std::string head = what.substr(0, equals);
  const auto colon = head.find(':');
  const std::string name = head.substr(0, colon);
  const auto setter = std::find_if(library_setters().begin(), library_setters().end(),
                                   [&](const LibrarySetter& s) { return name == s.name; });
  // An unknown name is answered with every known name, joined by ", " in table order.
  if (setter == library_setters().end()) {
    std::string names;
    for (const LibrarySetter& known : library_setters())
      names += std::string(names.empty() ? "" : ", ") + known.name;
    return "--lib-set knows no setter '" + name + "': takes one of " + names;
  }
  // argument starts empty and is filled only for setters that take a slot.
  Options::LibrarySet set{name, std::nullopt, what.substr(equals + 1), *at, option + " " + value};
  if (setter->slot_argument) {
    uint32_t slot = 0;
    if (colon == std::string::npos || !parse_whole(head.substr(colon + 1), 0, 4, &slot))
      return "--lib-set " + name + " takes " + name + ":SLOT=VALUE@S, a slot from 0 to 4";
    set.argument = slot;
  } else if (colon != std::string::npos) {
    return got(option, value, name + "=VALUE@S, without a slot");
  }
  // The value is checked last, after the slot form, so a bad slot is reported before a bad value.
  if (std::string problem = setter->check(set.value); !problem.empty()) return problem;
  options.lib_sets.push_back(std::move(set));
  return {};
}

std::string apply_lib_firmware(Options& options, const std::string& value) {
  std::string what;
  std::optional<double> at;
  // As with --nickname, the first '=' and the last '@' split the text, so FILE may itself contain
  // '=' or '@'.
  const auto equals = value.find('=');
  uint32_t slot = 0;
  // what.size() <= equals + 1 rejects an empty FILE, as in "1=@2".
  if (equals == std::string::npos || !split_time(value, &what, &at) || !at ||
      what.size() <= equals + 1 || !parse_whole(what.substr(0, equals), 0, 4, &slot))
    return "--lib-firmware takes SLOT=FILE@S, a slot from 0 to 4";
  // The format is checked before the repeat test, so a malformed second --lib-firmware reports its
  // format rather than the repeat.
  if (options.lib_firmware) return "--lib-firmware may be given once";
  options.lib_firmware =
      Options::LibraryFirmware{slot, what.substr(equals + 1), *at, "--lib-firmware " + value};
  return {};
}

std::string apply_make_image(Options& options, const std::string& value) {
  const auto colon = value.find(':');
  // The '.' is looked for only from the colon on. So "quel:3.7" gives model quel, major version 3
  // and minor version 7.
  const auto dot = value.find('.', colon == std::string::npos ? 0 : colon);
  // substr(0, npos) keeps the whole text when there is no colon; such text is refused below
  // regardless.
  Options::MakeImage image{value.substr(0, colon), 0, 0};
  if (colon == std::string::npos || dot == std::string::npos || !known_model(image.model) ||
      !parse_whole(value.substr(colon + 1, dot - colon - 1), 0, 31, &image.major) ||
      !parse_whole(value.substr(dot + 1), 0, 15, &image.minor))
    return "--make-image takes MODEL:MAJOR.MINOR, a model (tamberlo, quel, varnisk), a major "
           "version from 0 to 31 and a minor from 0 to 15";
  // A later --make-image overwrites an earlier one.
  options.make_image = image;
  return {};
}

std::string apply_ppm(Options& options, const std::string& text) {
  const auto colon = text.find(':');
  // Both parts go through the floating-point parser and are tested for being whole by comparing
  // each with its int value. Slots here run 0 to 5, one for each of up to six booted devices. For
  // example, "2:-150" gives device 2 an offset of -150.
  double slot = -1;
  double ppm = 0;
  if (colon == std::string::npos || !parse_number(text.substr(0, colon), &slot) ||
      !parse_number(text.substr(colon + 1), &ppm) || slot < 0 || slot > 5 || slot != int(slot) ||
      ppm != int(ppm) || ppm < -1000 || ppm > 1000)
    return "--ppm takes SLOT:PPM, a slot from 0 to 5 and a whole PPM from -1000 to 1000";
  // Repeats are all kept. check_slots later refuses any index at or past the number of booted
  // devices.
  options.crystals.push_back({int(slot), int32_t(ppm)});
  return {};
}

std::string apply_stall(Options& options, const std::string& text) {
  // The ':' is looked for only after the '@', so "2@10:3.5" stalls device 2 from 10 s after boot
  // for 3.5 s.
  const auto at_sign = text.find('@');
  const auto colon = text.find(':', at_sign == std::string::npos ? 0 : at_sign);
  double slot = -1;
  double at = -1;
  double seconds = -1;
  // The start must be 0 to 86400 s and the length more than 0 and at most 86400 s; the !(...)
  // forms also refuse NaN.
  if (at_sign == std::string::npos || colon == std::string::npos ||
      !parse_number(text.substr(0, at_sign), &slot) ||
      !parse_number(text.substr(at_sign + 1, colon - at_sign - 1), &at) ||
      !parse_number(text.substr(colon + 1), &seconds) || slot < 0 || slot > 5 ||
      slot != int(slot) || !(at >= 0 && at <= 86400) || !(seconds > 0 && seconds <= 86400))
    return "--stall takes SLOT@S:D, a slot from 0 to 5, a start S of 0 to 86400 seconds "
           "and a length D of more than 0 and at most 86400 seconds";
  options.stalls.push_back({int(slot), at, seconds});
  return {};
}

// --lose, --late, --corrupt SLOT:PERCENT@S:D.
Apply packet_fault(Options& options, const std::string& option, Options::PacketFault::Kind kind) {
  // Each separator is looked for from the previous one, so the parts must come as SLOT ':' PERCENT
  // '@' S ':' D. For example, "1:25@4:2" affects 25 percent of device 1's packets from 4 s after
  // boot for 2 s. PERCENT may be fractional, unlike the slot.
  return [&options, option, kind](const std::string& text) -> std::string {
    const auto colon = text.find(':');
    const auto at_sign = text.find('@', colon == std::string::npos ? 0 : colon);
    const auto length = text.find(':', at_sign == std::string::npos ? 0 : at_sign);
    double slot = -1, percent = -1, at = -1, seconds = -1;
    if (colon == std::string::npos || at_sign == std::string::npos ||
        length == std::string::npos || !parse_number(text.substr(0, colon), &slot) ||
        !parse_number(text.substr(colon + 1, at_sign - colon - 1), &percent) ||
        !parse_number(text.substr(at_sign + 1, length - at_sign - 1), &at) ||
        !parse_number(text.substr(length + 1), &seconds) || slot < 0 || slot > 5 ||
        slot != int(slot) || !(percent > 0 && percent <= 100) || !(at >= 0 && at <= 86400) ||
        !(seconds > 0 && seconds <= 86400))
      return got(option, text,
                 "SLOT:PERCENT@S:D, a slot from 0 to 5, a PERCENT of more than 0 and at most "
                 "100, a start S of 0 to 86400 seconds and a length D of more than 0 and at "
                 "most 86400 seconds");
    // Repeats of the same kind and device are all kept, each with its own window.
    options.packet_faults.push_back({kind, int(slot), percent, at, seconds});
    return {};
  };
}

// Uses the stream's default formatting of six significant digits, so 1.5 prints as "1.5" and 2 as
// "2" in error messages.
std::string format_seconds(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// The registry is written during the run and at its end: a folder it cannot be written to is
// refused before anything boots.
std::string check_registry_folder(const std::string& file) {
  // An empty name means no --registry was given, so nothing is checked.
  if (file.empty()) return {};
  // A bare file name checks the working folder: "reg.txt" gives ".", while "runs/reg.txt" gives
  // "runs".
  const std::filesystem::path folder =
      std::filesystem::path(file).has_parent_path() ? std::filesystem::path(file).parent_path() : ".";
  // The error_code overload keeps is_directory from throwing; a failed lookup counts as a missing
  // folder.
  std::error_code failed;
  if (!std::filesystem::is_directory(folder, failed))
    return "--registry got '" + file + "': its folder " + folder.string() +
           " does not exist; takes a file in an existing, writable folder";
  // W_OK | X_OK asks for write and search permission on the folder, which creating or replacing a
  // file there needs.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "--registry got '" + file + "': its folder " + folder.string() +
           " cannot be written; takes a file in an existing, writable folder";
  return {};
}

// Checks that need the whole command line.
std::string check_slots(Options& options) {
  // Runs after every option, so the number of --model options raises --devices whatever their
  // order. For example, "--devices 1 --model quel --model tamberlo" boots 2 devices.
  if (int(options.models.size()) > options.devices) options.devices = int(options.models.size());
  const auto beyond = [&options](const char* option, int slot) {
    return std::string(option) + " names slot " + std::to_string(slot) + " but only " +
           std::to_string(options.devices) + " device(s) boot: takes a slot from 0 to " +
           std::to_string(options.devices - 1);
  };
  // Crystal, stall and packet-fault indices were only range-checked to 0 to 5 when parsed; here
  // each must name a device that boots.
  for (const auto& crystal : options.crystals)
    if (crystal.device >= options.devices) return beyond("--ppm", crystal.device);
  for (const auto& stall : options.stalls)
    if (stall.device >= options.devices) return beyond("--stall", stall.device);
  for (const auto& fault : options.packet_faults)
    if (fault.device >= options.devices)
      return beyond(fault.kind == Options::PacketFault::Kind::kLose   ? "--lose"
                    : fault.kind == Options::PacketFault::Kind::kLate ? "--late"
                                                                      : "--corrupt",
                    fault.device);
  // The machine's own events act on a device in a slot: a slot no device can fill (those that
  // boot, then those plugged in later) would do nothing. Setters go to the driver, which is
  // asked even for an empty slot (its refusal is reported).
  const int fillable = std::min(5, options.devices + int(options.plugs.size()));
  using SlotEvents = std::pair<const char*, const std::vector<Options::Timed>*>;
  // The list of pairs lets one loop walk the three vectors. stoi reads what, which timed_device
  // accepted only as a whole number from 0 to 4.
  for (const auto& [option, events] :
       {SlotEvents{"--unplug", &options.unplugs}, SlotEvents{"--remove", &options.removes},
        SlotEvents{"--replug", &options.replugs}})
    for (const auto& event : *events)
      if (int slot = std::stoi(event.what); slot >= fillable)
        return std::string(option) + " names slot " + std::to_string(slot) + " but the run has " +
               (fillable == 0 ? std::string("no device")
                              : "devices in slots 0 to " + std::to_string(fillable - 1) + " only");
  // A replug needs an unplug with the same slot text at a strictly earlier time. "--unplug 1@2
  // --replug 1@5" passes; a replug alone, or at the same time as its unplug, fails.
  for (const auto& replug : options.replugs) {
    const bool unplugged_before = std::any_of(
        options.unplugs.begin(), options.unplugs.end(), [&](const Options::Timed& unplug) {
          return unplug.what == replug.what && unplug.at < replug.at;
        });
    if (!unplugged_before)
      return "--replug " + replug.what + "@" + format_seconds(replug.at) + " needs an earlier --unplug " +
             replug.what + "@S";
  }
  return {};
}

}  // namespace

// Returns one string literal. The ranges and defaults written here are plain text, not read from
// the parsers, so changing a check means editing this text too.
const char* usage() {
  return "usage: kovasim [options]\n"
         "Boots a simulated machine with FireWire devices, loads the drivers, runs, and prints\n"
         "what it found.\n"
         "  --devices N       devices on the bus (default 2, at most 6)\n"
         "  --model NAME      model of the next device: tamberlo, quel or varnisk (repeatable;\n"
         "                    devices without one take the three models in turn)\n"
         "  --virtual         virtual time (default: real time)\n"
         "  --seconds S       run time after boot (default 5 s and a second past the last\n"
         "                    timed event or library request, and with --asio, --tone,\n"
         "                    --midi or library requests until each has measured 5 s of\n"
         "                    data or made its requests, at most 60 s more)\n"
         "  --registry FILE   keep the registry in FILE across runs\n"
         "  --json            print the final state as one JSON object\n"
         "  --bus-reset-at S  reset the bus S seconds after boot (repeatable)\n"
         "  --rate INDEX      \"Sampling Rate Index\" (0-6) written before boot\n"
         "  --rate INDEX@S    change the rate S seconds after boot, as the rate setter does\n"
         "  --clock-source INDEX  \"Clock Source\" (0-12) written before boot\n"
         "  --mode N          \"Operation Mode\" (0-3) written before boot\n"
         "  --clock-source INDEX@S  select clock source INDEX S seconds after boot\n"
         "  --master SLOT@S   make the device in driver slot SLOT the clock master S seconds\n"
         "                    after boot\n"
         "  --buffer-size N@S set the buffer size to N samples S seconds after boot\n"
         "  --nickname SLOT=TEXT@S  name the device in driver slot SLOT TEXT (at most 64\n"
         "                    characters) S seconds after boot\n"
         "  --unplug SLOT@S   unplug the device in driver slot SLOT S seconds after boot\n"
         "  --remove SLOT@S   remove that device in order S seconds after boot\n"
         "  --replug SLOT@S   plug the device an earlier --unplug took out of SLOT back in\n"
         "                    S seconds after boot\n"
         "  --plug MODEL@S    plug in a new device S seconds after boot\n"
         "  --ppm SLOT:PPM    the crystal of the device in driver slot SLOT runs PPM parts\n"
         "                    per million off nominal (repeatable; -1000 to 1000)\n"
         "  --stall SLOT@S:D  the device in driver slot SLOT stops sending isochronous packets\n"
         "                    S seconds after boot, for D seconds (repeatable)\n"
         "  --lose SLOT:PERCENT@S:D  PERCENT of the isochronous packets the device in\n"
         "                    driver slot SLOT sends are lost, from S seconds after boot for\n"
         "                    D seconds (repeatable; picked at random, the same in every run)\n"
         "  --late SLOT:PERCENT@S:D  likewise PERCENT of its data packets go out late (empty,\n"
         "                    their frames in a later cycle)\n"
         "  --corrupt SLOT:PERCENT@S:D  likewise PERCENT of its data packets are corrupted\n"
         "                    (a torn or wrong header, a bad MIDI label or SYT)\n"
         "  --asio SIZE       run an ASIO session with SIZE frames per half buffer (32-32768)\n"
         "                    for the whole run, the devices looping their inputs back\n"
         "  --asio-at S       the ASIO host first opens the driver S seconds after boot\n"
         "                    (default 0)\n"
         "  --windows xp|vista  the Windows version the drivers see; on xp new devices wait\n"
         "                    for installation (the bus driver installs the audio child itself);\n"
         "                    the report adds each child's instance path and class key\n"
         "  --asio-register   the ASIO driver registers itself and unregisters again; the\n"
         "                    report adds every registry entry written and removed\n"
         "  --asio-panel      a host asks the registered ASIO driver for its control panel; the\n"
         "                    report adds the recorded launch (program and arguments)\n"
         "  --library         a process opens the device-access library for the whole run\n"
         "                    and pumps its messages; the report adds its bus's cached state,\n"
         "                    the changes it detected, every notification its client received\n"
         "                    and its lists of buses and devices at the end\n"
         "  --class-drivers   install the audio class driver for the audio child node and the\n"
         "                    MIDI class driver for the MIDI nodes; the report adds the\n"
         "                    kernel-streaming filters they show (a MIDI port's by its name)\n"
         "  --ac3 N           (with --class-drivers) an application writes N IEC 61937 bursts\n"
         "                    of a generated AC-3 payload to the AC-3 filter once the driver\n"
         "                    settled, before the tone and the MIDI notes start; the report\n"
         "                    adds what the device's S/PDIF channels showed\n"
         "  --tone HZ         (with --class-drivers) an application plays a sine of HZ (20 to\n"
         "                    20000) through the audio filter's render pin and records its\n"
         "                    capture pin, the devices looping their inputs back; the report\n"
         "                    adds what came back, and a missing or broken tone fails the run\n"
         "  --midi            (with --class-drivers) an application sends a\n"
         "                    note every 10 ms on the first MIDI output port and reads them\n"
         "                    back on the first input port, the devices looping their MIDI\n"
         "                    back; the report adds the ports and what came back, and a note\n"
         "                    lost or out of order fails the run\n"
         "  --lib-read SLOT:OFFSET:COUNT@S  the library reads COUNT register quadlets (1-4096)\n"
         "                    of the device in driver slot SLOT from byte OFFSET (0x for hex)\n"
         "                    S seconds after boot\n"
         "  --lib-set nickname:SLOT=TEXT@S  the library names that device TEXT (at most 64\n"
         "                    characters) S seconds after boot\n"
         "  --lib-set NAME=VALUE@S  a bus setter of the library: clock_source, rate (an index),\n"
         "                    master (a slot), buffer_size, op_mode, wdm, speaker_config\n"
         "                    ([in:|out:]MASK), speaker_map ([in:|out:]POSITION:CHANNEL); and\n"
         "                    state:SLOT=STATE, a device's state through the driver directly\n"
         "                    (the report tells \"ok\", \"no change\" or the library's failure)\n"
         "  --lib-firmware SLOT=FILE@S  the library uploads the firmware image FILE to that\n"
         "                    device S seconds after boot (once per run)\n"
         "                    (each --lib option implies --library; the report adds the\n"
         "                    library's devices and what each request gave)\n"
         "  --make-image MODEL:MAJOR.MINOR  write a valid firmware image for MODEL carrying\n"
         "                    that version to standard output, and nothing else\n"
         "  --progress        once a second of machine time, print on standard error the\n"
         "                    machine time, the resident memory and the sessions' figures\n"
         "                    (seconds measured, loopback errors)\n"
         "  --help            this text\n"
         "A user process of the machine opens the control device once the driver has settled,\n"
         "counts the six bus events, and sends every INDEX@S, SLOT@S, N@S and SLOT=TEXT@S\n"
         "setting through the driver's setters; a refused one is reported with its Win32 error.\n"
         "The ASIO session loads the ASIO driver into a process of its own, as a host\n"
         "application does, starts once the driver streams, and checks that every output comes\n"
         "back on its device's input; a failed call is reported with its error.\n";
}

// On success returns the filled Options with *error empty. On failure returns nullopt with *error
// holding one message. With --help it returns at once with *help set, before any value option is
// applied.
std::optional<Options> parse_options(int argc, char** argv, std::string* error, bool* help) {
  Options options;
  *help = false;
  // Each option with its value's name in the usage text and its check.
  struct ValueOption {
    const char* value_name;
    Apply apply;
  };
  // Every lambda here captures options by reference. They run only inside this function, while
  // options is alive, and the keys are the exact names registered with CLI11.
  const std::map<std::string, ValueOption> value_options = {
      {"--devices",
       {"N",
        [&options](const std::string& v) -> std::string {
          uint32_t n = 0;
          if (!parse_whole(v, 0, 6, &n)) return "--devices takes a whole number from 0 to 6";
          // Only the last --devices counts, and check_slots may still raise it to the number of
          // --model options.
          options.devices = int(n);
          return {};
        }}},
      {"--model",
       {"NAME",
        [&options](const std::string& v) -> std::string {
          if (!known_model(v)) return "unknown model '" + v + "' (tamberlo, quel, varnisk)";
          options.models.push_back(v);
          return {};
        }}},
      {"--seconds",
       {"S",
        [&options](const std::string& v) -> std::string {
          // The value is parsed straight into options.seconds. A refused value ends the function
          // with an error, so a half-written seconds is never returned. seconds_given marks that a
          // run time was set.
          if (!parse_number(v, &options.seconds) || options.seconds < 0 || options.seconds > 86400)
            return "--seconds got '" + v + "': takes a number from 0 to 86400";
          options.seconds_given = true;
          return {};
        }}},
      {"--bus-reset-at",
       {"S",
        [&options](const std::string& v) -> std::string {
          double at = 0;
          if (!parse_number(v, &at) || at < 0)
            return "--bus-reset-at takes a number of seconds after boot";
          options.bus_resets.push_back(at);
          return {};
        }}},
      {"--rate",
       {"INDEX[@S]",
        rate_or_clock_source(options, "--rate", 6, &Options::rate, Options::Setter::Kind::kRate)}},
      {"--clock-source",
       {"INDEX[@S]", rate_or_clock_source(options, "--clock-source", 12, &Options::clock_source,
                                          Options::Setter::Kind::kClockSource)}},
      {"--mode",
       {"N",
        [&options](const std::string& v) -> std::string {
          uint32_t mode = 0;
          if (!parse_whole(v, 0, 3, &mode)) return "--mode takes an operation mode from 0 to 3";
          options.operation_mode = mode;
          return {};
        }}},
      {"--asio",
       {"SIZE",
        [&options](const std::string& v) -> std::string {
          uint32_t frames = 0;
          if (!parse_whole(v, 32, 32768, &frames))
            return "--asio takes a buffer size from 32 to 32768 frames";
          options.asio_frames = frames;
          return {};
        }}},
      {"--asio-at",
       {"S",
        [&options](const std::string& v) -> std::string {
          double seconds = 0;
          if (!parse_number(v, &seconds) || !(seconds >= 0 && seconds <= 86400))
            return "--asio-at got '" + v + "': takes a number from 0 to 86400";
          options.asio_at = seconds;
          return {};
        }}},
      {"--tone",
       {"HZ",
        [&options](const std::string& v) -> std::string {
          double hz = 0;
          if (!parse_number(v, &hz) || hz < 20 || hz > 20000)
            return "--tone takes a frequency from 20 to 20000 Hz";
          options.tone_hz = hz;
          return {};
        }}},
      {"--ac3",
       {"N",
        [&options](const std::string& v) -> std::string {
          double n = 0;
          // n != double(uint32_t(n)) refuses fractions; the range test before it keeps the cast
          // inside uint32_t.
          if (!parse_number(v, &n) || n < 1 || n > 100000 || n != double(uint32_t(n)))
            return "--ac3 takes a burst count from 1 to 100000";
          options.ac3_bursts = uint32_t(n);
          return {};
        }}},
      {"--windows",
       {"xp|vista",
        [&options](const std::string& v) -> std::string {
          // Only these exact lowercase words are accepted.
          if (v != "xp" && v != "vista") return "--windows takes xp or vista";
          options.windows = v;
          return {};
        }}},
      {"--master",
       {"SLOT@S", timed_setter(options, "--master", 4, Options::Setter::Kind::kMaster)}},
      {"--buffer-size",
       {"N@S",
        timed_setter(options, "--buffer-size", 4294967295.0, Options::Setter::Kind::kBufferSize)}},
      {"--nickname",
       {"SLOT=TEXT@S", [&options](const std::string& v) { return apply_nickname(options, v); }}},
      {"--unplug", {"SLOT@S", timed_device(options.unplugs, "--unplug", false)}},
      {"--remove", {"SLOT@S", timed_device(options.removes, "--remove", false)}},
      {"--replug", {"SLOT@S", timed_device(options.replugs, "--replug", false)}},
      {"--plug", {"MODEL@S", timed_device(options.plugs, "--plug", true)}},
      {"--ppm", {"SLOT:PPM", [&options](const std::string& v) { return apply_ppm(options, v); }}},
      {"--stall",
       {"SLOT@S:D", [&options](const std::string& v) { return apply_stall(options, v); }}},
      {"--lose",
       {"SLOT:PERCENT@S:D",
        packet_fault(options, "--lose", Options::PacketFault::Kind::kLose)}},
      {"--late",
       {"SLOT:PERCENT@S:D",
        packet_fault(options, "--late", Options::PacketFault::Kind::kLate)}},
      {"--corrupt",
       {"SLOT:PERCENT@S:D",
        packet_fault(options, "--corrupt", Options::PacketFault::Kind::kCorrupt)}},
      {"--lib-read",
       {"SLOT:OFFSET:COUNT@S",
        [&options](const std::string& v) { return apply_lib_read(options, v); }}},
      {"--lib-set",
       {"NAME[:SLOT]=VALUE@S",
        [&options](const std::string& v) { return apply_lib_set(options, v); }}},
      {"--lib-firmware",
       {"SLOT=FILE@S",
        [&options](const std::string& v) { return apply_lib_firmware(options, v); }}},
      {"--make-image",
       {"MODEL:MAJOR.MINOR",
        [&options](const std::string& v) { return apply_make_image(options, v); }}},
      {"--registry",
       {"FILE",
        [&options](const std::string& v) -> std::string {
          // The path is only stored here; check_registry_folder tests its folder once all values
          // are applied.
          options.registry_file = v;
          return {};
        }}},
  };

  // CLI11 splits the command line; every value is checked here, in command-line order, so that
  // later settings override earlier ones and timed settings keep their order.
  CLI::App app("kovasim");
  // Flags are bound straight to bools that CLI11 sets during parse; they have no Apply and are
  // skipped in the replay below.
  app.set_help_flag("-h,--help", "this text");
  app.add_flag("--virtual", options.virtual_time);
  app.add_flag("--json", options.json);
  app.add_flag("--library", options.library);
  app.add_flag("--class-drivers", options.class_drivers);
  app.add_flag("--midi", options.midi);
  app.add_flag("--progress", options.progress);
  app.add_flag("--asio-register", options.asio_register);
  app.add_flag("--asio-panel", options.asio_panel);
  // Maps each CLI11 option to its Apply. The pointers point into value_options, whose map nodes
  // stay in place for the rest of the function.
  std::map<const CLI::Option*, const Apply*> checks;
  for (const auto& [name, value_option] : value_options) {
    // One value per occurrence, every occurrence kept.
    CLI::Option* option = app.add_option(name)
                              ->type_name(value_option.value_name)
                              ->expected(1)
                              ->allow_extra_args(false)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    checks[option] = &value_option.apply;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *help = true;
    // Help returns at once, so options given together with --help are neither applied nor checked.
    return options;
  } catch (const CLI::ExtrasError&) {
    // remaining() holds the arguments CLI11 could not place; only the first is named in the
    // message.
    const auto extras = app.remaining();
    *error = "unknown option '" + (extras.empty() ? std::string() : extras.front()) + "'";
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return std::nullopt;
  }
  // Counts how many occurrences of each option were replayed so far, which gives the index of the
  // next one in that option's results().
  std::map<const CLI::Option*, size_t> taken;
  // parse_order lists an option once per occurrence. "--rate 3 --unplug 0@1 --rate 5@2" applies
  // --rate's results()[0] "3", then --unplug's value, then --rate's results()[1] "5@2".
  for (const CLI::Option* option : app.parse_order()) {
    const auto found = checks.find(option);
    if (found == checks.end()) continue;  // a flag
    const std::string problem = (*found->second)(option->results().at(taken[option]++));
    if (!problem.empty()) {
      *error = problem;
      return std::nullopt;
    }
  }
  *error = check_slots(options);
  if (!error->empty()) return std::nullopt;
  // Each dependency test follows check_slots, so a slot error is reported before a missing
  // --class-drivers or --asio.
  if (options.tone_hz && !options.class_drivers) {
    *error = "--tone needs --class-drivers";
    return std::nullopt;
  }
  if (options.midi && !options.class_drivers) {
    *error = "--midi needs --class-drivers";
    return std::nullopt;
  }
  if (options.asio_at && !options.asio_frames) {
    *error = "--asio-at needs --asio";
    return std::nullopt;
  }
  if (options.ac3_bursts && !options.class_drivers) {
    *error = "--ac3 needs --class-drivers";
    return std::nullopt;
  }
  if (*error = check_events_within_run(options); !error->empty()) return std::nullopt;
  // Set after the checks, so any --lib-read, --lib-set or --lib-firmware turns the library on even
  // without --library.
  if (!options.lib_reads.empty() || !options.lib_sets.empty() || options.lib_firmware)
    options.library = true;
  // Checked last because it asks the file system, after all the purely textual checks have passed.
  if (*error = check_registry_folder(options.registry_file); !error->empty()) return std::nullopt;
  return options;
}

std::string one_line_error(const std::string& error) {
  // Each run of line breaks becomes one space. No space is added at the start or after a space
  // already there, trailing spaces are trimmed, and the help hint is appended. For example,
  // "a\nb\r\n" gives "a b; see kovasim --help".
  std::string line;
  for (char c : error) {
    if (c == '\n' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "; see kovasim --help";
}

// Devices with an index below the number of --model options take those models in order. Later
// devices take a preset by their own index modulo the preset count, so with one --model and three
// presets, device 4 takes presets[1].
std::string model_of(const Options& options, int index) {
  const auto& presets = sim::kova_preset_names();
  return index < int(options.models.size()) ? options.models[size_t(index)]
                                            : presets[size_t(index) % presets.size()];
}

}  // namespace kovasim
