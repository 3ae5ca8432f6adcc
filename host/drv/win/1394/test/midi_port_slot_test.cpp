// A port's slot in its stream, from a node's port table that device data filled: only a port the
// table lists (below its count and its 16 entries) for the asked entry, at most 8 from the
// entry's first port, has one.
#include <gtest/gtest.h>

#include <optional>

#include "MidiPorts.h"

namespace orvane {
namespace {

// A node whose table gives each entry in turn `sizes[e]` ports, with `count` as reported.
CHILD_EXTENSION node(std::initializer_list<ULONG> sizes, std::optional<ULONG> count = {}) {
  CHILD_EXTENSION child{};
  ULONG n = 0;
  ULONG entry = 0;
  for (ULONG size : sizes) {
    for (ULONG p = 0; p < size && n < kChildPorts; ++p, ++n)
      child.ports[n] = MIDI_PORT_ENTRY{entry, n, 0};
    ++entry;
  }
  child.port_count = count.value_or(n);
  return child;
}

TEST(MidiPortSlot, OnlyAListedPortOfTheEntryHasASlot) {
  const CHILD_EXTENSION two_and_three = node({2, 3});
  const CHILD_EXTENSION full = node({8, 8});
  const CHILD_EXTENSION overstated = node({8, 8}, 40);
  const CHILD_EXTENSION nine_in_one = node({9});
  const struct {
    const char* what;
    const CHILD_EXTENSION& child;
    ULONG entry;
    ULONG port;
    std::optional<ULONG> slot;
  } cases[] = {
      {"the first entry's second port", two_and_three, 0, 1, 1},
      {"the second entry's first port", two_and_three, 1, 2, 0},
      {"the second entry's last port", two_and_three, 1, 4, 2},
      {"another entry's port", two_and_three, 0, 2, {}},
      {"a port past the count", two_and_three, 1, 5, {}},
      {"an entry with no port", two_and_three, 2, 0, {}},
      {"the last port of a full table", full, 1, 15, 7},
      {"past a full table", full, 1, 16, {}},
      {"all ones", full, 0, ~0u, {}},
      {"a count past the table", overstated, 1, 15, 7},
      {"past the table whatever the count", overstated, 1, 16, {}},
      {"a ninth port of one entry", nine_in_one, 0, 8, {}},
      {"the eighth port of that entry", nine_in_one, 0, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG slot = 99;
    const bool found = midi_port_slot(c.child, c.entry, c.port, &slot);
    EXPECT_EQ(found, c.slot.has_value());
    if (found && c.slot) {
      EXPECT_EQ(slot, *c.slot);
    }
  }
}

}  // namespace
}  // namespace orvane
