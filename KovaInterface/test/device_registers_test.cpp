// Register requests of a device object as the driver receives them: header, byte order, limits
// checked before anything is sent, and the driver's failures as the caller sees them.
#include <cstring>

#include "bus_fixture.h"
#include "recording_device.h"

namespace {

using namespace vesk::kova;

// Wires a device object to the scripted bus in slot 2 and inspects the register requests it sends.
class DeviceRegistersTest : public BusTest {
 protected:
  void SetUp() override {
    make_bus();
    bus->open();
    // Drops what opening the bus sent, so each test sees only its own requests.
    device->clear_requests();
    dev = new RecordingDevice;
    // The references keep the device and bus alive; the last release in TearDown deletes them.
    root = dev;
    bus_root = bus;
    dev->wire(bus, info_for(2));
  }
  void TearDown() override {
    root.release();
    bus_root.release();
    bus = nullptr;  // the last reference deleted it
  }
  static DEVICE_INFO info_for(uint32_t slot) {
    DEVICE_INFO info = {};
    info.idx = slot;
    info.guid64 = 0x0A5C9E0100001100;
    return info;
  }
  std::vector<scripted::Request> register_requests() {
    auto reads = device->requests(kova::kIoctlDeviceOhciRead);
    auto writes = device->requests(kova::kIoctlDeviceOhciWrite);
    reads.insert(reads.end(), writes.begin(), writes.end());
    return reads;
  }
  static OHCI_HEADER header_of(const scripted::Request& request) {
    OHCI_HEADER header = {};
    std::memcpy(&header, request.input.data(), sizeof header);
    return header;
  }

  RecordingDevice* dev = nullptr;
  reference<RecordingDevice> root;
  reference<bus_impl> bus_root;
};

// One quadlet written gives a 16-byte header plus 4 data bytes, 20 in all. The address is
// 0xFFFF:E0000094, the register base plus the offset. The count is in bytes, and the data is
// byte-swapped to big endian.
TEST_F(DeviceRegistersTest, QuadletsTravelBigEndianBehindAHeaderAtTheRegisterBase) {
  uint32_t abcd;
  std::memcpy(&abcd, "ABCD", 4);
  dev->ohci_write(0x94, &abcd, 1);
  auto requests = device->requests(kova::kIoctlDeviceOhciWrite);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].in_bytes, 20u);
  EXPECT_EQ(requests[0].out_bytes, 0u);
  const OHCI_HEADER header = header_of(requests[0]);
  EXPECT_EQ(header.address_hi, 0xFFFFu);
  EXPECT_EQ(header.address_lo, 0xE0000094u);
  EXPECT_EQ(header.count, 4u);
  EXPECT_EQ(header.idx, 2u);
  // 0x44434241 on the wire: the first character in the lowest byte of the value.
  EXPECT_EQ(std::vector<unsigned char>(requests[0].input.begin() + 16, requests[0].input.end()),
            (std::vector<unsigned char>{0x44, 0x43, 0x42, 0x41}));

  // The reply echoes the header and places two big-endian quadlets after it. The read swaps them
  // back, so "ABCD" reappears in memory and 0x0000002A becomes 42. Two quadlets ask for 16 + 8 =
  // 24 bytes back.
  device->respond(kova::kIoctlDeviceOhciRead, [](const scripted::Request& request) {
    scripted::Reply reply{STATUS_SUCCESS, request.input};
    reply.bytes.resize(request.out_bytes);
    const unsigned char wire[8] = {0x44, 0x43, 0x42, 0x41, 0x00, 0x00, 0x00, 0x2A};
    std::memcpy(reply.bytes.data() + 16, wire, sizeof wire);
    return reply;
  });
  uint32_t back[2] = {};
  dev->ohci_read(0x1000, back, 2);
  EXPECT_EQ(back[0], 0x44434241u);
  EXPECT_EQ(std::memcmp(back, "ABCD", 4), 0);
  EXPECT_EQ(back[1], 42u);
  requests = device->requests(kova::kIoctlDeviceOhciRead);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].in_bytes, 16u);
  EXPECT_EQ(requests[0].out_bytes, 24u);
  EXPECT_EQ(header_of(requests[0]).address_lo, 0xE0001000u);
}

