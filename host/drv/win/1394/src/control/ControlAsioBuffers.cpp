// ASIO channel buffers: one per enabled channel, both halves in one block of whole pages mapped
// into the caller's process, so the client reaches nothing but its own samples. A request that
// fails part way keeps nothing.
#include <cstring>

#include "Control.h"
#include "IsochStreams.h"

namespace orvane {

namespace {

constexpr ULONG kAsioBuffersTag = PoolTag("AsBf");
constexpr ULONG kFramesMax = 65536;
constexpr uint64_t kUserLimit = uint64_t(1) << 32;

// Every nonzero entry must name a channel the side has, carried by a stream that exists.
bool enables_valid(SystemObject& sys, bool output, const uint32_t (&enable)[kChannels],
                   ULONG channels) {
  for (ULONG i = 0; i < kChannels; ++i) {
    if (enable[i] == 0) continue;
    ULONG channel = 0;
    if (i >= channels || asio_carrier(sys, output, i, &channel) == nullptr) return false;
  }
  return true;
}

void buffer_release(ASIO_CHANNEL_BUFFER& b) {
  if (b.user != 0) MmUnmapLockedPages(reinterpret_cast<PVOID>(uintptr_t(b.user)), b.mdl);
  if (b.mdl != nullptr) IoFreeMdl(b.mdl);
  if (b.kernel != nullptr) ExFreePoolWithTag(b.kernel, kAsioBuffersTag);
  b = ASIO_CHANNEL_BUFFER{};
}

bool buffer_make(ASIO_CHANNEL_BUFFER& b, ULONG bytes) {
  b.kernel = ExAllocatePoolWithTag(NonPagedPool, bytes, kAsioBuffersTag);
  if (b.kernel == nullptr) return false;
  std::memset(b.kernel, 0, bytes);
  if (reinterpret_cast<uintptr_t>(b.kernel) % PAGE_SIZE != 0) return false;
  b.mdl = IoAllocateMdl(b.kernel, bytes, FALSE, FALSE, nullptr);
  if (b.mdl == nullptr) return false;
  MmBuildMdlForNonPagedPool(b.mdl);
  PVOID user =
      MmMapLockedPagesSpecifyCache(b.mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  if (user == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(user);
  if (uint64_t(address) + bytes > kUserLimit || address % PAGE_SIZE != 0) {
    MmUnmapLockedPages(user, b.mdl);
    return false;
  }
  b.user = ULONG(address);
  return true;
}

// Makes the buffers of one side and reports both halves; false leaves the made ones in place
// for the caller to release.
bool side_make(ASIO_CHANNEL_BUFFER (&buffers)[kChannels], const uint32_t (&enable)[kChannels],
               uint32_t (&halves)[kChannels][2], ULONG frames, ULONG bytes) {
  for (ULONG i = 0; i < kChannels; ++i) {
    halves[i][0] = 0;
    halves[i][1] = 0;
    if (enable[i] == 0) continue;
    if (!buffer_make(buffers[i], bytes)) return false;
    halves[i][0] = buffers[i].user;
    halves[i][1] = buffers[i].user + (frames / 2) * 4;
  }
  return true;
}

}  // namespace

void asio_buffers_free(SystemObject& sys, ULONG k) {
  ASIO_CLIENT& c = sys.asio[k];
  // No list may reach the buffers once they are gone.
  asio_streams_forget(sys, k);
  for (ASIO_CHANNEL_BUFFER& b : c.outputs) buffer_release(b);
  for (ASIO_CHANNEL_BUFFER& b : c.inputs) buffer_release(b);
  c.buffers = 0;
  c.restart_mark = 0;
}

NTSTATUS asio_buffers_create(SystemObject& sys, ControlRequest& request) {
  ASIO_BUFFERS& record = request.as<ASIO_BUFFERS>();
  const ULONG k = asio_callers_client(sys, request, record.client);
  if (k == kClients) return STATUS_INVALID_PARAMETER;
  ASIO_CLIENT& c = sys.asio[k];
  if (!c.open) {
    record.status = kova::kAsioStatusNotOpen;
    return STATUS_SUCCESS;
  }
  if (c.buffers) {
    record.status = kova::kAsioStatusBuffersExist;
    return STATUS_SUCCESS;
  }
  const ULONG frames = record.frames;
  if (frames % 2 != 0 || frames > kFramesMax) return STATUS_INVALID_PARAMETER;
  // The host sets the buffer size just before it asks, so the size stored now decides.
  const ULONG double_buffer = asio_double_buffer(sys);
  if (frames < double_buffer) {
    record.status = kova::kAsioStatusBufferTooSmall;
    return STATUS_SUCCESS;
  }
  if (!isoch_streams_running(sys)) {
    record.status = kova::kAsioStatusNotOpen;
    return STATUS_SUCCESS;
  }
  const ULONG outputs = sys.output_channels < kChannels ? sys.output_channels : kChannels;
  const ULONG inputs = sys.input_channels < kChannels ? sys.input_channels : kChannels;
  if (!enables_valid(sys, true, record.output_enable, outputs) ||
      !enables_valid(sys, false, record.input_enable, inputs))
    return STATUS_INVALID_PARAMETER;

  // frames <= 65536, so the size is at most 256 KiB and needs no wider type.
  const ULONG bytes = ULONG((uint64_t(frames) * 4 + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE);
  if (!side_make(c.outputs, record.output_enable, record.output_buffers, frames, bytes) ||
      !side_make(c.inputs, record.input_enable, record.input_buffers, frames, bytes)) {
    asio_buffers_free(sys, k);
    std::memset(record.output_buffers, 0, sizeof(record.output_buffers));
    std::memset(record.input_buffers, 0, sizeof(record.input_buffers));
    record.status = kova::kAsioStatusNoMemory;
    return STATUS_SUCCESS;
  }
  c.buffer_frames = frames / 2;
  shared_store(c.double_buffer_frames, frames, std::memory_order_relaxed);
  c.buffers = 1;
  asio_streams_register(sys, k);
  record.status = kova::kAsioStatusOk;
  return STATUS_SUCCESS;
}

NTSTATUS asio_buffers_dispose(SystemObject& sys, ControlRequest& request) {
  ASIO_CONTROL& record = request.as<ASIO_CONTROL>();
  const ULONG k = asio_callers_client(sys, request, record.client);
  if (k == kClients) return STATUS_INVALID_PARAMETER;
  const ASIO_CLIENT& c = sys.asio[k];
  if (!c.open)
    record.status = kova::kAsioStatusNotOpen;
  else if (!c.buffers)
    record.status = kova::kAsioStatusNoBuffers;
  else if (c.running)
    record.status = kova::kAsioStatusRunning;
  else {
    asio_buffers_free(sys, k);
    record.status = kova::kAsioStatusOk;
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
