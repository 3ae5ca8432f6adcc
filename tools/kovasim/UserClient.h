// kovasim's user process: it opens the control device \\.\OrvaneFirewire as a user program does,
// registers for the six bus events, sends the setters of the command line and reads the bus
// state and counters.
#pragma once

#include "EventWatch.h"
#include "Options.h"
#include "UserReport.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
}

namespace kovasim {

class UserClient {
 public:
  explicit UserClient(sim::Machine& machine);
  ~UserClient();  // close()
  UserClient(const UserClient&) = delete;
  UserClient& operator=(const UserClient&) = delete;

  // One attempt to open the control device and register for its events. False only while the
  // driver answers busy (a reconfiguration pending): the caller tries again later. Any other
  // failure is reported and ends the attempts.
  bool try_open();
  // Sends one setter now; a refusal goes into the report with its Win32 error.
  void send(const Options::Setter& setter);
  // Reads the bus state and counters as they are now.
  void read_records();
  // Closes the control device, ends the event thread and closes every handle.
  void close();
  // The events are counted once close() has run.
  const UserReport& report() const { return report_; }

 private:
  struct Reply {
    bool ok;
    uint32_t error;  // GetLastError() when !ok
  };
  Reply request(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size);
  void fail(const char* key, const std::string& what, uint32_t error);
  // The GUID of the device in driver slot `slot`, from the bus state's device list.
  Reply guid_of_slot(uint32_t slot, uint64_t* guid);

  kern::Process& process_;
  HANDLE handle_;            // the control device (INVALID_HANDLE_VALUE while not open)
  uint32_t busy_error_ = 0;  // the last open refused as busy, reported if none succeeds
  bool open_finished_ = false;
  bool closed_ = false;
  EventWatch events_;
  UserReport report_;
};

}  // namespace kovasim
