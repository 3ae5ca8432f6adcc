// Address ranges in the host's space: what a device writes or reads there reaches the owner's
// callback at DISPATCH_LEVEL, once per access, and never after the range was freed.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "bus_fixture.h"

namespace bus_test {
namespace {

struct Access {
  KIRQL irql;
  ULONG kind;
  ULONG offset;
  ULONG length;
  uint32_t value;  // the range's quadlet as the callback saw it (host order)
  PVOID context;
  USHORT source;
};

// What the callbacks saw; also the callback's context.
struct Log {
  std::mutex lock;
  std::vector<Access> accesses;
  // For the in-flight test: the callback announces itself and spins until released.
  bool hold = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};

  std::vector<Access> snapshot() {
    std::lock_guard guard(lock);
    return accesses;
  }
};

void record(PNOTIFICATION_INFO info) {
  auto* log = static_cast<Log*>(info->Context);
  const auto* data =
      static_cast<const uint8_t*>(MmGetSystemAddressForMdlSafe(info->Mdl, NormalPagePriority));
  {
    std::lock_guard guard(log->lock);
    log->accesses.push_back({KeGetCurrentIrql(), info->fulNotificationOptions, info->ulOffset,
                             info->nLength, kova::load_be32(data + info->ulOffset), info->Context,
                             node_address_value(info->SourceID)});
  }
  if (log->hold) {
    log->entered = true;
    while (!log->release) std::this_thread::yield();
    log->returned = true;
  }
}

class AddressRanges : public BusFixture {
 public:
  void SetUp() override {
    f = fdo(device);
    ASSERT_NE(f, nullptr);
  }
  void TearDown() override {
    buffer.reset();  // pool goes back before the machine does
    BusFixture::TearDown();
  }

  NTSTATUS allocate(ULONG access, ULONG notify) {
    IRB i = irb(REQUEST_ALLOCATE_ADDRESS_RANGE);
    ALLOCATE_ADDRESS_RANGE& a = i.u.AllocateAddressRange;
    a.Mdl = buffer->mdl();
    a.nLength = 4;
    a.fulAccessType = access;
    a.fulNotificationOptions = notify;
    a.Callback = record;
    a.Context = &log;
    a.p1394AddressRange = &range;
    const NTSTATUS status = testfn::send_irb(*f, i);
    handle = a.hAddressRange;
    return status;
  }
  NTSTATUS free_range(HANDLE h) {
    IRB i = irb(REQUEST_FREE_ADDRESS_RANGE);
    i.u.FreeAddressRange.nAddressesToFree = 1;
    i.u.FreeAddressRange.p1394AddressRange = &range;
    i.u.FreeAddressRange.pAddressRange = &h;
    return testfn::send_irb(*f, i);
  }
  uint64_t offset() const { return uint64_t(range.AR_Off_High) << 32 | range.AR_Off_Low; }
  uint16_t host() { return machine.bus().topology().local_node_id; }
  // The device's owner word points at our range, as after a claim.
  void own_device() {
    uint64_t old = 0;
    ASSERT_EQ(lock_owner(*f, generation(*f), device, kVESK_KOVA_NO_OWNER,
                         kova::owner_value(host(), offset()), &old),
              STATUS_SUCCESS);
  }
  ieee1394::Outcome device_reads(uint32_t* value) {
    std::array<uint8_t, 4> wire{};
    const auto outcome =
        machine.bus().request_from_device(device, host(), ieee1394::Access::kRead, offset(), wire);
    *value = kova::load_be32(wire.data());
    return outcome;
  }

  sim::KovaDevice& device = machine.device(0);
  testfn::TestFdo* f = nullptr;
  std::optional<PoolBuffer> buffer{std::in_place, 4};
  ADDRESS_RANGE range{};
  HANDLE handle = nullptr;
  Log log;
};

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

TEST_F(AddressRanges, FreeWaitsForACallbackInFlight) {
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

TEST_F(AddressRanges, ARangeLeftBehindGoesWithItsDevice) {
  ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE), STATUS_SUCCESS);
  own_device();
  machine.unplug(device);
  machine.settle();
  // The bus driver freed the range with the PDO; the fixture's leak check covers its record.
  EXPECT_EQ(fdo(device), nullptr);
}

}  // namespace
}  // namespace bus_test
