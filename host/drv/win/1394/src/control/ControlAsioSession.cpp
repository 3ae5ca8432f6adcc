// ASIO sessions: open, report and close. A session binds one client slot to the file object of
// the handle that opened it; its shared words live alone on a zeroed page mapped into the
// caller's process, so the client reaches nothing else of the driver through the mapping.
#include <cstddef>
#include <cstring>

#include "Control.h"
#include "DeviceTable.h"
#include "IsochStreams.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

constexpr ULONG kAsioSessionTag = PoolTag("Asio");
constexpr ULONG kAsioNameChars = kKovaAsioNameBytes - 1;  // and a terminating zero

uint32_t user_of(ULONG page_user, size_t offset) {
  return uint32_t(page_user + offset);
}

ULONG client_of(const SystemObject& sys, PFILE_OBJECT file) {
  for (ULONG k = 0; k < kClients; ++k)
    if (sys.asio[k].file == file) return k;
  return kClients;
}

void event_release(PKEVENT event) {
  if (event != nullptr) ObDereferenceObject(event);
}

// The shared words of one session: the page, its MDL and its mapping into the caller's process.
struct SharedPage {
  ASIO_SHARED_WORDS* words = nullptr;
  PMDL mdl = nullptr;
  PVOID user = nullptr;
};

// Undone in the process that made the mapping (the caller, or the owner at cleanup).
void page_release(SharedPage& page) {
  if (page.user != nullptr) MmUnmapLockedPages(page.user, page.mdl);
  if (page.mdl != nullptr) IoFreeMdl(page.mdl);
  if (page.words != nullptr) ExFreePoolWithTag(page.words, kAsioSessionTag);
  page = SharedPage{};
}

// A whole page, so that the mapping covers nothing but the shared words; the user address must
// fit the record's 32 bits.
bool page_make(SharedPage& page) {
  page.words = static_cast<ASIO_SHARED_WORDS*>(
      ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, kAsioSessionTag));
  if (page.words == nullptr) return false;
  std::memset(page.words, 0, PAGE_SIZE);
  page.mdl = IoAllocateMdl(page.words, PAGE_SIZE, FALSE, FALSE, nullptr);
  if (page.mdl == nullptr) return false;
  MmBuildMdlForNonPagedPool(page.mdl);
  page.user = MmMapLockedPagesSpecifyCache(page.mdl, UserMode, MmCached, nullptr, FALSE,
                                           NormalPagePriority);
  if (page.user == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(page.user);
  return address % PAGE_SIZE == 0 && uint64_t(address) + PAGE_SIZE <= (uint64_t(1) << 32);
}

// Copies at most 31 characters and always a terminating zero; entries past `count` stay zero.
void names_copy(char (&to)[kChannels][kKovaAsioNameBytes],
                const CHANNEL_NAME_ENTRY (&from)[kChannels], ULONG count) {
  std::memset(to, 0, sizeof(to));
  for (ULONG i = 0; i < count && i < kChannels; ++i) {
    const size_t length = strnlen(from[i].name, kAsioNameChars);
    std::memcpy(to[i], from[i].name, length);
  }
}

// Ends a session: the slot is free again and the events and the page are let go. The reset DPC
// reads the open flag and the events under the client's lock, so they are taken under it and
// released after.
void session_release(SystemObject& sys, ULONG k) {
  ASIO_CLIENT& c = sys.asio[k];
  PKEVENT switch_event;
  PKEVENT reset_event;
  {
    KSpinLockGuard guard(sys.asio_locks[k].lock);
    c.open = 0;
    c.file = nullptr;
    switch_event = c.switch_event;
    reset_event = c.reset_event;
    c.switch_event = nullptr;
    c.reset_event = nullptr;
  }
  event_release(switch_event);
  event_release(reset_event);
  SharedPage page{c.words, c.words_mdl,
                  reinterpret_cast<PVOID>(static_cast<uintptr_t>(c.words_user))};
  c.words = nullptr;
  c.words_mdl = nullptr;
  c.words_user = 0;
  page_release(page);
  if (sys.asio_open > 0) --sys.asio_open;
  if (c.no_lock != 0 && sys.asio_open_no_lock > 0) --sys.asio_open_no_lock;
  c.no_lock = 0;
  client_event_set(sys, kBusNotificationConfigChanged);
}

}  // namespace

ULONG asio_callers_client(const SystemObject& sys, const ControlRequest& request, ULONG client) {
  if (client >= kClients || request.file == nullptr) return kClients;
  return sys.asio[client].file == request.file ? client : kClients;
}

NTSTATUS asio_info_get(SystemObject& sys, ControlRequest& request) {
  ASIO_OPEN& record = request.as<ASIO_OPEN>();
  asio_values_fill(sys, record);
  record.status = kova::kAsioStatusOk;
  return STATUS_SUCCESS;
}

