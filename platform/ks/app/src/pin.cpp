/*
 * Wraps a kernel-streaming pin handle. Pin::open builds the connect record plus format and creates
 * the pin, property requests go through send_property, and stream reads and writes are overlapped
 * DeviceIoControl calls. Each request owns a Slot with its buffer, stream header and OVERLAPPED,
 * kept in flight_ in the order submitted, and completions are always taken oldest first. Once
 * depth_ requests are in flight, submit waits for the oldest and hands that earlier completion
 * back. A request that does not end even after CancelIo is parked in a static list, so its memory
 * stays valid for the driver.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ksapp/ksapp.h"
#include "ksapp/ksuser.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace ksapp {

DWORD send_property(HANDLE handle, const KSPROPERTY& property, size_t property_size, void* data,
                    ULONG data_size, ULONG* returned);

std::unique_ptr<Pin> Pin::open(const Filter& filter, ULONG pin_id,
                               std::span<const uint8_t> format, size_t depth, DWORD* error) {
  // Lays out the connect record immediately followed by the format, which is the layout
  // create_pin_from_bytes puts into the pin name.
  std::vector<uint8_t> bytes(sizeof(KSPIN_CONNECT) + format.size());
  KSPIN_CONNECT connect{};
  connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
  connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
  connect.PinId = pin_id;
  connect.PinToHandle = nullptr;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  std::memcpy(bytes.data(), &connect, sizeof connect);
  if (!format.empty()) std::memcpy(bytes.data() + sizeof connect, format.data(), format.size());
  HANDLE handle = nullptr;
  *error = create_pin_from_bytes(filter.handle(), bytes.data(), bytes.size(),
                                 GENERIC_READ | GENERIC_WRITE, &handle);
  if (*error != ERROR_SUCCESS) return nullptr;
  return std::unique_ptr<Pin>(new Pin(handle, depth));
}

Pin::~Pin() {
  // The buffers and headers in flight are written when their requests end: end them first.
  CancelIo(handle_);
  while (!flight_.empty()) wait_oldest();
  // The handle is closed only after every Slot has been either collected or abandoned.
  CloseHandle(handle_);
}

DWORD Pin::property(const KSPROPERTY& property, size_t property_size, void* data,
                    ULONG data_size, ULONG* returned) {
  return send_property(handle_, property, property_size, data, data_size, returned);
}

DWORD Pin::set_state(KSSTATE state) {
  const KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                           KSPROPERTY_TYPE_SET};
  return property(request, sizeof request, &state, sizeof state);
}

std::optional<KSSTATE> Pin::state() {
  const KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                           KSPROPERTY_TYPE_GET};
  KSSTATE state = KSSTATE_STOP;
  ULONG returned = 0;
  // A successful answer of the wrong size is also treated as a failure.
  if (property(request, sizeof request, &state, sizeof state, &returned) != ERROR_SUCCESS ||
      returned != sizeof state)
    return std::nullopt;
  return state;
}

std::optional<KSAUDIO_POSITION> Pin::position() {
  const KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
  KSAUDIO_POSITION position{};
  ULONG returned = 0;
  if (property(request, sizeof request, &position, sizeof position, &returned) != ERROR_SUCCESS ||
      returned != sizeof position)
    return std::nullopt;
  return position;
}

// Write data is copied into the Slot, so the caller's span need not outlive the call. A read
// instead gets a zeroed buffer of `bytes`.
std::optional<Completion> Pin::submit(bool read, std::span<const uint8_t> data, ULONG bytes) {
  std::optional<Completion> oldest;
  if (flight_.size() >= depth_) oldest = wait_oldest();
  auto slot = std::make_unique<Slot>();
  slot->read = read;
  slot->data.assign(data.begin(), data.end());
  if (read) slot->data.assign(bytes, 0);
  // The event is manual-reset, so it stays signalled. That lets oldest_done and take_done look at
  // it and wait_oldest still see it afterwards.
  slot->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  slot->header.Size = sizeof(KSSTREAM_HEADER);
  slot->header.FrameExtent = ULONG(slot->data.size());
  // A read starts with nothing used and FrameExtent as its capacity. A write marks its whole
  // buffer as used.
  slot->header.DataUsed = read ? 0 : ULONG(slot->data.size());
  slot->header.Data = slot->data.data();
  slot->header.PresentationTime.Numerator = 1;
  slot->header.PresentationTime.Denominator = 1;
  const BOOL done = DeviceIoControl(handle_, read ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM,
                                    nullptr, 0, &slot->header, sizeof slot->header, nullptr,
                                    &slot->overlapped);
  (void)done;  // finished or not, its end is read from the OVERLAPPED by wait_oldest
  flight_.push_back(std::move(slot));
  return oldest;
}

std::optional<Completion> Pin::write(std::span<const uint8_t> data) {
  return submit(false, data, 0);
}

std::optional<Completion> Pin::read(ULONG bytes) {
  return submit(true, {}, bytes);
}

// Abandoned slots are kept until the process ends and are never freed. The mutex guards the shared
// list against pins abandoning slots on different threads.
void Pin::abandon(std::unique_ptr<Slot> slot) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<Slot>> kept;
  const std::lock_guard guard(lock);
  kept.push_back(std::move(slot));
}

std::optional<Completion> Pin::wait_oldest() {
  if (flight_.empty()) return std::nullopt;
  std::unique_ptr<Slot> slot = std::move(flight_.front());
  flight_.pop_front();
  Completion completion;
  // Waits up to kRequestLimitMs, then cancels this thread's I/O on the handle and waits once more
  // before giving up on the request.
  if (WaitForSingleObject(slot->overlapped.hEvent, kRequestLimitMs) != WAIT_OBJECT_0) {
    CancelIo(handle_);
    if (WaitForSingleObject(slot->overlapped.hEvent, kRequestLimitMs) != WAIT_OBJECT_0) {
      // The driver still holds the request: its buffer and header must outlive the pin.
      abandon(std::move(slot));
      // stuck_ counts requests handed to abandon. Their completion carries kNeverEnded and no
      // data.
      ++stuck_;
      completion.error = kNeverEnded;
      return completion;
    }
  }
  DWORD bytes = 0;
  // The event is already signalled here, so waiting inside GetOverlappedResult returns at once
  // with the final status.
  if (!GetOverlappedResult(handle_, &slot->overlapped, &bytes, TRUE))
    completion.error = GetLastError();
  CloseHandle(slot->overlapped.hEvent);
  completion.data_used = slot->header.DataUsed;
  // The presentation time is copied only when the driver marked it valid. Otherwise Completion
  // keeps its default.
  if (slot->header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID)
    completion.presentation_time = slot->header.PresentationTime.Time;
  if (slot->read && completion.error == ERROR_SUCCESS) {
    // Clamps DataUsed to the buffer size, so an over-reported count cannot copy past the buffer.
    const size_t used = std::min<size_t>(slot->header.DataUsed, slot->data.size());
    completion.data.assign(slot->data.begin(), slot->data.begin() + used);
  }
  return completion;
}

// Never blocks. It returns nullopt while the oldest request is still pending, even if later ones
// have finished.
std::optional<Completion> Pin::take_done() {
  if (flight_.empty() || WaitForSingleObject(flight_.front()->overlapped.hEvent, 0) != WAIT_OBJECT_0)
    return std::nullopt;
  return wait_oldest();
}

// Waits on the oldest request without removing it from flight_.
bool Pin::oldest_done(DWORD timeout_ms) {
  return !flight_.empty() &&
         WaitForSingleObject(flight_.front()->overlapped.hEvent, timeout_ms) == WAIT_OBJECT_0;
}

// Cancelled requests stay in flight_ until wait_oldest or take_done collects them.
bool Pin::cancel() {
  return CancelIo(handle_) != FALSE;
}

}  // namespace ksapp
