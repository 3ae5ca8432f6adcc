// kovasim's library client: a user process of the machine that runs the device-access library's
// bus object for the whole run, as the library's own system does at bus arrival, and records the
// changes its state comparisons detect.
#pragma once

#include <memory>

#include "LibraryReport.h"
#include "reference.h"
#include "win32/windows.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
}

namespace kovasim {

class RecordingBus;
struct Options;

class LibraryClient {
 public:
  // `options`' library requests run at their times; it must outlive the client.
  LibraryClient(sim::Machine& machine, const Options& options);
  ~LibraryClient();  // finish()
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  // Starts the bus on a thread of the process: create, open (which waits while the driver is
  // busy), the first refresh and comparison; later comparisons are recorded as changes. The same
  // thread then makes the library's requests at their times.
  void start();
  // Waits for the start and the requests, reads every device with a device object, takes the
  // cache as the report and deletes the bus.
  void finish();
  const LibraryReport& report() const { return report_; }

 private:
  static DWORD WINAPI arrival(LPVOID client);
  void take_report();

  sim::Machine& machine_;
  const Options& options_;
  kern::Process& process_;
  // The process's root reference: device objects refer to the bus too, and the last reference
  // deletes it.
  vesk::kova::reference<RecordingBus> bus_;
  HANDLE arrival_thread_ = nullptr;
  bool finished_ = false;
  LibraryReport report_;
};

}  // namespace kovasim
