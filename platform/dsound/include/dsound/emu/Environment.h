// Control side of a machine's DirectSound: calls made to fail, devices of no driver added to the
// list, and a log of the calls. One per machine; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsound/dsound.h"
#include "kernel/emu/Kernel.h"

namespace dsound {

enum class Call { Enumerate, Create, GetSpeakerConfig, SetSpeakerConfig };

// A device listed after the machine's own, whose configuration lives here.
struct FakeDevice {
  GUID guid;
  std::string description;
  DWORD speaker_config = DSSPEAKER_STEREO;
};

class Environment {
 public:
  static Environment& of(kern::Kernel& kernel) { return kernel.extension<Environment>(); }
  explicit Environment(kern::Kernel&) {}

  // Every call of that kind fails with `result` until cleared (S_OK clears it).
  void fail(Call call, HRESULT result);
  void add_device(FakeDevice device);
  // The fake device's configuration now; nullopt for an unknown GUID.
  std::optional<DWORD> fake_speaker_config(const GUID& guid) const;

  // "DirectSoundEnumerateA", "DirectSoundCreate {GUID}", "GetSpeakerConfig",
  // "SetSpeakerConfig 0x00000006", "Release", in call order, failed calls too.
  std::vector<std::string> calls() const;
  void clear_calls();

  // ---- the API's side ----------------------------------------------------------------------
  std::optional<HRESULT> failure(Call call) const;
  std::vector<FakeDevice> fake_devices() const;
  bool set_fake_speaker_config(const GUID& guid, DWORD config);
  void record(std::string call);

 private:
  mutable std::mutex lock_;
  std::map<Call, HRESULT> failures_;
  std::vector<FakeDevice> devices_;
  std::vector<std::string> calls_;
};

}  // namespace dsound
