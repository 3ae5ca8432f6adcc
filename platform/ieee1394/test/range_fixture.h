// A range of the host's address space held by the test function driver on device 0, with a
// callback that records every access it reports; helpers to own the device and to act as it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bus_fixture.h"

namespace bus_test {

struct Access {
  KIRQL irql;
  ULONG kind;
  ULONG offset;
  ULONG length;
  uint32_t value;  // the range's quadlet as the callback saw it (host order)
  PVOID context;
  USHORT source;
  ULONGLONG time;  // machine interrupt time of the callback
};

// What the callbacks saw; also the callback's context.
struct Log {
  std::mutex lock;
  std::vector<Access> accesses;
  // For the in-flight test: the callback announces itself and spins until released.
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};

  std::vector<Access> snapshot() {
    std::lock_guard guard(lock);
    return accesses;
  }
};

inline void record(PNOTIFICATION_INFO info) {
  auto* log = static_cast<Log*>(info->Context);
  const auto* data =
      static_cast<const uint8_t*>(MmGetSystemAddressForMdlSafe(info->Mdl, NormalPagePriority));
  {
    std::lock_guard guard(log->lock);
    log->accesses.push_back({KeGetCurrentIrql(), info->fulNotificationOptions, info->ulOffset,
                             info->nLength, kova::load_be32(data + info->ulOffset), info->Context,
                             node_address_value(info->SourceID), KeQueryInterruptTime()});
  }
  if (log->hold) {
    log->entered = true;
    while (!log->release) std::this_thread::yield();
    log->returned = true;
  }
}

class AddressRanges : public BusFixture {
 public:
  explicit AddressRanges(sim::MachineOptions o = options()) : BusFixture(std::move(o)) {}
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

// The machine's threads run at once: a callback still running overlaps the next request.
class AddressRangeRaces : public AddressRanges {
 public:
  AddressRangeRaces() : AddressRanges(concurrent()) {}
  static sim::MachineOptions concurrent() {
    sim::MachineOptions o = options();
    o.concurrent_threads = true;
    return o;
  }
};

}  // namespace bus_test
