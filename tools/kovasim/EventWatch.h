// The six bus notification events of a user process and the thread that counts them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kova/control_codes.h"
#include "win32/windows.h"

namespace kovasim {

using EventCounts = std::array<uint64_t, kova::kBusNotificationEvents>;

// Every call from a thread acting for the user process (kern::ProcessScope).
class EventWatch {
 public:
  EventWatch();
  ~EventWatch();  // stop()
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  // Creates the events as the library does: auto-reset, but InterfaceReady manual-reset and
  // created set. False with the last error set when one cannot be made.
  bool create();
  // The handle values for BUS_NOTIFICATIONS, by bus notification index.
  std::array<uint32_t, kova::kBusNotificationEvents> handle_values() const;
  // Starts the counting thread; false with the last error set when it cannot start.
  bool start();
  // Ends the thread and closes every handle. The counts stay.
  void stop();
  EventCounts counts() const;

 private:
  struct Shared;
  static DWORD watch(LPVOID shared);
  std::unique_ptr<Shared> shared_;  // the thread's view; fixed address while it runs
  HANDLE thread_ = nullptr;
};

}  // namespace kovasim
