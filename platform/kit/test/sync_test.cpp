// Mutexes, events, delays, spin locks and the spin-locked list.
#include <gmock/gmock.h>

#include "kit/Delay.h"
#include "kit/Event.h"
#include "kit/Mutex.h"
#include "kit/SpinLockedList.h"
#include "kit_test.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;

using KitSyncTest = KitTest;

TEST_F(KitSyncTest, MutexesTakenAgainstTheirLevelsStopTheMachine) {
  // Death tests in the "threadsafe" style run the statement in a freshly started child, so the
  // machine and its threads can be rebuilt there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kit::Mutex* config = kit::Mutex::create(1);
  kit::Mutex* dispatch = kit::Mutex::create(2);
  ASSERT_NE(config, nullptr);
  ASSERT_NE(dispatch, nullptr);
  // In order (and recursively for the owner) is fine.
  config->lock();
  dispatch->lock();
  dispatch->lock();
  EXPECT_TRUE(dispatch->owned());
  dispatch->unlock();
  dispatch->unlock();
  config->unlock();
  EXPECT_FALSE(config->owned());

  // In the child, holding level 2 and then taking level 1 must stop with the verifier's lock-order
  // message.
  EXPECT_DEATH(
      {
        dispatch->lock();
        config->lock();
      },
      "VERIFIER STOP: lock order");
  // Mutexes from create() are heap objects and are deleted here.
  delete dispatch;
  delete config;
}

TEST_F(KitSyncTest, AnOwnedMutexMakesOtherThreadsWait) {
  kit::Mutex mutex;
  ASSERT_EQ(mutex.initialize(0), STATUS_SUCCESS);
  std::vector<std::string> order;
  mutex.lock();
  // The other thread blocks in MutexGuard's lock. The delay below lets it run and park, so "owner"
  // is always recorded first.
  SystemThread other([&] {
    kit::MutexGuard inner(mutex);
    order.push_back("other");
  });
  kit::delay(kit::kMillisecond);
  order.push_back("owner");
  mutex.unlock();
  other.join();
  EXPECT_THAT(order, ElementsAre("owner", "other"));
}

TEST_F(KitSyncTest, EventsAndDelaysRunOnTheMachineClock) {
  const ULONGLONG start = KeQueryInterruptTime();
  // The delay advances virtual time by exactly 3 ms.
  EXPECT_EQ(kit::delay(3 * kit::kMillisecond), STATUS_SUCCESS);
  EXPECT_EQ(KeQueryInterruptTime() - start, ULONGLONG(3 * kit::kMillisecond));

  kit::Event never;
  // A timed-out wait advances the clock by its full timeout, so the total becomes 3 ms + 2 s.
  EXPECT_EQ(never.wait(2 * kit::kSecond), STATUS_TIMEOUT);
  EXPECT_EQ(KeQueryInterruptTime() - start, ULONGLONG(3 * kit::kMillisecond + 2 * kit::kSecond));

  kit::Event notification(NotificationEvent, true);
  // wait(0) only polls. A notification event stays set after a successful wait until clear() is
  // called.
  EXPECT_EQ(notification.wait(0), STATUS_SUCCESS);
  EXPECT_TRUE(notification.is_set());
  notification.clear();
  EXPECT_EQ(notification.wait(0), STATUS_TIMEOUT);

  kit::Event synchronization(SynchronizationEvent, false);
  synchronization.set();
  // A synchronization event releases one waiter and clears itself.
  EXPECT_EQ(synchronization.wait(), STATUS_SUCCESS);
  EXPECT_FALSE(synchronization.is_set());  // one waiter released, cleared again
}

// The list links these objects in place: find_if and remove_head hand back the addresses of a, b
// and c.
struct Child {
  explicit Child(int i) : id(i) {}
  int id;
  LIST_ENTRY list_entry{};
};

TEST_F(KitSyncTest, SpinLockedListWorksUnderItsLock) {
  kit::SpinLockedList<Child> list;
  Child a(1), b(2), c(3);
  list.insert_tail(a);
  list.insert_tail(b);
  // Inserting at the head puts c before a and b, so the walk gives 3, 1, 2.
  list.insert_head(c);
  std::vector<int> seen;
  list.for_each([&](Child& child) {
    // The callback runs with the list's spin lock held at DISPATCH_LEVEL. IRQL is back at
    // PASSIVE_LEVEL afterwards.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    seen.push_back(child.id);
  });
  EXPECT_THAT(seen, ElementsAre(3, 1, 2));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  EXPECT_EQ(list.find_if([](const Child& child) { return child.id == 1; }), &a);
  EXPECT_EQ(list.find_if([](const Child& child) { return child.id == 9; }), nullptr);
  EXPECT_TRUE(list.remove(a));
  // Removing an element that is no longer in the list returns false and leaves the size at 2.
  EXPECT_FALSE(list.remove(a));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.remove_head(), &c);
  EXPECT_EQ(list.remove_head(), &b);
  // On an empty list, remove_head returns nullptr.
  EXPECT_EQ(list.remove_head(), nullptr);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace kit_test
