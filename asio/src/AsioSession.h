// One ASIO client of OrvaneFirewire: the session a host opens through init, its channel buffers,
// its start and stop, and the notification thread that turns the bus driver's switch and reset
// events into the host's callbacks. The COM object a host holds (AsioKova) forwards every IASIO
// call here. The session is a separate object because a host may drop its last reference from
// inside a callback: the notification thread then outlives the COM object and ends the session
// itself once the callback has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "asio/asio.h"
#include "com/object.h"
#include "kova/limits.h"
#include "kova/records.h"
#include "win32/windows.h"

namespace orvane::asio {

inline constexpr char kDriverName[] = "ASIO Orvane Firewire";
inline constexpr uint32_t kChannels = kVESK_KOVA_ASIO_CHANNELS;
inline constexpr int32_t kDefaultBufferFrames = 256;
// Rates a host may ask about; anything else is refused without a request.
inline constexpr double kLowestRate = 1.0;
inline constexpr double kHighestRate = 1'000'000.0;

// Counts as an object of the module while it lives, so that the module is not unloaded under a
// notification thread that finishes a session after its COM object has gone.
class AsioSession final : public com::Object {
 public:
  // Null when the mutex cannot be made.
  static AsioSession* create();
  ~AsioSession() override;

  // Ends the session as the COM object's final release does: stop, dispose, end the thread and
  // close everything. On the notification thread itself (a release inside a callback) the thread
  // finishes the job and deletes the session after the callback returns; otherwise this deletes it.
  void destroy();

  // ---- IASIO -------------------------------------------------------------------------------
  ASIOBool init();
  void getDriverName(char* name);
  void getErrorMessage(char* text);
  ASIOError start();
  ASIOError stop();
  ASIOError getChannels(int32_t* inputs, int32_t* outputs);
  ASIOError getLatencies(int32_t* input, int32_t* output);
  ASIOError getBufferSize(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity);
  ASIOError canSampleRate(ASIOSampleRate rate);
  ASIOError getSampleRate(ASIOSampleRate* rate);
  ASIOError setSampleRate(ASIOSampleRate rate);
  ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count);
  ASIOError setClockSource(int32_t reference);
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp);
  ASIOError getChannelInfo(ASIOChannelInfo* info);
  ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t frames,
                          ASIOCallbacks* callbacks);
  ASIOError disposeBuffers();
  ASIOError controlPanel();
  ASIOError future(int32_t selector, void* opt);

 private:
  explicit AsioSession(HANDLE mutex);

  // The values an open or info request reports that the session keeps.
  struct Timing {
    uint32_t double_buffer = 0;
    uint32_t timing1 = 0;
    uint32_t timing2 = 0;
    uint32_t output_latency = 0;
    uint32_t input_latency = 0;
  };
  // The channels given buffers, in the order the host named them.
  struct ActiveList {
    uint32_t channels[kChannels];
    uint32_t count = 0;
    bool contains(uint32_t channel) const;
  };

  // init's steps; each failure sets the error text, closes what it made and returns false.
  bool open_device();
  bool events_make();
  bool session_open();
  bool thread_start();
  void handles_close();

  // A synchronous request on the session's handle; false when the call failed.
  bool request(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size);
  template <typename Record>
  bool request(uint32_t code, Record& record) {
    return request(code, &record, sizeof(record), &record, sizeof(record));
  }
  // ASIO_CONTROL for this client: the status word, or nullopt-like false when the call failed.
  bool control(uint32_t code, uint32_t* status);
  // 0: the rate as the driver takes it, in Hz; refused rates give 0.
  static uint32_t rate_of(ASIOSampleRate rate);

  // The notification thread (NotificationThread.cpp).
  static DWORD WINAPI thread_main(LPVOID self);
  void thread_loop();
  void buffer_switch();
  void reset_request();
  // What the thread does after its loop when a callback released the session.
  void thread_finish();
  bool on_notification_thread() const;

  // ---- state ---------------------------------------------------------------------------------
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE switch_event_ = nullptr;
  HANDLE reset_event_ = nullptr;
  HANDLE mutex_;  // held around every host callback and around forgetting the callbacks

  std::atomic<bool> initialized_{false};  // also the notification thread's run flag
  std::atomic<bool> started_{false};
  std::atomic<bool> ends_on_thread_{false};  // the thread deletes the session when it ends
  bool no_lock_ = false;                     // sent by the next init

  // The shared words, mapped into this process by the driver (SharedWords.h reaches them).
  uint32_t switch_count_ = 0;
  uint32_t ack_count_ = 0;
  uint32_t current_half_ = 0;
  uint32_t time_stamp_ = 0;
  uint32_t sample_position_ = 0;
  uint32_t shared_reserved_ = 0;

  uint32_t client_ = 0;
  uint32_t outputs_ = 0;
  uint32_t inputs_ = 0;
  std::atomic<uint32_t> sample_rate_{0};  // Hz
  Timing timing_;
  // Names as the open reported them, each cut to 31 characters and a zero.
  std::unique_ptr<char[][kKovaAsioNameBytes]> output_names_;
  std::unique_ptr<char[][kKovaAsioNameBytes]> input_names_;

  // Set by createBuffers, read by the thread under the mutex.
  ASIOCallbacks* callbacks_ = nullptr;
  bool time_info_mode_ = false;
  ASIOTime time_{};
  int32_t buffer_frames_ = kDefaultBufferFrames;
  int32_t half_index_ = 0;  // the half handed to the host at the last switch
  ActiveList active_inputs_;
  ActiveList active_outputs_;

  std::atomic<bool> time_code_{false};
  std::atomic<bool> clock_source_changed_{false};  // reported in the next time info, once

  char error_[kAsioErrorMessageBytes] = {};
};

}  // namespace orvane::asio
