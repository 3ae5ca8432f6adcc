// The library's lists and notifications on the real stack: the system, its bus and devices over
// the real bus driver on a simulated machine, the client's sink recording every notification
// with its thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "kova/firmware_loader.h"
#include "library_machine_fixture.h"

namespace {

using namespace vesk::kova;

// Fixture with three helpers the tests share: one drains what an open sets off, one checks the
// order, senders and thread of the opening notifications, and one unplugs every device while the
// library's lock is held.
class LibraryNotificationTest : public LibraryMachineTest {
 protected:
  // Lets what the open set off in the driver (its clock master's choice) end, and forgets what
  // it raised.
  void settle_and_forget() {
    // The predicate never holds, so this always runs all 31 rounds (waited 0 to 3000 in steps of
    // 100), pumping and advancing about 3.1 s of machine time; the false result is ignored.
    pump_until([] { return false; }, 3000);
    // Discards the notes gathered so far, so the test's next take sees only what it triggers
    // itself.
    sink->take();
  }
  // What opening with devices announces: 2 per device in the driver's order, 4, then the first
  // comparison's update kinds, all on `thread`.
  void expect_open_sequence(const std::vector<Note>& notes, const std::vector<uint32_t>& serials,
                            DWORD thread) {
    myBus* bus = listed_bus();
    ASSERT_NE(bus, nullptr);
    // For serials {5, 1, 3} this expects three device arrivals, one bus arrival, then
    // first_update_kinds: six fixed kinds, then per side a 14 and one 15 per position the driver
    // mapped.
    std::vector<int> expected(serials.size(), kKovaEventDeviceArrival);
    expected.push_back(kKovaEventBusArrival);
    const auto updates = first_update_kinds(bus);
    expected.insert(expected.end(), updates.begin(), updates.end());
    EXPECT_EQ(kinds_of(notes), expected);
    // The bound on notes.size() keeps the indexing in range when fewer notes came; that shortfall
    // is already reported by the kinds comparison above.
    for (size_t i = 0; i < serials.size() && i < notes.size(); ++i)
      EXPECT_EQ(notes[i].guid, guid_of(serials[i])) << "arrival " << i;
    // Every note after the device arrivals, including the bus arrival and all updates, must name
    // the listed bus.
    for (size_t i = serials.size(); i < notes.size(); ++i)
      EXPECT_EQ(notes[i].object, bus) << "note " << i;
    // The test thread for an open, the arrival thread for a replug.
    for (const Note& note : notes) EXPECT_EQ(note.thread, thread);
  }
  // Unplugs every device while the test holds the library's lock and waits out the control
  // device, so that only the arrival thread's scan can tell of the removal.
  void unplug_all_held() {
    lock_guard guard(root.get());
    // Unplugged devices stay in the machine's list, which is what lets sim_device find them later
    // for a replug.
    for (const auto& device : machine->devices()) machine->unplug(*device);
    machine->settle();
    // All 6000 ms of machine time pass with the guard still held.
    run_ms(6000);
  }
};

// Devices are plugged in the order 5, 1, 3; the arrivals follow that order while the listed order
// is 1, 3, 5.
TEST_F(LibraryNotificationTest, OpenAnnouncesDevicesInDriverOrderThenTheBusAndListsByGuid) {
  boot_with_serials({5, 1, 3});
  open();
  // Opening on the test thread raises every opening notification on that thread before open
  // returns, since a take right after sees them all.
  expect_open_sequence(sink->take(), {5, 1, 3}, GetCurrentThreadId());
  EXPECT_EQ(listed_guids(), (std::vector{guid_of(1), guid_of(3), guid_of(5)}));
  myBus* bus = listed_bus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->mounted());
  EXPECT_TRUE(bus->notified());
  EXPECT_TRUE(library().lists(bus));
  // Any pointer that is not a listed bus, here the fixture itself, is not listed.
  EXPECT_FALSE(library().lists(this));
}

