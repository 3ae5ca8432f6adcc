// The system object: it notices when devices carrying the bus driver's device interface come and
// go, and then scans. A message-only window receives the device-change messages on the thread
// that created the system (that thread must pump its messages) and wakes the arrival thread,
// which scans and, when the scan changed something, updates. The template over it keeps the list
// of buses and makes them.
#pragma once

#include <atomic>
#include <string>

#include "base.h"
#include "vesk/exception.h"
#include "win32/setupapi.h"
#include "win32/windows.h"

namespace vesk::kova {

// The window class name, which is also the id of the one bus.
inline constexpr const char* kSystemBusId = "OrvaneFirewire";

class system_impl : public base {
 public:
  system_impl();
  virtual ~system_impl();

  // Under the lock: the bus arrival when an interface is present; true when it made a bus.
  virtual bool scan();
  virtual void update() {}
  // Receives what the arrival thread caught; the thread then waits for the next message.
  virtual void on_error(const vesk::exception::base&) {}
  // Once, on the thread that will pump the window's messages: the arrival event and thread, the
  // window and its notification registration, then the first scan. Throws xptn_resource for a
  // resource it cannot make, and when another system of the process exists; what it made is
  // undone by the destructor.
  virtual void create();
  virtual bool bus_arrival(const std::string& id) = 0;
  // Whether any present device has the interface; the id is not looked at (one bus). A failed
  // enumeration reads as none.
  virtual bool present(const std::string& id);

  // The device path of interface `index` in `set`; empty when there is none. The detail is sized
  // from the size the path needs, so a long path is still a path.
  static std::string device_path(HDEVINFO set, DWORD index);
  // The message-only window (null before `create` made it and after `stop`).
  HWND window() const { return m_hWnd; }

 protected:
  // Undoes `create`: the registration, the window and its class, then ends and joins the arrival
  // thread, closes the event and lets another system be created. The most-derived destructor
  // calls it first, so that no scan runs on a half-destroyed object; the base destructor calls it
  // again (it does nothing the second time).
  void stop();

 private:
  static DWORD WINAPI thread_device_arrival_removal(LPVOID system);
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam);
  void run_arrivals();
  // Takes the library's lock by polling, so that a destructor holding it can still end this
  // thread; false when the system is stopping.
  bool lock_while_running();

  HWND m_hWnd = nullptr;
  HDEVNOTIFY m_hDevNotify = nullptr;
  HANDLE m_hThread = nullptr;
  HINSTANCE instance_ = nullptr;
  bool class_registered_ = false;
  bool claimed_ = false;  // this system holds the process's one system slot
  std::atomic<bool> m_running{false};

  // One per process: set by the window procedure on every interface arrival or removal.
  static std::atomic<HANDLE> static_event_device_arrival_removal;
};

}  // namespace vesk::kova
