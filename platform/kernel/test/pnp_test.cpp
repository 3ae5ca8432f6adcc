// The PnP manager with a test bus driver and a test function driver: arrival, start, removal in
// its three forms, device interfaces, identification in the registry, and a clean teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "testbus_function.h"

namespace {

using testbus::ChildSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Prefix of the per-instance keys: an instance path is appended to it, so kEnum +
// "Root\\TestBus\\0000" is the bus's own key that prefix() reads.
constexpr std::u16string_view kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClass =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
// Class key under which driver keys are numbered: each node's Driver value is expected to be this
// name plus a backslash and a four-digit index.
constexpr std::u16string_view kUnknownClass = u"{4D36E97E-E325-11CE-BFC1-08002BE10318}";

// Lowercases ASCII letters only and leaves every other character untouched, so two registry paths
// that differ only in letter case compare equal, e.g. "Services\\TestFunc" becomes
// "services\\testfunc".
std::u16string fold(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// Copies the raw bytes in host order, so expected registry and property data can be compared byte
// for byte with what the kernel returns.
std::vector<uint8_t> bytes_of(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

// REG_SZ layout: the UTF-16 text plus one terminating zero character, so u"A" becomes 4 bytes.
std::vector<uint8_t> sz(std::u16string_view text) {
  std::u16string terminated(text);
  terminated.push_back(0);
  return bytes_of(terminated.data(), terminated.size() * sizeof(char16_t));
}

// REG_MULTI_SZ layout: each item followed by its own zero, then one more zero; {u"TestBus\\Class"}
// is 13 + 1 + 1 = 15 characters, 30 bytes, and an empty list is a single zero character.
std::vector<uint8_t> multi_sz(std::initializer_list<std::u16string_view> items) {
  std::u16string joined;
  for (auto item : items) joined.append(item).push_back(0);
  joined.push_back(0);
  return bytes_of(joined.data(), joined.size() * sizeof(char16_t));
}

// Each test starts with the bus driver installed and one root bus device started; the function
// driver is added only by tests that call install_function, so a test can also watch nodes that
// have no driver.
class PnpTest : public ::testing::Test {
 protected:
  // Shared by both drivers through attach_bench: they append event strings that take() hands back
  // and clears, and read the knobs (fail_start, veto_query_remove, forget_minor) that tests set.
  testbus::Bench bench;
  kern::Kernel kernel;
  // Held in a unique_ptr so a test can end the thread scope and call kernel.teardown() itself;
  // TearDown sees the null pointer and does not tear the kernel down a second time.
  std::unique_ptr<kern::ThreadScope> scope = std::make_unique<kern::ThreadScope>(kernel, "test");
  // Bound during construction, which is valid only because kernel is declared above it and so is
  // built first.
  kern::PnpManager& pnp = kernel.pnp();
  PDEVICE_OBJECT bus_pdo = nullptr;

  // The bus driver has to be installed before add_root_device so the root device finds a driver
  // for "Root\\TestBus"; a non-null bench.bus_fdo shows the bus's AddDevice ran before SetUp
  // returns.
  void SetUp() override {
    testbus::attach_bench(kernel, "TestBus", bench);
    ASSERT_EQ(pnp.install_driver("TestBus", testbus::bus_driver_entry, {u"Root\\TestBus"}),
              STATUS_SUCCESS);
    bus_pdo = pnp.add_root_device(u"Root\\TestBus", {u"Root\\TestBus"}, {}, u"Test bus");
    ASSERT_NE(bus_pdo, nullptr);
    ASSERT_NE(bench.bus_fdo, nullptr);
  }

  // The thread scope is ended before teardown, and every pool leak teardown reports becomes a test
  // failure naming its size and tag.
  void TearDown() override {
    if (!scope) return;  // the test tore the kernel down itself
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "leaked " << leak.bytes << " bytes tagged '" << leak.tag << "'";
  }

  // The bench is attached before installation so the function driver logs into the same bench as
  // the bus; the driver is matched to children by the ID "TestBus\\Widget".
  void install_function() {
    testbus::attach_bench(kernel, "TestFunc", bench);
    ASSERT_EQ(pnp.install_driver("TestFunc", testbus::function_driver_entry, {u"TestBus\\Widget"}),
              STATUS_SUCCESS);
  }

  // Arrival work runs asynchronously, so wait_idle makes AddDevice and START visible on return;
  // the first test calls testbus::plug directly to queue two arrivals before one wait.
  PDEVICE_OBJECT plug(ChildSpec spec) {
    PDEVICE_OBJECT pdo = testbus::plug(bench, std::move(spec));
    pnp.wait_idle();
    return pdo;
  }

  void unplug(PDEVICE_OBJECT pdo) {
    testbus::unplug(bench, pdo);
    pnp.wait_idle();
  }

  // value() throws std::bad_optional_access once the node is gone, so use this only while the node
  // exists; tests that expect removal check has_value() instead.
  kern::PnpState state_of(PDEVICE_OBJECT pdo) { return pnp.node(pdo).value().state; }

  // Returns the link of the first widget interface whose PDO is pdo, or an empty string if that
  // device registered none.
  std::u16string link_of(PDEVICE_OBJECT pdo) {
    for (const auto& info : pnp.interfaces(&testbus::kWidgetInterface, true))
      if (info.pdo == pdo) return info.link;
    return {};
  }

  // Reads the ParentIdPrefix written under the bus's instance key; child instance paths are built
  // as prefix + "&" + serial, and the "?" fallback turns a missing value into a mismatch instead
  // of an exception.
  std::u16string prefix() {
    return kernel.registry()
        .string(std::u16string(kEnum) + u"Root\\TestBus\\0000", u"ParentIdPrefix")
        .value_or(u"?");
  }

  // UNICODE_STRING lengths are in bytes, hence size * 2; Buffer points into path, which outlives
  // the call. FILE_OPEN means only an existing name opens.
  NTSTATUS open(std::u16string path, HANDLE* handle) {
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr,
                        FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, 0, nullptr, 0);
  }

  // Waits after closing because the last close of a vanished device triggers its deferred REMOVE
  // asynchronously.
  void close(HANDLE handle) {
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    pnp.wait_idle();
  }

  // IoGetDeviceInterfaces returns a multi-string; the loop steps past each string and its zero
  // until the empty string, and the list is freed with ExFreePool. A null list (as on failure)
  // yields an empty vector; status is reported only when asked for.
  std::vector<std::u16string> interface_list(PDEVICE_OBJECT pdo, ULONG flags,
                                             NTSTATUS* status = nullptr) {
    PWSTR list = nullptr;
    const NTSTATUS s = IoGetDeviceInterfaces(&testbus::kWidgetInterface, pdo, flags, &list);
    if (status) *status = s;
    std::vector<std::u16string> out;
    if (list == nullptr) return out;
    for (PWSTR p = list; *p; p += out.back().size() + 1) out.emplace_back(p);
    ExFreePool(list);
    return out;
  }
};

using PnpDeathTest = PnpTest;

// Both children are plugged before a single wait, so both arrivals queue while the driver is still
// unloaded; the log shows one DriverEntry for the two.
TEST_F(PnpTest, TwoNodesArriveTheDriverLoadsOnceAndEachIsAddedAndStarted) {
  install_function();
  bench.take();
  PDEVICE_OBJECT a = testbus::plug(bench, {"A"});
  PDEVICE_OBJECT b = testbus::plug(bench, {"B"});
  pnp.wait_idle();

  EXPECT_THAT(bench.take(), ElementsAre("TestFunc DriverEntry", "A AddDevice", "A START",
                                        "B AddDevice", "B START"));
  // Compared case-folded so a path stored in different letter case still matches.
  EXPECT_EQ(fold(bench.function_registry_path),
            fold(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestFunc"));
  // Nodes are listed bus first, then children in arrival order, as the indexing below relies on.
  const auto nodes = pnp.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].instance_path, u"Root\\TestBus\\0000");
  EXPECT_EQ(nodes[0].driver, "TestBus");
  EXPECT_EQ(nodes[0].description, u"Test bus");
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    const kern::DeviceNodeInfo& node = nodes[i];
    EXPECT_EQ(node.pdo, i == 1 ? a : b);
    EXPECT_EQ(node.parent_pdo, bus_pdo);
    EXPECT_EQ(node.depth, 1u);
    EXPECT_EQ(node.state, kern::PnpState::Started);
    EXPECT_EQ(node.driver, "TestFunc");
    EXPECT_EQ(node.power, PowerDeviceD0);
    EXPECT_EQ(node.instance_path, u"TestBus\\Widget\\" + prefix() + (i == 1 ? u"&A" : u"&B"));
  }
  // drivers_loaded is 2 (TestBus and TestFunc); add_device_calls and starts are each 3: the bus, A
  // and B.
  const kern::PnpCounters counters = pnp.counters();
  EXPECT_EQ(counters.drivers_loaded, 2u);
  EXPECT_EQ(counters.add_device_calls, 3u);
  EXPECT_EQ(counters.starts, 3u);
}

// Removing the root device surprise-removes child before parent, then sends REMOVE; the child PDO
// is deleted only after the bus's REMOVE. Adding the same ID again reuses the loaded driver and
// gets the next instance number, 0001.
TEST_F(PnpTest, ARemovedRootDeviceTakesItsChildrenAlongAndANewOneGetsTheNextInstance) {
  install_function();
  plug({"A"});
  bench.take();
  pnp.remove_root_device(bus_pdo);
  EXPECT_THAT(bench.take(), ElementsAre("A SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL", "A REMOVE",
                                        "pdo A REMOVE", "bus REMOVE", "pdo A deleted"));
  EXPECT_THAT(pnp.nodes(), IsEmpty());

  PDEVICE_OBJECT again = pnp.add_root_device(u"Root\\TestBus", {u"Root\\TestBus"});
  EXPECT_THAT(bench.take(), ElementsAre("bus AddDevice", "bus START"));  // no second DriverEntry
  EXPECT_EQ(pnp.node(again)->instance_path, u"Root\\TestBus\\0001");
}

// With no matching driver the node stops at Added with an empty driver name; installing a matching
// driver later picks it up and starts it.
TEST_F(PnpTest, DevicesWithoutADriverStayPresentUntilOneIsInstalled) {
  PDEVICE_OBJECT a = plug({"A"});
  EXPECT_EQ(state_of(a), kern::PnpState::Added);
  EXPECT_EQ(pnp.node(a)->driver, "");
  bench.take();

  install_function();
  EXPECT_THAT(bench.take(), ElementsAre("TestFunc DriverEntry", "A AddDevice", "A START"));
  EXPECT_EQ(state_of(a), kern::PnpState::Started);
}

// U has unique_id, so its instance path is its serial alone, while A's gets the bus prefix. Driver
// keys are numbered in the order nodes got drivers: the bus 0000, A 0001, U 0002.
TEST_F(PnpTest, IdentityIsWrittenToTheRegistryAndServedAsDeviceProperties) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  PDEVICE_OBJECT u = plug(
      {.serial = "U", .compatible_ids = {u"TestBus\\Class", u"TestBus\\Any"}, .unique_id = true});
  kern::Registry& registry = kernel.registry();

