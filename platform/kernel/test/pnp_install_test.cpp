// Driver keys as setup writes them, nodes a bus driver installed itself (their Enum key names an
// installed service and an existing driver key), and new devices that wait for installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "testbus_function.h"

namespace {

using testbus::ChildSpec;

// Tests how the emulated PnP manager installs devices on a test bus, recording results in the
// emulated registry. The fixture attaches a bench, installs the bus driver and adds its root
// device, so every test starts with the bus running. Helpers install a function driver under the
// class named by kMedia, plug a child and wait until PnP is idle, or write the Enum and class
// records a self-installing bus driver would leave. The last test checks the registry's name-based
// fault injection through the Zw key calls.
constexpr std::u16string_view kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClass =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
constexpr std::u16string_view kMedia = u"{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr GUID kMediaGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

class PnpInstallTest : public ::testing::Test {
 protected:
  testbus::Bench bench;
  kern::Kernel kernel;
  // Members initialize in declaration order, so the scope is built after the kernel it takes;
  // holding it in a unique_ptr lets TearDown end it before the kernel is torn down.
  std::unique_ptr<kern::ThreadScope> scope = std::make_unique<kern::ThreadScope>(kernel, "test");
  kern::PnpManager& pnp = kernel.pnp();
  kern::Registry& registry = kernel.registry();

  void SetUp() override {
    // The bench is attached under the same name that install_driver uses next.
    testbus::attach_bench(kernel, "TestBus", bench);
    ASSERT_EQ(pnp.install_driver("TestBus", testbus::bus_driver_entry, {u"Root\\TestBus"}),
              STATUS_SUCCESS);
    ASSERT_NE(pnp.add_root_device(u"Root\\TestBus", {u"Root\\TestBus"}, {}, u"Test bus"), nullptr);
  }
  void TearDown() override {
    scope.reset();
    // Each pool allocation still live at teardown becomes a test failure showing its size and tag.
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "leaked " << leak.bytes << " bytes tagged '" << leak.tag << "'";
  }

