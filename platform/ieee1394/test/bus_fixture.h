// A machine with two devices on its bus, the test function driver on both stacks, and helpers
// that build IRBs the way a function driver does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ieee1394/emu/BusDriver.h"
#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"
#include "kova/byte_order.h"
#include "kova/registers.h"
#include "sim/Machine.h"
#include "test_function_driver.h"

namespace bus_test {

// Nonpaged pool described by an MDL, as a driver hands buffers to the bus driver.
class PoolBuffer {
 public:
  explicit PoolBuffer(ULONG bytes)
      : data_(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, PoolTag("Test")))),
        mdl_(IoAllocateMdl(data_, bytes, FALSE, FALSE, nullptr)) {
    std::memset(data_, 0, bytes);
    MmBuildMdlForNonPagedPool(mdl_);
  }
  ~PoolBuffer() {
    IoFreeMdl(mdl_);
    ExFreePoolWithTag(data_, PoolTag("Test"));
  }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;

  PUCHAR data() { return data_; }
  PMDL mdl() { return mdl_; }
  // Quadlet `i` as a big-endian value, in host order.
  uint32_t quadlet(size_t i) const { return kova::load_be32(data_ + 4 * i); }

 private:
  PUCHAR data_;
  PMDL mdl_;
};

class BusFixture : public ::testing::Test {
 public:
  explicit BusFixture(sim::MachineOptions o = options()) : machine(std::move(o)) {
    testfn::install(machine.kernel());
  }
  static sim::MachineOptions options() {
    sim::MachineOptions o;
    o.devices = {"tamberlo", "quel"};
    return o;
  }
  void TearDown() override {
    const auto leaks = machine.shutdown();
    std::vector<std::string> tags;
    for (const auto& leak : leaks) tags.push_back(leak.tag);
    EXPECT_EQ(tags, expected_leaks) << sim::describe(leaks);
  }

  // The test FDO on the stack of `device`, found by the guid in its PDO's instance ID.
  testfn::TestFdo* fdo(const sim::KovaDevice& device) {
    for (testfn::TestFdo* f : testfn::attached(machine.kernel())) {
      const auto node = machine.kernel().pnp().node(f->pdo);
      if (node && node->instance_id == instance_id(device.guid())) return f;
    }
    return nullptr;
  }
  static std::u16string instance_id(uint64_t guid) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(guid));
    return std::u16string(text, text + 16);
  }

  static IRB irb(ULONG function) {
    IRB i;
    std::memset(&i, 0, sizeof i);
    i.FunctionNumber = function;
    return i;
  }
  ULONG generation(testfn::TestFdo& f) {
    IRB i = irb(REQUEST_GET_GENERATION_COUNT);
    EXPECT_EQ(testfn::send_irb(f, i), STATUS_SUCCESS);
    return i.u.GetGenerationCount.GenerationCount;
  }

  // One quadlet of the register space, read into `value` (host order).
  NTSTATUS read_register(testfn::TestFdo& f, ULONG gen, uint32_t byte, uint32_t* value) {
    PoolBuffer wire(4);
    IRB i = irb(REQUEST_ASYNC_READ);
    const KOVA_ADDRESS a = kova::register_address(byte);
    i.u.AsyncRead.DestinationAddress.IA_Destination_Offset = {a.offset_high, a.offset_low};
    i.u.AsyncRead.nNumberOfBytesToRead = 4;
    i.u.AsyncRead.Mdl = wire.mdl();
    i.u.AsyncRead.ulGeneration = gen;
    const NTSTATUS status = testfn::send_irb(f, i);
    *value = wire.quadlet(0);
    return status;
  }

  // 8-byte compare-swap on `owner`; `old` gets the value found there.
  NTSTATUS lock_owner(testfn::TestFdo& f, ULONG gen, const sim::KovaDevice& device,
                      uint64_t compare, uint64_t swap, uint64_t* old) {
    IRB i = irb(REQUEST_ASYNC_LOCK);
    const KOVA_ADDRESS a = kova::register_address(device.global_byte(kKovaGlobalOwner));
    ASYNC_LOCK& l = i.u.AsyncLock;
    l.DestinationAddress.IA_Destination_Offset = {a.offset_high, a.offset_low};
    l.nNumberOfArgBytes = 8;
    l.nNumberOfDataBytes = 8;
    l.fulTransactionType = LOCK_TRANSACTION_COMPARE_SWAP;
    l.Arguments[0] = kova::host_to_be32(uint32_t(compare >> 32));
    l.Arguments[1] = kova::host_to_be32(uint32_t(compare));
    l.DataValues[0] = kova::host_to_be32(uint32_t(swap >> 32));
    l.DataValues[1] = kova::host_to_be32(uint32_t(swap));
    uint8_t back[8] = {};
    l.pBuffer = back;
    l.ulGeneration = gen;
    const NTSTATUS status = testfn::send_irb(f, i);
    *old = uint64_t(kova::load_be32(back)) << 32 | kova::load_be32(back + 4);
    return status;
  }

  sim::Machine machine;
  // Pool tags a test leaks on purpose, in allocation order.
  std::vector<std::string> expected_leaks;
};

}  // namespace bus_test