  // A bus that does not call its instance IDs unique gets them prefixed with the parent's prefix.
  EXPECT_EQ(pnp.node(u)->instance_path, u"TestBus\\Widget\\U");
  const std::u16string key = std::u16string(kEnum) + u"TestBus\\Widget\\" + prefix() + u"&A";
  EXPECT_EQ(registry.value(key, u"HardwareID")->data,
            multi_sz({u"TestBus\\Widget&Rev1", u"TestBus\\Widget"}));
  EXPECT_EQ(registry.value(key, u"HardwareID")->type, REG_MULTI_SZ);
  EXPECT_EQ(registry.value(key, u"CompatibleIDs")->data, multi_sz({u"TestBus\\Class"}));
  EXPECT_EQ(registry.string(key, u"DeviceDesc"), u"Test widget");
  EXPECT_EQ(registry.string(key, u"LocationInformation"), u"A");
  EXPECT_EQ(registry.string(key, u"Service"), u"TestFunc");
  const std::u16string driver_key = std::u16string(kUnknownClass) + u"\\0001";  // 0000 is the bus's
  EXPECT_EQ(registry.string(key, u"Driver"), driver_key);
  EXPECT_EQ(registry.string(std::u16string(kEnum) + u"TestBus\\Widget\\U", u"Driver"),
            std::u16string(kUnknownClass) + u"\\0002");

