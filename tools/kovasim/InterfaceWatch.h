// An application's ear for its device: a message-only window of the calling process that hears
// the interfaces of one class arrive and go (device-interface notices), as a Windows audio
// application does. Made, polled and destroyed on the same thread, inside the process's scope.
#pragma once

#include <string>
#include <vector>

#include "win32/window.h"

namespace kovasim {

class InterfaceWatch {
 public:
  struct Notice {
    bool arrived;      // false: the interface went
    std::string path;  // its "\\?\" path
  };

  // `name` names the window class (unique per process).
  InterfaceWatch(const GUID& interface_class, std::string name);
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  // False when the window or the registration could not be made (the application then only
  // notices a device that went by its requests failing).
  bool listening() const { return notification_ != nullptr; }
  // The notices that came since the last call, in order.
  std::vector<Notice> take();

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::string class_name_;
  HINSTANCE instance_ = nullptr;
  bool registered_ = false;
  HWND window_ = nullptr;
  HDEVNOTIFY notification_ = nullptr;
  std::vector<Notice> notices_;
};

// Paths compared as Windows compares them: letter case aside.
bool same_path(const std::string& a, const std::string& b);

}  // namespace kovasim
