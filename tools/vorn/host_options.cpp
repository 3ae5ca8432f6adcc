/*
 * Parses the panel's command line. The three panel options (--report, --exit-after, --screenshot)
 * are taken out, and every other argument, behind the program name, goes to kovasim::parse_options
 * for the machine. A failure returns nullopt with its reason in *error.
 */
#include "host_options.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace vorn_host {

std::optional<HostOptions> parse_host_options(int argc, char** argv, std::string* error, bool* help) {
  HostOptions options;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as this option's value by advancing i; at the end of argv it records
    // the error and returns nullptr, which the caller turns into nullopt.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--report") {
      options.run.report = true;
    } else if (arg == "--exit-after") {
      const char* text = value();
      if (text == nullptr) return std::nullopt;
      char* end = nullptr;
      options.run.exit_after_seconds = std::strtod(text, &end);
      // end must reach the terminator, so trailing text such as "5s" is refused; the negated
      // comparison also refuses NaN, and the upper limit is one day, 86400 seconds.
      if (*end != 0 || !(options.run.exit_after_seconds > 0) ||
          options.run.exit_after_seconds > 86400) {
        *error = "--exit-after takes seconds, more than 0";
        return std::nullopt;
      }
    } else if (arg == "--screenshot") {
      const char* text = value();
      if (text == nullptr) return std::nullopt;
      options.run.screenshot = text;
    } else {
      rest.push_back(argv[i]);
    }
  }
  auto machine = kovasim::parse_options(int(rest.size()), rest.data(), error, help);
  if (!machine) return std::nullopt;
  if (machine->virtual_time) {
    *error = "the panel runs in real time";
    return std::nullopt;
  }
  // The report and the screenshot are taken after the panel closes, so both need a positive
  // --exit-after.
  if ((options.run.report || !options.run.screenshot.empty()) &&
      options.run.exit_after_seconds <= 0) {
    *error = "--report and --screenshot need --exit-after";
    return std::nullopt;
  }
  options.machine = std::move(*machine);
  return options;
}

const char* host_usage() {
  return "Vorn: the control panel on a simulated machine.\n"
         "  --exit-after S     close the panel after S seconds (message boxes are answered)\n"
         "  --report           then print what the General page shows\n"
         "  --screenshot FILE  then save the frame as a PNG\n"
         "The machine takes kovasim's options (--devices, --model, --registry, --rate, ...);\n"
         "its timed events (--plug, --unplug, --replug, --rate INDEX@S, ...) are played while\n"
         "the panel runs, each at its time after boot:\n";
}

}  // namespace vorn_host
