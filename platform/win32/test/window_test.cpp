// Window classes, message-only windows, thread queues and device-interface notifications: a
// notice from the PnP thread reaches the window procedure only on the window's own thread, when
// it pumps.
#include <atomic>
#include <cstddef>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "pnp_fixture.h"
#include "win32/emu/Environment.h"
#include "win32/window.h"

namespace {

// What the window procedures heard: (message, wparam, thread, the record's name and class).
struct Heard {
  UINT message;
  WPARAM wparam;
  DWORD thread;
  std::string name;
  bool widget_class;
};
// Global because window procedures are plain functions; SetUp clears it, so each test sees only
// its own messages.
std::vector<Heard> g_heard;

LRESULT CALLBACK record_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Heard h{message, wparam, GetCurrentThreadId(), {}, false};
  // Only device-change messages that carry a record are decoded; everything else is logged with an
  // empty name.
  if (message == WM_DEVICECHANGE && lparam != 0) {
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lparam);
    EXPECT_EQ(record->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    h.name = record->dbcc_name;
    // The record's size covers the fixed part plus the path and its terminator: a 40-character
    // path gives offsetof(dbcc_name) + 41.
    EXPECT_EQ(record->dbcc_size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + h.name.size() + 1);
    h.widget_class = record->dbcc_classguid == testbus::kWidgetInterface;
  }
  g_heard.push_back(h);
  return DefWindowProcA(window, message, wparam, lparam);
}

class WindowTest : public PnpWin32Test {
 protected:
  void SetUp() override {
    PnpWin32Test::SetUp();
    g_heard.clear();
  }

  // Fills only the size, procedure, module and name; RegisterClassExA returns 0 on failure, such
  // as a name already taken.
  ATOM register_class(const char* name, WNDPROC procedure = record_procedure) {
    WNDCLASSEXA c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = procedure;
    c.hInstance = GetModuleHandleA(nullptr);
    c.lpszClassName = name;
    return RegisterClassExA(&c);
  }
  // HWND_MESSAGE as parent makes a message-only window, the one kind the environment accepts.
  HWND create(const char* class_name) {
    return CreateWindowExA(0, class_name, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr),
                           nullptr);
  }
  // Dispatches what the thread's queue holds now; the number of messages.
  size_t pump() {
    size_t n = 0;
    MSG msg;
    // PM_REMOVE never blocks, so the loop stops once the queue is empty, and it also drains
    // messages posted while dispatching.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      ++n;
    }
    return n;
  }

  win32::Environment& environment = win32::Environment::of(kernel);
};

