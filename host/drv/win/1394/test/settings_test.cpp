// The settings store: defaults created on first read, exact value formats, value names.
#include "Settings.h"

#include <gtest/gtest.h>

#include "DeviceRecord.h"
#include "kernel/emu/Registry.h"
#include "kernel/string.h"
#include "sim/Machine.h"

namespace orvane {
namespace {

// Each test gets a fresh simulated machine and its own service key. The members must stay in this
// order, because each initializer uses the one declared above it.
class SettingsTest : public ::testing::Test {
 protected:
  sim::Machine machine;
  kern::Registry& registry = machine.kernel().registry();
  std::u16string path = registry.create_service_key("OrvaneFirewire");
  // Length and MaximumLength are byte counts, two per char16_t, with no terminator counted. The
  // buffer points into path, so service stays valid only while path is unchanged.
  UNICODE_STRING service{USHORT(path.size() * 2), USHORT(path.size() * 2),
                         const_cast<char16_t*>(path.data())};
};

TEST_F(SettingsTest, MissingValueIsCreatedWithItsDefault) {
  // The value starts at 99 so the test shows that the read writes its output rather than leaving
  // it alone.
  ULONG mode = 99;
  EXPECT_EQ(settings_read(&service, kSettingOperationMode, &mode, kDefaultOperationMode),
            STATUS_SUCCESS);
  EXPECT_EQ(mode, 1u);
  // A missing value is not only reported with its default: the default is also written to the key
  // as a DWORD.
  EXPECT_EQ(registry.dword(path, u"Operation Mode"), 1u);
  // Changing the stored value after creation shows that the next read returns the stored value,
  // not the default.
  registry.set_dword(path, u"Operation Mode", 3);
  EXPECT_EQ(settings_read(&service, kSettingOperationMode, &mode, kDefaultOperationMode),
            STATUS_SUCCESS);
  EXPECT_EQ(mode, 3u);
}

TEST_F(SettingsTest, FailedReadsReportTheStatusAndHandBackTheDefault) {
  // Each case stores a value the reader must reject. A four-byte binary shows the type is checked
  // even when the size fits a DWORD. A two-byte DWORD shows the size is checked.
  struct Case {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"binary of four bytes", REG_BINARY, {1, 0, 0, 0}},
      {"dword of two bytes", REG_DWORD, {1, 0}},
      {"string", REG_SZ, {'1', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry.set_value(path, u"Buffer Size In Samples", c.type, c.data);
    ULONG size = 0;
    EXPECT_FALSE(
        NT_SUCCESS(settings_read(&service, kSettingBufferSize, &size, kDefaultBufferSize)));
    EXPECT_EQ(size, 512u);
    // Unlike a missing value, a present value of the wrong form is never overwritten with the
    // default.
    EXPECT_EQ(registry.value(path, u"Buffer Size In Samples")->data, c.data);  // left alone
  }
  registry.set_dword(path, u"Buffer Size In Samples", 64);
  // Only one read is made to fail. The first call reports the injected status and hands back 512,
  // and the second call reads the stored 64.
  registry.fail_value_reads(u"Buffer Size In Samples", STATUS_INSUFFICIENT_RESOURCES, 1);
  ULONG size = 0;
  EXPECT_EQ(settings_read(&service, kSettingBufferSize, &size, kDefaultBufferSize),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(settings_read(&service, kSettingBufferSize, &size, kDefaultBufferSize), STATUS_SUCCESS);
  EXPECT_EQ(size, 64u);
}

TEST_F(SettingsTest, ValueNamesKeepTheirStoredForms) {
  char name[kSettingNameBytes];
  name_device_disabled(name, 0x0001020304050607ull);
  // The device name pads the identifier to 16 hex digits, and the nickname name uses lowercase
  // hex. The route sequence is padded to at least three digits, so 7 becomes 007 and 1234 keeps
  // all four. The spelling Transciever is the stored form.
  EXPECT_STREQ(name, "DeviceDisabled 0001020304050607");
  name_nickname(name, 0xFEDCBA9876543210ull);
  EXPECT_STREQ(name, "KOVAII fedcba9876543210");
  name_route(name, RouteSide::Out, 7, RouteField::Device);
  EXPECT_STREQ(name, "WDM Out Seq 007 Device Index");
  name_route(name, RouteSide::In, 1234, RouteField::Transceiver);
  EXPECT_STREQ(name, "WDM In Seq 1234 Transciever Index");
  name_route(name, RouteSide::Out, 0, RouteField::Channel);
  EXPECT_STREQ(name, "WDM Out Seq 000 Channel Index");
  name_ac3_route(name, 1, RouteField::Transceiver);
  EXPECT_STREQ(name, "AC31 Transciever Index");
}

TEST_F(SettingsTest, BinaryValuesAreEightLittleEndianBytesAndStringsUtf16) {
  ASSERT_EQ(settings_write_binary(&service, kSettingMasterGuid, 0x0001020304050607ull),
            STATUS_SUCCESS);
  const auto stored = registry.value(path, u"Master Device Unique ID");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, ULONG(REG_BINARY));
  // 0x0001020304050607 is stored least significant byte first: 07 06 05 04 03 02 01 00.
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0}));
  ULONGLONG guid = 0;
  EXPECT_EQ(settings_read_binary(&service, kSettingMasterGuid, &guid), STATUS_SUCCESS);
  EXPECT_EQ(guid, 0x0001020304050607ull);
  // A four-byte binary fails, so the binary read requires exactly eight bytes.
  registry.set_value(path, u"Master Device Unique ID", REG_BINARY, {1, 2, 3, 4});
  EXPECT_FALSE(NT_SUCCESS(settings_read_binary(&service, kSettingMasterGuid, &guid)));

