// Message-only windows, the thread message queues and device-interface notifications: what user
// code needs to hear that a device interface came or went. A window belongs to the thread that
// created it, and its procedure runs only on that thread, inside DispatchMessageA; a window, a
// notification registration and (setupapi.h) a device-information set each hold a handle of the
// process, so process exit closes what is left.
#pragma once

#include "win32/base.h"
#include "win32/module.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = WORD;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using HMENU = HANDLE;
using HDEVNOTIFY = PVOID;

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

// The parent that makes a window message-only (the only kind of window here).
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(intptr_t{-3});
constexpr int CW_USEDEFAULT = int(0x80000000);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

// ---- device-change messages -----------------------------------------------------------------
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

// A filter carries an empty name; a message's record carries the interface's "\\?\" path, and
// its size covers the name's terminating zero.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);

// Null means the executable's module; a name finds a module the process has loaded (matched as
// LoadLibraryA matches it, no reference taken), else ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR name);

// Classes are per process and module, names compared ignoring case. 0 with
// ERROR_CLASS_ALREADY_EXISTS for a name taken, ERROR_INVALID_PARAMETER for a bad record.
ATOM RegisterClassExA(const WNDCLASSEXA* window_class);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window of it exists.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance);

// Message-only windows only (parent HWND_MESSAGE; others fail with ERROR_NOT_SUPPORTED); the
// calling thread owns the window. No creation messages are sent.
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only the owning thread may destroy a window (else ERROR_ACCESS_DENIED); its queued messages go
// with it.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message for the window's thread; any thread of the process may post.
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The calling thread's queue: null `window` takes every message of the thread, a range of 0..0
// every message number.
BOOL PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove);
// Waits through the platform until a message is queued (virtual time moves meanwhile). 0 for
// WM_QUIT, -1 for a bad argument, otherwise nonzero.
BOOL GetMessageA(LPMSG msg, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* msg);
// Runs the window's procedure on the calling thread; a message's record (a device change) is
// freed once its dispatch returns.
LRESULT DispatchMessageA(const MSG* msg);

// Device-interface notifications to a window of the process, as WM_DEVICECHANGE with
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a DEV_BROADCAST_DEVICEINTERFACE_A record.
// Only the interface class of the filter unless DEVICE_NOTIFY_ALL_INTERFACE_CLASSES.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);
