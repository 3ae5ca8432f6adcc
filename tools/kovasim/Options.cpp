#include "Options.h"

#include <cstdlib>
#include <cstring>

namespace kovasim {

namespace {

bool parse_number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == 0;
}

bool known_model(const std::string& name) {
  return name == "tamberlo" || name == "quel" || name == "varnisk";
}

}  // namespace

const char* usage() {
  return "usage: kovasim [options]\n"
         "Boots a simulated machine with FireWire devices, loads the drivers, runs, and prints\n"
         "what it found.\n"
         "  --devices N       devices on the bus (default 2, at most 6)\n"
         "  --model NAME      model of the next device: tamberlo, quel or varnisk (repeatable;\n"
         "                    devices without one take the three models in turn)\n"
         "  --virtual         virtual time (default: real time)\n"
         "  --seconds S       run time after boot (default 5)\n"
         "  --registry FILE   keep the registry in FILE across runs\n"
         "  --json            print the final state as one JSON object\n"
         "  --bus-reset-at S  reset the bus S seconds after boot (repeatable)\n"
         "  --help            this text\n";
}

std::optional<Options> parse_options(int argc, char** argv, std::string* error, bool* help) {
  Options options;
  *help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        *error = arg + " needs " + what;
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return options;
    } else if (arg == "--virtual") {
      options.virtual_time = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--devices") {
      const char* v = next("a number");
      double n;
      if (v == nullptr) return std::nullopt;
      if (!parse_number(v, &n) || n < 0 || n > 6 || n != int(n)) {
        *error = "--devices takes a whole number from 0 to 6";
        return std::nullopt;
      }
      options.devices = int(n);
    } else if (arg == "--model") {
      const char* v = next("a model name");
      if (v == nullptr) return std::nullopt;
      if (!known_model(v)) {
        *error = std::string("unknown model '") + v + "' (tamberlo, quel, varnisk)";
        return std::nullopt;
      }
      options.models.push_back(v);
    } else if (arg == "--seconds") {
      const char* v = next("a number of seconds");
      if (v == nullptr) return std::nullopt;
      if (!parse_number(v, &options.seconds) || options.seconds < 0 || options.seconds > 86400) {
        *error = "--seconds takes a number from 0 to 86400";
        return std::nullopt;
      }
    } else if (arg == "--bus-reset-at") {
      const char* v = next("a number of seconds");
      double at;
      if (v == nullptr) return std::nullopt;
      if (!parse_number(v, &at) || at < 0) {
        *error = "--bus-reset-at takes a number of seconds after boot";
        return std::nullopt;
      }
      options.bus_resets.push_back(at);
    } else if (arg == "--registry") {
      const char* v = next("a file name");
      if (v == nullptr) return std::nullopt;
      options.registry_file = v;
    } else {
      *error = "unknown option '" + arg + "'";
      return std::nullopt;
    }
  }
  if (int(options.models.size()) > options.devices) options.devices = int(options.models.size());
  return options;
}

std::string model_of(const Options& options, int index) {
  static const char* const kCycle[] = {"tamberlo", "quel", "varnisk"};
  return index < int(options.models.size()) ? options.models[size_t(index)] : kCycle[index % 3];
}

}  // namespace kovasim
