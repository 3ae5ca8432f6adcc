// A recording stub wave-cyclic miniport for the wave port's tests, and the adapter driver that
// registers it as "Wave0" (a filter without categories). Pin 0 takes 16-bit stereo PCM at
// 48000 Hz (one instance), pin 1 is a bridge. Its stream owns a cyclic buffer of the script's
// size and records every state, copy and silence the port asks for; the test moves its play
// position.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ks/wavecyclic.h"

namespace ks_test {

struct WaveCopy {
  ULONG offset;  // in the cyclic buffer
  std::vector<uint8_t> bytes;
  KIRQL irql;
};

struct WaveScript {
  ULONG buffer_size = 4096;
  ULONG framing = 1920;  // answered to SetNotificationFreq

  std::mutex lock;
  std::vector<KSSTATE> states;
  std::vector<ULONG> intervals;
  std::vector<WaveCopy> copies;
  std::vector<WaveCopy> silences;  // offset and IRQL; the sizes are in silence_sizes
  std::vector<ULONG> silence_sizes;
  std::atomic<ULONG> position{0};  // what GetPosition answers
  std::atomic<LONG> streams_alive{0};
  std::atomic<LONG> miniports_alive{0};
  PPORTWAVECYCLIC port = nullptr;
  PSERVICEGROUP group = nullptr;
};

void stub_wave_use(WaveScript* script);
NTSTATUS stub_wave_adapter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace ks_test
