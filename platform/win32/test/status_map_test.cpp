// Kernel status to Win32 error.
#include <gtest/gtest.h>

#include "win32/windows.h"

namespace {

// Checks two directions: each listed status maps to its fixed error, and no status in the second
// list maps to ERROR_GEN_FAILURE, ERROR_BUSY or ERROR_SUCCESS, so those errors stay with their own
// statuses.
TEST(StatusMap, FixedErrorsAndNoOtherStatusBorrowsThem) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  };
  const Case fixed[] = {
      {STATUS_UNSUCCESSFUL, 31},       {STATUS_DEVICE_BUSY, 170},
      {STATUS_INVALID_PARAMETER, 87},  {STATUS_INSUFFICIENT_RESOURCES, 1450},
      {STATUS_IO_TIMEOUT, 121},        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_SUCCESS, ERROR_SUCCESS},
  };
  for (const Case& c : fixed) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error);
  }
  // The last two entries are codes without names, one with error severity and one with warning
  // severity; they exercise the fallback for statuses the mapping does not list.
  const NTSTATUS others[] = {
      STATUS_NOT_IMPLEMENTED,
      STATUS_INVALID_DEVICE_REQUEST,
      STATUS_ACCESS_DENIED,
      STATUS_BUFFER_TOO_SMALL,
      STATUS_BUFFER_OVERFLOW,
      STATUS_CANCELLED,
      STATUS_DEVICE_NOT_READY,
      STATUS_DEVICE_REMOVED,
      STATUS_INVALID_GENERATION,
      STATUS_DEVICE_DATA_ERROR,
      STATUS_INTERNAL_ERROR,
      STATUS_NO_SUCH_DEVICE,
      STATUS_INVALID_DEVICE_STATE,
      STATUS_NOT_SUPPORTED,
      LONG(0xC0001234),
      LONG(0x80001234),
  };
  for (NTSTATUS status : others) {
    SCOPED_TRACE(testing::Message() << std::hex << status);
    const DWORD error = RtlNtStatusToDosError(status);
    EXPECT_NE(error, ERROR_GEN_FAILURE);
    EXPECT_NE(error, ERROR_BUSY);
    EXPECT_NE(error, ERROR_SUCCESS);
  }
  // An unlisted error-severity status falls back to ERROR_IO_DEVICE rather than to one of the
  // reserved errors.
  EXPECT_EQ(RtlNtStatusToDosError(LONG(0xC0001234)), ERROR_IO_DEVICE);
}

}  // namespace
