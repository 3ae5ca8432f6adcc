/*
 * Keeps the Environment's state behind one mutex: injected failures per call kind, fake devices in
 * the order added, and the call log, with readers given copies so callers never hold the lock.
 */
#include "dsound/emu/Environment.h"

namespace dsound {

void Environment::fail(Call call, HRESULT result) {
  std::lock_guard guard(lock_);
  // S_OK removes the entry, so failure() reports none; a second failure for the same call replaces
  // the first.
  if (result == S_OK)
    failures_.erase(call);
  else
    failures_[call] = result;
}

void Environment::add_device(FakeDevice device) {
  std::lock_guard guard(lock_);
  devices_.push_back(std::move(device));
}

std::optional<DWORD> Environment::fake_speaker_config(const GUID& guid) const {
  std::lock_guard guard(lock_);
  // The first device with the GUID wins; add_device accepts duplicate GUIDs, and later ones are
  // never read or updated here.
  for (const FakeDevice& device : devices_)
    if (device.guid == guid) return device.speaker_config;
  return std::nullopt;
}

std::vector<std::string> Environment::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void Environment::clear_calls() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

std::optional<HRESULT> Environment::failure(Call call) const {
  std::lock_guard guard(lock_);
  const auto found = failures_.find(call);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

std::vector<FakeDevice> Environment::fake_devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

bool Environment::set_fake_speaker_config(const GUID& guid, DWORD config) {
  std::lock_guard guard(lock_);
  for (FakeDevice& device : devices_)
    if (device.guid == guid) {
      device.speaker_config = config;
      return true;
    }
  return false;
}

void Environment::record(std::string call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

}  // namespace dsound
