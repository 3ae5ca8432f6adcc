// The dispatcher's common rules, seen from a user process.
#include <vector>

#include "driver_fixture.h"
#include "kova/control_codes.h"

namespace orvane::testing {
namespace {

using ControlDispatchTest = DriverTest;

TEST_F(ControlDispatchTest, UnknownCodesAndShortVersionBuffersAreRefused) {
  install();
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<UCHAR> buffer(64, 0xAB);
  for (DWORD code : {0x222000u, 0x222428u, 0x22256Cu}) {
    const Reply reply = request(h, code, buffer.data(), 4, buffer.data(), 4);
    EXPECT_FALSE(reply.ok) << std::hex << code;
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_PARAMETER)) << std::hex << code;
  }
  const Reply shortened = request(h, kova::kIoctlBusCountersGet, nullptr, 0, buffer.data(), 19);
  EXPECT_FALSE(shortened.ok);
  EXPECT_EQ(shortened.error, DWORD(ERROR_INVALID_PARAMETER));
  close(h);
}

// A client that never closes its handle: the machine's shutdown ends its process first, and the
// driver lets go of everything.
TEST_F(ControlDispatchTest, ShutdownWithAClientStillOpenLeaksNothing) {
  install();
  ASSERT_NE(open_control(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sim::describe(machine.shutdown()), "");
}

}  // namespace
}  // namespace orvane::testing