  const std::u16string class_key = std::u16string(kClass) + driver_key;
  EXPECT_EQ(registry.string(class_key, u"ProviderName"), u"Orvane");
  EXPECT_EQ(registry.string(class_key, u"DriverVersion"), u"1.0.0.0");
  EXPECT_EQ(registry.string(class_key, u"InfPath"), u"oem1.inf");
  EXPECT_EQ(registry.string(class_key, u"DriverDate"), u"6-1-2008");
  // A FILETIME counts 100-nanosecond units from its own epoch: the Unix seconds plus the seconds
  // between the two epochs, times 10^7.
  const uint64_t filetime = (1212278400ull + 11644473600ull) * 10'000'000ull;  // 2008-06-01
  EXPECT_EQ(registry.value(class_key, u"DriverDateData")->data, bytes_of(&filetime, 8));

  // The values the test bus reports for each child; the property reads copy them as 4 raw bytes.
  const ULONG address = 7, bus_number = 3, legacy = PNPBus;
  const struct {
    DEVICE_REGISTRY_PROPERTY property;
    std::vector<uint8_t> expected;
  } cases[] = {
      {DevicePropertyHardwareID, multi_sz({u"TestBus\\Widget&Rev1", u"TestBus\\Widget"})},
      {DevicePropertyCompatibleIDs, multi_sz({u"TestBus\\Class"})},
      {DevicePropertyDeviceDescription, sz(u"Test widget")},
      {DevicePropertyLocationInformation, sz(u"A")},
      {DevicePropertyDriverKeyName, sz(driver_key)},
      {DevicePropertyEnumeratorName, sz(u"TestBus")},
      {DevicePropertyAddress, bytes_of(&address, 4)},
      {DevicePropertyBusNumber, bytes_of(&bus_number, 4)},
      {DevicePropertyLegacyBusType, bytes_of(&legacy, 4)},
      {DevicePropertyBusTypeGuid, bytes_of(&testbus::kBusTypeGuid, sizeof(GUID))},
  };
  // Each property is read twice: into a buffer large enough, then into one a byte short, which
  // must return STATUS_BUFFER_TOO_SMALL and set length back to the full size, e.g. 3 then 4 bytes
  // for LocationInformation "A".
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.property));
    uint8_t buffer[256];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(a, c.property, sizeof buffer, buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), c.expected);
    // One byte short: nothing copied, the needed length reported.
    EXPECT_EQ(IoGetDeviceProperty(a, c.property, length - 1, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, c.expected.size());
  }
  WCHAR name[64];
  ULONG length = 0;
  ASSERT_EQ(
      IoGetDeviceProperty(a, DevicePropertyPhysicalDeviceObjectName, sizeof name, name, &length),
      STATUS_SUCCESS);
  // Only the prefix is checked, as the rest of the PDO name is generated.
  EXPECT_TRUE(std::u16string_view(name).starts_with(u"\\Device\\"));
  // The bus supplies no UI number, so that property is reported as not found.
  EXPECT_EQ(IoGetDeviceProperty(a, DevicePropertyUINumber, sizeof name, name, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // The device key is writable through its handle; the driver key holds the class values.
  HANDLE handle = nullptr;
  // PLUGPLAY_REGKEY_DEVICE opens the "Device Parameters" subkey of the instance key, where the
  // value written through the handle is read back.
  ASSERT_EQ(IoOpenDeviceRegistryKey(a, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &handle),
            STATUS_SUCCESS);
  UNICODE_STRING value_name = RTL_CONSTANT_STRING(u"Setting");
  ULONG one = 1;
  EXPECT_EQ(ZwSetValueKey(handle, &value_name, 0, REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
  ZwClose(handle);
  EXPECT_EQ(registry.dword(key + u"\\Device Parameters", u"Setting"), 1u);
  // Opened with KEY_READ only, so the write below must be refused.
  ASSERT_EQ(IoOpenDeviceRegistryKey(a, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &handle), STATUS_SUCCESS);
  UNICODE_STRING provider = RTL_CONSTANT_STRING(u"ProviderName");
  EXPECT_EQ(ZwSetValueKey(handle, &provider, 0, REG_DWORD, &one, sizeof one), STATUS_ACCESS_DENIED);
  ZwClose(handle);
}

// B's START fails: the manager sends REMOVE down its stack and keeps the node in Removed with the
// failing status as its problem, since the bus still reports it.
TEST_F(PnpTest, FailedStartIsFollowedByRemoveAndTheNodeStaysUntilItsBusDropsIt) {
  install_function();
  bench.fail_start = {"B"};
  bench.take();
  plug({"A"});
  PDEVICE_OBJECT b = plug({"B"});
  EXPECT_THAT(bench.take(),
              ElementsAre("TestFunc DriverEntry", "A AddDevice", "A START", "B AddDevice",
                          "B START failed", "B REMOVE", "pdo B REMOVE"));
  EXPECT_EQ(state_of(b), kern::PnpState::Removed);
  EXPECT_EQ(pnp.node(b)->problem, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pnp.counters().start_failures, 1u);

  // The function driver's device already went with the first REMOVE, so only the PDO gets the
  // final REMOVE and is deleted.
  unplug(b);  // never started this time round: the final REMOVE comes at once
  EXPECT_THAT(bench.take(), ElementsAre("pdo B REMOVE", "pdo B deleted"));
  EXPECT_FALSE(pnp.node(b).has_value());
}

// request_removal returns true for both vetoed attempts and false once removal went ahead.
// CANCEL_REMOVE follows a veto whether the driver refused or an open handle stopped removal after
// the driver agreed.
TEST_F(PnpTest, QueryRemoveVetoedByTheDriverOrByAnOpenHandleIsCancelled) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  bench.take();

  bench.veto_query_remove = {"A"};
  EXPECT_TRUE(pnp.request_removal(a));
  EXPECT_THAT(bench.take(), ElementsAre("A QUERY_REMOVE vetoed", "A CANCEL_REMOVE"));
  EXPECT_EQ(state_of(a), kern::PnpState::Started);

  bench.veto_query_remove.clear();
  HANDLE handle = nullptr;
  ASSERT_EQ(open(link_of(a), &handle), STATUS_SUCCESS);
  EXPECT_TRUE(pnp.request_removal(a));
  // The open shows up as CREATE with the interface's reference string as the file name.
  EXPECT_THAT(bench.take(), ElementsAre("A CREATE \\ctl", "A QUERY_REMOVE", "A CANCEL_REMOVE"));
  EXPECT_EQ(state_of(a), kern::PnpState::Started);
  close(handle);
  bench.take();

  EXPECT_FALSE(pnp.request_removal(a));
  EXPECT_THAT(bench.take(), ElementsAre("A QUERY_REMOVE", "A REMOVE", "pdo A REMOVE"));
  EXPECT_EQ(state_of(a), kern::PnpState::Removed);  // still reported by its bus
  // Two vetoes are counted: the driver's and the open handle's.
  EXPECT_EQ(pnp.counters().vetoes, 2u);
}

// An orderly removal queries every child before its parent, then removes each child completely
// before the bus; PDOs are deleted after the bus's REMOVE. The root bus node itself stays, in
// Removed.
TEST_F(PnpTest, OrderlyRemovalOfABusQueriesAndRemovesItsChildrenFirst) {
  install_function();
  plug({"A"});
  plug({"B"});
  bench.take();
  EXPECT_FALSE(pnp.request_removal(bus_pdo));
  EXPECT_THAT(bench.take(), ElementsAre("A QUERY_REMOVE", "B QUERY_REMOVE", "bus QUERY_REMOVE",
                                        "A REMOVE", "pdo A REMOVE", "B REMOVE", "pdo B REMOVE",
                                        "bus REMOVE", "pdo A deleted", "pdo B deleted"));
  const auto nodes = pnp.nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].state, kern::PnpState::Removed);
}

