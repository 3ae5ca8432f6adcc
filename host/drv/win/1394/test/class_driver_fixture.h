// A kernel class driver for the three child identifiers (MIDI in, MIDI out, audio) that attaches
// to every child and passes the PnP manager's requests down, and the fixture that acts as that
// class driver: it sends any internal request with a chosen record and lengths to a child at
// PASSIVE_LEVEL, and hands the bus driver callbacks that record what they are called with. The
// real driver runs on a simulated machine; a user process holds the control device open.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Children.h"
#include "ConfigDispatchLock.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "internal_request.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "kernel/emu/Registry.h"
#include "kova/class_interface.h"
#include "kova/control_codes.h"
#include "kova/records.h"
#include "pass_through_class.h"

namespace orvane::testing {

namespace class_driver {

inline NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  pass_through::install(driver);
  return STATUS_SUCCESS;
}

// What a class driver's callbacks were called with, and at which IRQL. A callback writes into
// its context, so a call after the context is gone is a use after free.
struct Heard {
  std::string what;
  ULONG value;  // Hz, byte
  KIRQL irql;
  bool operator==(const Heard&) const = default;
};
struct Listener {
  std::mutex lock;
  std::vector<Heard> heard;
  void add(const char* what, ULONG value) {
    std::lock_guard guard(lock);
    heard.push_back({what, value, KeGetCurrentIrql()});
  }
  std::vector<Heard> take() {
    std::lock_guard guard(lock);
    return std::exchange(heard, {});
  }
};

inline void KOVA_CLASS_CALL rate_changed(PVOID context, ULONG hz) {
  static_cast<Listener*>(context)->add("rate", hz);
}
inline void KOVA_CLASS_CALL midi_input(PVOID context, ULONG byte, ULONG, ULONG) {
  static_cast<Listener*>(context)->add("midi", byte);
}
inline void KOVA_CLASS_CALL completed(PVOID context, PVOID, ULONG bytes) {
  static_cast<Listener*>(context)->add("completed", bytes);
}
inline void KOVA_CLASS_CALL position(PVOID context, ULONG bytes) {
  static_cast<Listener*>(context)->add("position", bytes);
}

}  // namespace class_driver

inline constexpr uint16_t kWindowsXp = 0x0120;
inline constexpr uint16_t kWindowsVista = 0x0600;
inline constexpr char16_t kClassServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

class ClassDriverTest : public DriverTest {
 protected:
  explicit ClassDriverTest(std::vector<std::string> models = {"tamberlo", "quel"},
                           uint16_t wdm_version = kWindowsXp, bool concurrent_threads = false,
                           int64_t performance_frequency = 0)
      : DriverTest(std::move(models), {}, concurrent_threads, wdm_version, performance_frequency) {}

  void SetUp() override {
    ASSERT_EQ(machine.kernel().pnp().install_driver(
                  "OrvaneTestClass", class_driver::entry,
                  {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut",
                   u"OrvaneFirewire\\CompatibleAudio"}),
              STATUS_SUCCESS);
    install();
    control_handle = open_control();
    ASSERT_NE(control_handle, INVALID_HANDLE_VALUE);
    settle();
    services.clear();
  }
  void TearDown() override {
    close(control_handle);
    {
      kern::ProcessScope acting(client);
      for (HANDLE& event : events_)
        if (event != nullptr) CloseHandle(std::exchange(event, nullptr));
    }
    settle();
  }

  // ---- the children ----
  CHILD_EXTENSION* child(ULONG type, ULONG kind, ULONG slot) {
    return driver().children().find_if([=](const CHILD_EXTENSION& c) {
      return c.type == type && c.kind == kind && c.device_slot == slot && child_present(c);
    });
  }
  CHILD_EXTENSION* midi(ULONG slot, bool input) {
    return child(kChildTypeMidi, input ? kChildMidiIn : kChildMidiOut, slot);
  }
  CHILD_EXTENSION* audio() {
    return driver().children().find_if(
        [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio && child_present(c); });
  }
  ULONG slot_of_model(uint32_t model, uint32_t nth = 0) {
    for (ULONG s = 0; s < kDevices; ++s)
      if (sys().devices[s].target != nullptr &&
          kova::guid_model(sys().devices[s].guid64) == model && nth-- == 0)
        return s;
    ADD_FAILURE() << "no device of model " << model;
    return 0;
  }
  sim::KovaDevice& device_in(ULONG slot) {
    for (const auto& d : machine.devices())
      if (d->guid() == sys().devices[slot].guid64) return *d;
    ADD_FAILURE() << "no simulated device in slot " << slot;
    return *machine.devices().front();
  }

