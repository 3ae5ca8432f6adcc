// What tests and tools may look at: device names and symbolic links.
#include "io_private.h"

namespace kern {

// Empty when the device is null, has no extension, or was created without a name; the lock is held
// while the name is read.
std::u16string IoManager::device_name(PDEVICE_OBJECT device) const {
  std::lock_guard guard(state_->lock);
  return device && device->DeviceObjectExtension ? device->DeviceObjectExtension->name
                                                 : std::u16string();
}

std::vector<std::u16string> IoManager::device_names() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::u16string> names;
  // The map is keyed by folded name, so the names come back in folded order, spelled as created.
  for (const auto& [folded, device] : state_->devices)
    names.push_back(device->DeviceObjectExtension->name);
  return names;
}

std::u16string IoManager::link_target(std::u16string_view link) const {
  std::lock_guard guard(state_->lock);
  // The lookup folds the name, so case does not matter; an unknown link gives an empty target.
  const auto it = state_->links.find(fold(link));
  return it == state_->links.end() ? std::u16string() : it->second.target;
}

}  // namespace kern
