// The driver base and its entry glue, loaded through the I/O manager.
#include <gmock/gmock.h>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pool.h"
#include "kernel/emu/Registry.h"
#include "kit/Driver.h"
#include "test_stack_fixture.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using DriverGlueTest = StackTest;

TEST_F(DriverGlueTest, KitDispatchUntilTheFilterFlagThenTheFilterSeesEveryRequest) {
  ULONG_PTR answer = 0;
  // Until the filter flag is set, the ping is answered by kit dispatch and the filter records
  // nothing.
  EXPECT_EQ(send_ioctl(pdo, kIoctlPing, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer, kPingAnswer);
  EXPECT_THAT(test_driver()->filtered, IsEmpty());

  test_driver()->enable_dispatch_filter();
  answer = 0;
  EXPECT_EQ(send_ioctl(pdo, kIoctlPing, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer, kPingAnswer);
  EXPECT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  // Once enabled, the filter records the majors in arrival order, even for requests that still
  // complete normally.
  EXPECT_THAT(test_driver()->filtered, ElementsAre(IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP));
}

TEST_F(DriverGlueTest, OneTrampolineServesTheEightMajorsAndTheInstanceKeepsItsPath) {
  const PDRIVER_DISPATCH trampoline = driver->MajorFunction[IRP_MJ_CREATE];
  for (const UCHAR major : {IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                            IRP_MJ_CLEANUP, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
    EXPECT_EQ(driver->MajorFunction[major], trampoline) << "major " << int(major);
  // IRP_MJ_READ is not among the eight, so it does not go through the trampoline.
  EXPECT_NE(driver->MajorFunction[IRP_MJ_READ], trampoline);
  ASSERT_NE(driver->DriverUnload, nullptr);
  ASSERT_NE(driver->DriverExtension->AddDevice, nullptr);
  // The I/O manager frees the path it passed once DriverEntry returns; the driver has its copy.
  EXPECT_TRUE(test_driver()->registry_path().equals(service_key.c_str()));
}

TEST_F(DriverGlueTest, AFailedEntryLeavesNoInstanceBehind) {
  struct Case {
    const char* what;
    bool exhaust_pool;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"DriverEntry fails", false, STATUS_DEVICE_DATA_ERROR},
      {"the instance cannot be allocated", true, STATUS_INSUFFICIENT_RESOURCES},
  };
  const std::u16string key = kernel.registry().create_service_key("KitFails");
  // Both cases share this service key and its EntryStatus value; the pool case expects allocation
  // failure first, before the entry status applies.
  kernel.registry().set_dword(key + u"\\Parameters", u"EntryStatus",
                              uint32_t(STATUS_DEVICE_DATA_ERROR));
  const size_t blocks_before = kit_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A false flag leaves allocations for the tag working for that case.
    kernel.pool().fail_tag(kit::kPoolTag, c.exhaust_pool);
    PDRIVER_OBJECT failed = nullptr;
    EXPECT_EQ(kernel.io().load_driver("KitFails", kit::driver_entry<TestDriver>, key, &failed),
              c.expected);
    // Faults are cleared before the checks so that no later allocation in the test is failed.
    kernel.pool().clear_faults();
    EXPECT_EQ(failed, nullptr);
    // Counting blocks with the kit tag shows that nothing allocated during the failed load
    // outlives it.
    EXPECT_EQ(kit_blocks(), blocks_before);
  }
}

TEST_F(DriverGlueTest, UnloadDeletesTheInstance) {
  const std::u16string key = kernel.registry().create_service_key("KitSecond");
  const size_t blocks_before = kit_blocks();
  PDRIVER_OBJECT second = nullptr;
  ASSERT_EQ(kernel.io().load_driver("KitSecond", kit::driver_entry<TestDriver>, key, &second),
            STATUS_SUCCESS);
  EXPECT_GT(kit_blocks(), blocks_before);
  EXPECT_NE(kit::Driver::from(second), nullptr);
  kernel.io().unload_driver(second);
  // Unloading must return the kit block count to where it was before the load, which shows the
  // instance was freed.
  EXPECT_EQ(kit_blocks(), blocks_before);
}

}  // namespace
}  // namespace kit_test