TEST_F(LibraryNotificationTest, AScanAnnouncesTheRemovalBeforeTheArrivalOnTheNotificationThread) {
  boot_with_serials({2, 4});
  open();
  settle_and_forget();
  {
    // Holding the lock across both changes lets the later scan see the removal of serial 2 and the
    // arrival of serial 7 together.
    lock_guard guard(root.get());
    machine->unplug(sim_device(2));
    auto model = sim::kova_preset("quel", 7);
    model->identity.serial = 7;
    ASSERT_NE(machine->add_device(*model), nullptr);
    machine->settle();
  }
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventDeviceArrival); }));
  // The extra time lets the update notifications that follow the arrival come in before the take.
  run_ms(2000);
  const auto notes = sink->take();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0].kind, kKovaEventDeviceRemoval);
  EXPECT_EQ(notes[0].guid, guid_of(2));
  EXPECT_EQ(notes[1].kind, kKovaEventDeviceArrival);
  EXPECT_EQ(notes[1].guid, guid_of(7));
  for (size_t i = 2; i < notes.size(); ++i)
    EXPECT_GE(notes[i].kind, kKovaEventUpdateClock) << "then update kinds only";
  for (const Note& note : notes) {
    EXPECT_EQ(note.thread, notes[0].thread);
    EXPECT_NE(note.thread, GetCurrentThreadId());
  }
  // Serial 2 is gone and 7 joins, listed after 4.
  EXPECT_EQ(listed_guids(), (std::vector{guid_of(4), guid_of(7)}));
}

TEST_F(LibraryNotificationTest, ARateChangeRaisesOnlyTheClockAndAStatusChangeNothing) {
  boot_with_serials({1, 2});
  open();
  settle_and_forget();
  myBus* bus = listed_bus();
  ASSERT_NE(bus, nullptr);
  {
    lock_guard guard(root.get());
    // Toggles the rate: 1 becomes 2, anything else becomes 1.
    bus->clock(bus->clock() == 1 ? 2 : 1);
  }
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventUpdateClock); }));
  run_ms(2000);
  // Exactly one note, the clock update.
  EXPECT_EQ(kinds_of(sink->take()), std::vector{int(kKovaEventUpdateClock)});

  const uint32_t status_before = [&] {
    lock_guard guard(root.get());
    return bus->devices().front()->status().status;
  }();
  // Flips bit 0x10 of the first listed device's status word in the simulated device.
  ASSERT_TRUE(sim_device(1).set_status(status_before ^ 0x10, 0x3));
  EXPECT_TRUE(pump_until([&] {
    lock_guard guard(root.get());
    return bus->devices().front()->status().status != status_before;
  })) << "the device object read the change";
  run_ms(1000);
  // The status change reached the device object but raised no notification.
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(LibraryNotificationTest, TheLastUnplugRemovesDevicesThenTheBusAndAReplugOpensAgain) {
  boot_with_serials({2, 1});
  open();
  sink->take();
  // Kept only for comparing against notes and lists after the bus is destroyed; it is never
  // dereferenced.
  void* bus = listed_bus();
  unplug_all_held();
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventBusRemoval); }));
  const auto gone = sink->take();
  // Two device removals (kind 1), then the bus removal (kind 5).
  ASSERT_EQ(kinds_of(gone), (std::vector{1, 1, 5}));
  // Removals follow the list order, serial 1 before 2, though 2 was plugged first.
  EXPECT_EQ(gone[0].guid, guid_of(1)) << "list order";
  EXPECT_EQ(gone[1].guid, guid_of(2));
  EXPECT_EQ(gone[2].object, bus);
  const DWORD arrival_thread = gone[0].thread;
  EXPECT_NE(arrival_thread, GetCurrentThreadId());
  for (const Note& note : gone) EXPECT_EQ(note.thread, arrival_thread);
  EXPECT_EQ(listed_bus(), nullptr);
  EXPECT_FALSE(library().lists(bus));
  EXPECT_EQ(trace_count("myBus Destructor"), 1);
  EXPECT_EQ(trace_count("myDevice Destructor"), 2);

  ASSERT_TRUE(machine->replug(sim_device(1)));
  machine->settle();
  ASSERT_TRUE(pump_until([&] {
    const auto kinds = kinds_of(sink->notes());
    // Kind 14 is the mask update raised once per side by the first comparison, so two of them mark
    // the end of the re-open's announcements.
    return std::count(kinds.begin(), kinds.end(), 14) == 2;
  }));
  run_ms(1000);
  // The re-open's sequence comes on the same arrival thread that told of the removals, not on the
  // test thread.
  expect_open_sequence(sink->take(), {1}, arrival_thread);
}

