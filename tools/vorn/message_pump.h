// The GUI loop does not wait in GetMessageA, so the emulated messages for the GUI thread (the
// library's window hears of device changes there) are pumped on request: a message posted for
// the thread asks the application to drain the thread's queue on its next turn.
#pragma once

#include "win32/base.h"

namespace kern {
class Kernel;
}

namespace vorn_host {

class MessagePump {
 public:
  // For the calling thread, which runs the GUI loop.
  explicit MessagePump(kern::Kernel& kernel);
  ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Dispatches what the calling thread's queue holds; the number of messages.
  static int drain();

 private:
  kern::Kernel& kernel_;
  DWORD thread_;
};

}  // namespace vorn_host
