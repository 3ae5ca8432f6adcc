/*
 * Keeps an application's device-interface watch: the constructor registers a window class, makes a
 * message-only window, files the window under its handle in a process-wide table and asks Windows
 * for arrival and removal notices of one interface class. The window procedure is static, so it
 * finds its watch through that table and appends each notice to the watch's list. take() pumps the
 * window's queued messages on the calling thread, which runs the procedure, then hands over the
 * list and empties it. The destructor undoes the steps in reverse order: the notice registration,
 * then the window and its table entry, then the class.
 */
#include "InterfaceWatch.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kovasim {

namespace {

// The window procedure has no context of its own: each window's watch, by handle.
std::mutex g_lock;
// A function-local static, so the table is built on first use whatever order the statics of other
// files are set up in.
std::unordered_map<HWND, InterfaceWatch*>& watches() {
  static std::unordered_map<HWND, InterfaceWatch*> map;
  return map;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

InterfaceWatch::InterfaceWatch(const GUID& interface_class, std::string name)
    : class_name_(std::move(name)) {
  instance_ = GetModuleHandleA(nullptr);
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &InterfaceWatch::procedure;
  window_class.hInstance = instance_;
  window_class.lpszClassName = class_name_.c_str();
  registered_ = RegisterClassExA(&window_class) != 0;
  // A class name already registered in this process makes registration fail; then no window or
  // notice registration is made and listening() stays false.
  if (!registered_) return;
  window_ = CreateWindowExA(0, class_name_.c_str(), nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE, nullptr, instance_,
                            nullptr);
  // Without a window there is no table entry and no notice registration; the destructor still
  // unregisters the class.
  if (window_ == nullptr) return;
  {
    std::lock_guard guard(g_lock);
    // The entry must exist before any message is dispatched, or the procedure finds no watch and
    // drops the notice.
    watches()[window_] = this;
  }
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interface_class;
  notification_ = RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

InterfaceWatch::~InterfaceWatch() {
  if (notification_ != nullptr) UnregisterDeviceNotification(notification_);
  if (window_ != nullptr) {
    DestroyWindow(window_);
    std::lock_guard guard(g_lock);
    // Erasing the entry keeps a later window that gets the same handle value from reaching this
    // destroyed watch.
    watches().erase(window_);
  }
  if (registered_) UnregisterClassA(class_name_.c_str(), instance_);
}

std::vector<InterfaceWatch::Notice> InterfaceWatch::take() {
  MSG msg;
  // Only this window's messages are taken, each one removed; DispatchMessageA calls the procedure
  // on this thread before returning, so notices_ is filled here and read below without a lock.
  while (window_ != nullptr && PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // Returns the collected notices and leaves an empty list for the next call.
  return std::exchange(notices_, {});
}

LRESULT CALLBACK InterfaceWatch::procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
  // lparam is checked first because the record is read through it; only arrivals and completed
  // removals count.
  if (message == WM_DEVICECHANGE && lparam != 0 &&
      (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lparam);
    InterfaceWatch* watch = nullptr;
    {
      std::lock_guard guard(g_lock);
      const auto found = watches().find(window);
      if (found != watches().end()) watch = found->second;
    }
    // The broadcast header may carry another device type; only interface records have a dbcc_name
    // to copy.
    if (watch != nullptr && record->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
      watch->notices_.push_back({wparam == DBT_DEVICEARRIVAL, record->dbcc_name});
  }
  // Every message, handled or not, also goes to the default procedure.
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace kovasim
