// The device operations the facade reaches, each turning the library's failures into its result.
#include "my_device.h"

#include "trace.h"

namespace vesk::kova {

namespace {
constexpr std::uint32_t kUnpolledTimeoutMs = 5000;

// A loader operation's failure leaves only its result; the trace keeps what failed and where.
void trace_failure(const char* operation, const vesk::exception::base& failure) {
  trace_line(std::string(operation) + "() exception: " + failure.class_path() + ": " +
             failure.where());
}
}  // namespace

bool myDevice::async_read(std::uint32_t offset, std::uint32_t* quadlets, int count) {
  try {
    // A negative count reads as a huge one, which the transfer's own check refuses.
    ohci_read(offset, quadlets, std::uint32_t(count));
    return false;
  } catch (const vesk::exception::base&) {
    return true;
  }
}

bool myDevice::async_write(std::uint32_t offset, const std::uint32_t* quadlets, int count) {
  try {
    ohci_write(offset, quadlets, std::uint32_t(count));
    return false;
  } catch (const vesk::exception::base&) {
    return true;
  }
}

std::uint32_t myDevice::firmware_upload(const std::string* file, const std::string* name,
                                        int checksum32) {
  if (file == nullptr) return 0;
  try {
    return device::firmware_upload(*file, name ? *name : std::string(), checksum32 != 0);
  } catch (const vesk::exception::base& failure) {
    trace_failure("firmware_upload", failure);
    return 0;
  }
}

bool myDevice::firmware_op1(const std::string* name) {
  try {
    device::firmware_op1(name ? *name : std::string());
    return false;
  } catch (const vesk::exception::base& failure) {
    trace_failure("firmware_op1", failure);
    return true;
  }
}

bool myDevice::firmware_op2(const std::string* name, std::uint32_t a, std::uint32_t b,
                            std::uint32_t c) {
  try {
    device::firmware_op2(name ? *name : std::string(), a, b, c);
    return false;
  } catch (const vesk::exception::base& failure) {
    trace_failure("firmware_op2", failure);
    return true;
  }
}

void myDevice::firmware_op5() {
  try {
    firmware_package(FL_OP_UNPOLLED, kUnpolledTimeoutMs, nullptr, 0, 0, 0);
  } catch (const vesk::exception::base&) {
  }
}

}  // namespace vesk::kova
