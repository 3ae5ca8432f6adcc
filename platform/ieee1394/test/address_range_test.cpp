// Address ranges in the host's space: what a device writes or reads there reaches the owner's
// callback at DISPATCH_LEVEL, once per access, and never after the range was freed.
#include <atomic>
#include <chrono>
#include <thread>

#include "range_fixture.h"

namespace bus_test {
namespace {

TEST_F(AddressRanges, EveryDeviceAccessReachesTheCallbackAtDispatch) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_READ | ACCESS_FLAGS_TYPE_WRITE,
                     NOTIFY_FLAGS_AFTER_READ | NOTIFY_FLAGS_AFTER_WRITE),
            STATUS_SUCCESS);
  EXPECT_EQ(range.AR_Length, 4);
  own_device();

  // Two writes, whenever the DPC runs: each callback sees its own value.
  EXPECT_EQ(device.notify(kDeviceNotificationClockAccepted), ieee1394::Outcome::kComplete);
  EXPECT_EQ(device.notify(kDeviceNotificationTxChanged), ieee1394::Outcome::kComplete);
  KeFlushQueuedDpcs();
  uint32_t read_back = 0;
  EXPECT_EQ(device_reads(&read_back), ieee1394::Outcome::kComplete);
  EXPECT_EQ(read_back, kDeviceNotificationTxChanged);
  KeFlushQueuedDpcs();

  const auto seen = log.snapshot();
  ASSERT_EQ(seen.size(), 3u);
  const ULONG kinds[] = {NOTIFY_FLAGS_AFTER_WRITE, NOTIFY_FLAGS_AFTER_WRITE,
                         NOTIFY_FLAGS_AFTER_READ};
  const uint32_t values[] = {kDeviceNotificationClockAccepted, kDeviceNotificationTxChanged,
                             kDeviceNotificationTxChanged};
  for (size_t n = 0; n < seen.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(seen[n].irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen[n].kind, kinds[n]);
    EXPECT_EQ(seen[n].value, values[n]);
    EXPECT_EQ(seen[n].offset, 0u);
    EXPECT_EQ(seen[n].length, 4u);
    EXPECT_EQ(seen[n].context, &log);
    EXPECT_EQ(seen[n].source, *machine.bus().node_id_of(device));
  }
  EXPECT_EQ(kova::load_be32(buffer->data()), kDeviceNotificationTxChanged);

  // Freed: the address answers nothing and the callback stays quiet.
  ASSERT_EQ(free_range(handle), STATUS_SUCCESS);
  EXPECT_EQ(device.notify(kDeviceNotificationStatusChanged), ieee1394::Outcome::kAddressError);
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.snapshot().size(), 3u);
  EXPECT_EQ(free_range(handle), STATUS_INVALID_PARAMETER);  // a handle is good once
}

TEST_F(AddressRangeRaces, FreeWaitsForACallbackInFlight) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE), STATUS_SUCCESS);
  own_device();
  log.hold = true;
  ASSERT_EQ(device.notify(0x01), ieee1394::Outcome::kComplete);
  while (!log.entered) std::this_thread::yield();

  // Free from a system thread while the callback is still running.
  struct Freer {
    AddressRanges* test;
    NTSTATUS status;
    std::atomic<bool> done;
    bool callback_had_returned;
  } freer{this, STATUS_PENDING, {false}, false};
  HANDLE thread_handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread_handle, 0, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* me = static_cast<Freer*>(p);
                  me->status = me->test->free_range(me->test->handle);
                  me->callback_had_returned = me->test->log.returned;
                  me->done = true;
                },
                &freer),
            STATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freer.done);
  log.release = true;
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(thread_handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread,
                                      nullptr),
            STATUS_SUCCESS);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(thread_handle);
  EXPECT_EQ(freer.status, STATUS_SUCCESS);
  EXPECT_TRUE(freer.callback_had_returned);
}

