// ASIO sessions: the sample rate a client checks and sets. A session may change the rate it
// streams at itself, but not under another locking session or a child audio stream; the change
// is applied two seconds later by a work item, which asks the same question again.
#include "Control.h"
#include "Settings.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

bool rate_in_caps(const SystemObject& sys, ULONG index) {
  return index < format::kRateIndexUnknown && (sys.rate_caps & (1u << index)) != 0;
}

}  // namespace

bool asio_rate_locked(const SystemObject& sys, PFILE_OBJECT file) {
  if (sys.wdm_streams != 0) return true;
  ULONG others = sys.asio_open - sys.asio_open_no_lock;
  // The caller's own locking session is not in its way (a handle holds at most one session).
  for (const ASIO_CLIENT& c : sys.asio)
    if (file != nullptr && c.file == file && c.open && c.no_lock == 0 && others > 0) --others;
  return others != 0;
}

NTSTATUS asio_sample_rate_check(SystemObject& sys, ControlRequest& request) {
  const ULONG index = format::rate_sfc_checked(request.as<ASIO_SAMPLE_RATE>().rate);
  if (asio_rate_locked(sys, request.file)) {
    // Locked: only the rate stored now may be chosen.
    ULONG stored = kDefaultSampleRateIndex;
    if (settings_read(sys.service_path, kSettingSampleRateIndex, &stored,
                      kDefaultSampleRateIndex) != STATUS_SUCCESS ||
        index != stored)
      return STATUS_INVALID_PARAMETER;
  }
  return rate_in_caps(sys, index) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS asio_sample_rate_set(SystemObject& sys, ControlRequest& request) {
  ASIO_SAMPLE_RATE& record = request.as<ASIO_SAMPLE_RATE>();
  const ULONG index = format::rate_sfc_checked(record.rate);
  ULONG stored = kDefaultSampleRateIndex;
  NTSTATUS status =
      settings_read(sys.service_path, kSettingSampleRateIndex, &stored, kDefaultSampleRateIndex);
  if (status != STATUS_SUCCESS) return status;
  if (index == stored) {
    record.status = kova::kAsioStatusOk;
    return STATUS_SUCCESS;
  }
  if (asio_rate_locked(sys, request.file)) return STATUS_UNSUCCESSFUL;
  // A nonzero lock mode keeps the rate where the user put it.
  ULONG lock_mode = kDefaultSampleRateLockMode;
  if (settings_read(sys.service_path, kSettingSampleRateLockMode, &lock_mode,
                    kDefaultSampleRateLockMode) != STATUS_SUCCESS ||
      lock_mode != 0)
    return STATUS_UNSUCCESSFUL;
  if (!rate_in_caps(sys, index)) return STATUS_INVALID_PARAMETER;

  status = asio_rate_work_queue(sys, request.file);
  if (!NT_SUCCESS(status)) return status;
  // Read by the work item under the dispatch mutex, which this handler holds.
  sys.asio_requested_rate = record.rate;
  record.status = kova::kAsioStatusOk;
  return STATUS_SUCCESS;
}

}  // namespace orvane
