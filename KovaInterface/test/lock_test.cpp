// The library's one recursive lock: guards, nesting and the polling try_lock.
#include <stdexcept>

#include "kova_fixture.h"
#include "lock.h"
#include "reference.h"

namespace {

using namespace vesk::kova;

class LockTest : public KovaTest {
 protected:
  // Whether another thread of the process can take the lock now (it lets go at once).
  bool free_for_others() {
    bool taken = false;
    on_other_thread([&] {
      taken = try_lock();
      if (taken) unlock(nullptr);
    });
    return taken;
  }
};

struct object : base {
  virtual ~object() = default;
};

TEST_F(LockTest, AGuardOnNothingTakesNothing) {
  lock_guard guard(nullptr);
  EXPECT_TRUE(free_for_others());
}

TEST_F(LockTest, TryLockSucceedsForTheOwnerAndFailsForOthersWhileHeld) {
  object o;
  {
    lock_guard guard(&o);
    EXPECT_TRUE(try_lock());
    unlock(&o);
    EXPECT_FALSE(free_for_others());
  }
  EXPECT_TRUE(free_for_others());
}

TEST_F(LockTest, EveryTakeNeedsItsOwnRelease) {
  object o;
  for (int i = 0; i < 3; ++i) lock(&o);
  for (int i = 0; i < 2; ++i) {
    unlock(&o);
    EXPECT_FALSE(free_for_others()) << "released " << i + 1 << " of 3";
  }
  unlock(&o);
  EXPECT_TRUE(free_for_others());
}

TEST_F(LockTest, AGuardReleasesWhenAnExceptionLeavesItsScope) {
  object o;
  EXPECT_THROW(
      {
        lock_guard guard(&o);
        throw std::runtime_error("leaves");
      },
      std::runtime_error);
  EXPECT_TRUE(free_for_others());
}

}  // namespace
