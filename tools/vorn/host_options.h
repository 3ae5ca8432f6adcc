// Vorn's command line: kovasim's machine options, and the panel's own for a timed run.
#pragma once

#include <optional>
#include <string>

#include "Options.h"
#include "run_options.h"

namespace vorn_host {

struct HostOptions {
  kovasim::Options machine;
  vorn::RunOptions run;
};

// The panel's options are taken out, the rest goes to kovasim's parser. Nothing and `error` set
// on a bad argument; `help` for --help.
std::optional<HostOptions> parse_host_options(int argc, char** argv, std::string* error, bool* help);
const char* host_usage();

}  // namespace vorn_host