TEST_F(LibraryNotificationTest, ABusThatLostItsControlDeviceIsReplacedWhenTheInterfaceIsBack) {
  boot_with_serials({3});
  open();
  sink->take();
  myBus* old_bus = listed_bus();
  ASSERT_NE(old_bus, nullptr);
  // Unplugged without holding the lock, so the library reacts at once.
  machine->unplug(sim_device(3));
  machine->settle();
  // The removal reaction's re-open finds no control device once it has gone; the removal
  // message waits unpumped in the queue.
  bool lost = false;
  // Polls for up to 10 s, taking the lock each round, until the old bus has closed its driver and
  // reports the control device missing.
  for (int waited = 0; waited < 10'000 && !lost; waited += 100) {
    run_ms(100);
    lock_guard guard(root.get());
    lost = !old_bus->driver_open() && old_bus->control_device_missing();
  }
  ASSERT_TRUE(lost);
  ASSERT_TRUE(machine->replug(sim_device(3)));
  machine->settle();
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventBusArrival); }));
  run_ms(2000);
  const auto notes = sink->take();
  ASSERT_GE(notes.size(), 4u);
  // Device removal, removal of the old bus, device arrival, then arrival of a new bus object.
  EXPECT_EQ(kinds_of({notes.begin(), notes.begin() + 4}), (std::vector{1, 5, 2, 4}));
  EXPECT_EQ(notes[1].object, old_bus);
  myBus* new_bus = listed_bus();
  ASSERT_NE(new_bus, nullptr);
  EXPECT_EQ(notes[3].object, new_bus);
  EXPECT_TRUE(new_bus->driver_open());

  {
    lock_guard guard(root.get());
    // A clock change on the new bus shows it is listening to the replugged control device.
    new_bus->clock(new_bus->clock() == 1 ? 2 : 1);
  }
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventUpdateClock); }))
      << "the new bus hears the new control device";
}

TEST_F(LibraryNotificationTest, WithoutASinkTheStateChangesAndNothingIsCalled) {
  boot_with_serials({1, 2});
  // Cleared before open, so the sink exists but is never called.
  g_event_sink.store(nullptr);
  open();
  myBus* bus = listed_bus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->mounted());
  EXPECT_TRUE(bus->notified());
  EXPECT_EQ(listed_guids().size(), 2u);
  unplug_all_held();
  ASSERT_TRUE(pump_until([&] { return listed_bus() == nullptr; }));
  EXPECT_EQ(trace_count("myBus Destructor"), 1);
  EXPECT_EQ(trace_count("myDevice Destructor"), 2);
  EXPECT_TRUE(sink->notes().empty());
}

TEST_F(LibraryNotificationTest, AFailingBusArrivalHandlerIsTracedAndTheBusStaysListed) {
  boot_with_serials({1});
  // The sink throws when the bus arrival is delivered; the trace records the exception once.
  sink->throw_kind = kKovaEventBusArrival;
  open();
  EXPECT_EQ(trace_count("exception: bus not ready for access"), 1);
  myBus* bus = listed_bus();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(bus->notified());
  EXPECT_TRUE(noted_kind(kKovaEventUpdateClock)) << "the arrival went on after the handler";
  sink->take();
  unplug_all_held();
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventBusRemoval); }));
  // The failed handler did not stop later removals from being reported.
  EXPECT_EQ(kinds_of(sink->take()), (std::vector{1, 5}));
}

TEST_F(LibraryNotificationTest, AfterTheSinkIsClearedTheListsChangeUnheard) {
  boot_with_serials({1, 2});
  open();
  sink->take();
  // Cleared after open, so the removal of serial 1 changes the list with no note.
  g_event_sink.store(nullptr);
  machine->unplug(sim_device(1));
  machine->settle();
  ASSERT_TRUE(pump_until([&] { return listed_guids() == std::vector{guid_of(2)}; }));
  EXPECT_EQ(trace_count("myDevice Destructor"), 1);
  EXPECT_TRUE(sink->notes().empty());
}

