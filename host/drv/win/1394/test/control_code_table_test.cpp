// The dispatcher's table seen from user mode, code by code: the one buffer length each code
// requires, the answer without a device, and what a successful getter returns.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "Interface.h"
#include "kernel/emu/Registry.h"
#include "kova/control_codes.h"
#include "kova/version.h"

namespace orvane::testing {
namespace {

// Full registry path of the driver's service key. `snapshot()` copies every value under it, so a
// refused setter that still wrote a value would show up as a difference.
constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

// Which of the two buffer lengths the dispatcher checks against `required` for a code. `None`
// marks the one row with no buffer, which the short-buffer test skips.
enum class Length { In, Out, None };
// One row of the table: the control code, the length it checks, and the smallest byte count that
// length must have.
struct Code {
  DWORD code;
  Length checked;
  DWORD required;
};

// Every code with the buffer length the driver requires of it.
constexpr Code kCodes[] = {
    {kova::kIoctlBusClientsGet, Length::Out, 12},
    {kova::kIoctlAsioBufferSizeSet, Length::In, 4},
    {kova::kIoctlAsioBufferSizeGet, Length::In, 20},
    {kova::kIoctlAsioOpen, Length::In, 21844},
    {kova::kIoctlAsioBuffersCreate, Length::In, 8172},
    {kova::kIoctlAsioBuffersDispose, Length::In, 8},
    {kova::kIoctlAsioStart, Length::In, 8},
    {kova::kIoctlAsioStop, Length::In, 8},
    {kova::kIoctlAsioClose, Length::In, 8},
    {kova::kIoctlAsioInfoGet, Length::In, 21844},
    {kova::kIoctlVersionGet, Length::Out, 4},
    {kova::kIoctlDeviceOhciRead, Length::In, 16},
    {kova::kIoctlDeviceOhciWrite, Length::In, 16},
    {kova::kIoctlBusStateGet, Length::Out, 3808},
    {kova::kIoctlBusNotificationsSet, Length::In, 24},
    {kova::kIoctlDeviceStatusGet, Length::In, 24},
    {kova::kIoctlDeviceNicknameSet, Length::In, 512},
    {kova::kIoctlAsioSampleRateSet, Length::In, 12},
    {kova::kIoctlAsioSampleRateCheck, Length::In, 12},
    {kova::kIoctlBusWdmEnableSet, Length::In, 4},
    {kova::kIoctlBusWdmEnableGet, Length::Out, 4},
    {kova::kIoctlBusBufferSizeSet, Length::In, 4},
    {kova::kIoctlBusClockSourceSet, Length::In, 4},
    {kova::kIoctlBusSampleRateSet, Length::In, 4},
    {kova::kIoctlBusMasterSet, Length::In, 8},
    {kova::kIoctlDeviceDisabledSet, Length::In, 88},
    {kova::kIoctlBusCountersGet, Length::Out, 20},
    {kova::kIoctlBusOperationModeSet, Length::In, 4},
    {kova::kIoctlBusOperationModeGet, Length::Out, 4},
    {kova::kIoctlBusNotificationsGet, Length::Out, 20},
    {kova::kIoctlBusSpeakerConfigGet, Length::Out, 8},
    {kova::kIoctlBusSpeakerConfigSet, Length::In, 8},
    {kova::kIoctlBusChannelsGet, Length::Out, 35376},
    {kova::kIoctlBusSpeakerMapGet, Length::In, 12},
    {kova::kIoctlBusSpeakerMapSet, Length::In, 12},
    {kova::kIoctlBusAc3RouteSet, Length::In, 8},
    {kova::kIoctlBusBufferSizeMinGet, Length::Out, 4},
    {kova::kIoctlBusCountersClear, Length::None, 0},
};
// Pins the row count, so adding or dropping a code without changing this table stops the build.
static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 38);

// What a setter could change: the service key's values and the settings the system object holds.
struct Snapshot {
  // Every value under `kService` by name, kept whole so that type and data can both be compared.
  std::map<std::u16string, kern::RegistryValue> values;
  // Raw bytes of the system object's settable fields, appended by `snapshot()` in a fixed order.
  // Two snapshots compare byte for byte, so that order must stay the same.
  std::vector<UCHAR> settings;
  // Count of completed reconfiguration passes. A request that queued and ran a pass still differs
  // here, even if every field ended up as before.
  ULONG passes;

