// kovasim as a user runs it: the real binary, end to end.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "Options.h"

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& arguments) {
  const std::string command = std::string(KOVASIM_PATH) + " " + arguments + " 2>&1";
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

std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1]);
  return found;
}

TEST(Kovasim, ThreeDevicesInVirtualTimeAreNamedInOrderWithTheirOwnInterfaces) {
  const Outcome r = run("--virtual --devices 3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"control_device\":\"OrvaneFirewire\""), std::string::npos) << r.out;
  EXPECT_EQ(all(r.out, "\"name\":\"([^\"]*)\""),
            (std::vector<std::string>{"Orvane Firewire0", "Orvane Firewire1", "Orvane Firewire2"}));
  const auto links = all(r.out, "\"interface\":\"([^\"]*)\"");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), 3u);
  for (const auto& link : links)
    EXPECT_NE(link.find("{2967943c-0e6a-403e-be72-64d703d5ccb3}"), std::string::npos) << link;
  EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
}

TEST(Kovasim, DevicesAreOwnedByTheHostBeforeAndAfterABusReset) {
  const Outcome r =
      run("--virtual --devices 2 --seconds 3 --model quel --model varnisk "
          "--bus-reset-at 1 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(all(r.out, "\"instance_path\":\"[^\"]*\",\"slot\":([0-9]+)"),
            (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(all(r.out, "\"state\":([0-9]+)"), (std::vector<std::string>{"1", "1"}));
  const auto models = all(r.out, "\"model\":\"([a-z]+)\"");
  EXPECT_EQ(std::set<std::string>(models.begin(), models.end()),
            (std::set<std::string>{"quel", "varnisk"}));
  const auto guids = all(r.out, "\"guid\":\"0x([0-9a-f]{16})\"");
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_NE(guids[0], guids[1]);
  for (const auto& owner : all(r.out, "\"owner\":\"0x([0-9a-f]{16})\"")) {
    const uint64_t value = std::stoull(owner, nullptr, 16);
    EXPECT_EQ(value >> 54, 0x3FFu) << owner;  // the host's bus number, local bus
    EXPECT_NE(value, 0xFFFF000000000000ull) << owner;
  }
  EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
}

TEST(Kovasim, BadArgumentsAreRefusedWithUsage) {
  for (const char* arguments : {"--devices 9", "--model nosuch", "--seconds", "--frobnicate"}) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(arguments);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("usage: kovasim"), std::string::npos) << r.out;
  }
}

TEST(KovasimOptions, ModelsFillTheDeviceListInOrder) {
  const char* argv[] = {"kovasim", "--model", "varnisk", "--devices", "3", "--seconds", "0.5"};
  std::string error;
  bool help = false;
  const auto options = kovasim::parse_options(7, const_cast<char**>(argv), &error, &help);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->devices, 3);
  EXPECT_EQ(kovasim::model_of(*options, 0), "varnisk");
  EXPECT_EQ(kovasim::model_of(*options, 1), "quel");
  EXPECT_EQ(kovasim::model_of(*options, 2), "varnisk");
  EXPECT_DOUBLE_EQ(options->seconds, 0.5);
}

}  // namespace