TEST_F(LibraryNotificationTest, ADeviceWhoseRegistersFailIsLeftOutAndTheOthersAreAnnounced) {
  boot_with_serials({1, 2, 3});
  // The firmware loader's data block, which only the library's device creation reads: no answer
  // comes for it.
  sim::RegisterFault fault;
  // Every read of the four bytes of the loader's data register times out.
  fault.kinds = sim::kFaultRead;
  fault.byte_offset = kVESK_KOVA_FL_BASE + kFlData;
  fault.bytes = 4;
  fault.count = sim::RegisterFault::kEvery;
  fault.status = STATUS_IO_TIMEOUT;
  sim_device(2).add_fault(fault);
  open();
  // Cleared right after open, so only device creation during open met the fault.
  sim_device(2).clear_faults();
  const auto notes = sink->take();
  const auto kinds = kinds_of(notes);
  ASSERT_GE(kinds.size(), 3u);
  // Serial 2 is skipped: two device arrivals, then the bus arrival.
  EXPECT_EQ((std::vector{kinds[0], kinds[1], kinds[2]}), (std::vector{2, 2, 4}));
  EXPECT_EQ(notes[0].guid, guid_of(1));
  EXPECT_EQ(notes[1].guid, guid_of(3));
  EXPECT_EQ(listed_guids(), (std::vector{guid_of(1), guid_of(3)}));
  std::ostringstream left_out;
  // The trace line starts with the guid in hex; only the prefix is matched.
  left_out << "device 0x" << std::hex << guid_of(2) << " left out: ";
  EXPECT_EQ(trace_count(left_out.str(), true), 1);
}

TEST_F(LibraryNotificationTest, AFailedArrivalTellsOfItsAnnouncedDevicesBeforeTheyGo) {
  boot_with_serials({3, 1, 2});
  sink->throw_kind = kKovaEventDeviceArrival;
  // The sink throws on the second device arrival.
  sink->throw_on_nth = 2;
  EXPECT_THROW(open(), xptn_internal);
  const auto notes = sink->take();
  // The two announced devices are removed again in list order, guid 1 before 3, before open fails.
  ASSERT_EQ(kinds_of(notes), (std::vector{2, 2, 1, 1}));
  EXPECT_EQ(notes[0].guid, guid_of(3));
  EXPECT_EQ(notes[1].guid, guid_of(1));
  EXPECT_EQ(notes[2].guid, guid_of(1)) << "list order";
  EXPECT_EQ(notes[3].guid, guid_of(3));
  EXPECT_EQ(trace_count("myBus Destructor"), 1);
  EXPECT_EQ(trace_count("myDevice Destructor"), 2);
  EXPECT_FALSE(root);
  // Only the sink's three events remain beyond the starting handles.
  EXPECT_EQ(process->handle_count(), handles_at_start + 3) << "the system is gone too";
}

TEST_F(LibraryNotificationTest, TeardownDeletesEverythingWithoutNotificationsOrThreads) {
  boot_with_serials({1, 2, 3});
  open();
  sink->take();
  g_event_sink.store(nullptr);
  // With no sink set, releasing the root deletes the bus and all three devices.
  root.release();
  EXPECT_EQ(trace_count("myBus Destructor"), 1);
  EXPECT_EQ(trace_count("myDevice Destructor"), 3);
  EXPECT_TRUE(sink->notes().empty());
  EXPECT_EQ(process->handle_count(), handles_at_start + 3) << "the sink's three events";
}

TEST_F(LibraryNotificationTest, TeardownWhileAChangeIsBeingHandledTouchesNothingFreed) {
  boot_with_serials({1, 2});
  open();
  sink->take();
  // The sink blocks inside the first removal notification, signalling blocked, until release is
  // set.
  sink->block_kind = kKovaEventDeviceRemoval;
  unplug_all_held();
  pump();
  ASSERT_EQ(WaitForSingleObject(sink->blocked, 20'000), WAIT_OBJECT_0)
      << "the arrival thread is inside the first removal notification";
  // Sets release after 500 ms, so teardown starts while the arrival thread is still inside the
  // notification.
  HANDLE releaser = CreateThread(
      nullptr, 0,
      [](LPVOID event) -> DWORD {
        Sleep(500);
        SetEvent(static_cast<HANDLE>(event));
        return 0;
      },
      sink->release, 0, nullptr);
  ASSERT_NE(releaser, nullptr);
  g_event_sink.store(nullptr);
  // Teardown runs while the notification is blocked; the counts below show it still deleted
  // everything and closed its handles.
  root.release();
  WaitForSingleObject(releaser, INFINITE);
  CloseHandle(releaser);
  EXPECT_EQ(trace_count("myBus Destructor"), 1);
  EXPECT_EQ(trace_count("myDevice Destructor"), 2);
  EXPECT_EQ(process->handle_count(), handles_at_start + 3);
}

}  // namespace
