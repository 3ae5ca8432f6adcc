// The library's view of the bus driver's control device: the driver handle, the six events the
// driver sets, the ready event, the notification thread and the cached bus state. Every control
// code goes through `ioctl`, which waits, retries and maps the driver's failures to the library's
// classes. Getters and setters work on the current cache; callers hold the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bus_cache.h"
#include "kova/control_codes.h"
#include "reference.h"
#include "system_impl.h"
#include "vesk/exception.h"
#include "win32/windows.h"

namespace vesk::kova {

inline constexpr std::uint32_t kVESK_KOVA_DRIVER_OPEN_TIMEOUT = 50000;
inline constexpr std::uint32_t kVESK_KOVA_OHCI_RETRY_TIMEOUT = 1000;
inline constexpr const char* kControlDevicePath = "\\\\.\\OrvaneFirewire";
// The second argument of `progress` while the control device is being opened.
inline constexpr std::uint32_t kProgressDriverOpen = 0x08000000;
// How often the notification thread re-runs a reaction it still owes.
inline constexpr std::uint32_t kOwedRetryMs = 1000;

// How many times `open` tries the control device while it answers busy or unsuccessful.
enum class open_attempts { until_timeout, once };

class bus_impl : public base {
 public:
  bus_impl();
  virtual ~bus_impl();

  virtual void create(system_impl* system, const std::string& id);
  // Tries for up to 50 s while the driver answers busy; the notification thread's reactions make
  // one attempt and owe the reaction when it fails.
  virtual void open(open_attempts attempts);
  void open() { open(open_attempts::until_timeout); }
  virtual std::uint32_t driver_version() { return driver_version_; }
  virtual bool add_device(const DEVICE_INFO& device) = 0;
  virtual bool has_device(std::uint32_t guid_lo, std::uint32_t guid_hi);
  virtual void ready_wait();
  virtual void ready_set();
  virtual void ready_reset();
  virtual const std::string& id() { return id_; }
  virtual std::uint32_t clients() { return state_[0].clients; }
  virtual void clock(std::uint32_t rate_index);
  virtual std::uint32_t& clock() { return state_[0].state.rate_index; }
  virtual std::string clock_name(std::uint32_t index);
  virtual std::uint32_t& rate_caps() { return state_[0].state.rate_caps; }
  virtual void sync(std::uint32_t clock_source);
  virtual std::uint32_t& sync() { return state_[0].state.clock_source; }
  // Empty for an index past the thirteen names.
  virtual std::string sync_name(std::uint32_t index);
  virtual std::uint32_t& sync_caps() { return state_[0].state.clock_caps; }
  virtual void ioctl(std::uint32_t code, const void* input, std::uint32_t input_bytes,
                     void* output, std::uint32_t output_bytes);
  virtual void wdm(bool enable);
  virtual bool wdm() { return state_[0].wdm != 0; }
  virtual void speaker(bool output, std::uint32_t mask);
  virtual std::uint32_t speaker(bool output) { return state_[0].speaker[output].mask; }
  // A position past the eight cached ones throws xptn_internal and sends nothing.
  virtual void speaker_map(bool output, std::uint32_t position, std::uint32_t channel);
  // 0 for a position past the eight cached ones.
  virtual std::uint32_t speaker_map(bool output, std::uint32_t position);
  virtual void io_size(std::uint32_t samples);
  virtual std::uint32_t io_size() { return state_[0].state.buffer_size; }
  virtual void op_mode(std::uint32_t mode);
  virtual std::uint32_t op_mode() { return state_[0].op_mode; }
  virtual void master(std::uint32_t guid_lo, std::uint32_t guid_hi);
  virtual std::uint64_t& master() { return state_[0].state.master_guid; }
  virtual void on_error(const vesk::exception::base&) {}
  virtual bool state_diff();
  virtual void devices_diff() {}
  virtual void devices_changed() {}
  virtual void refresh();
  virtual void devices_fetch() = 0;
  virtual bool devices_scan();
  // 0 counts as 1: the time-out divides progress values.
  virtual void timeout(std::uint32_t milliseconds);
  virtual std::vector<channel_info>& channels(bool output) { return state_[0].channels[output]; }
  // The driver's bus state as the last refresh read it (its device list, for device objects).
  const BUS_STATE& bus_state() const { return state_[0].state; }
  // Whether the bus holds a driver handle: only a failed open leaves it without one.
  bool driver_open() const { return bus_ != INVALID_HANDLE_VALUE; }
  // Whether the last open found no control device at all (not one that refused for a while):
  // the device this bus registered with is gone, and a new one will not know the bus.
  bool control_device_missing() const { return control_device_missing_; }
  virtual void progress(std::uint32_t, std::uint32_t) {}
  virtual void update_clients() {}
  virtual DEVICE_NOTIFICATIONS* notifications(DEVICE_NOTIFICATIONS* record);
  virtual void update_clock() {}
  virtual void update_sync() {}
  virtual void update_sync_names() {}
  virtual void update_sync_caps() {}
  virtual void update_io_size() {}
  virtual void update_wdm() {}
  virtual void update_speaker(bool) {}
  virtual void update_speaker_map(bool, std::uint32_t) {}
  virtual void update_master() {}
  virtual void update_op_mode() {}
  virtual void close();

  static DWORD WINAPI static_thread_notification(LPVOID bus);

  // Ends the notification thread (once; the destructor calls it too). A class whose reactions use
  // its own members calls it first in its destructor: a reaction running while the derived part
  // is destroyed would reach it through the virtual table. The system also ends it while the bus
  // is still listed, before the bus can go (a thread cannot wait for its own end).
  void stop_notification_thread();

 protected:
  std::uint32_t timeout_ = 5000;
  std::uint32_t driver_version_ = 0;
  bus_cache state_[2];  // [0] current, [1] at the last comparison
  reference<system_impl> system_{nullptr, this};
  HANDLE bus_ = INVALID_HANDLE_VALUE;
  std::string id_;
  std::atomic<bool> running_{true};
  HANDLE events_[::kova::kBusNotificationEvents] = {};
  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  bool control_device_missing_ = false;

 private:
  void send_setter(std::uint32_t code, const void* input, std::uint32_t bytes, void* output);
  void refresh_channels(int side);
  void refresh_speaker(int side);
  // The notification thread's loop and one reaction; false when the bus is going away.
  void run_notifications();
  bool lock_while_running();
  void react(std::uint32_t event);
};

}  // namespace vesk::kova
