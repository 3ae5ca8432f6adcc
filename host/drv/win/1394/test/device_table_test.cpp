// The device table: arrival, removal, register access, ownership and notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ConfigDispatchLock.h"
#include "DeviceTable.h"
#include "IsochStream.h"
#include "WorkItem.h"
#include "driver_fixture.h"
#include "kit/Mutex.h"
#include "kova/registers.h"
#include "sim/FunctionFaults.h"

namespace orvane::testing {
namespace {

constexpr NTSTATUS kBusError = STATUS_DEVICE_DATA_ERROR;

// Both expectations equal the frequency divided by 8000 and truncated: 3,000,000,000 / 8000 =
// 375,000 and 3,579,545 / 8000 = 447.4, giving 447. The first frequency does not fit in a signed
// 32-bit value, which is the range the test name points at.
TEST(CounterTicks, UseSixtyFourBitArithmetic) {
  EXPECT_EQ(counter_ticks_per_cycle(3'000'000'000LL), 375'000u);
  EXPECT_EQ(counter_ticks_per_cycle(3'579'545), 447u);
}

// Each case arranges one fault, then counts the bus requests made by a 40-byte read of ten
// quadlets from offset 0. A persistent bus error costs one send plus ten further attempts, 11 in
// all. A time-out ends the read after its first send.
TEST_F(DriverTest, RegisterAccessRetriesAfterAStaleGenerationButNotAfterATimeOut) {
  install();
  FirewireDevice* fdo = fdos()[0];
  DEVICE_RECORD& record = record_of(fdo);
  sim::KovaDevice& device = device_of(fdo);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint64_t sends;
    NTSTATUS status;
  };
  // Taken before any case runs. The stale case moves the record's generation 7 ahead, and the
  // success check below expects the driver to have brought it back to this value.
  const ULONG current = *record.generation;
  const Case cases[] = {
      {"success", [] {}, 1, STATUS_SUCCESS},
      // The bus driver refuses the stale attempt itself: only the retry reaches the bus.
      {"stale generation, then success", [&] { *record.generation = current + 7; }, 1,
       STATUS_SUCCESS},
      {"always failing", [&] { machine.bus().fail_next(device, 100, kBusError); }, 11, kBusError},
      {"time-out", [&] { machine.bus().time_out_next(device, 5); }, 1, STATUS_IO_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The bus counts requests machine-wide, so each case compares the count before and after its
    // own read rather than an absolute number.
    auto sends = [&] { return machine.bus().counters().requests; };
    const uint64_t before = sends();
    ULONG sections[10] = {};
    // The mutex is held only around the driver call, so the fault arrangement and the counter
    // reads of each case run unlocked.
    sys().dispatch_mutex->lock();
    EXPECT_EQ(register_read_quadlets(record, 0, sizeof(sections), sections), c.status);
    sys().dispatch_mutex->unlock();
    EXPECT_EQ(sends() - before, c.sends);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(sections[0], record.sections[0]);  // converted to host order
      EXPECT_EQ(*record.generation, current);      // refreshed after the stale attempt
    }
    // Sets the injected failures left for the device to zero before the next case. The "always
    // failing" case asked for 100 failures and its read used only 11 of them.
    machine.bus().fail_next(device, 0, kBusError);
  }
  ULONG word = 0;
  EXPECT_EQ(register_read_quadlets(record, 0x2000'0000, 4, &word), STATUS_INVALID_PARAMETER);
}

// Six devices of three models. The expectations of five below show that one arrival more than the
// table registers is refused.
class SixDevicesTest : public DriverTest {
 protected:
  SixDevicesTest() : DriverTest({"tamberlo", "quel", "varnisk", "tamberlo", "quel", "varnisk"}) {
    services.streams = false;  // the device table alone: no bandwidth in play
  }
};

TEST_F(SixDevicesTest, ASixthDeviceIsRefusedAndTheOthersStayUntouched) {
  install();
  EXPECT_EQ(sys().device_count, 5u);
  size_t active = 0;
  // Counts the slots in the active state. All five registered devices must still be active after
  // the sixth arrival was refused.
  for (const DEVICE_RECORD& r : sys().devices) active += r.state == kDeviceStateActive;
  EXPECT_EQ(active, 5u);
  EXPECT_EQ(fdos().size(), 5u);  // the refused device's start failed and its object went
}

class ModelTwoTest : public DriverTest {
 protected:
  // Two devices of the same model, so they need distinct model instance numbers, and 0 and 1 are
  // expected.
  ModelTwoTest() : DriverTest({"varnisk", "varnisk"}) {}
};

TEST_F(ModelTwoTest, ModelInstancesTakeTheLowestFreeNumber) {
  install();
  std::vector<ULONG> instances;
  for (const DEVICE_RECORD& r : sys().devices)
    if (r.target) instances.push_back(r.model_instance);
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<ULONG>{0, 1}));
  // The device holding 0 leaves; a newcomer gets 0, not another 1.
  for (size_t i = 0; i < machine.devices().size(); ++i) {
    // Looks for the registered device object that holds instance 0 and whose GUID matches machine
    // device i, then unplugs that device. The break leaves only the inner loop.
    for (FirewireDevice* f : fdos())
      if (record_of(f).model_instance == 0 && device_of(f).guid() == machine.device(i).guid()) {
        machine.unplug(i);
        break;
      }
  }
  settle();
  // Another device of the same model arrives while instance 1 is still taken. The expectation of
  // {0, 1} afterwards means the newcomer took the freed 0 and not 2.
  machine.add_device("varnisk");
  settle();
  instances.clear();
  for (const DEVICE_RECORD& r : sys().devices)
    if (r.target) instances.push_back(r.model_instance);
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(instances, (std::vector<ULONG>{0, 1}));
}

TEST_F(DriverTest, EveryDeviceIsOwnedByThisHostAndStaysSoAcrossBusResets) {
  install();
  // Checks run before the first reset and after each of three resets. The reset in the last pass
  // is only settled, not checked.
  for (int reset = 0; reset <= 3; ++reset) {
    SCOPED_TRACE(reset);
    for (FirewireDevice* fdo : fdos()) {
      const DEVICE_RECORD& record = record_of(fdo);
      const uint64_t owner = device_of(fdo).owner();
      EXPECT_EQ(owner, owner_value_of(record));
      // The top 16 bits of the owner value are the host's node ID: bus 0x3FF in the upper ten bits
      // and the node number in the lower six. Host node 3 gives 0xFFC3.
      EXPECT_EQ(owner >> 48, (0x3FFu << 6) | record.host_node);
      // The claim was renewed in the current bus generation and is not one left over from before
      // the reset.
      EXPECT_EQ(record.claim_generation, *record.generation);
      // The notification buffer stays registered across every reset.
      EXPECT_NE(record.notify_mdl, nullptr);
    }
    machine.bus_reset();
    settle();
  }
}

TEST_F(DriverTest, RemovingOneOfTwoDevicesTearsDownOnceAndTheLastOneSignalsRemoved) {
  install();
  services.clear();
  EXPECT_FALSE(machine.kernel().pnp().request_removal(fdos()[0]->pdo()));
  settle();
  // Removing one of two devices tears down once, with at least one rebuild for the device that
  // stays.
  EXPECT_EQ(count("teardown"), 1u);
  EXPECT_GE(count("reconfigure"), 1u);
  EXPECT_EQ(sys().teardowns_outstanding, 0);
  EXPECT_EQ(sys().device_count, 1u);

  services.clear();
  FirewireDevice* last = fdos()[0];
  EXPECT_FALSE(machine.kernel().pnp().request_removal(last->pdo()));
  settle();
  EXPECT_EQ(count("teardown"), 0u);
  EXPECT_EQ(count("event 1"), 2u);  // at the query and again once no device is left
}

class ThreeDevicesTest : public DriverTest {
 protected:
  ThreeDevicesTest() : DriverTest({"tamberlo", "quel", "varnisk"}) {}
};

TEST_F(ThreeDevicesTest, WithASurpriseRemovalOutstandingRemovalRebuildsInsteadOfTearingDown) {
  install();
  // Handles on two devices' stacks hold their REMOVE back after they are unplugged.
  HANDLE held[2];
  FirewireDevice* gone[2] = {fdos()[0], fdos()[1]};
  // The interface handles are opened before unplugging, so both devices are surprise-removed while
  // their REMOVE is held back.
  for (int i = 0; i < 2; ++i) held[i] = open_interface(machine.kernel().pnp(), gone[i]->pdo());
  for (FirewireDevice* f : gone) machine.unplug(device_of(f));
  settle();
  EXPECT_EQ(sys().surprise_removals, 2u);
  services.clear();
  ZwClose(held[0]);  // the first REMOVE comes while the other surprise removal is outstanding
  settle();
  const auto calls = services.calls();
  // A call to rfind at position 0 tests for the "removal " prefix. It finds the first removal
  // logged after the first handle closed.
  const auto removal = std::find_if(calls.begin(), calls.end(),
                                    [](const auto& c) { return c.rfind("removal ", 0) == 0; });
  ASSERT_NE(removal, calls.end());
  // Searching from that removal onward, the first teardown or reconfigure call shows which way the
  // driver went.
  const auto next = std::find_if(
      removal, calls.end(), [](const auto& c) { return c == "teardown" || c == "reconfigure"; });
  ASSERT_NE(next, calls.end());
  EXPECT_EQ(*next, "reconfigure");  // queued directly, not through a teardown
  // Closing the second handle lets its REMOVE arrive. Afterwards one device is left and no
  // surprise removal is outstanding.
  ZwClose(held[1]);
  settle();
  EXPECT_EQ(sys().device_count, 1u);
  EXPECT_EQ(sys().surprise_removals, 0u);
}

TEST_F(DriverTest, AMidiCallInFlightHoldsTheStreamsBack) {
  install();
  // The counter is raised directly, which marks a MIDI call as in flight without any MIDI request
  // being made.
  InterlockedIncrement(&sys().midi_calls);
  struct Remover {
    kern::PnpManager* pnp;
    PDEVICE_OBJECT pdo;
  } remover{&machine.kernel().pnp(), fdos()[0]->pdo()};
  HANDLE thread;
  // The removal runs on its own system thread because it does not reach destroy_all while the
  // counter is raised. The test thread stays free to lower the counter.
  ASSERT_EQ(PsCreateSystemThread(
                &thread, 0x1F03FF, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* r = static_cast<Remover*>(p);
                  r->pnp->request_removal(r->pdo);
                },
                &remover),
            STATUS_SUCCESS);
  services.clear();
  run_ms(50);
  // After fifty milliseconds with the call in flight, the streams have not been destroyed.
  EXPECT_EQ(count("destroy_all"), 0u);
  InterlockedDecrement(&sys().midi_calls);
  run_ms(300);
  EXPECT_GE(count("destroy_all"), 1u);
  PVOID object;
  // The thread reads the remover struct, which lives in this stack frame. The test therefore waits
  // for the thread object to signal its exit before the frame goes.
  ObReferenceObjectByHandle(thread, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  ZwClose(thread);
  settle();
}

TEST_F(DriverTest, ReconfigurationIsQueuedOnceAndNotAtAllWithoutMemory) {
  install();
  services.clear();
  sys().dispatch_mutex->lock();
  // Two queue calls under the mutex leave one pending rebuild, and settling runs it once.
  reconfigure_queue(sys());
  reconfigure_queue(sys());
  EXPECT_EQ(sys().reconfigure_pending, 1u);
  sys().dispatch_mutex->unlock();
  settle();
  EXPECT_EQ(count("reconfigure"), 1u);
  EXPECT_EQ(count("ready_clear"), 1u);

  // The next pool allocation fails, so the queue call that follows cannot set up its work and
  // leaves nothing pending.
  machine.kernel().pool().fail_nth_allocation(1);
  sys().dispatch_mutex->lock();
  reconfigure_queue(sys());
  EXPECT_EQ(sys().reconfigure_pending, 0u);
  sys().dispatch_mutex->unlock();
  machine.kernel().pool().clear_faults();
  sys().dispatch_mutex->lock();
  // With allocations working again, a teardown is queued directly. Once settled, none is
  // outstanding.
  teardown_queue(sys());
  sys().dispatch_mutex->unlock();
  settle();
  EXPECT_EQ(sys().teardowns_outstanding, 0);
}

// ---- notifications ---------------------------------------------------------------------------

TEST_F(DriverTest, ClockAcceptanceCountsDownToTheEventAndOtherBitsGoToTheWork) {
  install();
  const auto devices = fdos();
  sim::KovaDevice& a = device_of(devices[0]);
  sim::KovaDevice& b = device_of(devices[1]);
  // The event is cleared and two acceptances are expected. Each acceptance notification counts one
  // off.
  KeClearEvent(&sys().clock_accepted);
  sys().clock_accept_pending = 2;
  a.notify(kDeviceNotificationClockAccepted);
  run_ms(1);
  // One of the two acceptances has arrived, so the event stays clear.
  EXPECT_EQ(KeReadStateEvent(&sys().clock_accepted), 0);
  services.clear();
  b.notify(kDeviceNotificationClockAccepted | kDeviceNotificationRxChanged);  // only counted
  run_ms(1);
  settle();
  // The second acceptance brings the count to zero and sets the event.
  EXPECT_NE(KeReadStateEvent(&sys().clock_accepted), 0);
  EXPECT_EQ(count("rx_changed 0"), 0u);

  // Two layout notices before the work runs: two checks, nothing rebuilt when nothing changed.
  services.clear();
  a.notify(kDeviceNotificationRxChanged);
  a.notify(kDeviceNotificationRxChanged);
  settle();
  EXPECT_EQ(count("reconfigure"), 0u);
}

TEST_F(DriverTest, ATimingChangeCountsOnlyFromTheClockMaster) {
  install();
  const auto devices = fdos();
  // Device 0 is made the clock master, so the same notification sent from device 1 must be
  // dropped.
  sys().master_slot = devices[0]->slot();
  services.clear();
  device_of(devices[1]).notify(kDeviceNotificationTimingChanged);
  settle();
  EXPECT_EQ(count("timing_changed"), 0u);
  device_of(devices[0]).notify(kDeviceNotificationTimingChanged);
  settle();
  EXPECT_EQ(count("timing_changed"), 1u);
}

TEST_F(DriverTest, AChangedSectionRebuildsTheStreams) {
  install();
  // The services report every entry as changed, so checking the TX notice leads to a rebuild.
  services.entries_changed = true;
  record_of(fdos()[0]).tx_count = 1;  // what discovery would have read
  services.clear();
  device_of(fdos()[0]).notify(kDeviceNotificationTxChanged);
  settle();
  EXPECT_EQ(count("event 3"), 1u);  // ConfigChanged
  EXPECT_EQ(count("reconfigure"), 1u);
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

// A registered notification client with no events: only its words are looked at.
struct ClientWords {
  // The client is zeroed so that every notification word starts empty. It is then linked into the
  // driver's client list under the client spin lock.
  explicit ClientWords(SystemObject& s) : sys(s) {
    std::memset(&client, 0, sizeof(client));
    KSpinLockGuard guard(sys.client_lock);
    InsertTailList(&sys.clients, &client.link);
  }
  // Unlinked under the same lock, so the driver's list holds no pointer to this object once the
  // test's scope ends.
  ~ClientWords() {
    KSpinLockGuard guard(sys.client_lock);
    RemoveEntryList(&client.link);
  }
  SystemObject& sys;
  NOTIFICATION_CLIENT client;
};

TEST_F(DriverTest, NotificationWordsCollectEveryBitOfEveryDevice) {
  install();
  const auto devices = fdos();
  ClientWords words(sys());
  // Every device gets one RX entry, so the RX notices have an entry to check.
  for (FirewireDevice* f : devices) record_of(f).rx_count = 1;
  services.clear();
  sim::KovaDevice& a = device_of(devices[0]);
  sim::KovaDevice& b = device_of(devices[1]);
  a.notify(kDeviceNotificationRxChanged);
  a.notify(kDeviceNotificationRxChanged);
  b.notify(kDeviceNotificationStatusChanged);
  b.notify(kDeviceNotificationTxChanged);
  settle();
  // Each word is the OR of the bits its device reported. Two identical RX notices still give a
  // single bit, and device 1's two different notices combine.
  EXPECT_EQ(words.client.notifications[devices[0]->slot()], kDeviceNotificationRxChanged);
  EXPECT_EQ(words.client.notifications[devices[1]->slot()],
            kDeviceNotificationStatusChanged | kDeviceNotificationTxChanged);
  EXPECT_EQ(count("rx_changed 0"), 3u);  // once per layout notice, each checked on its own
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

TEST_F(DriverTest, AnArrivalWithoutItsBusInformationBlockRegistersNothing) {
  install();
  const ULONG before = sys().device_count;
  // The device is faulted after it is added but before settling. Its start therefore runs inside
  // settle, with every configuration request failing.
  sim::KovaDevice* added = machine.add_device("varnisk");
  ASSERT_NE(added, nullptr);
  // Every configuration-information request for it fails: its start must fail cleanly.
  machine.bus().function_faults().fail(added->guid(), REQUEST_GET_CONFIGURATION_INFO,
                                       sim::RegisterFault::kEvery, STATUS_UNSUCCESSFUL);
  settle();
  EXPECT_EQ(sys().device_count, before);
  // Besides the unchanged count, no slot may be left holding the new device's GUID.
  for (const DEVICE_RECORD& r : sys().devices) EXPECT_NE(r.guid64, added->guid());
}

TEST_F(DriverTest, ATimingChangeResynchronisesOnlyTheTransmitStreams) {
  install();
  // The test needs at least one transmit stream to show the flag being set.
  ASSERT_NE(sys().talk()[0], nullptr);
  // Every stream's resync flag is cleared, so only the effect of this one call shows.
  for (IsochStream* s : sys().streams)
    if (s) s->resync = 0;
  ConfigDispatchLock lock(sys());
  // The qualified call runs the ProductionServices implementation directly, bypassing any override
  // in the test services. It runs under the lock taken just above.
  services.ProductionServices::timing_changed(sys());
  // Only talk streams get resync set to 1; listen streams stay at 0.
  for (ULONG k = 0; k < kStreams; ++k) {
    if (sys().talk()[k]) {
      EXPECT_EQ(sys().talk()[k]->resync, 1) << k;
    }
    if (sys().listen()[k]) {
      EXPECT_EQ(sys().listen()[k]->resync, 0) << k;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