TEST_F(AddressRanges, AccessRightsAndQuietRanges) {
  // Read-only and never notifying: a device write is refused, a read answers the buffer.
  kova::store_be32(buffer->data(), 0x1234'5678);
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_READ, NOTIFY_FLAGS_NEVER), STATUS_SUCCESS);
  own_device();
  EXPECT_EQ(device.notify(0x01), ieee1394::Outcome::kTypeError);
  uint32_t value = 0;
  EXPECT_EQ(device_reads(&value), ieee1394::Outcome::kComplete);
  EXPECT_EQ(value, 0x1234'5678u);
  KeFlushQueuedDpcs();
  EXPECT_TRUE(log.snapshot().empty());
  ASSERT_EQ(free_range(handle), STATUS_SUCCESS);

  // A notifying range needs a callback; the offset asked for must be free.
  IRB i = irb(REQUEST_ALLOCATE_ADDRESS_RANGE);
  i.u.AllocateAddressRange.Mdl = buffer->mdl();
  i.u.AllocateAddressRange.nLength = 4;
  i.u.AllocateAddressRange.fulNotificationOptions = NOTIFY_FLAGS_AFTER_WRITE;
  i.u.AllocateAddressRange.p1394AddressRange = &range;
  EXPECT_EQ(testfn::send_irb(*f, i), STATUS_INVALID_PARAMETER);
}

TEST_F(AddressRanges, ARangeLeftBehindIsReportedAsALeak) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE), STATUS_SUCCESS);
  own_device();
  machine.unplug(device);
  machine.settle();
  EXPECT_EQ(fdo(device), nullptr);
  // The range went quiet with its PDO, and its record is what the shutdown check reports.
  ASSERT_TRUE(machine.replug(device));
  machine.settle();
  f = fdo(device);  // the new stack
  ASSERT_NE(f, nullptr);
  own_device();
  EXPECT_EQ(device.notify(0x01), ieee1394::Outcome::kAddressError);
  KeFlushQueuedDpcs();
  EXPECT_TRUE(log.snapshot().empty());
  expected_leaks = {"ARng"};
}

TEST_F(AddressRanges, RangesSurviveBusResets) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE), STATUS_SUCCESS);
  const uint64_t at = offset();
  for (int reset = 0; reset < 3; ++reset) {
    machine.bus_reset();
    machine.settle();
    EXPECT_EQ(device.owner(), kVESK_KOVA_NO_OWNER);
    own_device();  // the same address, claimed again in the new generation
    EXPECT_EQ(device.notify(0x10u + uint32_t(reset)), ieee1394::Outcome::kComplete);
  }
  KeFlushQueuedDpcs();
  const auto seen = log.snapshot();
  ASSERT_EQ(seen.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(seen[n].value, 0x10u + uint32_t(n));
  EXPECT_EQ(offset(), at);
  ASSERT_EQ(free_range(handle), STATUS_SUCCESS);
}

TEST_F(AddressRangeRaces, ACallbackEndsBeforeTheNextWriteLands) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_READ | ACCESS_FLAGS_TYPE_WRITE,
                     NOTIFY_FLAGS_AFTER_READ | NOTIFY_FLAGS_AFTER_WRITE),
            STATUS_SUCCESS);
  own_device();
  log.hold = true;
  ASSERT_EQ(device.notify(0x01), ieee1394::Outcome::kComplete);
  while (!log.entered) std::this_thread::yield();
  // The first callback is still running: the second write waits its turn, but the device
  // reading back sees what it wrote, in wire order.
  ASSERT_EQ(device.notify(0x02), ieee1394::Outcome::kComplete);
  uint32_t read_back = 0;
  EXPECT_EQ(device_reads(&read_back), ieee1394::Outcome::kComplete);
  EXPECT_EQ(read_back, 0x02u);
  EXPECT_EQ(kova::load_be32(buffer->data()), 0x01u);
  log.hold = false;
  log.release = true;
  KeFlushQueuedDpcs();
  const auto seen = log.snapshot();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].value, 0x01u);
  EXPECT_EQ(seen[1].kind, ULONG(NOTIFY_FLAGS_AFTER_WRITE));
  EXPECT_EQ(seen[1].value, 0x02u);
  EXPECT_EQ(seen[2].kind, ULONG(NOTIFY_FLAGS_AFTER_READ));
  ASSERT_EQ(free_range(handle), STATUS_SUCCESS);
}

TEST_F(AddressRanges, OnlyWholeAlignedQuadletsReachARange) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE), STATUS_SUCCESS);
  std::array<uint8_t, 2> half{};
  std::array<uint8_t, 4> whole{};
  auto send = [&](uint64_t at, std::span<uint8_t> data) {
    return machine.bus().request_from_device(device, host(), ieee1394::Access::kWrite, at, data);
  };
  EXPECT_EQ(send(offset(), half), ieee1394::Outcome::kTypeError);
  EXPECT_EQ(send(offset() + 2, whole), ieee1394::Outcome::kTypeError);
  EXPECT_EQ(send(offset(), whole), ieee1394::Outcome::kComplete);
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.snapshot().size(), 1u);
  ASSERT_EQ(free_range(handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace bus_test
