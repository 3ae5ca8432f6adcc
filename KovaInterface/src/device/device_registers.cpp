// Register reads and writes through the bus object's control request: one request per transfer,
// a header and big-endian quadlets, every failure of the device reported through the chain.
#include <cstring>
#include <utility>
#include <vector>

#include "device.h"
#include "failure_report.h"
#include "kova/control_codes.h"
#include "kova/limits.h"
#include "lock.h"
#include "pal.h"

namespace vesk::kova {

namespace {
constexpr const char* kOhciRead = "vesk::kova::device::ohci_read";
constexpr const char* kOhciWrite = "vesk::kova::device::ohci_write";
constexpr std::uint32_t kHeaderQuadlets = sizeof(OHCI_HEADER) / 4;

// The checks every transfer passes before anything is sent.
void check_transfer(const char* function, std::uint32_t slot, std::uint64_t offset,
                    std::uint32_t count) {
  if (slot >= kVESK_KOVA_DEVICES) raise<xptn_internal>(function, "idx>=kVESK_KOVA_DEVICES");
  if (count > kVESK_KOVA_OHCI_MAX_QUADLETS) raise<xptn_internal>(function, "count>0x1000");
  // 64 bits: an offset from 0x20000000 on would wrap onto the registers below it.
  if (offset + 4 * std::uint64_t(count) > kVESK_KOVA_REGISTER_LIMIT ||
      offset >= kVESK_KOVA_REGISTER_LIMIT)
    raise<xptn_internal>(function, "offset+4*count>0x20000000");
}

OHCI_HEADER header_of(std::uint32_t slot, std::uint64_t offset, std::uint32_t count) {
  return OHCI_HEADER{0xFFFF, std::uint32_t(0xE0000000u + offset), count * 4, slot};
}

// One register request through the bus. Its header has passed every check, so a driver that
// refuses it as invalid has no device in the slot any more (it left the bus): that is a device
// failure too, reported through the chain like the others.
template <class Request>
void register_request(const char* function, const char* request_text, Request&& request) {
  try {
    report_device_failure(function, request_text, std::forward<Request>(request));
  } catch (const xptn_device&) {
    throw;
  } catch (const xptn_driver&) {
    throw;
  } catch (const xptn_internal& caught) {
    throw chained_device_failure(caught, function, request_text);
  }
}
}  // namespace

void device::ohci_read(std::uint32_t offset, std::uint32_t* quadlets, std::uint32_t count) {
  read_at(offset, quadlets, count);
}

void device::ohci_write(std::uint32_t offset, const std::uint32_t* quadlets, std::uint32_t count) {
  write_at(offset, quadlets, count);
}

void device::read_at(std::uint64_t offset, std::uint32_t* quadlets, std::uint32_t count) {
  check_transfer(kOhciRead, slot(), offset, count);
  std::vector<std::uint32_t> request(kHeaderQuadlets + count);
  const OHCI_HEADER header = header_of(slot(), offset, count);
  std::memcpy(request.data(), &header, sizeof header);
  const std::uint32_t bytes = count * 4;
  {
    lock_guard guard(this);
    register_request(
        kOhciRead,
        "m_bus->ioctl (kIoctlDeviceOhciRead, &async.ohci.header, sizeof async.ohci.header, "
        "&async.ohci, bytes + sizeof(OHCI_HEADER))",
        [&] {
          bus_->ioctl(::kova::kIoctlDeviceOhciRead, request.data(), sizeof(OHCI_HEADER),
                      request.data(), bytes + sizeof(OHCI_HEADER));
        });
  }
  pal::quadlets_to_host(quadlets, request.data() + kHeaderQuadlets, count);
}

void device::write_at(std::uint64_t offset, const std::uint32_t* quadlets, std::uint32_t count) {
  check_transfer(kOhciWrite, slot(), offset, count);
  std::vector<std::uint32_t> request(kHeaderQuadlets + count);
  const OHCI_HEADER header = header_of(slot(), offset, count);
  std::memcpy(request.data(), &header, sizeof header);
  pal::quadlets_to_host(request.data() + kHeaderQuadlets, quadlets, count);
  const std::uint32_t bytes = count * 4;
  lock_guard guard(this);
  register_request(
      kOhciWrite, "m_bus->ioctl (kIoctlDeviceOhciWrite, &ohci, sizeof (OHCI_HEADER) + bytes)", [&] {
        bus_->ioctl(::kova::kIoctlDeviceOhciWrite, request.data(), sizeof(OHCI_HEADER) + bytes,
                    nullptr, 0);
      });
}

}  // namespace vesk::kova
