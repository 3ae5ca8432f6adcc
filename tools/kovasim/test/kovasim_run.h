// Running the real kovasim binary from a test and reading its --json report.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovasim_test {

using Json = nlohmann::json;

struct Outcome {
  int status;
  std::string out;
};

// A run that has not ended after `limit_s` seconds of wall time is killed: a hang shows as a
// killed run instead of holding the test (0: no limit).
inline Outcome run_within(int limit_s, const std::string& arguments) {
  const std::string limit =
      limit_s > 0 ? "timeout -s KILL " + std::to_string(limit_s) + " " : std::string();
  const std::string command = limit + std::string(KOVASIM_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome result{-1, {}};
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

inline Outcome run(const std::string& arguments) {
  return run_within(0, arguments);
}

// The report of a --json run. Output that is not one JSON document fails the test that reads it
// (an exception, so nothing reads keys of a document that is not there).
inline Json report_of(const Outcome& r) {
  // kovasim's notes on standard error (a bandwidth refusal, say) follow the report.
  const size_t note = r.out.find("\nkovasim: ");
  Json json = Json::parse(r.out.substr(0, note), nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw std::runtime_error("not a JSON report: " + r.out);
  return json;
}

// An option error is one line that says what is valid and points to --help, with exit 2 and
// nothing booted.
inline void expect_one_line_error(const Outcome& r) {
  EXPECT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2) << r.out;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("kovasim: [^\n]*; see kovasim --help\n")))
      << r.out;
}

// The --progress lines of a run's output, taken out of it: what is left is the report.
inline std::vector<std::map<std::string, double>> take_progress(Outcome& r) {
  std::vector<std::map<std::string, double>> lines;
  std::istringstream in(r.out);
  std::string rest;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) != 0) {
      rest += line + "\n";
      continue;
    }
    std::istringstream fields(line.substr(9));
    std::map<std::string, double>& figures = lines.emplace_back();
    fields >> figures["t"];
    for (std::string field; fields >> field;) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos)
        figures[field.substr(0, equals)] = std::stod(field.substr(equals + 1));
    }
  }
  r.out = rest;
  return lines;
}

}  // namespace kovasim_test
