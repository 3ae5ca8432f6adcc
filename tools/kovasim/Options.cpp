#include "Options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/KovaModel.h"

namespace kovasim {

namespace {

bool parse_number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == 0;
}

bool known_model(const std::string& name) {
  const auto& names = sim::kova_preset_names();
  return std::find(names.begin(), names.end(), name) != names.end();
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
         "  --rate INDEX      \"Sampling Rate Index\" (0-6) written before boot\n"
         "  --rate INDEX@S    change the rate S seconds after boot, as the rate setter does\n"
         "  --clock-source INDEX  \"Clock Source\" (0-12) written before boot\n"
         "  --unplug SLOT@S   unplug the device in driver slot SLOT S seconds after boot\n"
         "  --remove SLOT@S   remove that device in order S seconds after boot\n"
         "  --plug MODEL@S    plug in a new device S seconds after boot\n"
         "  --ppm SLOT:PPM    the crystal of the device in driver slot SLOT runs PPM parts\n"
         "                    per million off nominal (repeatable; -1000 to 1000)\n"
         "  --stall SLOT@S:D  the device in driver slot SLOT stops sending isochronous packets\n"
         "                    S seconds after boot, for D seconds (repeatable)\n"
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
    } else if (arg == "--rate" || arg == "--clock-source" || arg == "--unplug" ||
               arg == "--remove" || arg == "--plug") {
      const char* v = next("a value");
      if (v == nullptr) return std::nullopt;
      const std::string text = v;
      const auto at_sign = text.find('@');
      const std::string what = text.substr(0, at_sign);
      double at = -1;
      if (at_sign != std::string::npos && !parse_number(text.c_str() + at_sign + 1, &at)) at = -2;
      double number = 0;
      const bool numeric =
          parse_number(what.c_str(), &number) && number >= 0 && number == int(number);
      const bool timed_only = arg == "--unplug" || arg == "--remove" || arg == "--plug";
      if (at == -2 || (timed_only && at < 0) || (arg == "--clock-source" && at >= 0) ||
          (arg == "--plug" ? !known_model(what) : !numeric) || (arg == "--rate" && number > 6) ||
          (arg == "--clock-source" && number > 12) ||
          ((arg == "--unplug" || arg == "--remove") && number > 4)) {
        *error = arg + " got '" + text + "'";
        return std::nullopt;
      }
      if (arg == "--rate" && at < 0)
        options.rate = uint32_t(number);
      else if (arg == "--clock-source")
        options.clock_source = uint32_t(number);
      else if (arg == "--rate")
        options.rates.push_back({what, at});
      else if (arg == "--unplug")
        options.unplugs.push_back({what, at});
      else if (arg == "--remove")
        options.removes.push_back({what, at});
      else
        options.plugs.push_back({what, at});
    } else if (arg == "--ppm") {
      const char* v = next("SLOT:PPM");
      if (v == nullptr) return std::nullopt;
      const std::string text = v;
      const auto colon = text.find(':');
      double slot = -1;
      double ppm = 0;
      if (colon == std::string::npos || !parse_number(text.substr(0, colon).c_str(), &slot) ||
          !parse_number(text.c_str() + colon + 1, &ppm) || slot < 0 || slot > 5 ||
          slot != int(slot) || ppm != int(ppm) || ppm < -1000 || ppm > 1000) {
        *error = "--ppm takes SLOT:PPM, a slot from 0 to 5 and a whole PPM from -1000 to 1000";
        return std::nullopt;
      }
      options.crystals.push_back({int(slot), int32_t(ppm)});
    } else if (arg == "--stall") {
      const char* v = next("SLOT@S:D");
      if (v == nullptr) return std::nullopt;
      const std::string text = v;
      const auto at_sign = text.find('@');
      const auto colon = text.find(':', at_sign == std::string::npos ? 0 : at_sign);
      double slot = -1;
      double at = -1;
      double seconds = -1;
      if (at_sign == std::string::npos || colon == std::string::npos ||
          !parse_number(text.substr(0, at_sign).c_str(), &slot) ||
          !parse_number(text.substr(at_sign + 1, colon - at_sign - 1).c_str(), &at) ||
          !parse_number(text.c_str() + colon + 1, &seconds) || slot < 0 || slot > 5 ||
          slot != int(slot) || !(at >= 0 && at <= 86400) || !(seconds > 0 && seconds <= 86400)) {
        *error =
            "--stall takes SLOT@S:D, a slot from 0 to 5, a start S of 0 to 86400 seconds "
            "and a length D of more than 0 and at most 86400 seconds";
        return std::nullopt;
      }
      options.stalls.push_back({int(slot), at, seconds});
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
  for (const auto& crystal : options.crystals) {
    if (crystal.device >= options.devices) {
      *error = "--ppm names slot " + std::to_string(crystal.device) + " but only " +
               std::to_string(options.devices) + " device(s) boot";
      return std::nullopt;
    }
  }
  for (const auto& stall : options.stalls) {
    if (stall.device >= options.devices) {
      *error = "--stall names slot " + std::to_string(stall.device) + " but only " +
               std::to_string(options.devices) + " device(s) boot";
      return std::nullopt;
    }
  }
  return options;
}

std::string model_of(const Options& options, int index) {
  const auto& presets = sim::kova_preset_names();
  return index < int(options.models.size()) ? options.models[size_t(index)]
                                            : presets[size_t(index) % presets.size()];
}

}  // namespace kovasim
