// Notification clients: a user process registers six events on its handle to the control device,
// the driver signals them, and closing the handle lets them go.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

#include "DeviceTable.h"
#include "driver_fixture.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "kit/Mutex.h"
#include "kova/control_codes.h"
#include "kova/records.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

// Each test starts with the driver installed. Handles and events are then made per test as the
// client process.
class NotificationsTest : public DriverTest {
 protected:
  void SetUp() override { install(); }

  // The six events as the library creates them: auto-reset, InterfaceReady manual and set.
  std::array<HANDLE, kNotificationEvents> create_events(bool ready_set = true) {
    // Acting as the client process puts the new handles in its handle table, where the driver
    // resolves them.
    kern::ProcessScope acting(client);
    std::array<HANDLE, kNotificationEvents> events{};
    for (ULONG i = 0; i < kNotificationEvents; ++i) {
      // Only `InterfaceReady` is manual-reset, and its initial state follows `ready_set`. Every
      // other event starts clear.
      const bool ready = i == kBusNotificationInterfaceReady;
      events[i] = CreateEventA(nullptr, ready, ready && ready_set, nullptr);
    }
    return events;
  }
  void close_events(const std::array<HANDLE, kNotificationEvents>& events) {
    kern::ProcessScope acting(client);
    for (HANDLE e : events) CloseHandle(e);
  }
  // Keeps the low 32 bits of the handle value, the width the record's event fields take.
  static uint32_t value_of(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  }
  Reply register_events(HANDLE control, const std::array<HANDLE, kNotificationEvents>& events) {
    BUS_NOTIFICATIONS record{};
    for (ULONG i = 0; i < kNotificationEvents; ++i) record.events[i] = value_of(events[i]);
    return request(control, kova::kIoctlBusNotificationsSet, record);
  }
  // The event's state, read without consuming an auto-reset signal.
  bool signalled(HANDLE event) {
    kern::ProcessScope acting(client);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(event, 0, ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // If the handle does not resolve, the failure is recorded and the event counts as not
    // signalled.
    if (object == nullptr) return false;
    const bool state = KeReadStateEvent(static_cast<PKEVENT>(object)) != 0;
    ObDereferenceObject(object);
    return state;
  }
  void reset(HANDLE event) {
    kern::ProcessScope acting(client);
    ResetEvent(event);
  }
  // The client registered last.
  NOTIFICATION_CLIENT* last_client() {
    if (IsListEmpty(&sys().clients)) return nullptr;
    // `Blink` of the list head is the tail entry, which is the newest client when clients are
    // appended at the tail.
    return CONTAINING_RECORD(sys().clients.Blink, NOTIFICATION_CLIENT, link);
  }
};

TEST_F(NotificationsTest, RegistrationSignalsConfigChangedAndReadyOncePerHandle) {
  HANDLE first = open_control();
  HANDLE second = open_control();
  // Created clear, so that only the registration can set it.
  const auto events = create_events(false);
  ASSERT_TRUE(register_events(first, events).ok);
  EXPECT_EQ(sys().notification_clients, 1u);
  for (ULONG i = 0; i < kNotificationEvents; ++i) {
    SCOPED_TRACE(i);
    // Registration sets `ConfigChanged` and `InterfaceReady` only; every other event stays clear.
    const bool expected = i == kBusNotificationConfigChanged || i == kBusNotificationInterfaceReady;
    EXPECT_EQ(signalled(events[i]), expected);
  }

  // A second registration on a handle that already has a client is refused, and no client is
  // added.
  const Reply again = register_events(first, events);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sys().notification_clients, 1u);

  // A client on another handle is told about the newcomer too.
  reset(events[kBusNotificationConfigChanged]);
  const auto others = create_events();
  ASSERT_TRUE(register_events(second, others).ok);
  EXPECT_EQ(sys().notification_clients, 2u);
  EXPECT_TRUE(signalled(events[kBusNotificationConfigChanged]));
  EXPECT_TRUE(signalled(others[kBusNotificationConfigChanged]));
  close(second);
  close(first);
  close_events(events);
  close_events(others);
}

