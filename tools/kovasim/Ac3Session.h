// The AC-3 application of a kovasim run (--ac3 N): a user process opens the AC-3 filter's pin
// with the 82-byte AC-3 format, writes N IEC 61937 bursts of a generated AC-3 payload with a few
// in flight until all played, closes, and compares what the device's S/PDIF view holds. It
// follows its device as the tone does: the filter's interface going, a request failing or the
// bus rate changing closes the pin; it opens again once the filter is back and goes on from the
// first burst not yet played, and each opening's bursts are judged on their own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ac3Report.h"
#include "AppSession.h"
#include "InterfaceWatch.h"
#include "ksapp/ksapp.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
class KovaDevice;
}  // namespace sim

namespace kovasim {

// Burst `index` as written: sync words, AC-3 type, length, payload, zero stuffing (6144 bytes).
std::vector<uint8_t> ac3_burst(uint32_t index);

class Ac3Session final : public AppSession {
 public:
  Ac3Session(sim::Machine& machine, uint32_t bursts);
  ~Ac3Session() override;  // finish()
  Ac3Session(const Ac3Session&) = delete;
  Ac3Session& operator=(const Ac3Session&) = delete;

  bool running() const override { return pin_ != nullptr; }
  // Opens the pin once the devices take the host's packets; false while they do not, or when the
  // first opening failed (error reported).
  bool try_start() override;
  // One burst written while fewer than kInFlight are out, else up to 10 ms of waiting for the
  // oldest. Once all played the pin closes and the session is done.
  void step() override;
  int quiet_steps() const override { return int(kInFlight) + 1; }
  double measured_seconds() const override { return 0; }
  bool gave_up() const override { return done_ || !report_.error.empty(); }
  // The others play once the bursts have.
  bool ends_before_the_next() const override { return true; }
  const char* progress_name() const override { return "ac3"; }
  // Closes the pin (a run that ended first says so) and judges what the devices took.
  void finish();
  const Ac3Report& report() const { return report_; }

  static constexpr size_t kInFlight = 8;
  // Machine time the oldest burst may take before the run fails.
  static constexpr int64_t kRequestLimit100ns = int64_t(10) * 10'000'000;
  static constexpr int64_t kRateCheck100ns = 1'000'000;

 private:
  // One opening: where its S/PDIF entry's bytes stood, and the bursts it completed.
  struct Opening {
    sim::KovaDevice* device = nullptr;
    uint32_t entry = 0;
    size_t view_from = 0;
    uint32_t first = 0;
    uint32_t completed = 0;
    bool interrupted = false;
  };

  void count(const std::optional<ksapp::Completion>& done);
  void listen();
  void interrupt(const std::string& cause);
  void close_pin();
  void played_all();
  void judge();
  double seconds() const;

  sim::Machine& machine_;
  kern::Process& process_;
  int64_t origin_;
  uint32_t requested_;
  Ac3Report report_;
  std::unique_ptr<InterfaceWatch> watch_;
  std::unique_ptr<ksapp::Filter> filter_;
  std::unique_ptr<ksapp::Pin> pin_;
  std::string filter_path_;
  uint32_t rate_hz_ = 0;
  int64_t rate_checked_ = 0;
  int64_t waiting_since_ = -1;
  uint32_t next_ = 0;  // the next burst to write
  std::vector<Opening> openings_;
  bool opened_once_ = false;
  bool failed_ = false;  // a request of this opening came back failed
  DWORD failure_ = 0;    // and its error
  bool done_ = false;
  bool finished_ = false;
};

}  // namespace kovasim
