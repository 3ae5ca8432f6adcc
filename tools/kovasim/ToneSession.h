// kovasim's tone application: a user process of the machine finds the audio filter, opens its
// render and capture pins at the bus rate (two channels, 24 bits in 32), runs both and keeps twenty
// 10 ms buffers in flight each way, writing a sine and keeping what comes back. The devices loop
// their inputs back to their outputs, so the sine returns; ToneAnalysis measures it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AppSession.h"
#include "InterfaceWatch.h"
#include "SampleRecord.h"
#include "ToneAnalysis.h"
#include "ToneReport.h"
#include "ToneStretches.h"
#include "ksapp/ksapp.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
}

namespace kovasim {

class ToneSession final : public AppSession {
 public:
  ToneSession(sim::Machine& machine, double hz);
  ~ToneSession() override;  // finish()
  ToneSession(const ToneSession&) = delete;
  ToneSession& operator=(const ToneSession&) = delete;

  // One attempt to start once the driver has settled with its streams running: false while it
  // has not (the caller tries again later) or when the pins could not be run the first time
  // (error reported). After an interruption it is the attempt to reopen, tried until it works.
  bool try_start() override;
  bool running() const override { return render_ != nullptr; }
  // One buffer each way once one of those in flight is back; while none is, a wait for either
  // pin's oldest request, bounded by set_wait_limit (the machine clock moves). The device's interface going, a request failing or the bus
  // rate changing interrupts the run: the pins close, and try_start opens them again.
  void step() override;
  int quiet_steps() const override { return int(kInFlight); }
  void set_wait_limit(uint32_t ms) override { wait_limit_ms_ = ms == 0 ? 1 : ms; }
  double measured_seconds() const override;
  bool gave_up() const override { return !report_.error.empty(); }
  const char* progress_name() const override { return "tone"; }
  // Stops writing, takes in what is still coming back, stops and closes the pins.
  void finish();
  // The measurements, once finish() has run.
  const ToneReport& report() const { return report_; }

  // 200 ms queued each way, as an application streams that is not after the lowest latency: a
  // busy host can hold every thread of the machine for a hundred milliseconds and more (a
  // virtual machine's processor taken away); with 80 ms the render data and the capture buffers
  // ran out in such holds and the tone came back with silences.
  static constexpr size_t kInFlight = 20;
  static constexpr uint32_t kChannels = 2;
  static constexpr DWORD kBufferMs = 10;
  // Frames in a row silent on both channels that are a dropout: the channels' sines a quarter
  // turn apart are never both zero, and one of them is not zero twice in a row.
  static constexpr size_t kSilenceFrames = 2;
  static constexpr int kMaxSpanChanges = 4;  // steps that set a map before giving up
  // Machine time a step waits for a request in flight before the run fails.
  static constexpr int64_t kRequestLimit100ns = int64_t(10) * 10'000'000;
  // Machine time the render requests may stay out at the end once the pins have played: far
  // more than the queue holds, so longer means the sound stopped before the run ended.
  static constexpr int64_t kHeldLimit100ns = 5'000'000;
  // How often a running session looks at the bus rate.
  static constexpr int64_t kRateCheck100ns = 1'000'000;

 private:
  // Where an opening began in what came back, at which rate, after how many writes.
  struct Open {
    size_t frame;
    uint32_t rate_hz;
    size_t writes;
  };

  void wrote(const std::optional<ksapp::Completion>& done);
  void read(const std::optional<ksapp::Completion>& done);
  void keep_reading();
  void wait_for_either();
  void listen();
  void interrupt(const std::string& cause);
  void close_pins();
  void give_up(const char* side);
  void note_stuck(const char* side);
  void note_held(int64_t since);
  bool played() const;  // tone has come back since the pins last opened
  void analyse();
  void latency(const SampleRecord& channel0, const SampleSpan& last);
  void skews(const SampleSpan& last);
  uint32_t rate_at(size_t frame) const;
  double frame_time(size_t frame) const;
  double seconds() const;  // since the session was made

  sim::Machine& machine_;
  kern::Process& process_;
  int64_t origin_;  // machine time the session was made; the report's times count from it
  ToneReport report_;
  std::unique_ptr<InterfaceWatch> watch_;
  std::string filter_path_;  // of the filter the pins are open on
  uint32_t rate_hz_ = 0;     // the pins' rate
  int64_t rate_checked_ = 0;
  DWORD failed_error_ = 0;   // of the first request that failed since the pins opened
  std::string unopened_why_;  // why the pins have not opened yet, said if they never do
  bool opened_once_ = false;
  std::vector<Open> opens_;
  std::vector<size_t> breaks_;  // frames of what came back where a reopening began
  std::unique_ptr<ksapp::Filter> filter_;
  std::unique_ptr<ksapp::Pin> render_, capture_;
  uint32_t frames_per_buffer_ = 0;
  uint64_t frame_ = 0;                       // next frame of the sine to write
  int64_t waiting_since_ = -1;  // machine time the render side first had no buffer free
  std::vector<int64_t> written_;  // machine time (100 ns) each write was sent, in order
  // Each read as it was collected: the samples per channel kept so far, and the machine time.
  std::vector<std::pair<size_t, int64_t>> read_at_;
  std::vector<SampleRecord> back_;  // per channel, 24-bit samples
  bool finished_ = false;
  bool drained_ = false;  // the last opening ran to the end, and finish() drained its pins
  // The speaker map has been spread over two devices (or needs not be); the maps set so far.
  bool spanned_ = false;
  int span_changes_ = 0;
  // How long a step waits for a request to come back: a buffer's length when the session has its
  // thread to itself.
  DWORD wait_limit_ms_ = kBufferMs;
};

// The sine of channel `channel` at frame `frame`: half scale, the channels a quarter turn apart,
// as a 24-bit sample.
int32_t tone_sample(double hz, uint32_t rate_hz, uint32_t channel, uint64_t frame);

}  // namespace kovasim
