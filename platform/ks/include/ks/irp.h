// The decoder of user requests both classes share. A class installs it as its driver's create,
// cleanup, close and device-control routines and fills in a dispatch table; the decoder checks
// and copies what the caller sent, so no routine of the table sees a user pointer except a stream
// header's Data (the caller's buffer, as the platform leaves it).
//
// - A create without a related file opens a filter; FileName is "\<reference string>".
// - A create relative to a filter named KSSTRING_Pin "\" + KSPIN_CONNECT + data format opens a
//   pin; the connect and the whole format (FormatSize bytes) are checked against the name's length
//   and handed over as a pool copy.
// - IOCTL_KS_PROPERTY: the KSPROPERTY (input) and the data (output buffer) in one system buffer;
//   a SET's data is copied in, a GET's copied back (IoStatus.Information bytes).
// - IOCTL_KS_WRITE_STREAM / READ_STREAM on a pin: the headers (output buffer, all of one Size) in
//   a system buffer copied back whole when the request succeeds, so DataUsed reaches the caller.
#pragma once

#include "kernel/wdm.h"
#include "ks/io.h"

namespace ks {

enum class ObjectKind : uintptr_t { none = 0, filter = 1, pin = 2 };

// A routine returning STATUS_PENDING owns the IRP (marked pending) and completes it later; any
// other status is the request's and the decoder completes it with IoStatus.Information as the
// routine left it. All run at PASSIVE_LEVEL except `cancel`.
struct Dispatch {
  // `reference` without its leading backslash (empty for none). `file->FsContext` is the class's.
  NTSTATUS (*open_filter)(PDEVICE_OBJECT device, PFILE_OBJECT file, const UNICODE_STRING* reference);
  NTSTATUS (*open_pin)(PDEVICE_OBJECT device, PFILE_OBJECT pin, PFILE_OBJECT filter,
                       const KSPIN_CONNECT* connect, const KSDATAFORMAT* format, ULONG format_size);
  // IRP_MJ_CLOSE of a filter or pin the class opened (pending requests are gone by then).
  void (*close)(PDEVICE_OBJECT device, PFILE_OBJECT file, ObjectKind kind);
  // `data` holds `data_size` bytes (the caller's for a SET, zeros for a GET); Information is the
  // number of bytes of a GET's answer.
  NTSTATUS (*property)(PDEVICE_OBJECT device, PIRP irp, PFILE_OBJECT file, ObjectKind kind,
                       const KSPROPERTY* property, ULONG property_size, void* data,
                       ULONG data_size);
  // `count` headers of `header_size` bytes each (at least sizeof(KSSTREAM_HEADER)), in pool.
  // Complete with complete_stream.
  NTSTATUS (*stream)(PDEVICE_OBJECT device, PIRP irp, PFILE_OBJECT pin, bool write,
                     KSSTREAM_HEADER* headers, ULONG count, ULONG header_size);
  // A pended request made cancellable with pend_cancelable is cancelled: at DISPATCH_LEVEL, the
  // cancel spin lock already released. The class completes it (or knows it is completing).
  void (*cancel)(PDEVICE_OBJECT device, PIRP irp);
};

// The first member of the device extension of every device the decoder serves.
struct DeviceHeader {
  const Dispatch* dispatch;
};

// Points the driver's create, cleanup, close and device-control routines at the decoder.
void install_decoder(PDRIVER_OBJECT driver);

ObjectKind kind_of(PFILE_OBJECT file);

// Marks `irp` pending with a cancel routine that calls Dispatch::cancel; returns STATUS_PENDING
// for the routine to return. Returns STATUS_CANCELLED (nothing pended) when the IRP was already
// cancelled: then the caller completes it. Call it, and queue the IRP, under the lock that guards
// the class's queue: Dispatch::cancel may run as soon as the routine is set and takes that lock
// to unlink the IRP.
NTSTATUS pend_cancelable(PIRP irp);
// Before completing a request pended with pend_cancelable: false when its cancel routine runs or
// has run (the cancel path completes it then).
bool take_for_completion(PIRP irp);
// Completes a stream request: on success the headers go back to the caller (DataUsed with them).
void complete_stream(PIRP irp, NTSTATUS status);

// What a class knows of its filter's pins, for the Pin items both classes answer alike.
class PinFacts {
 public:
  virtual ULONG pin_count() = 0;
  // Only called with pin < pin_count().
  virtual KSPIN_CINSTANCES instances(ULONG pin) = 0;
  virtual KSPIN_DATAFLOW dataflow(ULONG pin) = 0;
  virtual ULONG range_count(ULONG pin) = 0;
  virtual const KSDATARANGE* range(ULONG pin, ULONG index) = 0;
  // The format for one of the caller's ranges (checked to lie within the request): STATUS_NO_MATCH
  // to try the next; anything else is the answer, `returned` its bytes.
  virtual NTSTATUS intersect(ULONG pin, const KSDATARANGE* caller_range, void* data,
                             ULONG data_size, ULONG* returned) = 0;

 protected:
  ~PinFacts() = default;
};

// Answers a GET of a filter's Pin item (CTYPES, CINSTANCES, DATAFLOW, DATARANGES,
// DATAINTERSECTION) into `data`, IoStatus.Information its bytes; STATUS_NOT_FOUND for others.
NTSTATUS answer_pin_item(PinFacts& facts, PIRP irp, const KSPROPERTY* property,
                         ULONG property_size, void* data, ULONG data_size);

// Upper bounds on what a caller may make the decoder copy.
inline constexpr uint64_t kMaxPropertyBytes = 1 << 20;
inline constexpr uint64_t kMaxStreamHeaders = 64;

}  // namespace ks
