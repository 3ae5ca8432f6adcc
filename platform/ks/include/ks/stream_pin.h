// The stream side of the stream class as its callers see it: a pin of a stream-class filter is
// opened with raw format bytes, driven by state, property and data requests, and closed. A data
// request carries N stream headers and ends through a completion routine that runs at
// PASSIVE_LEVEL in a system worker thread, never inside the minidriver's completion call, in
// the order the minidriver completed the requests. The user-request layer and the kernel test
// client both sit on these calls.
#pragma once

#include "ks/stream.h"

namespace ks {

struct PinInstance;  // the class's record of one pin

struct DataCompletion {
  NTSTATUS status;
  PKSSTREAM_HEADER headers;  // the caller's headers, DataUsed as the minidriver left it
  ULONG header_count;
  ULONG order;  // 1 for the first request of the pin that completed, then 2, ...
};
using DataCompletionRoutine = void (*)(PVOID context, const DataCompletion& done);

// PASSIVE_LEVEL. Opens stream `index` of the stream-class filter `filter` (any device of its
// stack) with `format_bytes` bytes of format; the class keeps its own copy for the minidriver.
// STATUS_INVALID_PARAMETER when the bytes are shorter than KSDATAFORMAT or disagree with its
// FormatSize, or the filter has no such stream; otherwise the minidriver's answer.
NTSTATUS pin_open(PDEVICE_OBJECT filter, ULONG index, const void* format, ULONG format_bytes,
                  PinInstance** pin);
// PASSIVE_LEVEL. Cancels the pin's data requests, waits until each has completed and its
// routine has run, then sends SRB_CLOSE_STREAM and frees the pin whatever the answer (a pin the
// class already closed because its device went returns STATUS_SUCCESS). A request still
// pending after a minute of machine time is a verifier stop.
NTSTATUS pin_close(PinInstance* pin);

// PASSIVE_LEVEL. Moves the pin to `state` one step at a time (STOP, ACQUIRE, PAUSE, RUN), one
// SRB_SET_STREAM_STATE per step; the first refused step ends it.
NTSTATUS pin_state_set(PinInstance* pin, KSSTATE state);
NTSTATUS pin_state_get(PinInstance* pin, KSSTATE* state);
// PASSIVE_LEVEL. A stream property, checked against the stream's property sets as for device
// properties (STATUS_NOT_FOUND, STATUS_BUFFER_TOO_SMALL) before the minidriver sees it.
NTSTATUS pin_property(PinInstance* pin, bool get, const void* property, ULONG property_bytes,
                      void* data, ULONG data_bytes, ULONG* returned);
// PASSIVE_LEVEL. SRB_INDICATE_MASTER_CLOCK with `clock` (null: no clock).
NTSTATUS pin_master_clock(PinInstance* pin, HANDLE clock);

// PASSIVE_LEVEL. One SRB_WRITE_DATA or SRB_READ_DATA over `count` headers; the caller keeps
// the headers and their buffers until `routine` has run. STATUS_PENDING with the request's id
// in *request (the routine then runs exactly once); an error when nothing was sent.
NTSTATUS pin_data(PinInstance* pin, bool write, PKSSTREAM_HEADER headers, ULONG count,
                  DataCompletionRoutine routine, PVOID context, ULONG_PTR* request);
// ≤ DISPATCH_LEVEL. Hands a pending request to the minidriver's cancel or time-out handler at
// DISPATCH_LEVEL; FALSE when it is no longer pending.
BOOLEAN pin_cancel(PinInstance* pin, ULONG_PTR request);
BOOLEAN pin_time_out(PinInstance* pin, ULONG_PTR request);
// Requests sent and not yet completed.
ULONG pin_pending(PinInstance* pin);
// The stream object the minidriver was given (for tests that look at what it set).
PHW_STREAM_OBJECT pin_stream_object(PinInstance* pin);

}  // namespace ks