// After surprise removal the node is no longer reported by its bus, but REMOVE waits until the
// last of its two handles closes.
TEST_F(PnpTest, VanishedNodeGetsRemoveOnlyWhenItsLastHandleCloses) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(open(link_of(a), &first), STATUS_SUCCESS);
  ASSERT_EQ(open(link_of(a), &second), STATUS_SUCCESS);
  bench.take();

  unplug(a);
  EXPECT_THAT(bench.take(), ElementsAre("A SURPRISE_REMOVAL"));
  EXPECT_EQ(state_of(a), kern::PnpState::SurpriseRemoved);
  EXPECT_FALSE(pnp.node(a)->reported);

  close(first);
  EXPECT_THAT(bench.take(), ElementsAre("A CLEANUP", "A CLOSE"));
  close(second);
  EXPECT_THAT(bench.take(),
              ElementsAre("A CLEANUP", "A CLOSE", "A REMOVE", "pdo A REMOVE", "pdo A deleted"));
  EXPECT_FALSE(pnp.node(a).has_value());
}

// O's hardware ID matches no installed driver, so it never starts, and unplugging sends REMOVE
// only to its PDO.
TEST_F(PnpTest, VanishedNodeThatNeverStartedIsRemovedAtOnce) {
  PDEVICE_OBJECT other =
      plug({.serial = "O", .device_id = u"TestBus\\Other", .hardware_ids = {u"TestBus\\Other"}});
  bench.take();
  unplug(other);
  EXPECT_THAT(bench.take(), ElementsAre("pdo O REMOVE", "pdo O deleted"));
}