  // Sizes and settings are compared first. Then each value is looked up by name with its type and
  // data. Equal sizes plus every name found in `o` means both maps hold the same names.
  bool operator==(const Snapshot& o) const {
    if (values.size() != o.values.size() || settings != o.settings || passes != o.passes)
      return false;
    for (const auto& [name, value] : values) {
      auto it = o.values.find(name);
      if (it == o.values.end() || it->second.type != value.type ||
          it->second.data != value.data)
        return false;
    }
    return true;
  }
};

// Copies the object representation of `field`, so any padding bytes in it also take part in the
// comparison.
template <typename T>
void append(std::vector<UCHAR>& out, const T& field) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(&field);
  out.insert(out.end(), bytes, bytes + sizeof(field));
}

class ControlCodeTableTest : public DriverTest {
 protected:
  Snapshot snapshot() {
    Snapshot s;
    kern::Registry& registry = machine.kernel().registry();
    // Each listed name is read back at once, and the result is dereferenced on the assumption that
    // a name just listed still has a value.
    for (const std::u16string& name : registry.value_names(kService))
      s.values[name] = *registry.value(kService, name);
    const SystemObject& o = sys();
    // Every slot of `devices` adds its state and global bytes, empty or not, so a write to any
    // slot changes the bytes.
    for (const DEVICE_RECORD& r : o.devices) {
      append(s.settings, r.state);
      append(s.settings, r.global);
    }
    append(s.settings, o.master_slot);
    append(s.settings, o.clock_source);
    append(s.settings, o.rate_index);
    append(s.settings, o.sample_rate_hz);
    append(s.settings, o.speakers_out);
    append(s.settings, o.speakers_in);
    append(s.settings, o.render_routes);
    append(s.settings, o.capture_routes);
    append(s.settings, o.ac3_routes);
    append(s.settings, o.engine.counters);
    append(s.settings, o.reconfigure_pending);
    append(s.settings, o.notification_clients);
    s.passes = o.passes_completed;
    return s;
  }
};

TEST_F(ControlCodeTableTest, ABufferOneByteShortIsRefusedWithNothingChanged) {
  install();
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Snapshot before = snapshot();
  for (const Code& c : kCodes) {
    // Only the counters-clear row has a required length of 0. It takes no buffer, so there is no
    // one-byte-short length to try.
    if (c.required == 0) continue;
    std::vector<UCHAR> buffer(c.required, 0);
    // Only the checked length is one byte short and the other is zero, so the refusal can come
    // only from that check. For example, `kIoctlAsioOpen` sends in = 21843 and out = 0, while
    // `kIoctlBusStateGet` sends in = 0 and out = 3807.
    const DWORD in = c.checked == Length::In ? c.required - 1 : 0;
    const DWORD out = c.checked == Length::Out ? c.required - 1 : 0;
    const Reply reply = request(h, c.code, buffer.data(), in, buffer.data(), out);
    EXPECT_FALSE(reply.ok) << std::hex << c.code;
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_PARAMETER)) << std::hex << c.code;
    EXPECT_EQ(reply.bytes, 0u) << std::hex << c.code;
  }
  // Lets any pass a request might have queued run to its end before the second snapshot, so a
  // deferred change would also be caught.
  settle();
  EXPECT_TRUE(snapshot() == before);
  // Codes the table does not hold, next to real ones and in other device types or methods.
  for (DWORD code : {0x222100u, 0x222420u, 0x22255Cu + 8, 0x222104u | 3, 0x232104u}) {
    std::vector<UCHAR> buffer(64, 0);
    const Reply reply = request(h, code, buffer.data(), 64, buffer.data(), 64);
    EXPECT_FALSE(reply.ok) << std::hex << code;
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_PARAMETER)) << std::hex << code;
  }
  close(h);
}

