// The bus's device list over a cache filled by hand: devices are made from the driver's records
// without register reads, so only the list's own rules are at work.
#include <gtest/gtest.h>

#include <cstring>

#include "bus.h"
#include "kova_fixture.h"
#include "my_device.h"

namespace {

using namespace vesk::kova;

// Devices take their record straight from what the bus passes in, with no register reads, so the
// tests below exercise only the list logic.
class CachedDevice : public myDevice {
 public:
  using myDevice::cache_;
  void create_device(bus_impl* bus, const DEVICE_INFO& info) override {
    bus_ = bus;
    cache_[0].info = info;
  }
  void fetch(const DEVICE_INFO& info, std::uint32_t) override { cache_[0].info = info; }
};

class CachedBus : public bus<CachedDevice> {
 public:
  BUS_STATE& state() { return state_[0].state; }
  // The guids in the order of the list, so the tests can check its sorting.
  std::vector<uint64_t> guids() {
    std::vector<uint64_t> listed;
    for (const auto& device : devices_) listed.push_back(device->info().guid64);
    return listed;
  }
};

// A zeroed record with only the guid and slot set.
DEVICE_INFO info_of(uint64_t guid, uint32_t slot) {
  DEVICE_INFO info{};
  info.guid64 = guid;
  info.idx = slot;
  return info;
}

class BusListTest : public KovaTest {
 protected:
  // Zeroing the bus state leaves device_count at 0, so only the records a test writes are scanned.
  BusListTest() : root(new CachedBus, nullptr) { std::memset(&root->state(), 0, sizeof(BUS_STATE)); }
  ~BusListTest() override { root.release(); }

  reference<CachedBus> root;
};

// The guid 0x20 appears twice and gives one device; the list comes out sorted ascending, and a
// scan that finds nothing new returns false.
TEST_F(BusListTest, ARecordGivenTwiceMakesOneDevice) {
  root->state().device_count = 3;
  root->state().devices[0] = info_of(0x20, 0);
  root->state().devices[1] = info_of(0x10, 1);
  root->state().devices[2] = info_of(0x20, 2);
  lock_guard guard(root.get());
  EXPECT_TRUE(root->devices_scan());
  EXPECT_EQ(root->guids(), (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_FALSE(root->devices_scan()) << "nothing new the second time";
}

// A count of 0xFFFFFFFF is expected to read only the five records written here; sorting is
// unsigned, so 0x8000000000000001 comes last.
TEST_F(BusListTest, ACountPastTheSlotsLooksAtFiveRecordsAndGuidsCompareUnsigned) {
  root->state().device_count = 0xFFFFFFFF;
  const uint64_t guids[] = {0x8000000000000001, 5, 0x100000000, 3, 0xFFFFFFFF};
  for (uint32_t i = 0; i < 5; ++i) root->state().devices[i] = info_of(guids[i], i);
  lock_guard guard(root.get());
  root->devices_scan();
  EXPECT_EQ(root->guids(),
            (std::vector<uint64_t>{3, 5, 0xFFFFFFFF, 0x100000000, 0x8000000000000001}));
}

TEST_F(BusListTest, LookupsFindListedDevicesOnlyAndShareTheListsOwner) {
  root->state().device_count = 2;
  root->state().devices[0] = info_of(0x1234'0000'0042, 0);
  root->state().devices[1] = info_of(7, 1);
  lock_guard guard(root.get());
  root->devices_scan();
  // device_by_guid takes the low half and then the high half: 0x1234'0000'0042 splits into 0x42
  // and 0x1234, and the found reference shares root's owner.
  const auto found = root->device_by_guid(0x0000'0042, 0x1234);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info().guid64, 0x1234'0000'0042u);
  EXPECT_EQ(found.owner(), root.get());
  EXPECT_TRUE(root->lists(found.get()));
  EXPECT_FALSE(root->device_by_guid(0x42, 0));
  EXPECT_FALSE(root->device_by_guid(8, 0));

  // By nickname: the whole name, exactly.
  std::strcpy(root->devices().back()->cache_[0].info.nickname, "Desk");
  EXPECT_EQ(root->device_by_name("Desk").get(), root->devices().back().get());
  EXPECT_FALSE(root->device_by_name("Des"));
  EXPECT_FALSE(root->device_by_name("desk"));

  // The driver no longer lists it: removed and no longer listed.
  const void* gone = root->device_by_guid(7, 0).get();
  // Lowering the count to 1 drops record 1 on the next scan, and its device leaves the list.
  root->state().device_count = 1;
  root->devices_scan();
  EXPECT_FALSE(root->lists(gone));
  EXPECT_EQ(root->guids(), (std::vector<uint64_t>{0x1234'0000'0042}));
}

class MyDeviceProgressTest : public KovaTest {};

TEST_F(MyDeviceProgressTest, ReachesTheCallbackWithItsContextOnlyWhenOneIsSet) {
  struct Seen {
    void* context = nullptr;
    std::vector<uint32_t> percents;
  };
  static Seen seen;
  seen = {};
  CachedDevice device;
  // Without a callback, progress does nothing; once one is set, each report goes to it together
  // with the context it was set with.
  device.progress(10, 0x1234);  // no callback yet: nothing happens
  int context = 0;
  device.set_progress_callback(
      [](void* given, uint32_t percent) {
        seen.context = given;
        seen.percents.push_back(percent);
      },
      &context);
  device.progress(40, 0x1234);
  device.progress(100, 7);
  EXPECT_EQ(seen.context, &context);
  EXPECT_EQ(seen.percents, (std::vector<uint32_t>{40, 100}));
}

}  // namespace