TEST_F(WindowTest, ClassesAreUniquePerNameAndStayWhileTheyHaveWindows) {
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  const ATOM atom = register_class("OrvaneFirewire");
  EXPECT_NE(atom, 0);
  EXPECT_EQ(register_class("orvanefirewire"), 0);  // names ignore case
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(create("Unknown"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

  // Each window holds one process handle, checked before and after create and destroy.
  const size_t handles = process.handle_count();
  HWND window = create("OrvaneFirewire");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(process.handle_count(), handles + 1);
  // A class cannot be unregistered while any window of it exists.
  EXPECT_FALSE(UnregisterClassA("OrvaneFirewire", GetModuleHandleA(nullptr)));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(process.handle_count(), handles);
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(UnregisterClassA("OrvaneFirewire", GetModuleHandleA(nullptr)));
  EXPECT_FALSE(UnregisterClassA("OrvaneFirewire", GetModuleHandleA(nullptr)));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_NE(register_class("OrvaneFirewire"), 0);  // free again
  EXPECT_TRUE(UnregisterClassA("OrvaneFirewire", GetModuleHandleA(nullptr)));

  // Only message-only windows.
  ASSERT_NE(register_class("Top"), 0);
  // A null parent asks for an ordinary window, which is refused with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateWindowExA(0, "Top", nullptr, 0, 0, 0, 10, 10, nullptr, nullptr,
                            GetModuleHandleA(nullptr), nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The window's thread alone runs its procedure and may destroy it; another thread's post waits in
// the queue until the owner pumps, and GetMessageA waits for it through the platform.
TEST_F(WindowTest, MessagesQueueForTheOwningThreadAndRunThereOnly) {
  ASSERT_NE(register_class("Queue"), 0);
  HWND window = create("Queue");
  ASSERT_NE(window, nullptr);
  struct Poster {
    HWND window;
    // Starts TRUE, so a failed DestroyWindow shows up as FALSE.
    BOOL destroyed = TRUE;
    DWORD destroy_error = 0;
    DWORD thread = 0;
  } poster{window};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto& q = *static_cast<Poster*>(p);
        q.thread = GetCurrentThreadId();
        // This thread does not own the window, so DestroyWindow must fail with ERROR_ACCESS_DENIED
        // and leave the window for the checks below.
        q.destroyed = DestroyWindow(q.window);
        q.destroy_error = GetLastError();
        // Gives the main thread time to block in GetMessageA before anything is posted.
        Sleep(50);
        PostMessageA(q.window, WM_USER + 1, 7, 0);
        PostMessageA(q.window, WM_USER + 2, 8, 0);
        return 0;
      },
      &poster, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);  // waits for the post
  EXPECT_EQ(msg.message, WM_USER + 1u);
  // GetMessageA only removes the message; the procedure runs in DispatchMessageA.
  EXPECT_TRUE(g_heard.empty());  // not dispatched yet
  DispatchMessageA(&msg);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_FALSE(poster.destroyed);
  EXPECT_EQ(poster.destroy_error, ERROR_ACCESS_DENIED);

  // A filter that matches nothing leaves the message; PM_NOREMOVE leaves it too.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE));
  EXPECT_TRUE(PeekMessageA(&msg, window, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
  EXPECT_EQ(pump(), 1u);
  ASSERT_EQ(g_heard.size(), 2u);
  EXPECT_EQ(g_heard[0].wparam, 7u);
  EXPECT_EQ(g_heard[1].message, WM_USER + 2u);
  // Both messages came from the other thread, yet they ran on the owner's thread.
  for (const Heard& h : g_heard) EXPECT_EQ(h.thread, GetCurrentThreadId());

  // A destroyed window's messages go with it, and posting to it fails.
  PostMessageA(window, WM_USER, 0, 0);
  EXPECT_TRUE(DestroyWindow(window));
  // The WM_USER posted before DestroyWindow was dropped with the window, so pump finds nothing.
  EXPECT_EQ(pump(), 0u);
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(UnregisterClassA("Queue", GetModuleHandleA(nullptr)));
}

TEST_F(WindowTest, AWakerHearsOfEveryMessageForItsThread) {
  ASSERT_NE(register_class("Woken"), 0);
  HWND window = create("Woken");
  std::atomic<int> wakes{0};
  // The waker runs once for each post to this thread's queue, at post time, before anything is
  // pumped.
  environment.set_message_waker(GetCurrentThreadId(), [&] { ++wakes; });
  PostMessageA(window, WM_USER, 0, 0);
  PostMessageA(window, WM_USER, 0, 0);
  EXPECT_EQ(wakes.load(), 2);
  environment.set_message_waker(GetCurrentThreadId(), {});
  // With the waker cleared, the post still queues, so pump finds all three messages.
  PostMessageA(window, WM_USER, 0, 0);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(pump(), 3u);
  DestroyWindow(window);
  UnregisterClassA("Woken", GetModuleHandleA(nullptr));
}

// Interface arrivals and removals of the filter's class become WM_DEVICECHANGE on the window's
// thread, each with the interface's user path; another class and a query-remove give nothing.
class DeviceNotificationTest : public WindowTest {
 protected:
  // Builds a full-size interface filter for one class; extra flags are ORed onto window-handle
  // delivery.
  HDEVNOTIFY register_for(HWND window, const GUID& interface_class, DWORD flags = 0) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interface_class;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | flags);
  }

};

TEST_F(DeviceNotificationTest, ArrivalAndRemovalReachTheWindowWhenItsThreadPumps) {
  ASSERT_NE(register_class("OrvaneFirewire"), 0);
  HWND window = create("OrvaneFirewire");
  // Taken after the window exists, so the change counts only the notification handle.
  const size_t handles = process.handle_count();
  HDEVNOTIFY notification = register_for(window, testbus::kWidgetInterface);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(process.handle_count(), handles + 1);
  // A class that no widget interface has, so this registration should never deliver anything.
  const GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  HDEVNOTIFY elsewhere = register_for(window, other);
  ASSERT_NE(elsewhere, nullptr);

  PDEVICE_OBJECT a = plug("A");
  // The arrival is only queued for the window's thread; the procedure does not run on the PnP
  // side.
  EXPECT_TRUE(g_heard.empty());  // nothing runs until the window's thread pumps
  EXPECT_EQ(pump(), 1u);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(g_heard[0].message, WM_DEVICECHANGE);
  EXPECT_EQ(g_heard[0].wparam, DBT_DEVICEARRIVAL);
  EXPECT_EQ(g_heard[0].thread, GetCurrentThreadId());
  EXPECT_TRUE(g_heard[0].widget_class);
  // rfind from position 0 can match only at the start, so this is a prefix check on the path.
  EXPECT_EQ(g_heard[0].name.rfind("\\\\?\\TestBus#Widget#", 0), 0u) << g_heard[0].name;
  EXPECT_NE(g_heard[0].name.find("\\ctl"), std::string::npos);

  unplug(a);
  EXPECT_EQ(pump(), 1u);
  ASSERT_EQ(g_heard.size(), 2u);
  EXPECT_EQ(g_heard[1].wparam, DBT_DEVICEREMOVECOMPLETE);
  // The removal carries the same path as the arrival.
  EXPECT_EQ(g_heard[1].name, g_heard[0].name);

  // Every class when asked; none once unregistered.
  HDEVNOTIFY all = register_for(window, other, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(UnregisterDeviceNotification(notification));
  EXPECT_FALSE(UnregisterDeviceNotification(notification));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  PDEVICE_OBJECT b = plug("B");
  // With the widget filter gone, B's arrival reaches the window only through the all-classes
  // registration, as one message.
  EXPECT_EQ(pump(), 1u);
  EXPECT_TRUE(UnregisterDeviceNotification(all));
  unplug(b);
  // Only elsewhere is still registered, and its class never matches, so the removal gives nothing.
  EXPECT_EQ(pump(), 0u);
  EXPECT_EQ(g_heard.size(), 3u);

  // Left registered and left alive: the process's exit closes both.
  plug("C");
  EXPECT_TRUE(UnregisterDeviceNotification(elsewhere));
  // This registration stays open at the end, so TearDown's destroy_process and leak check cover
  // it.
  EXPECT_NE(register_for(window, testbus::kWidgetInterface), nullptr);
}

TEST_F(DeviceNotificationTest, BadFiltersAndWindowsAreRefused) {
  ASSERT_NE(register_class("Filters"), 0);
  HWND window = create("Filters");
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // Each case changes one thing from a valid request: a size below the 32 the others use, a
  // non-interface device type, flag 1, which the case name calls service handle delivery, or a
  // handle that is no window.
  const struct {
    const char* name;
    HANDLE recipient;
    DWORD size;
    DWORD type;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"short record", window, 28, DBT_DEVTYP_DEVICEINTERFACE, 0, ERROR_INVALID_PARAMETER},
      {"other device type", window, 32, 2, 0, ERROR_INVALID_PARAMETER},
      {"service handle delivery", window, 32, DBT_DEVTYP_DEVICEINTERFACE, 1, ERROR_INVALID_PARAMETER},
      {"no window", reinterpret_cast<HANDLE>(uintptr_t{0x7FF0}), 32, DBT_DEVTYP_DEVICEINTERFACE, 0,
       ERROR_INVALID_WINDOW_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same filter is reused, so both fields are set on every case.
    filter.dbcc_size = c.size;
    filter.dbcc_devicetype = c.type;
    EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, &filter, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  DestroyWindow(window);
  UnregisterClassA("Filters", GetModuleHandleA(nullptr));
}

// Each call a test can plan to fail fails once, with the planned error, and then works again.
TEST_F(WindowTest, PlannedFailuresHitTheNextCallOnce) {
  ASSERT_NE(register_class("Planned"), 0);
  HWND window = create("Planned");
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  const struct {
    const char* function;
    std::function<bool()> call;  // true when it worked
  } cases[] = {
      {"GetModuleHandleA", [] { return GetModuleHandleA(nullptr) != nullptr; }},
      {"RegisterClassExA",
       [&] {
         const bool ok = register_class("Planned2") != 0;
         if (ok) UnregisterClassA("Planned2", GetModuleHandleA(nullptr));
         return ok;
       }},
      {"CreateWindowExA",
       [&] {
         HWND w = create("Planned");
         if (w != nullptr) DestroyWindow(w);
         return w != nullptr;
       }},
      {"RegisterDeviceNotificationA",
       [&] {
         HDEVNOTIFY n = RegisterDeviceNotificationA(window, &filter, 0);
         if (n != nullptr) UnregisterDeviceNotification(n);
         return n != nullptr;
       }},
  };
  // Plans are keyed by function name, so calls to other functions do not use them up: create calls
  // GetModuleHandleA before CreateWindowExA, and the CreateWindowExA plan still fires.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    environment.fail_next_call(c.function, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // Each call cleans up after success, so the second call starts from the same state and must
    // work now that the plan is spent.
    EXPECT_TRUE(c.call());
  }
  DestroyWindow(window);
  UnregisterClassA("Planned", GetModuleHandleA(nullptr));
}

}  // namespace
