// The system object's window, arrival thread and scan.
#include "system_impl.h"

#include <cstddef>
#include <cstring>
#include <source_location>
#include <vector>

#include "kova/interface.h"
#include "lock.h"
#include "pal.h"

namespace vesk::kova {

namespace {
// Function name carried by the exceptions that create raises.
constexpr const char* kCreate = "vesk::kova::system_impl::create";
// Function name carried by the arrival thread's exceptions, both those it raises and the one
// arrival_thread_failure builds.
constexpr const char* kArrivalThread = "thread_device_arrival_removal";

// Set under the lock by the system that holds the process's window class and arrival event.
bool g_system_exists = false;

// Copies the library's interface GUID into the Windows GUID layout, the last eight bytes one at a
// time.
GUID interface_class() {
  const auto& id = ::kova::kDeviceInterface;
  GUID guid{id.data1, id.data2, id.data3, {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = id.data4[i];
  return guid;
}

// A device-information set, destroyed with its scope.
class device_info_set {
 public:
  device_info_set() {
    const GUID guid = interface_class();
    // Lists only present devices that expose the interface class; on failure the handle is
    // INVALID_HANDLE_VALUE, which valid() rejects.
    set_ = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  }
  ~device_info_set() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  device_info_set(const device_info_set&) = delete;
  device_info_set& operator=(const device_info_set&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

// The default argument records where it is called, so the exception points at the catch in
// run_arrivals.
xptn_internal arrival_thread_failure(std::source_location site = std::source_location::current()) {
  return xptn_internal(site.file_name(), int(site.line()), kArrivalThread,
                       xptn_internal::kDescription, xptn_internal::kClassPath);
}
}  // namespace

// Shared by the window procedure, which only signals it, and the arrival thread, which waits on
// it; null while no system holds it.
std::atomic<HANDLE> system_impl::static_event_device_arrival_removal{nullptr};

system_impl::system_impl() = default;

system_impl::~system_impl() {
  stop();
}

// The claim comes first and under the lock, so a second system fails with xptn_resource before it
// touches the shared event. A later failure leaves partial state that stop() undoes.
void system_impl::create() {
  {
    lock_guard guard(this);
    if (g_system_exists) raise<xptn_resource>(kCreate, "g_system_exists");
    g_system_exists = true;
    claimed_ = true;
  }
  // Auto-reset and unsignaled: each wait consumes the signal, so several signals during one scan
  // lead to a single further pass.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!event) raise<xptn_resource>(kCreate, "!static_event_device_arrival_removal");
  static_event_device_arrival_removal.store(event);

  // Set before the thread starts, so a wake does not find it stopped.
  m_running.store(true);
  m_hThread = CreateThread(nullptr, 0, &system_impl::thread_device_arrival_removal, this, 0,
                           nullptr);
  if (!m_hThread) raise<xptn_resource>(kCreate, "!m_hThread");

  instance_ = GetModuleHandleA(nullptr);
  if (!instance_) raise<xptn_resource>(kCreate, "!hInstance");

  WNDCLASSEXA wndcls{};
  wndcls.cbSize = sizeof wndcls;
  wndcls.lpfnWndProc = &system_impl::window_procedure;
  wndcls.hInstance = instance_;
  wndcls.lpszClassName = kSystemBusId;
  if (!RegisterClassExA(&wndcls)) raise<xptn_resource>(kCreate, "!::RegisterClassEx(&wndcls)");
  class_registered_ = true;

  // HWND_MESSAGE makes a message-only window: it is never shown but still receives
  // WM_DEVICECHANGE.
  m_hWnd = CreateWindowExA(0, kSystemBusId, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE, nullptr, instance_,
                           nullptr);
  if (!m_hWnd) raise<xptn_resource>(kCreate, "!m_hWnd");

  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interface_class();
  m_hDevNotify = RegisterDeviceNotificationA(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (!m_hDevNotify) raise<xptn_resource>(kCreate, "!m_hDevNotify");

  // The first scan runs on the caller's thread; update follows only when the scan reports a
  // change.
  if (scan()) update();
}

// Each handle is cleared after its release, so a later call, as from the destructor after quiesce,
// does nothing more. The window and notifications go first, so the window procedure raises no
// further signal while the thread ends.
void system_impl::stop() {
  if (m_hDevNotify) UnregisterDeviceNotification(m_hDevNotify);
  m_hDevNotify = nullptr;
  if (m_hWnd) DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
  if (class_registered_) UnregisterClassA(kSystemBusId, instance_);
  class_registered_ = false;
  if (m_hThread) {
    // Clearing m_running before the signal makes the woken thread return instead of scanning.
    m_running.store(false);
    if (HANDLE event = static_event_device_arrival_removal.load()) SetEvent(event);
    // The thread polls the lock, so a caller holding it still sees the thread end.
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  // A system whose claim failed leaves the shared event and flag to the system that holds them.
  if (!claimed_) return;
  if (HANDLE event = static_event_device_arrival_removal.exchange(nullptr)) CloseHandle(event);
  lock_guard guard(this);
  g_system_exists = false;
  claimed_ = false;
}

LRESULT CALLBACK system_impl::window_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  // Only arrival and complete removal wake the thread; the scan itself runs there, not in the
  // window procedure.
  if (message == WM_DEVICECHANGE &&
      (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
    if (HANDLE event = static_event_device_arrival_removal.load()) SetEvent(event);
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

DWORD WINAPI system_impl::thread_device_arrival_removal(LPVOID parameter) {
  auto* system = static_cast<system_impl*>(parameter);
  // Any exception that reaches here ends the thread with 0; failures during a scan are reported by
  // run_arrivals.
  try {
    if (!system) raise<xptn_internal>(kArrivalThread, "!system");
    system->run_arrivals();
  } catch (...) {
  }
  return 0;
}

bool system_impl::lock_while_running() {
  // Polls with 1 ms sleeps instead of blocking, so stop() called by a thread that holds the lock
  // can still end this one. Returns true only with the lock held and the system still running.
  while (!try_lock()) {
    if (!m_running.load()) return false;
    pal::sleep(1);
  }
  if (m_running.load()) return true;
  unlock(this);
  return false;
}

void system_impl::run_arrivals() {
  for (;;) {
    WaitForSingleObject(static_event_device_arrival_removal.load(), INFINITE);
    // A wake from stop() sees m_running false and returns before taking the lock.
    if (!m_running.load()) return;
    if (!lock_while_running()) return;
    held_lock held(this);
    try {
      // A failure goes to on_error, and the loop goes on to wait for the next signal.
      if (scan()) update();
    } catch (const vesk::exception::base& failure) {
      on_error(failure);
    } catch (...) {
      on_error(arrival_thread_failure());
    }
  }
}

// Only the first interface instance is checked. If one is present, the single bus keyed by
// kSystemBusId is offered, and bus_arrival returns false when it is already listed.
bool system_impl::scan() {
  device_info_set set;
  if (!set.valid()) return false;
  lock_guard guard(this);
  if (device_path(set.get(), 0).empty()) return false;
  return bus_arrival(kSystemBusId);
}

// The id is ignored: any present instance of the interface counts, matching the single bus that
// scan offers.
bool system_impl::present(const std::string&) {
  device_info_set set;
  if (!set.valid()) return false;
  lock_guard guard(this);
  return !device_path(set.get(), 0).empty();
}

std::string system_impl::device_path(HDEVINFO set, DWORD index) {
  const GUID guid = interface_class();
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) return {};
  DWORD required = 0;
  // This first call only asks for the size; its failure is expected and shows in required.
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
  // A size too small for the header leaves nothing to read.
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return {};
  std::vector<char> buffer(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) return {};
  const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  // strnlen bounds the path by the bytes after DevicePath. For example, required 100 with
  // DevicePath at offset 4 caps the length at 96, so an unterminated path is not read past the
  // buffer.
  return std::string(detail->DevicePath, strnlen(detail->DevicePath, required - offset));
}

}  // namespace vesk::kova
