// kovasim's library client: a user process of the machine whose thread opens the device-access
// library's system for the whole run, as a program does, pumps its window's messages, makes the
// library's requests at their times, and records every notification the library gives its client
// and every change its buses' state comparisons detect.
#pragma once

#include <atomic>

#include "LibraryReport.h"
#include "win32/windows.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
}

namespace kovasim {

struct Options;

class LibraryClient {
 public:
  // `options`' library requests run at their times; it must outlive the client.
  LibraryClient(sim::Machine& machine, const Options& options);
  ~LibraryClient();  // finish()
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  // Starts the client thread: it registers its sink and opens the library (the first scan finds
  // the bus and announces it), then makes the requests and pumps messages until finish.
  void start();
  // Tells the client thread to end: it reads every listed device with a fresh device object,
  // takes the lists and the bus's cache as the report, leaves and releases the library.
  void finish();
  const LibraryReport& report() const { return report_; }

 private:
  static DWORD WINAPI client_thread(LPVOID client);
  void run();

  sim::Machine& machine_;
  const Options& options_;
  kern::Process& process_;
  HANDLE thread_ = nullptr;
  std::atomic<bool> finishing_{false};
  bool finished_ = false;
  LibraryReport report_;
};

}  // namespace kovasim
