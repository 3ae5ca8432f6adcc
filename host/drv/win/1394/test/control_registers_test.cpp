// Register reads and writes from user mode: the header a client sends is checked in full, the
// data pass through in bus byte order, and the request ends with the bus status.
#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "kova/byte_order.h"
#include "kova/control_codes.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

// The firmware loader's block in the register space (byte offset from the register base).
constexpr uint32_t kLoaderByte = 0x100000;
constexpr uint32_t kLoaderAddress = 0xE000'0000u + kLoaderByte;
constexpr uint32_t kMaxBytes = 16384;

class ControlRegistersTest : public DriverTest {
 protected:
  void SetUp() override {
    install();
    handle = open_control();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (const auto& d : machine.devices()) d->map(kLoaderByte, kMaxBytes / 4);
  }
  void TearDown() override {
    close(handle);
    EXPECT_EQ(shared_load(sys().register_requests), 0);
  }

  sim::KovaDevice& device_in(ULONG slot) {
    for (FirewireDevice* f : fdos())
      if (f->slot() == slot) return device_of(f);
    ADD_FAILURE() << "no device in slot " << slot;
    return *machine.devices().front();
  }

  // A request of `bytes` = header + data; the same buffer goes in and comes out.
  Reply transfer(DWORD code, OHCI_HEADER header, std::vector<UCHAR>& buffer, DWORD in,
                 DWORD out) {
    if (buffer.size() < std::max(in, out)) buffer.resize(std::max(in, out));
    std::memcpy(buffer.data(), &header, sizeof(header));
    return request(handle, code, buffer.data(), in, buffer.data(), out);
  }
  Reply read(OHCI_HEADER header, std::vector<UCHAR>& buffer) {
    const DWORD bytes = DWORD(sizeof(OHCI_HEADER) + header.count);
    return transfer(kova::kIoctlDeviceOhciRead, header, buffer, sizeof(OHCI_HEADER), bytes);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(ControlRegistersTest, HeadersThatDoNotFitAreRefusedBeforeAnyBusTransaction) {
  struct Case {
    const char* what;
    DWORD code;
    OHCI_HEADER header;
    DWORD in;
    DWORD out;
    DWORD error;
  };
  const DWORD kRead = kova::kIoctlDeviceOhciRead;
  const DWORD kWrite = kova::kIoctlDeviceOhciWrite;
  // The owner word of slot 0, as an address: it changes only by compare-swap.
  const uint32_t owner = 0xE000'0000u + device_in(0).global_byte(kKovaGlobalOwner);
  const Case cases[] = {
      {"slot 5", kRead, {0xFFFF, kLoaderAddress, 4, 5}, 16, 20, ERROR_INVALID_PARAMETER},
      {"huge count", kRead, {0xFFFF, kLoaderAddress, 0xFFFFFFF0u, 0}, 16, 20,
       ERROR_INVALID_PARAMETER},
      {"huge count write", kWrite, {0xFFFF, kLoaderAddress, 0xFFFFFFF0u, 0}, 20, 0,
       ERROR_INVALID_PARAMETER},
      {"read one past", kRead, {0xFFFF, kLoaderAddress, 8, 0}, 16, 23, ERROR_INVALID_PARAMETER},
      {"write one past", kWrite, {0xFFFF, kLoaderAddress, 8, 0}, 23, 24, ERROR_INVALID_PARAMETER},
      {"no room for the header", kRead, {0xFFFF, kLoaderAddress, 0, 0}, 16, 12,
       ERROR_INVALID_PARAMETER},
      {"odd count", kRead, {0xFFFF, kLoaderAddress, 6, 0}, 16, 22, ERROR_INVALID_PARAMETER},
      {"above 16 KiB", kRead, {0xFFFF, kLoaderAddress, kMaxBytes + 4, 0}, 16, kMaxBytes + 20,
       ERROR_INVALID_PARAMETER},
      {"other high", kRead, {0xFFFE, kLoaderAddress, 4, 0}, 16, 20, ERROR_INVALID_PARAMETER},
      {"high beyond 16 bits", kRead, {0x1FFFF, kLoaderAddress, 4, 0}, 16, 20,
       ERROR_INVALID_PARAMETER},
      {"below the register space", kRead, {0xFFFF, 0xDFFF'FFFCu, 4, 0}, 16, 20,
       ERROR_INVALID_PARAMETER},
      {"wraps past 2^32", kRead, {0xFFFF, 0xFFFF'FFFCu, 8, 0}, 16, 24, ERROR_INVALID_PARAMETER},
      {"not on a quadlet", kRead, {0xFFFF, kLoaderAddress + 2, 4, 0}, 16, 20,
       ERROR_INVALID_PARAMETER},
      {"write not on a quadlet", kWrite, {0xFFFF, kLoaderAddress + 1, 4, 0}, 20, 20,
       ERROR_INVALID_PARAMETER},
      {"write into the section table", kWrite, {0xFFFF, 0xE000'0024u, 4, 0}, 20, 20,
       ERROR_INVALID_PARAMETER},
      {"write to the owner's high quadlet", kWrite, {0xFFFF, owner, 4, 0}, 20, 20,
       ERROR_INVALID_PARAMETER},
      {"write from the owner's low quadlet on", kWrite, {0xFFFF, owner + 4, 12, 0}, 28, 28,
       ERROR_INVALID_PARAMETER},
      {"never-used slot", kRead, {0xFFFF, kLoaderAddress, 4, 3}, 16, 20, ERROR_GEN_FAILURE},
      {"never-used slot write", kWrite, {0xFFFF, kLoaderAddress, 4, 4}, 20, 20,
       ERROR_GEN_FAILURE},
  };
  for (const auto& d : machine.devices()) d->clear_log();
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(64, 0xAB);
    const Reply reply = transfer(c.code, c.header, buffer, c.in, c.out);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
    EXPECT_EQ(reply.bytes, 0u) << c.what;
    EXPECT_EQ(shared_load(sys().register_requests), 0) << c.what;
  }
  for (const auto& d : machine.devices()) EXPECT_TRUE(d->log().empty());

  // A removed device is refused too.
  {
    kit::MutexGuard guard(*sys().dispatch_mutex);
    sys().devices[1].state = kDeviceStateRemoved;
  }
  std::vector<UCHAR> buffer;
  const Reply removed = read({0xFFFF, kLoaderAddress, 4, 1}, buffer);
  {
    kit::MutexGuard guard(*sys().dispatch_mutex);
    sys().devices[1].state = kDeviceStateActive;
  }
  EXPECT_FALSE(removed.ok);
  EXPECT_EQ(removed.error, DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(ControlRegistersTest, DataPassInBusByteOrderBothWays) {
  sim::KovaDevice& d = device_in(1);
  // Write two quadlets as bus bytes, read them back as the device holds them.
  const UCHAR wire[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  std::vector<UCHAR> buffer(24);
  std::memcpy(buffer.data() + 16, wire, sizeof(wire));
  // The request counts as in flight while its transaction runs, and no longer after.
  SystemObject* system = &sys();
  LONG in_flight = -1;
  d.set_write_hook([&](uint32_t, uint32_t) { in_flight = shared_load(system->register_requests); });
  Reply reply = transfer(kova::kIoctlDeviceOhciWrite, {0xFFFF, kLoaderAddress + 8, 8, 1}, buffer,
                         24, 24);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, 24u);
  d.set_write_hook(nullptr);
  EXPECT_EQ(in_flight, 1);
  EXPECT_EQ(shared_load(sys().register_requests), 0);
  EXPECT_EQ(d.peek(kLoaderByte + 8), 0x12345678u);
  EXPECT_EQ(d.peek(kLoaderByte + 12), 0x9ABCDEF0u);
  EXPECT_EQ(device_in(0).peek(kLoaderByte + 8), 0u);

  // A whole 16 KiB block in one transaction, every quadlet distinct.
  for (uint32_t q = 0; q < kMaxBytes / 4; ++q) d.poke(kLoaderByte + 4 * q, 0xC0DE0000u + q);
  d.clear_log();
  buffer.assign(16 + kMaxBytes, 0);
  reply = read({0xFFFF, kLoaderAddress, kMaxBytes, 1}, buffer);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, 16 + kMaxBytes);
  for (uint32_t q = 0; q < kMaxBytes / 4; ++q)
    ASSERT_EQ(kova::load_be32(buffer.data() + 16 + 4 * q), 0xC0DE0000u + q) << q;
  const auto log = d.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].length, kMaxBytes);

  // The quadlet right behind the owner word is the user's to write.
  sim::KovaDevice& first = device_in(0);
  const uint32_t behind_owner = first.global_byte(kKovaGlobalOwner) + 8;
  std::memcpy(buffer.data() + 16, wire, 4);
  reply = transfer(kova::kIoctlDeviceOhciWrite, {0xFFFF, 0xE000'0000u + behind_owner, 4, 0},
                   buffer, 20, 20);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(first.peek(behind_owner), 0x12345678u);

  // Nothing to move: success without a transaction.
  d.clear_log();
  reply = read({0xFFFF, kLoaderAddress, 0, 1}, buffer);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.bytes, 16u);
  EXPECT_TRUE(d.log().empty());

  // Up to the very last quadlet of the 32-bit space is addressable (and unmapped here).
  reply = read({0xFFFF, 0xFFFF'FFFCu, 4, 1}, buffer);
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error, DWORD(ERROR_GEN_FAILURE));
}

TEST_F(ControlRegistersTest, BusFailuresEndTheRequestWithTheirStatus) {
  struct Case {
    const char* what;
    ieee1394::Outcome outcome;
    NTSTATUS status;  // for kInjected
    DWORD error;
  };
  const Case cases[] = {
      {"time-out", ieee1394::Outcome::kTimeout, 0, ERROR_SEM_TIMEOUT},  // STATUS_IO_TIMEOUT
      {"data error", ieee1394::Outcome::kTypeError, 0, ERROR_CRC},      // STATUS_DEVICE_DATA_ERROR
      {"generic", ieee1394::Outcome::kInjected, STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
  };
  sim::KovaDevice& d = device_in(0);
  for (const Case& c : cases) {
    sim::RegisterFault fault;
    fault.byte_offset = kLoaderByte;
    fault.bytes = 64;
    fault.count = sim::RegisterFault::kEvery;
    fault.outcome = c.outcome;
    fault.status = c.status;
    d.add_fault(fault);
    std::vector<UCHAR> buffer(48, 0xAB);
    Reply reply = read({0xFFFF, kLoaderAddress, 32, 0}, buffer);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
    EXPECT_EQ(reply.bytes, 0u) << c.what;
    reply = transfer(kova::kIoctlDeviceOhciWrite, {0xFFFF, kLoaderAddress, 32, 0}, buffer, 48, 0);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
    EXPECT_EQ(shared_load(sys().register_requests), 0) << c.what;
    d.clear_faults();
  }
  // A failure that clears on the retry is not seen.
  d.clear_log();
  sim::RegisterFault once;
  once.byte_offset = kLoaderByte;
  once.outcome = ieee1394::Outcome::kTypeError;
  d.add_fault(once);
  std::vector<UCHAR> buffer;
  EXPECT_TRUE(read({0xFFFF, kLoaderAddress, 4, 0}, buffer).ok);
}

}  // namespace
}  // namespace orvane::testing
