// The facade: its getters read the named object's cache under the lock, everything else goes to
// the CPALInterface or the device.
#include "kova_facade.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "handle_access.h"
#include "pal_interface.h"
#include "trace.h"

using vesk::kova::myBus;
using vesk::kova::myDevice;
using vesk::kova::read_bus;
using vesk::kova::read_device;

namespace vesk::kova {

// Cuts to fit and always terminates. For example, "Alpha" into a size of 4 copies 3 bytes and
// gives "Alp" plus the zero; a size of 1 gives an empty string.
void copy_name(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  const std::size_t length = std::min(text.size(), std::size_t(size) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = 0;
}

}  // namespace vesk::kova

namespace {

// The number of cached sync-source names. get_sync also returns it when the handle names no live
// bus, which is one past the last valid index, because 0 is itself a valid source.
constexpr int kClockSources = 13;
// Returned by get_sync_caps when the handle names no live bus.
constexpr std::uint32_t kNoSyncCaps = 0x10000000;

// The nickname of the device's record: at most its 64 bytes, empty while the record is unfilled.
std::string record_nickname(const myDevice& device) {
  // The raw field is compared first. Only when its first four bytes differ from kUnfilled does the
  // device's own nickname accessor run.
  const char* field = device.info().nickname;
  static constexpr unsigned char kUnfilled[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(field, kUnfilled, sizeof kUnfilled) == 0) return {};
  return device.nickname();
}

}  // namespace

// The trace buffer is swapped before the CPALInterface exists, so that constructor's trace line
// already reaches the debug output. If creating it throws, no destructor runs, so the earlier
// buffer is put back here before the exception leaves.
kova_facade::kova_facade() {
  // From here on the library's trace goes to the debug output.
  previous_buffer_ = vesk::kova::trace().replace(&vesk::kova::debug_buf());
  try {
    pal_ = new CPALInterface;
  } catch (...) {
    vesk::kova::trace().replace(previous_buffer_);
    throw;
  }
}

// Order matters: the CPALInterface destructor still traces and quiesces the library, so the debug
// buffer stays until after the delete, and only then is the earlier buffer restored.
kova_facade::~kova_facade() {
  vesk::kova::trace_line("KovaInterface Destructor");
  delete pal_;
  vesk::kova::trace().replace(previous_buffer_);
}

// May be called again: CPALInterface::open quiesces and drops any earlier system before creating a
// new one.
void kova_facade::open(KovaEvent* sink) {
  pal_->open(sink);
}
void kova_facade::close() {
  pal_->close();
}

void kova_facade::set_master(std::uint32_t guid_lo, std::uint32_t guid_hi) {
  pal_->set_master(guid_lo, guid_hi);
}
std::uint64_t kova_facade::get_master(const void* bus) {
  // Each getter of this shape takes the global lock, checks the handle against the live buses and
  // reads the bus's cached value; a null or stale handle gives the fallback, here 0.
  return read_bus(bus, std::uint64_t(0), [](myBus& b) { return b.master(); });
}

int kova_facade::get_sync(const void* bus) {
  return read_bus(bus, kClockSources, [](myBus& b) { return int(b.sync()); });
}
void kova_facade::set_sync(int source) {
  pal_->set_sync(source);
}

int kova_facade::get_clock(const void* bus) {
  // -1 marks a handle that names no live bus.
  return read_bus(bus, -1, [](myBus& b) { return int(b.clock()); });
}
void kova_facade::set_clock(int rate_index) {
  pal_->set_clock(rate_index);
}

int kova_facade::get_io_size(const void* bus) {
  return read_bus(bus, 0, [](myBus& b) { return int(b.io_size()); });
}
void kova_facade::set_io_size(int samples) {
  pal_->set_io_size(samples);
}

std::uint32_t kova_facade::get_speaker(const void* bus, bool out) {
  return read_bus(bus, std::uint32_t(0), [out](myBus& b) { return b.speaker(out); });
}
void kova_facade::set_speaker(bool out, std::uint32_t mask) {
  pal_->set_speaker(out, mask);
}
void kova_facade::set_speaker_map(bool out, int position, int channel) {
  pal_->set_speaker_map(out, position, channel);
}
int kova_facade::get_speaker_map(bool out, int position) {
  // Unlike the other getters, this one takes no handle and goes to the first bus through the
  // CPALInterface; no bus or a library failure gives 0.
  return pal_->get_speaker_map(out, position);
}

bool kova_facade::get_wdm(const void* bus) {
  return read_bus(bus, false, [](myBus& b) { return b.wdm(); });
}
void kova_facade::set_wdm(bool enable) {
  pal_->set_wdm(enable);
}

std::uint32_t kova_facade::get_sync_caps(const void* bus) {
  return read_bus(bus, kNoSyncCaps, [](myBus& b) { return b.sync_caps(); });
}

void kova_facade::get_sync_name(const void* bus, int index, char* buffer, int size) {
  // Only the thirteen cached names: any other index leaves the buffer as it was.
  if (index < 0 || index >= kClockSources) return;
  // read_bus must return a value, so this 0, and the one in each name getter below, is discarded.
  read_bus(bus, 0, [&](myBus& b) {
    vesk::kova::copy_name(b.sync_name(std::uint32_t(index)), buffer, size);
    return 0;
  });
}

std::uint32_t kova_facade::get_device_caps(const void* device) {
  return read_device(device, std::uint32_t(0), [](myDevice& d) { return d.clock_caps(); });
}

void kova_facade::get_clock_name(const void* bus, int index, char* buffer, int size) {
  read_bus(bus, 0, [&](myBus& b) {
    // Unlike get_sync_name, the index is not checked here; it reaches clock_name as an unsigned
    // value, so -1 arrives as 0xFFFFFFFF.
    vesk::kova::copy_name(b.clock_name(std::uint32_t(index)), buffer, size);
    return 0;
  });
}

int kova_facade::get_channel_count(const void* bus, bool out) {
  return read_bus(bus, 0, [out](myBus& b) { return int(b.channels(out).size()); });
}

void kova_facade::get_channel_name(const void* bus, bool out, int index, char* buffer,
                                     int size) {
  read_bus(bus, 0, [&](myBus& b) {
    const auto& channels = b.channels(out);
    // Only an index inside the list copies; any other leaves the buffer as it was.
    if (index >= 0 && std::size_t(index) < channels.size())
      vesk::kova::copy_name(channels[std::size_t(index)].name, buffer, size);
    return 0;
  });
}

int kova_facade::get_op_mode(const void* bus) {
  return read_bus(bus, 0, [](myBus& b) { return int(b.op_mode()); });
}
void kova_facade::set_op_mode(int mode) {
  pal_->set_op_mode(mode);
}

void* kova_facade::get_bus() {
  // The raw pointer becomes the client's bus handle, null without a system or bus. Later calls
  // check it against the live handles, so one that outlives its bus reads as gone.
  return pal_->get_bus().get();
}

void* kova_facade::get_device(int index) {
  // Null without a bus or with no devices; an index at or past the device count throws
  // std::out_of_range out of this call.
  return pal_->get_device(index).get();
}

void kova_facade::set_nickname(void* device, const std::string* nickname) {
  // Ignored without a system, with a null nickname or with a handle that names no live device.
  pal_->set_nickname(device, nickname);
}

bool kova_facade::async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets,
                               int count) {
  // true means failure, here and in async_write: a stale handle, a library failure or any
  // exception all give true.
  return pal_->async_read(device, offset, quadlets, count);
}
bool kova_facade::async_write(void* device, std::uint32_t offset,
                                const std::uint32_t* quadlets, int count) {
  return pal_->async_write(device, offset, quadlets, count);
}

