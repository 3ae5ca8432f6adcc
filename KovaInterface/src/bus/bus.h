// A bus with its devices: the list of device objects, sorted by GUID, kept in step with the
// driver's device list, and the mounting that the client's bus notifications hang on. T is the
// device class; it provides create_device(bus, info).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>

#include "bus_impl.h"
#include "lock.h"
#include "reference.h"
#include "trace.h"

namespace vesk::kova {

template <class T>
class bus : public bus_impl {
 public:
  ~bus() override {
    // The notification thread reaches the list through the virtual table: it ends first.
    stop_notification_thread();
    lock_guard guard(this);
    if (mounted_) bus::unmount();
    while (!devices_.empty()) devices_.pop_back();
  }

  // D1-D8: a device the list lacks is made, read, listed in GUID order and announced. A device
  // whose registers cannot be read is dropped unannounced (the next scan tries it again), so that
  // one bad device hides neither the others nor the bus.
  bool add_device(const DEVICE_INFO& info) override {
    lock_guard guard(this);
    if (find_guid(info.guid64) != devices_.end()) return false;
    reference<T> made(new_device(std::uint32_t(info.guid64), std::uint32_t(info.guid64 >> 32)),
                      this);
    if (!made) return false;
    try {
      made->create_device(this, info);
      made->fetch(info, 0xFFFFFFFF);
    } catch (const xptn_device& failure) {
      std::ostringstream line;
      line << "device 0x" << std::hex << info.guid64 << " left out: " << failure.where();
      trace_line(line.str());
      return false;
    }
    devices_.insert(first_not_below(info.guid64), made);
    made->arrival();
    return true;
  }

  // R1-R3: the removals, in list order, before the arrivals, in the driver's order.
  bool devices_scan() override {
    lock_guard guard(this);
    // The first vanished device each time: those before it are still listed by the driver.
    for (;;) {
      const auto gone =
          std::find_if(devices_.begin(), devices_.end(), [this](const reference<T>& device) {
            const std::uint64_t guid = device->info().guid64;
            return !has_device(std::uint32_t(guid), std::uint32_t(guid >> 32));
          });
      if (gone == devices_.end()) break;
      (*gone)->removal();
      devices_.erase(gone);
    }
    return bus_impl::devices_scan();
  }

  // The driver's notification words are read, and so cleared, once, under the caller's lock.
  void devices_fetch() override {
    lock_guard guard(this);
    DEVICE_NOTIFICATIONS words{};
    notifications(&words);
    const BUS_STATE& state = bus_state();
    const std::uint32_t count = std::min(state.device_count, kVESK_KOVA_DEVICES);
    for (std::uint32_t i = 0; i < count; ++i) {
      const DEVICE_INFO& info = state.devices[i];
      reference<T> found = device_by_guid(std::uint32_t(info.guid64),
                                          std::uint32_t(info.guid64 >> 32));
      if (found && info.idx < kVESK_KOVA_DEVICES) found->fetch(info, words.bits[info.idx]);
    }
  }

  void devices_diff() override {
    lock_guard guard(this);
    for (auto& device : devices_) device->update();
  }

  virtual void mount() {
    lock_guard guard(this);
    mounted_ = true;
  }
  // The removal of every device, in list order; the devices stay listed.
  virtual void unmount() {
    lock_guard guard(this);
    announce_removals();
    mounted_ = false;
  }

  virtual reference<T> device_by_name(const std::string& name) {
    lock_guard guard(this);
    for (auto& device : devices_)
      if (device->nickname() == name) return device;
    return {};
  }
  virtual reference<T> device_by_guid(std::uint32_t guid_lo, std::uint32_t guid_hi) {
    lock_guard guard(this);
    const auto entry = find_guid((std::uint64_t(guid_hi) << 32) | guid_lo);
    return entry == devices_.end() ? reference<T>{} : *entry;
  }
  virtual T* new_device(std::uint32_t, std::uint32_t) { return new T; }

  // Whether `object` is one of the listed devices: a handle whose removal has been announced is
  // not.
  bool lists(const void* object) {
    lock_guard guard(this);
    return std::any_of(devices_.begin(), devices_.end(),
                       [object](const reference<T>& device) { return device.get() == object; });
  }
  bool mounted() const { return mounted_; }
  // The arrival of this bus failed after some of its devices were announced: each one's removal
  // is announced, in list order, before the bus and they are deleted. A failing handler does not
  // hide the arrival's own failure.
  void announce_arrival_failure() {
    lock_guard guard(this);
    for (auto& device : devices_) {
      try {
        device->removal();
      } catch (...) {
      }
    }
  }
  // The list, for callers holding the lock.
  const std::deque<reference<T>>& devices() const { return devices_; }

 protected:
  // Kind 1 for every listed device, in list order.
  void announce_removals() {
    for (auto& device : devices_) device->removal();
  }

  std::deque<reference<T>> devices_;
  bool mounted_ = false;

 private:
  typename std::deque<reference<T>>::iterator first_not_below(std::uint64_t guid) {
    return std::find_if(devices_.begin(), devices_.end(), [guid](const reference<T>& device) {
      return device->info().guid64 >= guid;
    });
  }
  typename std::deque<reference<T>>::iterator find_guid(std::uint64_t guid) {
    const auto entry = first_not_below(guid);
    return entry != devices_.end() && (*entry)->info().guid64 == guid ? entry : devices_.end();
  }
};

}  // namespace vesk::kova
