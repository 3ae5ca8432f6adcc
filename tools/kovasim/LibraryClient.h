// kovasim's library client: a user process of the machine whose thread loads the device-access
// library's module by its path and opens its facade for the whole run, as a program does, pumps
// its window's messages, makes the library's requests at their times through the facade, and
// records every notification the library gives it, the changes they tell of, and every call that
// failed with what the library traced for it.
#pragma once

#include <atomic>
#include <memory>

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

  // Starts the client thread: it loads the module and opens the facade with its sink (the first
  // scan finds the bus and announces it), then makes the requests and pumps messages until finish.
  void start();
  // Tells the client thread to end: it reads the bus and every listed device through the facade,
  // closes and deletes the facade and unloads the module.
  void finish();
  const LibraryReport& report() const { return report_; }
  // Every request of the options has been made (or the library could not be loaded): a run
  // without --seconds waits for this before it ends.
  bool requests_done() const { return requests_done_.load(); }

 private:
  static DWORD WINAPI client_thread(LPVOID client);
  void run();

  class TraceLog;

  sim::Machine& machine_;
  std::shared_ptr<TraceLog> trace_;
  const Options& options_;
  kern::Process& process_;
  HANDLE thread_ = nullptr;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> requests_done_{false};
  bool finished_ = false;
  LibraryReport report_;
};

}  // namespace kovasim