int kova_facade::get_bus_clock(const void* handle) {
  return pal_->get_bus_clock(handle);
}
int kova_facade::get_model_id(const void* device) {
  return pal_->get_model_id(device);
}

int kova_facade::get_firmware_vendor(const void* device) {
  return read_device(device, 0, [](myDevice& d) {
    // The vendor's hexadecimal digits read as a decimal number, up to the first letter.
    std::ostringstream hex;
    // For example, vendor_id 0x1234 prints "1234" and gives 1234, while 0x12ab gives 12 and 0xab
    // gives 0.
    hex << std::hex << d.firmware().vendor_id;
    return int(std::strtol(hex.str().c_str(), nullptr, 10));
  });
}
int kova_facade::get_firmware_product(const void* device) {
  return read_device(device, 0, [](myDevice& d) { return int(d.firmware().product_id); });
}
std::uint32_t kova_facade::get_firmware_version(const void* device) {
  return read_device(device, std::uint32_t(0),
                     [](myDevice& d) { return d.firmware().firmware_version; });
}
int kova_facade::get_firmware_major(const void* device) {
  return read_device(device, 0,
                     [](myDevice& d) { return int((d.firmware().firmware_version >> 24) & 0x1f); });
}
int kova_facade::get_firmware_minor(const void* device) {
  return read_device(device, 0,
                     [](myDevice& d) { return int((d.firmware().firmware_version >> 20) & 0xf); });
}

