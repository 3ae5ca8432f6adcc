// The speaker map that spans two devices (see SpeakerSpan.h).
#include "SpeakerSpan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kova/control_codes.h"
#include "kova/records.h"
#include "win32/file.h"

namespace kovasim {

namespace {

// Speaker position given the second device's first channel.
constexpr uint32_t kSecondPosition = 1;

// The record is both the input and the output buffer, so the driver's answer overwrites it. The
// returned byte count is not checked.
bool request(HANDLE control, uint32_t code, void* record, uint32_t size) {
  DWORD bytes = 0;
  return DeviceIoControl(control, code, record, size, record, size, &bytes, nullptr) != FALSE;
}

// A side's channel names as the driver lists them; nullopt while it cannot.
std::optional<std::vector<std::string>> channel_names(HANDLE control, bool output) {
  auto channels = std::make_unique<BUS_CHANNELS>();
  channels->output = output ? 1 : 0;
  if (!request(control, kova::kIoctlBusChannelsGet, channels.get(), sizeof(BUS_CHANNELS)))
    return std::nullopt;
  std::vector<std::string> names;
  // The driver's count is clamped to the array's capacity, and strnlen bounds names that fill
  // their field without a terminator.
  const uint32_t count = std::min<uint32_t>(channels->count, kVESK_KOVA_ASIO_CHANNELS);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = channels->channels[i].name;
    names.emplace_back(name, strnlen(name, kKovaChannelNameBytes));
  }
  return names;
}

}  // namespace

SpanStep span_second_device() {
  const HANDLE control =
      CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  // A control device that cannot be opened, or a state it cannot read, means try again later
  // rather than failure.
  if (control == INVALID_HANDLE_VALUE) return SpanStep::kWaiting;
  // Stays kDone unless a set succeeds (kChanged). Any failed read or busy refusal sets kWaiting
  // and stops, so kWaiting replaces a kChanged already reached on the render side.
  SpanStep step = SpanStep::kDone;
  auto state = std::make_unique<BUS_STATE>();
  if (!request(control, kova::kIoctlBusStateGet, state.get(), sizeof(BUS_STATE))) {
    CloseHandle(control);
    return SpanStep::kWaiting;
  }
  std::vector<std::string> nicknames;
  for (uint32_t i = 0; i < std::min(state->device_count, kVESK_KOVA_DEVICES); ++i)
    nicknames.emplace_back(state->devices[i].nickname,
                           strnlen(state->devices[i].nickname, kKovaNicknameBytes));
  for (const bool output : {true, false}) {
    const auto names = channel_names(control, output);
    if (!names) {
      step = SpanStep::kWaiting;
      break;
    }
    const auto wanted = second_device_channel(*names, nicknames);
    // A side listing one device needs no map.
    if (!wanted) continue;
    SPEAKER_MAP map{kSecondPosition, 0, output ? 1u : 0u};
    if (!request(control, kova::kIoctlBusSpeakerMapGet, &map, sizeof map)) {
      step = SpanStep::kWaiting;
      break;
    }
    // A side already holding the channel leaves step alone, so a call after the rebuild returns
    // kDone.
    if (map.channel == *wanted) continue;
    map = {kSecondPosition, *wanted, output ? 1u : 0u};
    // A refused map (the bus's parameters are locked) leaves the default one: the tone still plays.
    if (request(control, kova::kIoctlBusSpeakerMapSet, &map, sizeof map)) {
      step = SpanStep::kChanged;
      continue;
    }
    // Busy means the rebuild asked for by the render side's set has begun, so the caller must come
    // back. Other refusals fall through to the next side.
    if (GetLastError() == ERROR_BUSY) {
      step = SpanStep::kWaiting;
      break;
    }
  }
  CloseHandle(control);
  return step;
}

}  // namespace kovasim
