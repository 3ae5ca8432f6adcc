// The channels at the first speaker positions (see SpeakerChannels.h).
#include "SpeakerChannels.h"

#include "kova/control_codes.h"
#include "kova/records.h"
#include "win32/file.h"

namespace kovasim {

// Asks the render side first and then capture, one position at a time. The same record carries the
// request and the answer, so map.channel holds the channel after the call.
std::optional<SpeakerChannels> speaker_channels(uint32_t positions) {
  const HANDLE control =
      CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return std::nullopt;
  SpeakerChannels channels;
  // ERROR_INVALID_PARAMETER only ends the current side. Any other failure clears this flag, which
  // stops both sides and makes the whole result nullopt. With positions 4 and two render speakers,
  // outputs gets 2 channels and capture is still asked.
  bool answered = true;
  for (const bool output : {true, false})
    for (uint32_t position = 0; position < positions && answered; ++position) {
      SPEAKER_MAP map{position, 0, output ? 1u : 0u};
      DWORD bytes = 0;
      if (DeviceIoControl(control, kova::kIoctlBusSpeakerMapGet, &map, sizeof map, &map,
                          sizeof map, &bytes, nullptr) == FALSE) {
        // Beyond the side's speakers: the filter has no such channel.
        if (GetLastError() == ERROR_INVALID_PARAMETER) break;
        answered = false;
        break;
      }
      (output ? channels.outputs : channels.inputs).push_back(map.channel);
    }
  // The handle is closed on both outcomes.
  CloseHandle(control);
  if (!answered) return std::nullopt;
  return channels;
}

}  // namespace kovasim