TEST_F(NotificationsTest, WordsStartWithWhatEachActiveDeviceLastWrote) {
  const auto devices = fdos();
  const ULONG a = devices[0]->slot(), b = devices[1]->slot();
  // Each device posts its own notification word; `settle` lets both reach the system object.
  device_of(devices[0]).notify(kDeviceNotificationStatusChanged);
  device_of(devices[1]).notify(kDeviceNotificationStatusChanged | kDeviceNotificationTimingChanged);
  settle();

  struct Case {
    const char* what;
    ULONG b_state;  // the second device's state at registration
    ULONG b_word;
  };
  const Case cases[] = {
      {"both active", kDeviceStateActive,
       kDeviceNotificationStatusChanged | kDeviceNotificationTimingChanged},
      {"second device not active", kDeviceStateOwnerError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE control = open_control();
    const auto events = create_events();
    // The second device's state is changed only around the registration and restored at once, so
    // the words are taken at registration time.
    sys().devices[b].state = c.b_state;
    ASSERT_TRUE(register_events(control, events).ok);
    sys().devices[b].state = kDeviceStateActive;
    NOTIFICATION_CLIENT* registered = last_client();
    ASSERT_NE(registered, nullptr);
    for (ULONG slot = 0; slot < kDevices; ++slot) {
      SCOPED_TRACE(slot);
      // Slot a expects `StatusChanged`, slot b expects the case's word (0 when it is not active),
      // and every other slot expects 0.
      const ULONG expected = slot == a   ? kDeviceNotificationStatusChanged
                             : slot == b ? c.b_word
                                         : 0;
      EXPECT_EQ(registered->notifications[slot], expected);
    }
    close(control);
    close_events(events);
  }
}

TEST_F(NotificationsTest, AHandleThatIsNoUsableEventLeavesItsSlotEmpty) {
  HANDLE spare = open_control();
  HANDLE closed_event;
  {
    kern::ProcessScope acting(client);
    closed_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed_event);
  }
  struct Case {
    const char* what;
    HANDLE handle;
  };
  const Case cases[] = {
      {"zero", nullptr},
      {"a file, not an event", spare},
      {"a closed event", closed_event},
      {"a kernel handle", reinterpret_cast<HANDLE>(uintptr_t(0x80000004))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE control = open_control();
    auto events = create_events();
    // Kept so the real event can be checked as not signalled and then closed with the rest.
    const HANDLE kept = events[kBusNotificationDeviceRemoved];
    events[kBusNotificationDeviceRemoved] = c.handle;
    // Registration still succeeds, and only the bad slot is left as a null event.
    ASSERT_TRUE(register_events(control, events).ok);
    NOTIFICATION_CLIENT* registered = last_client();
    ASSERT_NE(registered, nullptr);
    for (ULONG i = 0; i < kNotificationEvents; ++i)
      EXPECT_EQ(registered->events[i] == nullptr, i == kBusNotificationDeviceRemoved) << i;
    // Signalling every client skips the empty slot.
    client_event_set(sys(), kBusNotificationDeviceRemoved);
    EXPECT_FALSE(signalled(kept));
    // Restored so `close_events` closes the real event rather than the case's handle.
    events[kBusNotificationDeviceRemoved] = kept;
    close(control);
    close_events(events);
  }
  close(spare);
}

TEST_F(NotificationsTest, ReadyStaysClearWhileARebuildIsOnItsWay) {
  struct Case {
    const char* what;
    std::function<void()> queue;
  };
  const Case cases[] = {
      {"reconfiguration pending", [&] { reconfigure_queue(sys()); }},
      {"teardown outstanding", [&] { teardown_queue(sys()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE control = open_control();
    // The queue functions run with the dispatch mutex held, and it is released before the client
    // registers.
    sys().dispatch_mutex->lock();
    c.queue();
    sys().dispatch_mutex->unlock();
    const auto events = create_events();
    ASSERT_TRUE(register_events(control, events).ok);
    EXPECT_TRUE(signalled(events[kBusNotificationConfigChanged]));
    EXPECT_FALSE(signalled(events[kBusNotificationInterfaceReady]));
    // The rebuild sets it when it is done.
    settle();
    // Running the rebuild to its end sets `InterfaceReady`, which registration left clear.
    EXPECT_TRUE(signalled(events[kBusNotificationInterfaceReady]));
    close(control);
    close_events(events);
  }
}

TEST_F(NotificationsTest, ClosingTheHandleRemovesTheClientAndReleasesItsEvents) {
  HANDLE watcher = open_control();
  const auto watcher_events = create_events();
  ASSERT_TRUE(register_events(watcher, watcher_events).ok);
  HANDLE control = open_control();
  const auto events = create_events();
  ASSERT_TRUE(register_events(control, events).ok);
  ASSERT_EQ(sys().notification_clients, 2u);
  NOTIFICATION_CLIENT* registered = last_client();
  ASSERT_NE(registered, nullptr);
  // The event pointers are copied before the close, since the client record they live in goes with
  // it.
  const auto objects = std::to_array(registered->events);
  for (PKEVENT e : objects)
    EXPECT_EQ(kern::ob_header(e)->pointer_count.load(), 2);  // handle, driver

  // Cleared so its signal after the close shows that removing a client notifies the remaining
  // ones.
  reset(watcher_events[kBusNotificationConfigChanged]);
  close(control);
  EXPECT_EQ(sys().notification_clients, 1u);
  // The remaining tail entry is now the watcher's client.
  EXPECT_NE(last_client(), registered);
  for (PKEVENT e : objects) EXPECT_EQ(kern::ob_header(e)->pointer_count.load(), 1);  // the handle
  EXPECT_TRUE(signalled(watcher_events[kBusNotificationConfigChanged]));
  close_events(events);

  close(watcher);
  EXPECT_EQ(sys().notification_clients, 0u);
  EXPECT_TRUE(IsListEmpty(&sys().clients));
  close_events(watcher_events);
}

// A process that ends without closing anything: its handles close with it, and the client goes.
TEST_F(NotificationsTest, AClientIsReleasedWhenItsProcessEnds) {
  HANDLE control = open_control();
  ASSERT_TRUE(register_events(control, create_events()).ok);
  EXPECT_EQ(sys().notification_clients, 1u);
  {
    kern::ProcessScope acting(client);
    // Closes every handle of the client process, the control handle and the events included, as if
    // the process had ended.
    client.close_all();
  }
  // Lets the cleanup that follows the handle close finish before the client list is checked.
  settle();
  EXPECT_EQ(sys().notification_clients, 0u);
  EXPECT_TRUE(IsListEmpty(&sys().clients));
}

}  // namespace
}  // namespace orvane::testing
