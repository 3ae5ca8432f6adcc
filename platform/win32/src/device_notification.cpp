// Device-interface notifications to a window: each registration listens to the PnP manager's
// interface notices, which come on the PnP thread; the listener only posts WM_DEVICECHANGE to the
// window, so the window procedure runs on the window's own thread when it pumps.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "kernel/emu/Object.h"
#include "kernel/emu/Pnp.h"
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/window.h"
#include "window_state.h"

namespace {

using win32::WindowState;

// What a notice needs to reach its window. The PnP manager may still call a listener it copied
// just before the registration went, so the listener holds this and checks `live` first.
struct Target {
  std::mutex lock;
  bool live = true;
  WindowState* state;
  uint32_t process;
  HWND window;
  GUID interface_class;
  bool all_classes;
};

// A registration's object in its process's handle table.
struct NotificationObject {
  kern::Kernel* kernel;
  uint64_t subscription;
  std::shared_ptr<Target>* target;  // heap, owned by the object
};

void notification_delete(PVOID body) {
  auto* n = static_cast<NotificationObject*>(body);
  if (n->target == nullptr) return;
  n->kernel->pnp().unsubscribe(n->subscription);
  {
    std::lock_guard guard((*n->target)->lock);
    (*n->target)->live = false;
  }
  delete n->target;
}

OBJECT_TYPE g_notification_type = {"DeviceNotification", PoolTag("DevN"), notification_delete,
                                   nullptr, 0, 0, 0, 0};

// The message's record: the class and the "\\?\" path, sized to the path's terminating zero.
std::shared_ptr<void> broadcast_record(const kern::InterfaceNotice& notice) {
  const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + notice.user_link.size() + 1;
  std::shared_ptr<unsigned char[]> memory(new unsigned char[std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A))]());
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(memory.get());
  record->dbcc_size = DWORD(size);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_classguid = notice.interface_class;
  char* name = record->dbcc_name;
  for (char16_t c : notice.user_link) *name++ = c < 0x80 ? char(c) : '?';
  *name = 0;
  return memory;
}

void deliver(Target& target, const kern::InterfaceNotice& notice) {
  if (!target.all_classes && !(notice.interface_class == target.interface_class)) return;
  std::shared_ptr<void> record = broadcast_record(notice);
  const LPARAM lparam = reinterpret_cast<LPARAM>(record.get());
  {
    std::lock_guard guard(target.lock);
    if (!target.live) return;
  }
  // Outside the lock: the post may wake a host that pumps at once. A message posted just as the
  // registration goes finds its window or is dropped.
  target.state->post(target.process, target.window, WM_DEVICECHANGE,
                     notice.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, lparam,
                     std::move(record));
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
  kern::Process& process = win32::user_process();
  if (const auto error =
          win32::Environment::of(process.kernel()).next_call_failure("RegisterDeviceNotificationA")) {
    win32::fail(*error);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE ||
      header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WindowState& state = WindowState::of(process.kernel());
  const HWND window = static_cast<HWND>(recipient);
  if (!state.window(process.id(), window)) {
    win32::fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto* body = static_cast<NotificationObject*>(
      kern::ob_create_object(&g_notification_type, sizeof(NotificationObject)));
  if (body == nullptr) {
    win32::fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto target = std::make_shared<Target>();
  target->state = &state;
  target->process = process.id();
  target->window = window;
  target->interface_class = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
  target->all_classes = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  body->kernel = &process.kernel();
  body->subscription = process.kernel().pnp().subscribe(
      [target](const kern::InterfaceNotice& notice) { deliver(*target, notice); });
  body->target = new std::shared_ptr<Target>(std::move(target));
  HANDLE handle = process.insert(body, 0);
  ObDereferenceObject(body);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  kern::Process& process = win32::user_process();
  PVOID body = nullptr;
  ACCESS_MASK granted = 0;
  if (!NT_SUCCESS(process.reference(notification, &body, &granted)))
    return win32::fail(ERROR_INVALID_HANDLE);
  const bool ours = kern::ob_header(body)->type == &g_notification_type;
  ObDereferenceObject(body);
  if (!ours) return win32::fail(ERROR_INVALID_HANDLE);
  process.close(notification);
  return TRUE;
}
