// Event objects of the kernel's object manager, reached through handles of the calling process.
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/sync.h"

namespace {

// Creates an unnamed event and returns its handle in the calling process. Any non-null name fails
// with ERROR_NOT_SUPPORTED before an object exists, and every failure returns null rather than
// INVALID_HANDLE_VALUE.
HANDLE create_event(BOOL manual_reset, BOOL initial_state, bool named) {
  kern::Process& process = win32::user_process();
  if (named) {
    win32::fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The environment can hand back an error code for this creation. When it does, that code becomes
  // the last error and no event is made.
  if (const auto error = win32::Environment::of(process.kernel()).next_event_creation()) {
    win32::fail(*error);
    return nullptr;
  }
  auto* event = static_cast<PKEVENT>(kern::ob_create_object(ExEventObjectType, sizeof(KEVENT)));
  if (event == nullptr) {
    win32::fail_status(STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  // manual_reset picks a notification event, which stays signaled until reset. Otherwise it is a
  // synchronization event, which resets itself when it releases a waiter.
  KeInitializeEvent(event, manual_reset ? NotificationEvent : SynchronizationEvent,
                    initial_state ? TRUE : FALSE);
  HANDLE handle = process.insert(event, EVENT_ALL_ACCESS);
  ObDereferenceObject(event);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Runs `change` on the event behind `handle` if the handle may modify it.
template <typename Change>
BOOL modify_event(HANDLE handle, Change change) {
  win32::user_process();
  PVOID object = nullptr;
  // The call requires EVENT_MODIFY_STATE and the event type, so a handle to another object type,
  // or one opened without modify access, fails through fail_status. The reference taken here keeps
  // the event alive while change runs, and it is dropped afterwards.
  const NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, ExEventObjectType,
                                                    UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return win32::fail_status(status);
  change(static_cast<PKEVENT>(object));
  ObDereferenceObject(object);
  return TRUE;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  return create_event(manual_reset, initial_state, name != nullptr);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return create_event(manual_reset, initial_state, name != nullptr);
}

BOOL SetEvent(HANDLE event) {
  // IO_NO_INCREMENT gives released waiters no priority boost, and FALSE says no wait call follows
  // at once.
  return modify_event(event, [](PKEVENT e) { KeSetEvent(e, IO_NO_INCREMENT, FALSE); });
}

BOOL ResetEvent(HANDLE event) {
  return modify_event(event, [](PKEVENT e) { KeClearEvent(e); });
}