NTSTATUS asio_open(SystemObject& sys, ControlRequest& request) {
  ASIO_OPEN& record = request.as<ASIO_OPEN>();
  // One session per handle: its close ends exactly one.
  if (request.file == nullptr || client_of(sys, request.file) != kClients)
    return STATUS_UNSUCCESSFUL;
  const ULONG k = client_of(sys, nullptr);
  if (k == kClients) return STATUS_UNSUCCESSFUL;
  if (shared_load(sys.surprise_removals) != 0 || !isoch_streams_running(sys)) {
    record.status = kova::kAsioStatusNotReady;
    return STATUS_SUCCESS;
  }
  asio_values_fill(sys, record);

  const KPROCESSOR_MODE mode = request.irp->RequestorMode;
  PKEVENT switch_event = user_event_reference(record.switch_event, mode);
  PKEVENT reset_event = user_event_reference(record.reset_event, mode);
  SharedPage page;
  if (switch_event == nullptr || reset_event == nullptr || !page_make(page)) {
    event_release(switch_event);
    event_release(reset_event);
    page_release(page);
    record.status = kova::kAsioStatusEventError;
    return STATUS_SUCCESS;
  }

  const auto user = ULONG(reinterpret_cast<uintptr_t>(page.user));
  record.client = k;
  record.switch_count = user_of(user, offsetof(ASIO_SHARED_WORDS, switch_count));
  record.ack_count = user_of(user, offsetof(ASIO_SHARED_WORDS, ack_count));
  record.current_half = user_of(user, offsetof(ASIO_SHARED_WORDS, current_half));
  record.sample_position = user_of(user, offsetof(ASIO_SHARED_WORDS, sample_position));
  record.time_stamp = user_of(user, offsetof(ASIO_SHARED_WORDS, time_stamp));
  record.shared_reserved = user_of(user, offsetof(ASIO_SHARED_WORDS, reserved));
  names_copy(record.output_names, sys.output_names, record.outputs);
  names_copy(record.input_names, sys.input_names, record.inputs);
  record.status = kova::kAsioStatusOk;

  ASIO_CLIENT& c = sys.asio[k];
  c.buffer_frames = 0;
  c.buffers = 0;
  // The engines read these of every slot, open or not, without the client's lock.
  shared_store(c.double_buffer_frames, ULONG(0), std::memory_order_relaxed);
  shared_store(c.running, UCHAR(0), std::memory_order_relaxed);
  c.period_divider = 0;
  shared_store(c.start_cycle, ULONG(0), std::memory_order_release);
  c.restart_mark = 0;
  c.no_lock = record.no_lock != 0 ? 1 : 0;
  c.words = page.words;
  c.words_mdl = page.mdl;
  c.words_user = user;
  static_assert(sizeof(c.open_record) == sizeof(record));
  std::memcpy(c.open_record, &record, sizeof(record));
  {
    KSpinLockGuard guard(sys.asio_locks[k].lock);
    c.switch_event = switch_event;
    c.reset_event = reset_event;
    c.file = request.file;
    c.open = 1;
  }
  ++sys.asio_open;
  if (c.no_lock != 0) ++sys.asio_open_no_lock;
  client_event_set(sys, kBusNotificationConfigChanged);
  return STATUS_SUCCESS;
}

NTSTATUS asio_close(SystemObject& sys, ControlRequest& request) {
  ASIO_CONTROL& record = request.as<ASIO_CONTROL>();
  const ULONG k = asio_callers_client(sys, request, record.client);
  if (k == kClients) return STATUS_INVALID_PARAMETER;
  const ASIO_CLIENT& c = sys.asio[k];
  if (!c.open)
    record.status = kova::kAsioStatusNotOpen;
  else if (c.running)
    record.status = kova::kAsioStatusRunning;
  else if (c.buffers)
    record.status = kova::kAsioStatusBuffersExist;
  else {
    session_release(sys, k);
    record.status = kova::kAsioStatusOk;
  }
  return STATUS_SUCCESS;
}

NTSTATUS asio_buffer_size_get(SystemObject& sys, ControlRequest& request) {
  ASIO_BUFFER_SIZE& record = request.as<ASIO_BUFFER_SIZE>();
  asio_buffer_sizes(sys, record);
  return STATUS_SUCCESS;
}

void asio_file_closed(SystemObject& sys, PFILE_OBJECT file) {
  kit::MutexGuard guard(*sys.dispatch_mutex);
  const ULONG k = client_of(sys, file);
  if (file == nullptr || k == kClients) return;
  // Out of every stream before its buffers go.
  if (sys.asio[k].running) asio_client_stop(sys, k);
  if (sys.asio[k].buffers) asio_buffers_free(sys, k);
  session_release(sys, k);
}

}  // namespace orvane
