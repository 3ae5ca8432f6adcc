// The bus driver's ROM reader against ROMs that are broken in the ways a node's can be.
#include "ieee1394/config_rom.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim/KovaModel.h"

namespace {

using ieee1394::RomStatus;

// A ROM image as quadlets, handed to the reader through its context pointer.
struct Rom {
  std::vector<uint32_t> quadlets;
  // UINT32_MAX never matches a real index, so by default no read fails.
  uint32_t fail_at = UINT32_MAX;  // a read of this index fails (as after a reset)
};

// A read fails at fail_at or past the end of the image, so a reader that walks off the ROM also
// gets a failed read.
bool read(void* context, uint32_t index, uint32_t* value) {
  const Rom& rom = *static_cast<Rom*>(context);
  if (index == rom.fail_at || index >= rom.quadlets.size()) return false;
  *value = rom.quadlets[index];
  return true;
}

TEST(ConfigRomReader, RefusesBrokenRoms) {
  const std::vector<uint32_t> good =
      sim::build_config_rom(sim::kova_preset("varnisk")->identity.rom());
  struct Case {
    const char* what;
    std::function<void(Rom&)> damage;
    RomStatus expected;
  };
  const Case cases[] = {
      {"intact", [](Rom&) {}, RomStatus::kOk},
      {"minimal ROM: no bus-information block", [](Rom& r) { r.quadlets[0] = 0x01000000; },
       RomStatus::kMalformed},
      {"not a 1394 signature", [](Rom& r) { r.quadlets[1] = 0x31333935; }, RomStatus::kMalformed},
      {"a read fails in the root directory", [](Rom& r) { r.fail_at = 7; }, RomStatus::kReadFailed},
      {"a leaf past the end of the ROM space", [](Rom& r) { r.quadlets[7] = 0x81000000 | 0x400; },
       RomStatus::kMalformed},
      {"a directory longer than any real one", [](Rom& r) { r.quadlets[5] = 200u << 16; },
       RomStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy of the good ROM, so no damage carries over from one case to
    // the next.
    Rom rom{good};
    c.damage(rom);
    ieee1394::RomInfo info;
    EXPECT_EQ(ieee1394::read_config_rom(read, &rom, &info), c.expected);
    // Parsed fields are checked only for the intact ROM; the expected name and guid come from the
    // same preset that built it.
    if (c.expected == RomStatus::kOk) {
      EXPECT_STREQ(info.model_name, "Varnisk");
      EXPECT_EQ(info.guid, sim::kova_preset("varnisk")->identity.guid());
    }
  }
}

}  // namespace
