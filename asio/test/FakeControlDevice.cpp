/*
 * Emulates the bus driver's control device inside the emulated kernel so the ASIO module can be
 * tested without the real bus stack. The constructor loads a driver whose entry creates the device
 * and its link. Creates, cleanups and closes are counted in dispatch_file, and scripted refusals
 * are applied there. Device controls go through dispatch_control to control(), which records each
 * input, applies the Answer scripted for that code, fills the reply record, and on a successful
 * open maps a zeroed page of FakeSharedWords into the calling process. The static routines reach
 * the instance only through g_fake, and every member they or the test touch is guarded by lock_.
 */
#include "FakeControlDevice.h"

#include <cstring>

#include "kernel/emu/Io.h"
#include "kova/control_codes.h"
#include "kova/interface.h"

namespace orvane::asio::testing {

namespace {

constexpr ULONG kTag = 0x6B616646;    // "Fak" + 'k'
FakeControlDevice* g_fake = nullptr;  // the driver entry needs it; tests run one at a time

// `information` is the number of bytes buffered I/O copies back to the caller. The status is
// returned, so a dispatch routine can return this call's result directly.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Truncates to 32 bits because the records carry user addresses as 32-bit words. The session
// widens them back through word_at.
uint32_t address_of(const void* user) {
  return uint32_t(reinterpret_cast<uintptr_t>(user));
}

// Where each record carries its status word; npos: none.
size_t status_offset(uint32_t code) {
  switch (code) {
    case kova::kIoctlAsioOpen:
    case kova::kIoctlAsioInfoGet:
      return offsetof(ASIO_OPEN, status);
    case kova::kIoctlAsioBuffersCreate:
      return offsetof(ASIO_BUFFERS, status);
    case kova::kIoctlAsioBuffersDispose:
    case kova::kIoctlAsioStart:
    case kova::kIoctlAsioStop:
    case kova::kIoctlAsioClose:
      return offsetof(ASIO_CONTROL, status);
    case kova::kIoctlAsioBufferSizeGet:
      return offsetof(ASIO_BUFFER_SIZE, status);
    case kova::kIoctlAsioSampleRateSet:
      return offsetof(ASIO_SAMPLE_RATE, status);
    default:
      return size_t(-1);
  }
}

}  // namespace

FakeControlDevice::FakeControlDevice(kern::Kernel& kernel)
    : kernel_(kernel), values_(std::make_unique<ASIO_OPEN>()) {
  // Zeroed first, so any field not set below reads as 0. Tests may change these values through
  // values() before the module opens a session.
  std::memset(values_.get(), 0, sizeof(ASIO_OPEN));
  values_->sample_rate = 48000;
  values_->double_buffer = 512;
  values_->timing1 = 1536;
  values_->timing2 = 384;
  values_->output_latency = 700;
  values_->input_latency = 600;
  values_->outputs = 8;
  values_->inputs = 6;
  // Must be set before load_driver: from then on, requests can reach the static dispatch routines,
  // which find the instance only through g_fake.
  g_fake = this;
  kernel_.io().load_driver("FakeOrvaneFirewire", driver_entry,
                           u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Fake",
                           &driver_);
}

FakeControlDevice::~FakeControlDevice() {
  if (driver_ != nullptr) kernel_.io().unload_driver(driver_);
  g_fake = nullptr;
}

NTSTATUS FakeControlDevice::driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\OrvaneFirewire");
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
  PDEVICE_OBJECT device = nullptr;
  // Device extension size 0: all state lives in the FakeControlDevice instance, not in the device.
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // With buffered I/O the input arrives in SystemBuffer, and Information bytes of that buffer are
  // copied back as output; control() depends on this.
  device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  // If the link cannot be made, the device is deleted so that a failed load leaves no device
  // behind.
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

void FakeControlDevice::unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
  IoDeleteSymbolicLink(&link);
  while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS FakeControlDevice::dispatch_file(PDEVICE_OBJECT, PIRP irp) {
  FakeControlDevice& fake = *g_fake;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  std::lock_guard guard(fake.lock_);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      // The attempt is counted and timestamped before any refusal, so tests can check how often,
      // and how far apart, the module retries.
      ++fake.create_attempts_;
      fake.create_times_.push_back(KeQueryInterruptTime());
      // A refused create completes with refusal_ and does not count as an open handle.
      if (fake.refused_opens_ > 0) {
        --fake.refused_opens_;
        return complete(irp, fake.refusal_, 0);
      }
      ++fake.open_handles_;
      break;
    case IRP_MJ_CLEANUP:
      // The handle goes: its session ends with it, in the process that mapped the words.
      if (stack->FileObject == fake.session_file_) fake.session_close();
      break;
    case IRP_MJ_CLOSE:
      // The count falls only at close. Cleanup comes earlier and changes it not at all.
      --fake.open_handles_;
      break;
    default:
      break;
  }
  return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS FakeControlDevice::dispatch_control(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // lock_ is held for the whole request, so script and record calls from the test wait until the
  // request is finished.
  std::lock_guard guard(g_fake->lock_);
  return g_fake->control(irp, stack->Parameters.DeviceIoControl.IoControlCode, buffer, in, out);
}

NTSTATUS FakeControlDevice::control(PIRP irp, uint32_t code, uint8_t* buffer, ULONG in, ULONG out) {
  // Only whole words are kept: an input of 10 bytes records 2 words, and an input under 4 bytes
  // records none and skips the copy.
  Sent sent{code, std::vector<uint32_t>(in / 4)};
  if (in >= 4) std::memcpy(sent.words.data(), buffer, sent.words.size() * 4);
  sent_.push_back(std::move(sent));
  const auto scripted = answers_.find(code);
  // A code with no script is answered with STATUS_SUCCESS and a status word of 0.
  const Answer answer = scripted == answers_.end() ? Answer{} : scripted->second;
  // A scripted failure still appears in sent_, but no record is filled, no session opens, and no
  // bytes are returned.
  if (!NT_SUCCESS(answer.status)) return complete(irp, answer.status, 0);

  // The system buffer is as large as the larger of the two lengths, so every size check uses that
  // length.
  const ULONG length = in > out ? in : out;
  switch (code) {
    case kova::kIoctlAsioInfoGet:
    case kova::kIoctlAsioOpen: {
      if (length < sizeof(ASIO_OPEN)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto& record = *reinterpret_cast<ASIO_OPEN*>(buffer);
      // The request is copied before values_ overwrites the record, so the handles, client
      // parameters and lock flag the caller sent come back unchanged.
      const ASIO_OPEN request = record;
      std::memcpy(&record, values_.get(), sizeof(ASIO_OPEN));
      record.switch_event = request.switch_event;
      record.reset_event = request.reset_event;
      record.client_param1 = request.client_param1;
      record.client_param2 = request.client_param2;
      record.no_lock = request.no_lock;
      // A nonzero scripted word reports a refused open inside the record without mapping anything.
      // Info never opens a session.
      if (code == kova::kIoctlAsioOpen && answer.word == 0) {
        const NTSTATUS status = open(irp, record);
        if (!NT_SUCCESS(status)) return complete(irp, status, 0);
      }
      break;
    }
    case kova::kIoctlAsioBuffersCreate: {
      if (length < sizeof(ASIO_BUFFERS)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto& record = *reinterpret_cast<ASIO_BUFFERS*>(buffer);
      for (uint32_t i = 0; i < kVESK_KOVA_ASIO_CHANNELS; ++i) {
        if (record.output_enable[i]) {
          record.output_buffers[i][0] = buffer_address(false, i);
          // The second half starts frames / 2 * 4 bytes after the first, four bytes per sample.
          // For example, 1024 frames put it at the base plus 2048.
          record.output_buffers[i][1] = buffer_address(false, i) + record.frames / 2 * 4;
        }
        if (record.input_enable[i]) {
          record.input_buffers[i][0] = buffer_address(true, i);
          record.input_buffers[i][1] = buffer_address(true, i) + record.frames / 2 * 4;
        }
      }
      break;
    }
    case kova::kIoctlAsioBufferSizeGet:
      if (length < sizeof(ASIO_BUFFER_SIZE)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
      std::memcpy(buffer, &sizes_, sizeof sizes_);
      break;
    case kova::kIoctlAsioClose:
      // Only a close with status word 0, sent on the handle that opened the session, ends that
      // session; a close on any other handle leaves it open.
      if (answer.word == 0 && IoGetCurrentIrpStackLocation(irp)->FileObject == session_file_)
        session_close();
      break;
    default:
      break;
  }
  const size_t at = status_offset(code);
  // The status word is written only when the record is long enough to hold all four of its bytes.
  if (at != size_t(-1) && at + 4 <= length) std::memcpy(buffer + at, &answer.word, 4);
  // Reports `out` bytes, so buffered I/O copies the whole output record back.
  return complete(irp, STATUS_SUCCESS, out);
}

NTSTATUS FakeControlDevice::open(PIRP irp, ASIO_OPEN& record) {
  // Only one session at a time: a second open fails until session_close clears session_file_.
  if (session_file_ != nullptr) return STATUS_UNSUCCESSFUL;
  PVOID events[2] = {};
  const uint32_t handles[2] = {record.switch_event, record.reset_event};
  for (int i = 0; i < 2; ++i) {
    // The handles are resolved in the calling process, with the access check made for user mode.
    // If the second one fails, the first reference is dropped, so a failed open holds nothing.
    const NTSTATUS status = ObReferenceObjectByHandle(
        reinterpret_cast<HANDLE>(uintptr_t(handles[i])), EVENT_MODIFY_STATE, ExEventObjectType,
        UserMode, &events[i], nullptr);
    if (!NT_SUCCESS(status)) {
      if (i == 1) ObDereferenceObject(events[0]);
      return status;
    }
  }
  // One nonpaged page, zeroed so that counts, half and position all start at 0. It is mapped into
  // the process that sent the open, so the addresses below are valid there.
  words_ = static_cast<FakeSharedWords*>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, kTag));
  std::memset(words_, 0, PAGE_SIZE);
  words_mdl_ = IoAllocateMdl(words_, PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(words_mdl_);
  words_user_ = MmMapLockedPagesSpecifyCache(words_mdl_, UserMode, MmCached, nullptr, FALSE, 0);
  switch_event_ = static_cast<PKEVENT>(events[0]);
  reset_event_ = static_cast<PKEVENT>(events[1]);
  session_file_ = IoGetCurrentIrpStackLocation(irp)->FileObject;
  const auto* user = static_cast<uint8_t*>(words_user_);
  record.client = 0;
  record.switch_count = address_of(user + offsetof(FakeSharedWords, switch_count));
  record.ack_count = address_of(user + offsetof(FakeSharedWords, ack_count));
  record.current_half = address_of(user + offsetof(FakeSharedWords, current_half));
  record.sample_position = address_of(user + offsetof(FakeSharedWords, sample_position));
  record.time_stamp = address_of(user + offsetof(FakeSharedWords, time_stamp));
  record.shared_reserved = address_of(user + offsetof(FakeSharedWords, reserved));
  return STATUS_SUCCESS;
}

// Undoes open() and clears session_file_, so the next open can succeed.
void FakeControlDevice::session_close() {
  MmUnmapLockedPages(words_user_, words_mdl_);
  IoFreeMdl(words_mdl_);
  ExFreePoolWithTag(words_, kTag);
  ObDereferenceObject(switch_event_);
  ObDereferenceObject(reset_event_);
  words_ = nullptr;
  words_mdl_ = nullptr;
  words_user_ = nullptr;
  switch_event_ = nullptr;
  reset_event_ = nullptr;
  session_file_ = nullptr;
}

// Replaces any earlier answer for this code; it stays in force until it is replaced.
void FakeControlDevice::answer(uint32_t code, Answer answer) {
  std::lock_guard guard(lock_);
  answers_[code] = answer;
}

// Sets the count outright rather than adding to one still pending.
void FakeControlDevice::refuse_opens(int count, NTSTATUS status) {
  std::lock_guard guard(lock_);
  refused_opens_ = count;
  refusal_ = status;
}

// Returns a copy taken under lock_, so the test can read it while requests keep arriving.
std::vector<FakeControlDevice::Sent> FakeControlDevice::sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::vector<uint32_t> FakeControlDevice::codes() const {
  std::lock_guard guard(lock_);
  std::vector<uint32_t> codes;
  for (const Sent& s : sent_) codes.push_back(s.code);
  return codes;
}

size_t FakeControlDevice::count(uint32_t code) const {
  std::lock_guard guard(lock_);
  size_t n = 0;
  for (const Sent& s : sent_) n += s.code == code;
  return n;
}

void FakeControlDevice::clear() {
  std::lock_guard guard(lock_);
  sent_.clear();
}

int FakeControlDevice::create_attempts() const {
  std::lock_guard guard(lock_);
  return create_attempts_;
}

std::vector<uint64_t> FakeControlDevice::create_times() const {
  std::lock_guard guard(lock_);
  return create_times_;
}

int FakeControlDevice::open_handles() const {
  std::lock_guard guard(lock_);
  return open_handles_;
}

bool FakeControlDevice::session_open() const {
  std::lock_guard guard(lock_);
  return session_file_ != nullptr;
}

uint32_t FakeControlDevice::buffer_address(bool input, uint32_t channel) {
  // For example, input channel 2 is given 0x50020000 and output channel 2 is given 0x40020000.
  return (input ? 0x50000000u : 0x40000000u) + channel * 0x10000u;
}

FakeSharedWords& FakeControlDevice::words() {
  std::lock_guard guard(lock_);
  // The reference outlives the lock and stays valid only until session_close frees the page.
  return *words_;
}

void FakeControlDevice::period(uint32_t next_half, uint32_t frames, bool signal) {
  std::lock_guard guard(lock_);
  // The position, stamp and half are stored before switch_count grows and the event is set. A
  // session woken by the event therefore reads the new values for this boundary.
  std::atomic_ref<uint32_t>(words_->sample_position).fetch_add(frames);
  // The interrupt time counts in 100 ns units, so multiplying by 100 gives the stamp in
  // nanoseconds.
  std::atomic_ref<uint64_t>(words_->time_stamp).store(KeQueryInterruptTime() * 100);
  std::atomic_ref<uint32_t>(words_->current_half).store(next_half);
  // With `signal` false, the words move but the session gets no switch; this is how a boundary the
  // session never hears of is played.
  if (!signal) return;
  std::atomic_ref<uint32_t>(words_->switch_count).fetch_add(1);
  KeSetEvent(switch_event_, IO_NO_INCREMENT, FALSE);
}

void FakeControlDevice::reset() {
  std::lock_guard guard(lock_);
  // Only the event is set; the shared words stay as they are.
  KeSetEvent(reset_event_, IO_NO_INCREMENT, FALSE);
}

}  // namespace orvane::asio::testing
