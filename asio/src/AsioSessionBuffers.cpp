// A session's channel buffers and its running state: createBuffers, disposeBuffers, start, stop.
#include <bitset>
#include <cstring>
#include <memory>

#include "AsioSession.h"
#include "SharedWords.h"
#include "kova/control_codes.h"

namespace orvane::asio {

namespace {

// Holds the session's mutex for a scope.
class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex) : mutex_(mutex) { WaitForSingleObject(mutex_, INFINITE); }
  ~MutexHold() { ReleaseMutex(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE mutex_;
};

void* user_pointer(uint32_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

}  // namespace

ASIOError AsioSession::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t frames,
                                     ASIOCallbacks* callbacks) {
  // Everything is checked before anything is sent: a refused call must not have changed the
  // stored buffer size, which would rebuild the streams of every client for nothing.
  if (count < 0 || (count > 0 && infos == nullptr) || callbacks == nullptr)
    return ASE_InvalidParameter;
  if (uint64_t(count) > uint64_t(inputs_) + outputs_) return ASE_InvalidParameter;
  std::bitset<kChannels> named[2];  // [0] outputs, [1] inputs
  for (int32_t i = 0; i < count; ++i) {
    const bool input = infos[i].isInput != ASIOFalse;
    const int32_t channel = infos[i].channelNum;
    if (channel < 0 || uint32_t(channel) >= (input ? inputs_ : outputs_))
      return ASE_InvalidParameter;
    if (named[input].test(size_t(channel))) return ASE_InvalidParameter;  // named twice
    named[input].set(size_t(channel));
  }

  uint32_t size = uint32_t(frames);
  if (!request(kova::kIoctlAsioBufferSizeSet, &size, sizeof size, nullptr, 0))
    return ASE_NotPresent;

  auto record = std::make_unique<ASIO_BUFFERS>();
  std::memset(record.get(), 0, sizeof(ASIO_BUFFERS));
  record->client = client_;
  record->frames = uint32_t(2 * uint64_t(uint32_t(frames)));
  for (uint32_t channel = 0; channel < kChannels; ++channel) {
    record->output_enable[channel] = named[0].test(channel) ? 1 : 0;
    record->input_enable[channel] = named[1].test(channel) ? 1 : 0;
  }
  record->status = 0xFFFFFFFF;
  if (!request(kova::kIoctlAsioBuffersCreate, *record) || record->status != kova::kAsioStatusOk)
    return ASE_NotPresent;

  buffer_frames_ = frames;
  active_inputs_.count = 0;
  active_outputs_.count = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bool input = infos[i].isInput != ASIOFalse;
    const auto channel = uint32_t(infos[i].channelNum);
    ActiveList& list = input ? active_inputs_ : active_outputs_;
    list.channels[list.count++] = channel;
    auto* half0 = static_cast<uint8_t*>(user_pointer(input ? record->input_buffers[channel][0]
                                                           : record->output_buffers[channel][0]));
    infos[i].buffers[0] = half0;
    infos[i].buffers[1] = half0 + size_t(uint32_t(frames)) * sizeof(uint32_t);
  }

  // The driver works its latencies out from the size just set; the open's are stale now.
  auto info = std::make_unique<ASIO_OPEN>();
  std::memset(info.get(), 0, sizeof(ASIO_OPEN));
  if (request(kova::kIoctlAsioInfoGet, *info) && info->status == kova::kAsioStatusOk)
    timing_ = {info->double_buffer, info->timing1, info->timing2, info->output_latency,
               info->input_latency};

  const bool time_info = callbacks->asioMessage != nullptr &&
                         callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
  MutexHold hold(mutex_);
  callbacks_ = callbacks;
  time_info_mode_ = time_info;
  if (time_info) {
    time_ = ASIOTime{};
    time_.timeInfo.speed = 1.0;
    time_.timeInfo.sampleRate = ASIOSampleRate(sample_rate_.load());
    time_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    time_.timeCode.speed = 1.0;
    time_.timeCode.flags = kTcValid | kTcRunning;
  }
  return ASE_OK;
}

ASIOError AsioSession::disposeBuffers() {
  if (callbacks_ != nullptr) {
    MutexHold hold(mutex_);  // waits for a callback under way; none starts after this
    callbacks_ = nullptr;
  }
  stop();
  uint32_t status = 0;
  const bool sent = control(kova::kIoctlAsioBuffersDispose, &status);
  active_inputs_.count = 0;
  active_outputs_.count = 0;
  // "No buffers" is what the host wanted; anything else left the buffers with the driver.
  return sent && (status == kova::kAsioStatusOk || status == kova::kAsioStatusNoBuffers)
             ? ASE_OK
             : ASE_NotPresent;
}

ASIOError AsioSession::start() {
  if (started_.load()) return ASE_OK;
  if (callbacks_ == nullptr) return ASE_NotPresent;  // no buffers: nothing could run
  {
    MutexHold hold(mutex_);
    half_index_ = 0;
  }
  shared_store(ack_count_, 0);
  shared_store(sample_position_, 0);
  started_.store(true);
  uint32_t status = 0;
  if (!control(kova::kIoctlAsioStart, &status) || status != kova::kAsioStatusOk) {
    started_.store(false);
    return ASE_NotPresent;
  }
  return ASE_OK;
}

ASIOError AsioSession::stop() {
  if (!started_.load()) return ASE_OK;
  uint32_t status = 0;
  // "Not running" means stopped already, for example by a timing restart the driver made.
  if (!control(kova::kIoctlAsioStop, &status) ||
      (status != kova::kAsioStatusOk && status != kova::kAsioStatusNotReady))
    return ASE_NotPresent;
  started_.store(false);
  shared_store(ack_count_, 0);
  shared_store(sample_position_, 0);
  return ASE_OK;
}

}  // namespace orvane::asio
