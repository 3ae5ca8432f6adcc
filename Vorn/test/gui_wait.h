// Bounded waits for the GUI: the loop's pending work is done while the condition is not met,
// at most `seconds`.
#pragma once

#include <wx/app.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>
#include <thread>

inline void pump_gui() {
  wxTheApp->ProcessPendingEvents();
  wxYield();
  wxTheApp->ProcessPendingEvents();
}

inline bool wait_gui(const std::function<bool()>& done, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    pump_gui();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
