#include "pal_interface.h"

#include <stdexcept>

#include "event_sink.h"
#include "handle_access.h"
#include "lock.h"
#include "trace.h"

using vesk::kova::lock_guard;
using vesk::kova::myBus;
using vesk::kova::myDevice;
using vesk::kova::reference;
using vesk::kova::trace_line;

CPALInterface::CPALInterface() {
  vesk::kova::g_event_sink.store(nullptr);
  trace_line("KovaInterface Constructor");
}

CPALInterface::~CPALInterface() {
  trace_line("KovaInterface Destructor");
  vesk::kova::g_event_sink.store(nullptr);
  // Ends the library's threads, then deletes the system, its buses and devices (no client hears
  // of it).
  if (system_) system_->quiesce();
  system_.release();
}

void CPALInterface::open(KovaEvent* sink) {
  // Notifications of the first scan already reach the sink.
  vesk::kova::g_event_sink.store(sink);
  // Only one system lives per process: an earlier one of this facade goes first.
  if (system_) system_->quiesce();
  system_.release();
  try {
    const reference<library_system> made = library_system::static_create();
    system_ = made.get();
  } catch (const vesk::kova::xptn_driver_version&) {
    trace_line("driver version mismatch");
  } catch (const vesk::exception::base&) {
    // Any failure of the library, the driver's or one of its own (a refused refresh, a missing
    // resource, another facade's system): the program goes on without a bus.
    trace_line("static_create error");
  }
}

void CPALInterface::close() {
  vesk::kova::g_event_sink.store(nullptr);
}

template <class Operation>
void CPALInterface::bus_setter(const char* failure_line, Operation operation) {
  reference<myBus> bus = get_bus();
  if (!bus) return;
  try {
    lock_guard guard(bus.get());
    operation(*bus.get());
  } catch (const vesk::exception::base&) {
    trace_line(failure_line);
  }
}

void CPALInterface::set_master(std::uint32_t guid_lo, std::uint32_t guid_hi) {
  bus_setter("master() exception", [&](myBus& bus) { bus.master(guid_lo, guid_hi); });
}

void CPALInterface::set_sync(int source) {
  bus_setter("sync() exception", [&](myBus& bus) { bus.sync(std::uint32_t(source)); });
}

void CPALInterface::set_clock(int rate_index) {
  bus_setter("clock() exception", [&](myBus& bus) { bus.clock(std::uint32_t(rate_index)); });
}

void CPALInterface::set_io_size(int samples) {
  bus_setter("io_size() exception", [&](myBus& bus) { bus.io_size(std::uint32_t(samples)); });
}

void CPALInterface::set_speaker(bool out, std::uint32_t mask) {
  bus_setter("speaker() exception", [&](myBus& bus) { bus.speaker(out, mask); });
}

void CPALInterface::set_speaker_map(bool out, int position, int channel) {
  // A position outside the eight the cache holds is refused by the bus before anything is sent.
  bus_setter("(set)_speaker_map exception", [&](myBus& bus) {
    bus.speaker_map(out, std::uint32_t(position), std::uint32_t(channel));
  });
}

int CPALInterface::get_speaker_map(bool out, int position) {
  int channel = 0;
  bus_setter("(get)_speaker_map exception", [&](myBus& bus) {
    // A position outside 0..7 gives 0.
    channel = int(bus.speaker_map(out, std::uint32_t(position)));
  });
  return channel;
}

void CPALInterface::set_wdm(bool enable) {
  bus_setter("(set)_wdm exception", [&](myBus& bus) { bus.wdm(enable); });
}

void CPALInterface::set_op_mode(int mode) {
  bus_setter("(set)_op_mode exception", [&](myBus& bus) { bus.op_mode(std::uint32_t(mode)); });
}

reference<myBus> CPALInterface::get_bus() {
  if (!system_) return {};
  lock_guard guard(system_.get());
  const auto& buses = system_->buses();
  if (buses.empty()) return {};
  return buses.front();
}

reference<myDevice> CPALInterface::get_device(int index) {
  reference<myDevice> found;
  {
    reference<myBus> bus = get_bus();
    if (!bus) return {};
    lock_guard guard(bus.get());
    const auto& devices = bus->devices();
    if (devices.empty()) return {};
    if (std::size_t(std::uint32_t(index)) < devices.size()) found = devices[std::size_t(index)];
  }
  // Thrown once the lock and the bus are let go.
  if (!found) throw std::out_of_range("invalid deque <T> subscript");
  return found;
}

void CPALInterface::set_nickname(void* device, const std::string* nickname) {
  if (!system_ || nickname == nullptr) return;
  vesk::kova::global_lock_guard guard;
  if (!vesk::kova::handle_live(vesk::kova::handle_kind::device, device)) return;
  static_cast<myDevice*>(device)->nickname(*nickname);
}

bool CPALInterface::async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets,
                               int count) {
  const reference<myDevice> pinned = vesk::kova::pinned_device(device);
  if (!pinned) return true;
  try {
    return pinned->async_read(offset, quadlets, count);
  } catch (...) {
    trace_line("async_read() exception");
    return true;
  }
}

bool CPALInterface::async_write(void* device, std::uint32_t offset,
                                const std::uint32_t* quadlets, int count) {
  const reference<myDevice> pinned = vesk::kova::pinned_device(device);
  if (!pinned) return true;
  try {
    return pinned->async_write(offset, quadlets, count);
  } catch (...) {
    trace_line("async_write() exception");
    return true;
  }
}

int CPALInterface::get_bus_clock(const void* handle) {
  if (handle == nullptr) return -1;
  const reference<myBus> bus = get_bus();
  if (!bus) return -1;
  lock_guard guard(bus.get());
  return int(bus->clock());
}

int CPALInterface::get_model_id(const void* device) {
  return vesk::kova::read_device(device, -1, [](myDevice& d) {
    return int(std::uint32_t(d.info().guid64) >> 22);
  });
}
