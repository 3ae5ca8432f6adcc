// A bus object in a user process of a virtual-time machine whose control device is scripted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova/version.h"
#include "kova_fixture.h"
#include "recording_bus.h"
#include "pal.h"
#include "scripted_control_device.h"

class BusTest : public KovaTest {
 protected:
  BusTest() {
    acting.reset();
    device = &scripted::ControlDevice::load(kernel);
    acting.emplace(process);
    device->script(kova::kIoctlVersionGet, {scripted::reply_of(kVESK_KOVA_VERSION32)});
  }
  ~BusTest() override {
    for (HANDLE thread : background_) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    delete bus;
    acting.reset();
    scripted::ControlDevice::unload(kernel);
    acting.emplace(process);
  }

  RecordingBus* make_bus() {
    bus = new RecordingBus;
    bus->create(nullptr, "OrvaneFirewire");
    return bus;
  }
  // Lets the notification thread run: machine time passes on this thread.
  static void settle(uint32_t milliseconds = 50) { vesk::kova::pal::sleep(milliseconds); }
  void signal(uint32_t event) { SetEvent(bus->events_[event]); }

  // Runs `fn` on a new thread of the process; the fixture waits for it at the end.
  void on_other_thread_async(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
          (*run)();
          return 0;
        },
        task, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    background_.push_back(thread);
  }

  scripted::ControlDevice* device = nullptr;
  RecordingBus* bus = nullptr;
  std::vector<HANDLE> background_;
};
