// A machine with simulated devices and OrvaneFirewire installed, whose upper layers are a
// recording double: every service call is logged with the machine time it happened at.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ControlDevice.h"
#include "FirewireDevice.h"
#include "FirewireDriver.h"
#include "ProductionServices.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kit/Device.h"
#include "sim/Machine.h"
#include "win32/windows.h"

namespace orvane::testing {

class RecordingServices : public ProductionServices {
 public:
  struct Call {
    std::string what;
    int64_t at;  // machine time, 100 ns
  };

  std::vector<std::string> calls() const;
  std::vector<Call> timed_calls() const;
  void clear();
  void log(std::string what);

  // Knobs.
  std::function<NTSTATUS(PDEVICE_OBJECT target)> arrival_override;  // non-null: replaces arrival
  NTSTATUS owner_release_status = STATUS_SUCCESS;
  LONGLONG followup_delay = 0;  // 100 ns the bus-reset follow-up takes
  NTSTATUS child_status = STATUS_DEVICE_DATA_ERROR;
  PDEVICE_OBJECT fake_child = nullptr;  // a child double: answered with child_status
  bool entries_changed = false;         // what the section change checks report
  // The driver's own section change checks run instead, each logged with its answer ("tx_changed
  // 0 yes", "... no", "... failed").
  bool real_entry_checks = false;
  bool streams = true;                  // false: the rebuild creates no isochronous streams
  std::function<void()> during_pass;    // runs once inside the next pass, mutexes held
  bool timing = false;                  // timing_changed also does what the driver does

  NTSTATUS device_arrival(SystemObject& s, PDEVICE_OBJECT target, ULONG* slot, PUNICODE_STRING path,
                          PDEVICE_OBJECT pdo, ULONG* generation) override;
  ULONG device_removal(SystemObject& s, ULONG slot) override;
  NTSTATUS owner_release(SystemObject& s, ULONG slot) override;
  void claim_rearm(SystemObject& s, ULONG slot) override;
  void bus_reset_followup(SystemObject& s) override;
  void client_event_set(SystemObject& s, ULONG event) override;
  void client_ready_clear(SystemObject& s) override;
  void asio_reset_request(SystemObject& s) override;
  void streams_stop_all(SystemObject& s) override;
  void streams_flush_staging(SystemObject& s) override;
  ULONG streams_destroy_all(SystemObject& s) override;
  NTSTATUS device_control(SystemObject& s, PIRP irp) override;
  NTSTATUS child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT child, PIRP irp) override;
  void reconfigure(SystemObject& s) override;
  void teardown(SystemObject& s) override;
  NTSTATUS entry_changed(SystemObject& s, DEVICE_RECORD& record, bool tx, ULONG index,
                         bool* changed) override;
  void timing_changed(SystemObject& s) override;
  NTSTATUS stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                         ULONG kind) override;
  void engine_reset(SystemObject& s) override;

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

class DriverTest : public ::testing::Test {
 protected:
  // `concurrent_threads`: the machine's threads run at once (tests that provoke real races).
  // `wdm_version`: the Windows version the kernel reports (0x0600 and up: Windows Vista or later).
  // `performance_frequency`: the performance counter's rate (0: the machine's default).
  explicit DriverTest(std::vector<std::string> models = {"tamberlo", "quel"},
                      sim::KovaDeviceOptions device_options = {},
                      bool concurrent_threads = false, uint16_t wdm_version = 0x0120,
                      int64_t performance_frequency = 0);
  ~DriverTest() override;

  // Installs the driver (it binds to the devices present) and waits until PnP is idle.
  void install();
  // PnP idle, bus resets handled and no rebuild pending or running.
  void settle();
  void run_ms(int64_t ms) { machine.run_for(std::chrono::milliseconds(ms)); }

  FirewireDriver& driver();
  ControlDevice* control() { return driver().control(); }
  SystemObject& sys() { return control()->sys(); }
  // The function device objects alive now, by instance number.
  std::vector<FirewireDevice*> fdos();

  // User-mode opens of \\.\OrvaneFirewire from the client process: the handle, or
  // INVALID_HANDLE_VALUE with the Win32 error in `error`.
  HANDLE open_control(DWORD* error = nullptr);
  void close(HANDLE handle);
  // A DeviceIoControl from the client process, as user mode sees it.
  struct Reply {
    bool ok;
    DWORD error;  // GetLastError() when !ok, else 0
    DWORD bytes;  // bytes returned
  };
  Reply request(HANDLE handle, DWORD code, const void* in, DWORD in_size, void* out,
                DWORD out_size);
  // The same request with one record as both input and output.
  template <typename Record>
  Reply request(HANDLE handle, DWORD code, Record& record) {
    return request(handle, code, &record, sizeof(record), &record, sizeof(record));
  }
  // Open file objects on a device's stack (the pins show here).
  size_t stack_opens(FirewireDevice* device);
  // The simulated device behind a function device.
  sim::KovaDevice& device_of(FirewireDevice* fdo);
  DEVICE_RECORD& record_of(FirewireDevice* fdo) { return sys().devices[fdo->slot()]; }
  // The device table's slot of a simulated device (kDevices when it has none).
  ULONG slot_of(const sim::KovaDevice& device);
  // The device in `slot` has listen streams and every one of them is started.
  bool listening(ULONG slot);
  size_t count(const std::string& call) const;

  sim::Machine machine;
  RecordingServices services;
  kern::Process& client;
};

// Opens a device's interface from the kernel: a handle on its stack holds REMOVE back.
HANDLE open_interface(kern::PnpManager& pnp, PDEVICE_OBJECT pdo);

}  // namespace orvane::testing
