// The notification thread: turns the driver's switch and reset events into the host's callbacks
// and acknowledges each switch it handled. It runs at time-critical priority and, on Windows 6.0,
// as a "Pro Audio" task of the multimedia class scheduler.
#include "AsioSession.h"
#include "SharedWords.h"

namespace orvane::asio {

namespace {

using SetMmThread = HANDLE(LPCSTR task, LPDWORD index);
using RevertMmThread = BOOL(HANDLE token);

// The thread's registration with the multimedia class scheduler; none off Windows 6.0 or when
// the system lacks it.
class ProAudioTask {
 public:
  ProAudioTask() {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version) || version.dwMajorVersion != 6 || version.dwMinorVersion != 0)
      return;
    library_ = LoadLibraryA("avrt.dll");
    if (library_ == nullptr) return;
    auto* set =
        reinterpret_cast<SetMmThread*>(GetProcAddress(library_, "AvSetMmThreadCharacteristicsA"));
    revert_ = reinterpret_cast<RevertMmThread*>(
        GetProcAddress(library_, "AvRevertMmThreadCharacteristics"));
    DWORD index = 0;
    if (set != nullptr) token_ = set("Pro Audio", &index);
  }
  ~ProAudioTask() {
    if (token_ != nullptr && revert_ != nullptr) revert_(token_);
    if (library_ != nullptr) FreeLibrary(library_);
  }
  ProAudioTask(const ProAudioTask&) = delete;
  ProAudioTask& operator=(const ProAudioTask&) = delete;

 private:
  HMODULE library_ = nullptr;
  RevertMmThread* revert_ = nullptr;
  HANDLE token_ = nullptr;
};

constexpr DWORD kSwitchSignalled = WAIT_OBJECT_0;
constexpr DWORD kResetSignalled = WAIT_OBJECT_0 + 1;
// Ten minutes of samples: where the time code starts.
constexpr uint32_t kTimeCodeOffsetSeconds = 600;

}  // namespace

DWORD WINAPI AsioSession::thread_main(LPVOID self) {
  auto* session = static_cast<AsioSession*>(self);
  session->thread_loop();
  if (session->ends_on_thread_.load()) session->thread_finish();
  return 0;
}

void AsioSession::thread_loop() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  ProAudioTask task;
  const HANDLE events[2] = {switch_event_, reset_event_};
  while (initialized_.load()) {
    const DWORD signalled = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (!initialized_.load()) break;
    if (signalled == kSwitchSignalled) {
      if (!started_.load()) continue;
      const uint32_t handled = shared_load(switch_count_);
      buffer_switch();
      shared_store(ack_count_, handled);
    } else if (signalled == kResetSignalled) {
      reset_request();
    }
  }
}

void AsioSession::buffer_switch() {
  WaitForSingleObject(mutex_, INFINITE);
  if (started_.load() && callbacks_ != nullptr) {
    half_index_ = shared_load(current_half_) == 0 ? 1 : 0;
    if (!time_info_mode_) {
      callbacks_->bufferSwitch(half_index_, ASIOTrue);
    } else {
      AsioTimeInfo& info = time_.timeInfo;
      getSamplePosition(&info.samplePosition, &info.systemTime);
      if (clock_source_changed_.exchange(false)) info.flags |= kClockSourceChanged;
      if (time_code_.load()) {
        time_.timeCode.timeCodeSamples.hi = 0;
        time_.timeCode.timeCodeSamples.lo =
            sample_rate_.load() * kTimeCodeOffsetSeconds + info.samplePosition.lo;
      }
      callbacks_->bufferSwitchTimeInfo(&time_, half_index_, ASIOTrue);
      info.flags &= ~(kSampleRateChanged | kClockSourceChanged);
    }
  }
  ReleaseMutex(mutex_);
}

void AsioSession::reset_request() {
  OutputDebugStringA("\n\n\n Driver Reset Event!\n\n");
  WaitForSingleObject(mutex_, INFINITE);
  if (callbacks_ != nullptr) callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  ReleaseMutex(mutex_);
}

void AsioSession::thread_finish() {
  handles_close();  // this thread's own handle too: the thread lives on until it returns
  delete this;
}

}  // namespace orvane::asio