std::uint64_t kova_facade::get_guid(const void* device) {
  return read_device(device, std::uint64_t(0), [](myDevice& d) { return d.info().guid64; });
}

void kova_facade::get_nickname(const void* device, char* buffer, int size) {
  read_device(device, 0, [&](myDevice& d) {
    // The copy happens under the lock, so the device cannot be deleted while its record is read.
    vesk::kova::copy_name(record_nickname(d), buffer, size);
    return 0;
  });
}

int kova_facade::get_index(const void* device) {
  return read_device(device, -1, [](myDevice& d) { return int(d.info().idx); });
}

void kova_facade::set_progress_callback(void* device, void* context,
                                          KovaProgressCallback callback) {
  read_device(device, 0, [&](myDevice& d) {
    // The callback and context are stored on the device under the lock; a stale handle drops them
    // without a report.
    d.set_progress_callback(callback, context);
    return 0;
  });
}

int kova_facade::firmware_upload(void* device, const std::string* file, const std::string* name,
                                   int checksum32) {
  // The pinned root reference keeps the device alive for the upload, which runs without the global
  // lock; a stale handle or a failed upload gives 0.
  const auto pinned = vesk::kova::pinned_device(device);
  return pinned ? int(pinned->firmware_upload(file, name, checksum32)) : 0;
}

bool kova_facade::firmware_op1(void* device, const std::string* name) {
  const auto pinned = vesk::kova::pinned_device(device);
  // true reports failure, as myDevice::firmware_op1 does, so a stale handle counts as failed.
  return pinned ? pinned->firmware_op1(name) : true;
}

bool kova_facade::firmware_op2(void* device, const std::string* name, std::uint32_t a,
                                 std::uint32_t b, std::uint32_t c) {
  const auto pinned = vesk::kova::pinned_device(device);
  return pinned ? pinned->firmware_op2(name, a, b, c) : true;
}

void kova_facade::firmware_op5(void* device) {
  // No result: a stale handle does nothing, and the device swallows the library's failures.
  if (const auto pinned = vesk::kova::pinned_device(device)) pinned->firmware_op5();
}

extern "C" KovaInterface* NewKovaInterface() {
  // Exported C entry point. A constructor failure restores the trace buffer and passes out of this
  // call.
  return new kova_facade;
}

extern "C" void DeleteKovaInterface(KovaInterface* facade) {
  // Deletes through the interface's virtual destructor, which restores the trace buffer; a null
  // pointer does nothing.
  delete facade;
}