// Surprise removal of the bus reaches the child first; the bus's REMOVE is held until the child's
// open handle closes.
TEST_F(PnpTest, SurpriseRemovalOfABusTakesItsChildrenFirstAndWaitsForTheirHandles) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  HANDLE handle = nullptr;
  ASSERT_EQ(open(link_of(a), &handle), STATUS_SUCCESS);
  bench.take();

  pnp.surprise_remove(bus_pdo);
  EXPECT_THAT(bench.take(), ElementsAre("A SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL"));
  EXPECT_EQ(state_of(bus_pdo), kern::PnpState::SurpriseRemoved);
  close(handle);
  EXPECT_THAT(bench.take(), ElementsAre("A CLEANUP", "A CLOSE", "A REMOVE", "pdo A REMOVE",
                                        "bus REMOVE", "pdo A deleted"));
  EXPECT_EQ(state_of(bus_pdo), kern::PnpState::Removed);
  EXPECT_EQ(pnp.nodes().size(), 1u);
}

// The subscription collects one notice per interface arrival or departure; the two plugs give two
// arrivals.
TEST_F(PnpTest, InterfacesRegisterEnableListOpenAndNotify) {
  install_function();
  std::vector<kern::InterfaceNotice> notices;
  const uint64_t subscription =
      pnp.subscribe([&](const kern::InterfaceNotice& n) { notices.push_back(n); });
  PDEVICE_OBJECT a = plug({"A"});
  PDEVICE_OBJECT b = plug({"B"});

  const std::u16string link_a =
      u"\\??\\TestBus#Widget#" + prefix() + u"&A#{a1b2c3d4-0102-4304-8506-0708090a0b0c}\\ctl";
  const std::u16string link_b = link_of(b);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].arrived);
  EXPECT_EQ(notices[0].link, link_a);
  EXPECT_EQ(notices[0].user_link, u"\\\\?\\" + link_a.substr(4));
  EXPECT_EQ(notices[0].interface_class, testbus::kWidgetInterface);
  EXPECT_EQ(notices[1].link, link_b);

  UNICODE_STRING reference = RTL_CONSTANT_STRING(u"ctl"), again;
  // Registering the same class and reference again returns the existing link; the returned string
  // is allocated and must be freed with RtlFreeUnicodeString.
  ASSERT_EQ(IoRegisterDeviceInterface(a, &testbus::kWidgetInterface, &reference, &again),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(again.Buffer, again.Length / 2), link_a);
  RtlFreeUnicodeString(&again);

  // A null PDO lists the active links of every device; a PDO restricts the list to that device.
  EXPECT_THAT(interface_list(nullptr, 0), ElementsAre(link_a, link_b));
  EXPECT_THAT(interface_list(a, 0), ElementsAre(link_a));

  UNICODE_STRING b_name{USHORT(link_b.size() * 2), USHORT(link_b.size() * 2),
                        const_cast<char16_t*>(link_b.data())};
  UNICODE_STRING a_name{USHORT(link_a.size() * 2), USHORT(link_a.size() * 2),
                        const_cast<char16_t*>(link_a.data())};
  // Disabling an already disabled link fails with STATUS_OBJECT_NAME_NOT_FOUND, and enabling an
  // enabled one with STATUS_OBJECT_NAME_EXISTS; neither changes the state.
  EXPECT_EQ(IoSetDeviceInterfaceState(&b_name, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&b_name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoSetDeviceInterfaceState(&a_name, TRUE), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_THAT(interface_list(nullptr, 0), ElementsAre(link_a));
  EXPECT_THAT(interface_list(nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
              ElementsAre(link_a, link_b));
  // The departure notice arrives asynchronously, so wait before counting notices.
  pnp.wait_idle();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_FALSE(notices[2].arrived);
  EXPECT_EQ(notices[2].link, link_b);

  // Opening a link reaches the top of its device's stack with the reference as the file name.
  HANDLE handle = nullptr;
  ASSERT_EQ(open(link_a, &handle), STATUS_SUCCESS);
  HANDLE refused = nullptr;
  EXPECT_EQ(open(link_b, &refused), STATUS_OBJECT_NAME_NOT_FOUND);  // disabled
  bench.take();
  close(handle);
  EXPECT_THAT(bench.take(), ElementsAre("A CLEANUP", "A CLOSE"));

  NTSTATUS status = STATUS_SUCCESS;
  // Makes exactly one IoGetDeviceInterfaces call fail with the given status; the next call
  // succeeds, as the two checks below show.
  pnp.fail_get_interfaces(STATUS_INSUFFICIENT_RESOURCES, 1);
  EXPECT_THAT(interface_list(nullptr, 0, &status), IsEmpty());
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_THAT(interface_list(nullptr, 0, &status), ElementsAre(link_a));
  EXPECT_EQ(status, STATUS_SUCCESS);

  // A removed device's interfaces stay registered, inactive.
  unplug(a);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_FALSE(notices[3].arrived);
  EXPECT_EQ(notices[3].link, link_a);
  EXPECT_THAT(interface_list(nullptr, 0), IsEmpty());
  EXPECT_THAT(interface_list(nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
              ElementsAre(link_a, link_b));
  pnp.unsubscribe(subscription);
}

// Interface keys live under DeviceClasses, in a subkey named by the uppercase class GUID, then by
// the kernel link with every backslash turned into '#', then "Device Parameters".
TEST_F(PnpTest, InterfaceKeysOpenByEitherLinkFormAndLiveUnderTheClass) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  const std::u16string link = link_of(a);  // kernel form, ending in the reference
  ASSERT_FALSE(link.empty());
  const std::u16string user_link = u"\\\\?\\" + link.substr(4);

  // Opens the interface key named by name and writes FriendlyName through it; the status is
  // returned so refused names can be checked, and the key is closed on success.
  auto write_through = [&](std::u16string name, const char16_t* text) {
    UNICODE_STRING unicode{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    HANDLE key = nullptr;
    const NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(&unicode, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    EXPECT_NE(key, nullptr);
    UNICODE_STRING value_name = RTL_CONSTANT_STRING(u"FriendlyName");
    std::u16string value(text);
    EXPECT_EQ(ZwSetValueKey(key, &value_name, 0, REG_SZ, value.data(),
                            ULONG((value.size() + 1) * 2)),
              STATUS_SUCCESS);
    ZwClose(key);
    return status;
  };
  ASSERT_EQ(write_through(link, u"first"), STATUS_SUCCESS);
  std::u16string leaf = link;
  for (char16_t& c : leaf)
    if (c == u'\\') c = u'#';
  const std::u16string key_path =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
      u"{A1B2C3D4-0102-4304-8506-0708090A0B0C}\\" + leaf + u"\\Device Parameters";
  EXPECT_EQ(kernel.registry().string(key_path, u"FriendlyName"), u"first");
  // The user form names the same key.
  ASSERT_EQ(write_through(user_link, u"second"), STATUS_SUCCESS);
  // Writing through the user form overwrites the value written through the kernel form, so both
  // name one key.
  EXPECT_EQ(kernel.registry().string(key_path, u"FriendlyName"), u"second");

  // Names that are no registered interface: the base without its reference, a longer path.
  for (const std::u16string& other :
       {link.substr(0, link.rfind(u'\\')), link + u"\\ctl", std::u16string(u"\\??\\nothing")})
    EXPECT_EQ(write_through(other, u"x"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// PnP requests can be sent from a system thread: minor code 0x87 is handled by both layers, while
// 0x88 is answered by nobody and returns the status preset before sending.
TEST_F(PnpTest, CustomMinorCodesPassDownAStackFromAnySystemThread) {
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  bench.take();
  struct Context {
    kern::PnpManager* pnp;
    PDEVICE_OBJECT device;
    NTSTATUS custom, unknown;
  } context{&pnp, a, 0, 0};
  HANDLE thread_handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread_handle, 0x1F03FF, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* c = static_cast<Context*>(p);
                  c->custom = c->pnp->send_pnp(c->device, 0x87);
                  c->unknown = c->pnp->send_pnp(c->device, 0x88);
                },
                &context),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(thread_handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  // Waiting on the thread object guarantees the context fields are written before they are read;
  // the reference taken above is needed to reach the object from the handle.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(thread_handle);
  EXPECT_EQ(context.custom, STATUS_SUCCESS);
  EXPECT_EQ(context.unknown, STATUS_NOT_SUPPORTED);  // nobody answered: the preset status
  // The log shows the request passing from the function driver down to the PDO.
  EXPECT_THAT(bench.take(), ElementsAre("A 0x87", "pdo A 0x87"));

  ULONG_PTR information = 0;
  // The lambda fills the stack location before the IRP is sent; information receives a pointer to
  // a pool string, freed here with ExFreePool.
  ASSERT_EQ(pnp.send_pnp(
                a, IRP_MN_QUERY_ID,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; },
                &information),
            STATUS_SUCCESS);
  auto* id = reinterpret_cast<PWSTR>(information);
  EXPECT_EQ(std::u16string(id), u"TestBus\\Widget");
  ExFreePool(id);
}

// Calling AddDevice with a null PDO still loads the driver first, and that call fails; the later
// plug does not load it again. An unknown driver name is reported as not found.
TEST_F(PnpTest, AddDeviceWithANullPdoLoadsTheDriverOnce) {
  install_function();
  bench.take();
  EXPECT_EQ(pnp.call_add_device("TestFunc", nullptr), STATUS_UNSUCCESSFUL);
  plug({"A"});
  EXPECT_THAT(bench.take(), ElementsAre("TestFunc DriverEntry", "TestFunc AddDevice(null)",
                                        "A AddDevice", "A START"));
  EXPECT_EQ(pnp.call_add_device("Missing", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Teardown surprise-removes and removes every node deepest first, then unloads both drivers, with
// no pool leaks; TearDown then skips because scope is null.
TEST_F(PnpTest, ShutdownTakesEveryNodeDownDeepestFirstAndUnloadsTheDrivers) {
  install_function();
  plug({"A"});
  bench.take();
  scope.reset();
  const auto leaks = kernel.teardown();
  EXPECT_THAT(leaks, IsEmpty());
  EXPECT_THAT(bench.take(),
              ElementsAre("A SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL", "A REMOVE", "pdo A REMOVE",
                          "bus REMOVE", "pdo A deleted", "TestBus Unload", "TestFunc Unload"));
}

// The threadsafe style reruns the test in a child process with its own kernel; in the expected
// message each '.' matches one backslash of the instance path.
TEST_F(PnpDeathTest, TwoNodesWithOneInstancePathAreAVerifierStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testbus::plug(bench, {.serial = "X", .unique_id = true});
        testbus::plug(bench, {.serial = "X", .unique_id = true});
        pnp.wait_idle();
      },
      "VERIFIER STOP: two device nodes with the instance path TestBus.Widget.X");
}

// forget_minor makes the function driver return success for 0x89 without completing the IRP; the
// verifier stop names the driver, the status and the minor code.
TEST_F(PnpDeathTest, ARequestReturnedWithoutCompletionIsAVerifierStopNamingTheDriver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install_function();
  PDEVICE_OBJECT a = plug({"A"});
  bench.forget_minor = 0x89;
  EXPECT_DEATH(pnp.send_pnp(a, 0x89),
               "VERIFIER STOP: driver .*TestFunc returned 0x00000000 for PnP minor 0x89 without "
               "completing the IRP");
}

}  // namespace
