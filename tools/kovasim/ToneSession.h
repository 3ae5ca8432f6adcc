// kovasim's tone application: a user process of the machine finds the audio filter, opens its
// render and capture pins at the bus rate (two channels, 24 bits in 32), runs both and keeps four
// 10 ms buffers in flight each way, writing a sine and keeping what comes back. The devices loop
// their inputs back to their outputs, so the sine returns; ToneAnalysis measures it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AppSession.h"
#include "SampleRecord.h"
#include "ToneReport.h"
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
  // has not (the caller tries again later) or when the pins could not be run (error reported).
  bool try_start() override;
  bool running() const override { return render_ != nullptr; }
  // One buffer each way; waits for the oldest of each when four are in flight, so the machine
  // clock moves by about one buffer.
  void step() override;
  int quiet_steps() const override { return int(kInFlight); }
  double measured_seconds() const override;
  bool gave_up() const override { return !report_.error.empty(); }
  // Stops writing, takes in what is still coming back, stops and closes the pins.
  void finish();
  // The measurements, once finish() has run.
  const ToneReport& report() const { return report_; }

  static constexpr size_t kInFlight = 4;
  static constexpr uint32_t kChannels = 2;
  static constexpr int kMaxSpanChanges = 4;  // steps that set a map before giving up

 private:
  void wrote(const std::optional<ksapp::Completion>& done);
  void read(const std::optional<ksapp::Completion>& done);
  void keep_reading();
  void analyse();

  sim::Machine& machine_;
  kern::Process& process_;
  ToneReport report_;
  std::unique_ptr<ksapp::Filter> filter_;
  std::unique_ptr<ksapp::Pin> render_, capture_;
  uint32_t frames_per_buffer_ = 0;
  uint64_t frame_ = 0;                       // next frame of the sine to write
  std::vector<int64_t> written_;  // machine time (100 ns) each write was sent, in order
  // Each read as it was collected: the samples per channel kept so far, and the machine time.
  std::vector<std::pair<size_t, int64_t>> read_at_;
  std::vector<SampleRecord> back_;  // per channel, 24-bit samples
  bool finished_ = false;
  // The speaker map has been spread over two devices (or needs not be); the maps set so far.
  bool spanned_ = false;
  int span_changes_ = 0;
};

// The sine of channel `channel` at frame `frame`: half scale, the channels a quarter turn apart,
// as a 24-bit sample.
int32_t tone_sample(double hz, uint32_t rate_hz, uint32_t channel, uint64_t frame);

}  // namespace kovasim