  // ---- the class driver's requests (PASSIVE_LEVEL, this thread) ----
  struct Sent {
    NTSTATUS status;
    ULONG_PTR information;
  };
  Sent send(const CHILD_EXTENSION* node, ULONG code, void* record, ULONG in, ULONG out) {
    EXPECT_NE(node, nullptr);
    if (node == nullptr) return {STATUS_NO_SUCH_DEVICE, 0};
    const InternalReply reply = internal_request(node->pdo, code, record, in, out);
    return {reply.status, reply.information};
  }
  template <typename Record>
  Sent send(const CHILD_EXTENSION* node, ULONG code, Record& record) {
    return send(node, code, &record, sizeof(record), sizeof(record));
  }
  NTSTATUS close_stream(const CHILD_EXTENSION* node, ULONG kind) {
    return send(node, kova::kIoctlWdmStreamClose, &kind, 0, 0).status;
  }

  // A render or capture open as the audio class driver fills it; `listener` gets the callbacks.
  WDM_STREAM pcm_stream(bool render, ULONG hz, class_driver::Listener* listener, ULONG channels = 2,
                        ULONG container = 16) {
    WDM_STREAM s{};
    s.completed = class_driver::completed;
    s.position = class_driver::position;
    s.context = listener;
    s.channels = channels;
    s.container_bits = container;
    s.valid_bits = container;
    s.render = render;
    s.sample_rate = hz;
    return s;
  }
  WDM_STREAM ac3_stream(ULONG hz, bool compressed, class_driver::Listener* listener) {
    WDM_STREAM s = pcm_stream(true, hz, listener);
    s.ac3 = 1;
    s.ac3_data = compressed;
    return s;
  }
  NTSTATUS open(const CHILD_EXTENSION* node, WDM_STREAM& stream) {
    return send(node, kova::kIoctlWdmStreamOpen, stream).status;
  }

  // ---- the user process ----
  // ERROR_SUCCESS or the Win32 error the process sees.
  DWORD user_u32(DWORD code, uint32_t value) {
    uint32_t word = value;
    const Reply reply = request(control_handle, code, &word, 4, &word, 4);
    return reply.ok ? DWORD(ERROR_SUCCESS) : reply.error;
  }
  DWORD rate_set(uint32_t index) { return user_u32(kova::kIoctlBusSampleRateSet, index); }
  uint32_t wdm_streams() {
    BUS_CLIENTS clients{};
    EXPECT_TRUE(request(control_handle, kova::kIoctlBusClientsGet, clients).ok);
    return clients.wdm_streams;
  }
  // Registers the six notification events of the process; ConfigChanged is returned cleared.
  HANDLE config_changed_event() {
    kern::ProcessScope acting(client);
    BUS_NOTIFICATIONS record{};
    for (ULONG i = 0; i < kNotificationEvents; ++i) {
      const bool ready = i == kBusNotificationInterfaceReady;
      events_[i] = CreateEventA(nullptr, ready, ready, nullptr);
      record.events[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events_[i]));
    }
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(control_handle, kova::kIoctlBusNotificationsSet, &record,
                                sizeof(record), &record, sizeof(record), &bytes, nullptr));
    WaitForSingleObject(events_[kBusNotificationConfigChanged], 0);
    return events_[kBusNotificationConfigChanged];
  }
  // The process's wait on an auto-reset event, without waiting: true when it was signalled.
  bool signalled(HANDLE event) {
    kern::ProcessScope acting(client);
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }

  std::optional<uint32_t> stored(const char* name) {
    return machine.kernel().registry().dword(kClassServiceKey,
                                             std::u16string(name, name + std::strlen(name)));
  }

  HANDLE control_handle = INVALID_HANDLE_VALUE;

 private:
  HANDLE events_[kNotificationEvents] = {};
};

}  // namespace orvane::testing
