// What a host asks a session: names, channels, latencies, sizes, rates, clocks and positions,
// and the selectors of future().
#include <cmath>
#include <cstring>

#include "AsioSession.h"
#include "Registration.h"
#include "SharedWords.h"
#include "kova/asio_selectors.h"
#include "kova/control_codes.h"

namespace orvane::asio {

namespace {

// Answers host queries mostly from what the open stored: channel counts, latencies, names and
// rate. Only buffer sizes and rate checks or changes go to the driver. Positions come from the
// words the driver shares with this process. Rates pass through rate_of first, so out-of-range
// values are refused without a request. The time-code and no-lock flags set by future are read
// elsewhere: the time-code flag by the notification thread, and the no-lock flag by the next
// session_open.
constexpr char kClockSourceName[] = "Firewire";

// Copies at most `capacity` - 1 characters and a zero.
void copy_text(char* to, const char* from, size_t capacity) {
  // capacity must be at least 1. strnlen stops an unterminated source at capacity - 1, so with
  // capacity 32 a 40-character source gives 31 characters and a zero.
  const size_t length = strnlen(from, capacity - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

// A linear scan over the first count entries, which is at most kChannels.
bool AsioSession::ActiveList::contains(uint32_t channel) const {
  for (uint32_t i = 0; i < count; ++i)
    if (channels[i] == channel) return true;
  return false;
}

void AsioSession::getDriverName(char* name) {
  copy_text(name, kDriverName, kAsioNameBytes);
}

void AsioSession::getErrorMessage(char* text) {
  // error_ starts zeroed, so before any init step fails the host gets an empty string.
  copy_text(text, error_, kAsioErrorMessageBytes);
}

// Both counts come from the last session_open and are capped at kChannels; they are zero before
// init.
ASIOError AsioSession::getChannels(int32_t* inputs, int32_t* outputs) {
  *inputs = int32_t(inputs_);
  *outputs = int32_t(outputs_);
  return ASE_OK;
}

// timing_ is refreshed by createBuffers once a new buffer size is set, so these latencies follow
// the last size.
ASIOError AsioSession::getLatencies(int32_t* input, int32_t* output) {
  *input = int32_t(timing_.input_latency);
  *output = int32_t(timing_.output_latency);
  return ASE_OK;
}

ASIOError AsioSession::getBufferSize(int32_t* min, int32_t* max, int32_t* preferred,
                                     int32_t* granularity) {
  ASIO_BUFFER_SIZE sizes{};
  // The driver is asked on every call. On failure the outputs are left untouched.
  if (!request(kova::kIoctlAsioBufferSizeGet, sizes) || sizes.status != kova::kAsioStatusOk)
    return ASE_NotPresent;
  *min = int32_t(sizes.min);
  *max = int32_t(sizes.max);
  *preferred = int32_t(sizes.preferred);
  *granularity = sizes.granularity;
  return ASE_OK;
}

// For example, 44100.7 gives 44100, while 0.5 or 2,000,000 give 0, which callers treat as refused.
uint32_t AsioSession::rate_of(ASIOSampleRate rate) {
  // NaN fails both comparisons.
  if (!(rate >= kLowestRate && rate <= kHighestRate)) return 0;
  return uint32_t(rate);  // truncated, as the driver counts whole hertz
}

ASIOError AsioSession::canSampleRate(ASIOSampleRate rate) {
  const uint32_t hz = rate_of(rate);
  if (hz == 0) return ASE_NoClock;
  ASIO_SAMPLE_RATE record{hz, 0, 0};
  // Only whether the request succeeds matters; nothing is read back.
  return request(kova::kIoctlAsioSampleRateCheck, &record, sizeof record, nullptr, 0) ? ASE_OK
                                                                                      : ASE_NoClock;
}

ASIOError AsioSession::getSampleRate(ASIOSampleRate* rate) {
  *rate = ASIOSampleRate(sample_rate_.load());
  return ASE_OK;
}

ASIOError AsioSession::setSampleRate(ASIOSampleRate rate) {
  const uint32_t hz = rate_of(rate);
  if (hz == 0) return ASE_NotPresent;
  // Asking for the current rate sends no request.
  if (hz == sample_rate_.load()) return ASE_OK;
  ASIO_SAMPLE_RATE record{hz, 0, 0xFFFFFFFF};
  if (!request(kova::kIoctlAsioSampleRateSet, record) || record.status != kova::kAsioStatusOk)
    return ASE_NotPresent;
  // The rate is stored only after the driver accepted it; createBuffers copies it into the time
  // info.
  sample_rate_.store(hz);
  return ASE_OK;
}

ASIOError AsioSession::getClockSources(ASIOClockSource* clocks, int32_t* count) {
  // count works both ways: the caller's capacity goes in and 1 comes out. With a capacity of 0,
  // nothing is written but count still becomes 1.
  if (*count >= 1) {
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    copy_text(clocks[0].name, kClockSourceName, kAsioNameBytes);
  }
  *count = 1;
  return ASE_OK;
}

ASIOError AsioSession::setClockSource(int32_t reference) {
  if (reference != 0) return ASE_NotPresent;
  // Index 0 is the only source that getClockSources reports.
  clock_source_changed_.store(true);
  return ASE_OK;
}

ASIOError AsioSession::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
  if (sample_position_ == 0) return ASE_NotPresent;  // no session: no words to read
  position->hi = 0;
  position->lo = shared_load(sample_position_);
  const uint64_t nanoseconds = shared_load64(time_stamp_);
  // The 64-bit nanosecond stamp is split in two; for example, 0x100000002 gives hi 1 and lo 2.
  stamp->hi = uint32_t(nanoseconds >> 32);
  stamp->lo = uint32_t(nanoseconds);
  return ASE_OK;
}

ASIOError AsioSession::getChannelInfo(ASIOChannelInfo* info) {
  const bool input = info->isInput != ASIOFalse;
  const uint32_t count = input ? inputs_ : outputs_;
  // With 8 inputs, input channel 8 or -1 is refused.
  if (info->channel < 0 || uint32_t(info->channel) >= count) return ASE_InvalidParameter;
  const auto channel = uint32_t(info->channel);
  info->channelGroup = 0;
  // Every channel is 32-bit little-endian, matching the 4-byte frames createBuffers lays out.
  info->type = ASIOSTInt32LSB;
  copy_text(info->name, input ? input_names_[channel] : output_names_[channel], kAsioNameBytes);
  // A channel is active only if the last createBuffers named it; disposeBuffers empties both
  // lists.
  info->isActive =
      (input ? active_inputs_ : active_outputs_).contains(channel) ? ASIOTrue : ASIOFalse;
  return ASE_OK;
}

ASIOError AsioSession::controlPanel() {
  control_panel_launch();  // whether or not a panel started: hosts expect no error here
  return ASE_OK;
}

ASIOError AsioSession::future(int32_t selector, void*) {
  switch (selector) {
    case kAsioEnableTimeCodeRead:
      time_code_.store(true);
      return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
      time_code_.store(false);
      return ASE_SUCCESS;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
      return ASE_SUCCESS;
    // no_lock_ is read only by session_open, so it takes effect only when set before init.
    case kova::kAsioSelectorNoLock:
      no_lock_ = true;
      return ASE_SUCCESS;
    default:
      return ASE_NotPresent;
  }
}

}  // namespace orvane::asio
