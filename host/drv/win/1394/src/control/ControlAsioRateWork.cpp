// The rate an ASIO session asked for, applied two seconds after the request: the client has
// stopped its streams by then. Counted with the notification work, so the control device stays
// until it has run.
#include "Clock.h"
#include "ConfigDispatchLock.h"
#include "Control.h"
#include "Settings.h"
#include "WorkItem.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

constexpr ULONG kAsioRateTag = PoolTag("AsRt");
constexpr LONGLONG kRateDelay = 2 * kOneSecond;

struct AsioRateWork {
  SystemObject* sys;
  // The requester's file object, only compared: a reference would hold its close back, and with
  // it the control device's end at an unload. Should the handle go and a new file object take
  // its address within the two seconds, that one's session counts as the requester's.
  PFILE_OBJECT file;
};

// Under the configuration and dispatch mutexes.
void rate_apply(SystemObject& sys, ULONG index) {
  if (!NT_SUCCESS(settings_write(sys.service_path, kSettingSampleRateIndex, index))) {
    DbgPrint("OrvaneFirewire: the ASIO rate %u Hz could not be stored\n",
             unsigned(sys.asio_requested_rate));
    return;
  }
  children_rate_changed(sys, format::rate_index_to_hz(index));
  // A failed raise leaves the old buffer size; the rebuild still has to follow the new rate.
  buffer_size_raise(sys);
  if (sys.device_count == 0) return;
  if (NT_SUCCESS(rate_band_check(sys, index)))
    reconfiguration_request(sys, true);
  else
    rate_band_leave(sys);
}

void asio_rate_work(WorkItem* block, PVOID context) {
  auto* work = static_cast<AsioRateWork*>(context);
  SystemObject& sys = *work->sys;
  delay(kRateDelay);
  {
    ConfigDispatchLock lock(sys);
    const ULONG hz = sys.asio_requested_rate;
    // A child stream or another locking session may have opened during the wait.
    if (asio_rate_locked(sys, work->file))
      DbgPrint("OrvaneFirewire: the ASIO rate %u Hz is not applied: the rate is locked now\n",
               unsigned(hz));
    else
      rate_apply(sys, format::rate_sfc_checked(hz));  // in the caps when it was asked for
  }
  ExFreePoolWithTag(work, kAsioRateTag);
  InterlockedDecrement(&sys.notification_work_outstanding);
  work_item_free(block);
}

}  // namespace

NTSTATUS asio_rate_work_queue(SystemObject& sys, PFILE_OBJECT file) {
  auto* work = static_cast<AsioRateWork*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioRateWork), kAsioRateTag));
  if (work == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  WorkItem* block = work_item_allocate(asio_rate_work, work);
  if (block == nullptr) {
    ExFreePoolWithTag(work, kAsioRateTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  work->sys = &sys;
  work->file = file;
  InterlockedIncrement(&sys.notification_work_outstanding);
  work_item_queue(block);
  return STATUS_SUCCESS;
}

}  // namespace orvane