  ASSERT_EQ(settings_write_string(&service, "KOVAII 0001020304050607", "Stage left"),
            STATUS_SUCCESS);
  const auto text = registry.value(path, u"KOVAII 0001020304050607");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, ULONG(REG_SZ));
  EXPECT_EQ(text->data.size(), 22u);  // ten characters and the terminator, two bytes each
  char back[65];
  EXPECT_EQ(settings_read_string(&service, "KOVAII 0001020304050607", back, sizeof(back)),
            STATUS_SUCCESS);
  EXPECT_STREQ(back, "Stage left");
  // Six bytes hold five characters and the terminator, so "Stage left" is cut to "Stage".
  char small[6];
  settings_read_string(&service, "KOVAII 0001020304050607", small, sizeof(small));
  EXPECT_STREQ(small, "Stage");
}

TEST_F(SettingsTest, OnlyActiveAndDisabledAreStoredDeviceStates) {
  const ULONGLONG guid = 0x0001020304050607ull;
  ULONG state = 0;
  // With no value stored, the read creates it as 1 and reports the device as active.
  EXPECT_EQ(settings_device_state_read(&service, guid, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, kDeviceStateActive);
  EXPECT_EQ(registry.dword(path, u"DeviceDisabled 0001020304050607"), 1u);
  // Removed is a state the writer refuses. Only active and disabled are ever written.
  EXPECT_EQ(settings_device_state_write(&service, guid, kDeviceStateRemoved),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(settings_device_state_write(&service, guid, kDeviceStateDisabled), STATUS_SUCCESS);
  EXPECT_EQ(settings_device_state_read(&service, guid, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, kDeviceStateDisabled);
  // Stored values 0, 7 and 8 each read back as active.
  for (ULONG stored : {0u, 7u, 8u}) {
    registry.set_dword(path, u"DeviceDisabled 0001020304050607", stored);
    settings_device_state_read(&service, guid, &state);
    EXPECT_EQ(state, kDeviceStateActive) << stored;
  }
}

}  // namespace
}  // namespace orvane