  void install_function(std::u16string description = {}) {
    testbus::attach_bench(kernel, "TestFunc", bench);
    kern::DriverInstallOptions options;
    // The class GUID makes this driver's keys live under kClass + kMedia, as the later tests read
    // them.
    options.class_guid = kMediaGuid;
    // Left empty, the description falls back to the service name, as the second case in
    // DriverKeysCarryTheDriverDescription expects.
    options.description = std::move(description);
    ASSERT_EQ(pnp.install_driver("TestFunc", testbus::function_driver_entry, {u"TestBus\\Widget"},
                                 options),
              STATUS_SUCCESS);
  }
  PDEVICE_OBJECT plug(ChildSpec spec) {
    PDEVICE_OBJECT pdo = testbus::plug(bench, std::move(spec));
    // Waiting for idle means the node state read right after plug reflects finished PnP work.
    pnp.wait_idle();
    return pdo;
  }
  // What a bus driver that installs its own child writes before reporting it.
  std::u16string preinstall(std::u16string_view serial, std::u16string_view service,
                            std::u16string_view number) {
    // For serial "A" and number "0007" this builds Enum\TestBus\Widget\A with Driver "{…}\0007",
    // the same key the bus reports for a child with a unique id.
    const std::u16string key = std::u16string(kEnum) + u"TestBus\\Widget\\" + std::u16string(serial);
    const std::u16string driver = std::u16string(kMedia) + u"\\" + std::u16string(number);
    registry.set_string(key, u"Service", service);
    registry.set_string(key, u"Driver", driver);
    registry.set_string(key, u"DeviceDesc", u"Installed widget");
    registry.set_string(std::u16string(kClass) + driver, u"DriverDesc", u"Installed widget");
    // Marker is a value no installer writes, so finding it later shows the class key was kept, not
    // recreated.
    registry.set_string(std::u16string(kClass) + driver, u"Marker", u"kept");
    return key;
  }
};

TEST_F(PnpInstallTest, EveryMachineHasTheKeysOneLevelCreationsNeed) {
  EXPECT_TRUE(registry.key_exists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum"));
  EXPECT_TRUE(registry.key_exists(u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID"));
  // The media class key exists from the start, with its Class value set to MEDIA.
  EXPECT_EQ(registry.string(std::u16string(kClass) + std::u16string(kMedia), u"Class"), u"MEDIA");
}

TEST_F(PnpInstallTest, DriverKeysCarryTheDriverDescription) {
  install_function(u"Widget driver");
  testbus::attach_bench(kernel, "Other", bench);
  ASSERT_EQ(pnp.install_driver("Other", testbus::function_driver_entry, {u"TestBus\\Gadget"}),
            STATUS_SUCCESS);
  // The first child matches TestFunc's hardware id and the second matches Other's; only TestFunc
  // was given a description.
  const struct {
    PDEVICE_OBJECT pdo;
    std::u16string expected;
  } cases[] = {{plug({"A"}), u"Widget driver"},
               {plug({.serial = "G", .device_id = u"TestBus\\Gadget", .hardware_ids = {u"TestBus\\Gadget"}}),
                u"Other"}};  // none given: the service name
  for (const auto& c : cases) {
    // The buffer is zeroed and its size passed in bytes, 128 here, so the returned name can be
    // read as a string.
    WCHAR driver[64] = {};
    ULONG length = 0;
    ASSERT_EQ(
        IoGetDeviceProperty(c.pdo, DevicePropertyDriverKeyName, sizeof driver, driver, &length),
        STATUS_SUCCESS);
    EXPECT_EQ(registry.string(std::u16string(kClass) + driver, u"DriverDesc"), c.expected);
  }
}

TEST_F(PnpInstallTest, APreinstalledNodeKeepsItsDriverKeyAndTexts) {
  install_function();
  const std::u16string key = preinstall(u"A", u"TestFunc", u"0007");
  // unique_id makes the bus report serial A, so the node lands on the key preinstall wrote.
  PDEVICE_OBJECT a = plug({.serial = "A", .unique_id = true});
  const std::optional<kern::DeviceNodeInfo> node = pnp.node(a);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->state, kern::PnpState::Started);
  EXPECT_EQ(node->driver, "TestFunc");
  EXPECT_EQ(registry.string(key, u"Driver"), std::u16string(kMedia) + u"\\0007");
  EXPECT_EQ(registry.string(key, u"DeviceDesc"), u"Installed widget");
  EXPECT_TRUE(registry.value(key, u"HardwareID"));  // refreshed from the bus
  const std::u16string class_key = std::u16string(kClass) + std::u16string(kMedia) + u"\\0007";
  EXPECT_EQ(registry.string(class_key, u"Marker"), u"kept");
  EXPECT_EQ(registry.string(class_key, u"DriverDesc"), u"Installed widget");
  // A full install would write more values; their absence shows the existing class key was used as
  // it stood.
  EXPECT_FALSE(registry.value(class_key, u"ProviderName"));  // nothing rewritten
  // Checks that no extra driver key appeared under the media class.
  EXPECT_FALSE(registry.key_exists(std::u16string(kClass) + std::u16string(kMedia) + u"\\0000"));
  WCHAR driver[64] = {};
  ULONG length = 0;
  ASSERT_EQ(IoGetDeviceProperty(a, DevicePropertyDriverKeyName, sizeof driver, driver, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(driver), std::u16string(kMedia) + u"\\0007");
}

TEST_F(PnpInstallTest, NewDevicesWaitForInstallationWhenAsked) {
  install_function();
  // With waiting turned on, only a node whose Enum record names an installed service and an
  // existing driver key is started.
  pnp.set_new_devices_wait_for_installation(true);
  preinstall(u"I", u"TestFunc", u"0003");
  // A record naming a service nobody installed, or a driver key that does not exist, is no
  // installation.
  preinstall(u"S", u"NoSuchService", u"0004");
  const std::u16string missing = preinstall(u"K", u"TestFunc", u"0005");
  // Deleting the class key leaves K's Enum record pointing at a driver key that is gone.
  registry.delete_key(std::u16string(kClass) + std::u16string(kMedia) + u"\\0005");
  PDEVICE_OBJECT installed = plug({.serial = "I", .unique_id = true});
  // Serial N has no record at all, so it is a plainly new device.
  PDEVICE_OBJECT fresh = plug({.serial = "N", .unique_id = true});
  PDEVICE_OBJECT unknown_service = plug({.serial = "S", .unique_id = true});
  PDEVICE_OBJECT missing_key = plug({.serial = "K", .unique_id = true});
  EXPECT_EQ(pnp.node(installed)->state, kern::PnpState::Started);
  for (PDEVICE_OBJECT waiting : {fresh, unknown_service, missing_key}) {
    // Added with no driver: the node was created but not installed or started.
    EXPECT_EQ(pnp.node(waiting)->state, kern::PnpState::Added);
    EXPECT_EQ(pnp.node(waiting)->driver, "");
  }
  // Since K counts as uninstalled, its preinstalled text is replaced by the bus's own description.
  EXPECT_EQ(registry.string(missing, u"DeviceDesc"), u"Test widget");  // not installed: rewritten
}

TEST_F(PnpInstallTest, KeyCreationsAndValueWritesFailByName) {
  const std::u16string base = u"\\Registry\\Machine\\SOFTWARE";
  // Each rule fails only operations on the given name, with the given status, for the given count
  // of times, here once.
  registry.fail_key_creations(u"Made", STATUS_INSUFFICIENT_RESOURCES, 1);
  registry.fail_value_writes(u"Written", STATUS_ACCESS_DENIED, 1);
  auto create = [&](std::u16string path, HANDLE* handle) {
    // UNICODE_STRING lengths are in bytes, hence two per char16_t; path is a by-value copy, so its
    // buffer stays alive for the call.
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    return ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
  };
  HANDLE key = nullptr;
  EXPECT_EQ(create(base + u"\\Made", &key), STATUS_INSUFFICIENT_RESOURCES);
  // A failed creation leaves no key behind.
  EXPECT_FALSE(registry.key_exists(base + u"\\Made"));
  ASSERT_EQ(create(base + u"\\Made", &key), STATUS_SUCCESS);  // once only
  UNICODE_STRING written = RTL_CONSTANT_STRING(u"Written");
  UNICODE_STRING other = RTL_CONSTANT_STRING(u"Other");
  ULONG one = 1;
  // A write to another value name is not affected by the rule.
  EXPECT_EQ(ZwSetValueKey(key, &other, 0, REG_DWORD, &one, 4), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(key, &written, 0, REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(registry.value(base + u"\\Made", u"Written"));
  // The single failure is used up, so the same write now succeeds.
  EXPECT_EQ(ZwSetValueKey(key, &written, 0, REG_DWORD, &one, 4), STATUS_SUCCESS);
  ZwClose(key);
}

}  // namespace