// Each row runs as a read and as a write. Limits: slot below kVESK_KOVA_DEVICES, at most 0x1000
// quadlets, and offset+4*count at most 0x20000000. Zero quadlets is still sent. 0x1FFFFFFC + 4
// passes while + 8 fails, and an offset near 2^32 fails too.
TEST_F(DeviceRegistersTest, LimitsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    uint32_t slot;
    uint32_t offset;
    uint32_t count;
    bool sent;  // else xptn_internal and nothing sent
    const char* condition;
  };
  const Case cases[] = {
      {"slot 5", 5, 0, 1, false, "idx>=kVESK_KOVA_DEVICES"},
      {"0x1000 quadlets", 0, 0, 0x1000, true, ""},
      {"0x1001 quadlets", 0, 0, 0x1001, false, "count>0x1000"},
      {"no quadlets", 0, 0x40, 0, true, ""},
      {"last quadlet below the limit", 0, 0x1FFFFFFC, 1, true, ""},
      {"offset 0x20000000", 0, 0x20000000, 1, false, "offset+4*count>0x20000000"},
      {"offset 0x20000054", 0, 0x20000054, 1, false, "offset+4*count>0x20000000"},
      {"run crossing the limit", 0, 0x1FFFFFFC, 2, false, "offset+4*count>0x20000000"},
      {"offset near 2^32", 0, 0xFFFFFFFC, 2, false, "offset+4*count>0x20000000"},
  };
  std::vector<uint32_t> quadlets(0x1001);
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (write ? " write" : " read"));
      // The slot is set in the cached record, which the limit check reads.
      dev->cache_[0].info.idx = c.slot;
      device->clear_requests();
      std::string where;
      try {
        if (write)
          dev->ohci_write(c.offset, quadlets.data(), c.count);
        else
          dev->ohci_read(c.offset, quadlets.data(), c.count);
      } catch (const xptn_internal& failure) {
        EXPECT_EQ(failure.class_path(), xptn_internal::kClassPath);
        where = failure.where();
      }
      const auto requests = register_requests();
      if (c.sent) {
        EXPECT_EQ(where, "");
        ASSERT_EQ(requests.size(), 1u);
        const OHCI_HEADER header = header_of(requests[0]);
        EXPECT_EQ(header.count, 4 * c.count);
        EXPECT_EQ(header.address_lo, 0xE0000000u + c.offset);
        // A write carries its data in the input; a read asks for header plus data in the output.
        EXPECT_EQ(requests[0].in_bytes, write ? 16 + 4 * c.count : 16);
        EXPECT_EQ(requests[0].out_bytes, write ? 0 : 16 + 4 * c.count);
      } else {
        EXPECT_EQ(where, std::string("vesk::kova::device::") +
                             (write ? "ohci_write" : "ohci_read") + ": \"" + c.condition + "\"");
        EXPECT_TRUE(requests.empty());
      }
    }
  }
}

// The read is resent every 25 ms until more than a second passes: about 1000 / 25 = 40 sends. The
// failure's text chains the bus's timeout inside the device error.
TEST_F(DeviceRegistersTest, ARegisterThatNeverAnswersFailsAfterASecondWithTheChain) {
  device->script(kova::kIoctlDeviceOhciRead, {scripted::failure(STATUS_IO_TIMEOUT)});
  uint32_t value = 0;
  const uint32_t start = pal::time();
  try {
    dev->ohci_read(0x54, &value, 1);
    FAIL() << "no failure";
  } catch (const xptn_device& failure) {
    EXPECT_EQ(failure.class_path(), xptn_device::kClassPath);
    const std::string where = failure.where();
    EXPECT_EQ(where.rfind("vesk::kova::device::ohci_read: \"m_bus->ioctl (kIoctlDeviceOhciRead", 0),
              0u)
        << where;
    EXPECT_NE(where.find("from: [xptn_device_timeout->xptn_device: Device operation timeout; "
                         "vesk::kova::bus_impl::ioctl: "
                         "\"pal::time()-time>kVESK_KOVA_OHCI_RETRY_TIMEOUT\";"),
              std::string::npos)
        << where;
  }
  const uint32_t took = pal::time() - start;
  EXPECT_GT(took, 1000u);
  EXPECT_LT(took, 1100u);
  const auto sends = device->requests(kova::kIoctlDeviceOhciRead);
  EXPECT_GE(sends.size(), 38u);  // every 25 ms
  EXPECT_LE(sends.size(), 42u);
}

// STATUS_UNSUCCESSFUL reaches the caller as the bus's xptn_driver_locked. STATUS_INVALID_PARAMETER
// becomes xptn_device, wrapping the bus's internal error.
TEST_F(DeviceRegistersTest, TheDriversRefusalsReachTheCallerByKind) {
  // A refusal of a checked request as invalid means the slot holds no device any more.
  struct Case {
    NTSTATUS status;
    const char* class_path;
    const char* where_start;
  };
  const Case cases[] = {
      {STATUS_UNSUCCESSFUL, xptn_driver_locked::kClassPath,
       "vesk::kova::bus_impl::ioctl: \"true\""},
      {STATUS_INVALID_PARAMETER, xptn_device::kClassPath,
       "vesk::kova::device::ohci_write: \"m_bus->ioctl (kIoctlDeviceOhciWrite, &ohci, sizeof "
       "(OHCI_HEADER) + bytes)\" from: [xptn_internal->vesk::exception::base: Internal I/O "
       "platform abstraction layer error; vesk::kova::bus_impl::ioctl: \"true\";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_path);
    device->script(kova::kIoctlDeviceOhciWrite, {scripted::failure(c.status)});
    const uint32_t value = 1;
    try {
      dev->ohci_write(0x50, &value, 1);
      ADD_FAILURE() << "no failure";
    } catch (const vesk::exception::base& failure) {
      EXPECT_EQ(failure.class_path(), c.class_path);
      EXPECT_EQ(failure.where().rfind(c.where_start, 0), 0u) << failure.where();
    }
  }
}

}  // namespace
