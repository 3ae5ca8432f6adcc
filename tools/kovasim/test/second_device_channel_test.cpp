/*
 * Checks second_device_channel, which takes a bus's channel names and its devices' nicknames and
 * gives the index of the second device's first channel, or nothing when the list shows one device
 * or no channels. Each case runs through one loop, and SCOPED_TRACE names the case that fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SpeakerSpan.h"

namespace kovasim {
namespace {

TEST(SecondDeviceChannel, FindsWhereTheSecondDevicesChannelsStart) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> nicknames;
    std::optional<uint32_t> expected;
  };
  // In "two devices" the answer is 2 because "Tamberlo Analog 1" is the third name; with equal
  // nicknames, or names that match no nickname, the expected 2 is where the first name comes round
  // again.
  const Case cases[] = {
      {"one device", {"Quel Analog 1", "Quel Analog 2", "Quel S/PDIF L"}, {"Quel"}, std::nullopt},
      {"two devices", {"Quel Analog 1", "Quel Analog 2", "Tamberlo Analog 1"},
       {"Tamberlo", "Quel"}, 2u},
      // The bus's device list need not be in the channel list's order.
      {"equal nicknames", {"Quel Analog 1", "Quel Analog 2", "Quel Analog 1", "Quel Analog 2"},
       {"Quel", "Quel"}, 2u},
      {"a nickname that begins another",
       {"Quel Analog 1", "Quel Analog 2", "Quel B Analog 1"}, {"Quel", "Quel B"}, 2u},
      {"nicknames the list does not show", {"A 1", "A 2", "A 1"}, {"Quel"}, 2u},
      {"an empty list", {}, {"Quel"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(second_device_channel(c.names, c.nicknames), c.expected);
  }
}

}  // namespace
}  // namespace kovasim
