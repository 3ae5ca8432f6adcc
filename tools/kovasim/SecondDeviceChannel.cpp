// Where the second device's channels start in a channel list (see SpeakerSpan.h).
#include <set>

#include "SpeakerSpan.h"

namespace kovasim {

namespace {

// The nickname of `name`'s device: the longest one followed by a space at its start; empty when
// none is.
std::string device_of(const std::string& name, const std::vector<std::string>& nicknames) {
  std::string best;
  bool found = false;  // an empty nickname matches too
  for (const std::string& n : nicknames)
    if (name.size() > n.size() && name.compare(0, n.size(), n) == 0 && name[n.size()] == ' ' &&
        (!found || n.size() > best.size())) {
      best = n;
      found = true;
    }
  return best;
}

}  // namespace

std::optional<uint32_t> second_device_channel(const std::vector<std::string>& names,
                                              const std::vector<std::string>& nicknames) {
  if (names.empty()) return std::nullopt;
  const std::string first = device_of(names[0], nicknames);
  std::set<std::string> seen{names[0]};
  for (size_t i = 1; i < names.size(); ++i) {
    if (device_of(names[i], nicknames) != first || !seen.insert(names[i]).second)
      return uint32_t(i);
  }
  return std::nullopt;
}

}  // namespace kovasim
