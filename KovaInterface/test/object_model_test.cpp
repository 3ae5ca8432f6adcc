// Counted references over a graph of objects that refer to each other, on a machine thread (the
// library's lock is a platform wait).
#include <functional>
#include <list>
#include <map>
#include <string>

#include "kova_fixture.h"
#include "lock.h"
#include "reference.h"

namespace {

using vesk::kova::base;
using vesk::kova::reference;

// Deletions per object; a second deletion of one object is a failure.
struct Deaths {
  std::map<std::string, int> count;
  std::map<std::string, size_t> owners_left;  // entries still naming it once its own are gone
  bool dead(const std::string& name) const { return count.contains(name); }
};

class node : public base {
 public:
  node(std::string name, Deaths& deaths) : name_(std::move(name)), deaths_(deaths) {}
  virtual ~node() {
    if (on_delete) on_delete();
    for (auto& held : held_) held.release();
    deaths_.owners_left[name_] = owner_count();
    if (++deaths_.count[name_] > 1) ADD_FAILURE() << name_ << " deleted twice";
  }
  // A reference held by this object (its owner).
  reference<node>& hold(node* target) { return held_.emplace_back(target, this); }
  std::list<reference<node>>& held() { return held_; }

  std::function<void()> on_delete;

 private:
  std::string name_;
  Deaths& deaths_;
  std::list<reference<node>> held_;
};

struct plain : base {};
struct derived_only_from_std {
  virtual ~derived_only_from_std() = default;
};
static_assert(vesk::kova::referable<node>);
static_assert(!vesk::kova::referable<plain>, "deleting through a class without a virtual destructor");
static_assert(!vesk::kova::referable<derived_only_from_std>, "no owners to attach to");

using ObjectModelTest = KovaTest;

TEST_F(ObjectModelTest, ARootAndAnotherReferenceKeepTheObjectUntilTheRootGoes) {
  Deaths deaths;
  auto* holder = new node("holder", deaths);
  reference<node> holder_root(holder, nullptr);
  auto* target = new node("target", deaths);
  reference<node> root(target, nullptr);
  reference<node> other(target, holder);
  other.release();
  EXPECT_FALSE(deaths.dead("target"));
  root.release();
  EXPECT_EQ(deaths.count["target"], 1);
  holder_root.release();
  EXPECT_EQ(deaths.count, (std::map<std::string, int>{{"holder", 1}, {"target", 1}}));
}

TEST_F(ObjectModelTest, ACycleWithOneOutsideReferenceDiesWithItEachOnce) {
  Deaths deaths;
  auto* a = new node("a", deaths);
  auto* b = new node("b", deaths);
  a->hold(b);
  b->hold(a);
  reference<node> outside(b, nullptr);
  outside.release();
  EXPECT_EQ(deaths.count, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

// A system, one bus and three devices, each child referring back to its parent.
struct Graph {
  explicit Graph(Deaths& deaths)
      : system(new node("system", deaths)), bus(new node("bus", deaths)), root(system, nullptr) {
    system->hold(bus);
    bus->hold(system);
    for (const char* name : {"device 1", "device 2", "device 3"}) {
      auto* device = new node(name, deaths);
      bus->hold(device);
      device->hold(bus);
    }
  }
  node* system;
  node* bus;
  reference<node> root;
};

TEST_F(ObjectModelTest, ReleasingTheRootDeletesTheWholeGraphOnceAndEmptiesEveryOwnerList) {
  Deaths deaths;
  Graph graph(deaths);
  graph.root.release();
  const std::map<std::string, int> once = {
      {"system", 1}, {"bus", 1}, {"device 1", 1}, {"device 2", 1}, {"device 3", 1}};
  EXPECT_EQ(deaths.count, once);
  // A release into a dying object still removes its entry: none names an object deleted before.
  for (const auto& [name, left] : deaths.owners_left) EXPECT_EQ(left, 0u) << name;
}

TEST_F(ObjectModelTest, AWalkThroughADyingObjectMeetsNoDeletedOwner) {
  // `dying` holds three devices; the first and last refer back to it. `keeper` holds the second
  // too and is held both by `dying` (first) and by a root. Deleting `dying` deletes the first
  // device, whose back-reference releases into `dying`; releasing the second then walks through
  // `keeper` into `dying`, whose owners must no longer name the deleted device.
  Deaths deaths;
  auto* dying = new node("dying", deaths);
  reference<node> dying_root(dying, nullptr);
  node* devices[3];
  for (int i = 0; i < 3; ++i) devices[i] = new node("device " + std::to_string(i + 1), deaths);
  auto* keeper = new node("keeper", deaths);
  for (node* device : devices) dying->hold(device);
  dying->hold(keeper);
  reference<node> keeper_root(keeper, nullptr);
  keeper->hold(devices[1]);
  devices[0]->hold(dying);
  devices[2]->hold(dying);

  dying_root.release();
  EXPECT_EQ(deaths.count, (std::map<std::string, int>{{"dying", 1}, {"device 1", 1}, {"device 3", 1}}));
  keeper_root.release();
  EXPECT_EQ(deaths.count["keeper"], 1);
  EXPECT_EQ(deaths.count["device 2"], 1);
}

TEST_F(ObjectModelTest, AShortLivedCopyKeepsABusTakenOutOfItsListUntilTheCopyGoes) {
  Deaths deaths;
  Graph graph(deaths);
  reference<node> copy(graph.system->held().front());
  EXPECT_EQ(copy.owner(), graph.system) << "the copy's owner is the list's";
  {
    vesk::kova::lock_guard guard(graph.system);
    graph.system->held().pop_front();
  }
  EXPECT_FALSE(deaths.dead("bus"));
  copy.release();
  EXPECT_EQ(deaths.count["bus"], 1);
  EXPECT_EQ(deaths.count["device 2"], 1);
  EXPECT_FALSE(deaths.dead("system"));
}

TEST_F(ObjectModelTest, AssignmentKeepsTheOwnerAndSelfAssignmentKeepsTheTarget) {
  Deaths deaths;
  auto* holder = new node("holder", deaths);
  reference<node> holder_root(holder, nullptr);
  auto* first = new node("first", deaths);
  auto* second = new node("second", deaths);
  reference<node>& held = holder->hold(first);
  held = second;
  EXPECT_EQ(held.owner(), holder);
  EXPECT_EQ(deaths.count["first"], 1) << "its last holder moved on";
  held = held;
  EXPECT_FALSE(deaths.dead("second"));
  held = held.get();
  EXPECT_FALSE(deaths.dead("second"));
  reference<node> root(second, nullptr);
  held = reference<node>();
  EXPECT_FALSE(deaths.dead("second")) << "the root still holds it";
  root = root;
  root = root.get();
  EXPECT_FALSE(deaths.dead("second"));
  root.release();
  EXPECT_EQ(deaths.count["second"], 1);
}

TEST_F(ObjectModelTest, TheSameOwnerTwiceNeedsBothReleases) {
  Deaths deaths;
  auto* holder = new node("holder", deaths);
  reference<node> holder_root(holder, nullptr);
  auto* target = new node("target", deaths);
  holder->hold(target);
  holder->hold(target);
  holder->held().front().release();
  EXPECT_FALSE(deaths.dead("target"));
  holder->held().back().release();
  EXPECT_EQ(deaths.count["target"], 1);
}

TEST_F(ObjectModelTest, ADeletionRunsUnderTheLockOnlyWhenTheReleaserHoldsIt) {
  struct Case {
    bool guarded;
    bool other_thread_takes_lock;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.guarded);
    Deaths deaths;
    auto* target = new node("target", deaths);
    reference<node> root(target, nullptr);
    bool taken = !c.other_thread_takes_lock;
    target->on_delete = [&] {
      on_other_thread([&] {
        taken = vesk::kova::try_lock();
        if (taken) vesk::kova::unlock(nullptr);
      });
    };
    {
      vesk::kova::lock_guard guard(c.guarded ? target : nullptr);
      root.release();
    }
    EXPECT_EQ(deaths.count["target"], 1);
    EXPECT_EQ(taken, c.other_thread_takes_lock);
  }
}

}  // namespace