TEST_F(ControlCodeTableTest, GettersReturnTheTabledByteCounts) {
  install();
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD code;
    DWORD in;
    DWORD out;
    DWORD bytes;
  };
  // Output buffers larger than the record where the table returns a fixed count.
  const Case cases[] = {
      {kova::kIoctlBusClientsGet, 0, 40, 40},
      {kova::kIoctlVersionGet, 0, 64, 4},
      {kova::kIoctlBusStateGet, 0, 4000, 4000},
      {kova::kIoctlDeviceStatusGet, 24, 24, 24},
      {kova::kIoctlBusCountersGet, 0, 64, 20},
      {kova::kIoctlBusCountersClear, 0, 0, 0},
      {kova::kIoctlBusNotificationsGet, 0, 20, 20},
      {kova::kIoctlBusChannelsGet, 0, 35376, 35376},
      {kova::kIoctlBusSpeakerMapGet, 12, 12, 12},
  };
  for (const Case& c : cases) {
    // At least 64 bytes, and at least as large as either length, so the driver may write up to the
    // full output length. The same memory serves as input and output.
    std::vector<UCHAR> buffer(std::max<DWORD>(std::max(c.in, c.out), 64), 0);
    const Reply reply = request(h, c.code, buffer.data(), c.in, buffer.data(), c.out);
    EXPECT_TRUE(reply.ok) << std::hex << c.code << " " << std::dec << reply.error;
    // The count either follows the output length or is fixed. `kIoctlBusClientsGet` with 40 bytes
    // reports 40, while `kIoctlVersionGet` with 64 bytes reports only its 4.
    EXPECT_EQ(reply.bytes, c.bytes) << std::hex << c.code;
    if (c.code == kova::kIoctlVersionGet) {
      ULONG version;
      // The first four bytes hold the version as a native `ULONG`, compared with the 32-bit
      // constant from the version header.
      std::memcpy(&version, buffer.data(), 4);
      EXPECT_EQ(version, kVESK_KOVA_VERSION32);
    }
  }
  close(h);
}

using NoDeviceCodeTableTest = ControlCodeTableTest;

TEST_F(NoDeviceCodeTableTest, WithoutARegisteredDeviceEveryCodeFails) {
  install();
  // Keep the control device while the devices go: nothing pins them.
  for (const auto& i : machine.kernel().pnp().interfaces(&device_interface_guid(), false)) {
    // `UNICODE_STRING` lengths count bytes, two per `char16_t`. The link is not counted as
    // zero-terminated.
    UNICODE_STRING link{USHORT(i.link.size() * 2), USHORT(i.link.size() * 2),
                        const_cast<char16_t*>(i.link.data())};
    IoSetDeviceInterfaceState(&link, FALSE);
  }
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  machine.unplug(1);
  machine.unplug(0);
  settle();
  // The open handle keeps the control device alive after both devices are gone, with the device
  // count at zero.
  ASSERT_NE(control(), nullptr);
  ASSERT_EQ(sys().device_count, 0u);
  std::vector<DWORD> codes;
  for (const Code& c : kCodes) codes.push_back(c.code);
  codes.push_back(0x222100u);  // unknown: no device comes first
  for (DWORD code : codes) {
    std::vector<UCHAR> buffer(40000, 0);
    // 40000 bytes each way exceeds every required length in `kCodes` (the largest is 35376), so no
    // length check can be the cause. `ERROR_GEN_FAILURE` must come from the missing device.
    const Reply reply = request(h, code, buffer.data(), 40000, buffer.data(), 40000);
    EXPECT_FALSE(reply.ok) << std::hex << code;
    EXPECT_EQ(reply.error, DWORD(ERROR_GEN_FAILURE)) << std::hex << code;
    EXPECT_EQ(reply.bytes, 0u) << std::hex << code;
  }
  close(h);
  run_ms(10'000);  // the idle control device goes
  // Once the handle is closed and the idle time has passed, the control device object no longer
  // exists.
  EXPECT_EQ(control(), nullptr);
}

}  // namespace
}  // namespace orvane::testing
