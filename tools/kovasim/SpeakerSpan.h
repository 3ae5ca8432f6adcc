// With two devices on the bus the tone's right channel goes over the second one both ways: a
// user process sets speaker position 1 of each side to the first channel of the second device in
// the bus's channel list, through the control device, before the pins open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovasim {

// The index of the first channel of `names` (a side's channel list, "<nickname> <channel>", one
// device's channels together) that belongs to a device after the first one, or nullopt when the
// list holds one device. A channel's device is the longest of `nicknames` its name starts with;
// a name repeating one of the current device starts the next device too (equal nicknames).
std::optional<uint32_t> second_device_channel(const std::vector<std::string>& names,
                                              const std::vector<std::string>& nicknames);

enum class SpanStep {
  kDone,     // both sides hold the second device's channel, or there is no second device
  kChanged,  // a map was set: the driver rebuilds its child node; check again once it is quiet
  kWaiting,  // the control device or its lists are busy: try again later
};

// One step, in the calling user process: opens the control device, reads the lists and sets
// position 1 of each side that does not hold the channel yet. Both sets go into the one rebuild
// the first asks for; the driver refuses the second as busy if that rebuild has begun.
SpanStep span_second_device();

}  // namespace kovasim
