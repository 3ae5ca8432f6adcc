// The bus settings as a user client changes them: the real driver on two simulated devices, one
// handle on the control device, and direct access to the stored settings.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Settings.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kit/Mutex.h"
#include "kova/control_codes.h"

namespace orvane::testing {

inline constexpr char16_t kServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

class BusSettingsTest : public DriverTest {
 protected:
  // `concurrent_threads`: the machine's threads run at once (tests that provoke real races).
  explicit BusSettingsTest(bool concurrent_threads = false)
      : DriverTest({"tamberlo", "quel"}, {}, concurrent_threads) {}

  // Who holds the bus parameters. ASIO sessions and class-driver streams are counted the way
  // their opens count them.
  enum class Clients { None, LockingAsio, NoLockAsioOnly, WdmStream };

  void SetUp() override {
    install();
    handle_ = open_control();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    store_defaults();
    services.clear();
  }
  void TearDown() override {
    hold(Clients::None);
    registry().fail_value_write(0, STATUS_SUCCESS);
    close(handle_);
    settle();
  }

  kern::Registry& registry() { return machine.kernel().registry(); }
  static std::u16string wide(const char* name) {
    return std::u16string(name, name + std::strlen(name));
  }
  std::optional<uint32_t> stored(const char* name) {
    return registry().dword(kServiceKey, wide(name));
  }
  void store(const char* name, uint32_t value) {
    registry().set_dword(kServiceKey, wide(name), value);
  }
  void erase(const char* name) { registry().delete_value(kServiceKey, wide(name)); }
  std::optional<uint64_t> stored_guid() {
    const auto value = registry().value(kServiceKey, wide(kSettingMasterGuid));
    if (!value || value->type != REG_BINARY || value->data.size() != 8) return std::nullopt;
    uint64_t guid = 0;
    std::memcpy(&guid, value->data.data(), 8);
    return guid;
  }
  void store_guid(uint64_t guid) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &guid, 8);
    registry().set_value(kServiceKey, wide(kSettingMasterGuid), REG_BINARY, bytes);
  }
  // Every setting a setter reads, at its default (the master's GUID: the running master's), so
  // that no read creates a value (a write).
  void store_defaults() {
    store(kSettingSampleRateIndex, kDefaultSampleRateIndex);
    store(kSettingBufferSize, kDefaultBufferSize);
    store(kSettingOperationMode, kDefaultOperationMode);
    store(kSettingWdmEnable, kDefaultWdmEnable);
    store(kSettingOutSpeakerConfig, kDefaultSpeakerConfig);
    store(kSettingInSpeakerConfig, kDefaultSpeakerConfig);
    store(kSettingClockSource, kDefaultClockSource);
    store(kSettingUseInternalClock, kDefaultUseInternalClock);
    if (master_guid() != 0) store_guid(master_guid());
  }

  void hold(Clients clients) {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    sys().asio_open = clients == Clients::LockingAsio || clients == Clients::NoLockAsioOnly;
    sys().asio_open_no_lock = clients == Clients::NoLockAsioOnly;
    sys().wdm_streams = clients == Clients::WdmStream;
  }

  uint64_t master_guid() {
    return sys().master_slot < kDevices ? sys().devices[sys().master_slot].guid64 : 0;
  }

  // ERROR_SUCCESS or the Win32 error the client sees.
  DWORD send(DWORD code, std::vector<uint32_t> input) {
    const Reply reply = request(handle_, code, input.data(), DWORD(input.size() * 4), input.data(),
                                DWORD(input.size() * 4));
    return reply.ok ? DWORD(ERROR_SUCCESS) : reply.error;
  }
  // A getter's u32, or nullopt when it failed.
  std::optional<uint32_t> get(DWORD code, std::vector<uint32_t> input = {0}) {
    const Reply reply = request(handle_, code, input.data(), DWORD(input.size() * 4), input.data(),
                                DWORD(input.size() * 4));
    if (!reply.ok) return std::nullopt;
    return input[0];
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace orvane::testing
