// User mode to a test driver and back: CreateFile, DeviceIoControl, CloseHandle.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testdrv/io_test_driver.h"
#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

// The fixture loads the test driver in kernel context and then keeps its device extension, which
// tests both program (reply fields) and inspect (seen fields and logs).
class DeviceIoTest : public Win32Test {
 protected:
  void SetUp() override {
    device = as_kernel([&] { return iotest::load(kernel); });
    ASSERT_NE(device, nullptr);
    ext = iotest::extension_of(device);
  }

  HANDLE open(DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileA("\\\\.\\IoTest", access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // Returns the major function codes the driver logged, in arrival order.
  std::vector<UCHAR> file_log() const {
    return {ext->file_log, ext->file_log + ext->file_log_count};
  }

  PDEVICE_OBJECT device = nullptr;
  iotest::Extension* ext = nullptr;
};

// The output buffer is filled with this byte so that any byte the call did not copy back stays
// recognisable.
constexpr UCHAR kSentinel = 0xEE;

TEST_F(DeviceIoTest, BufferedRequestsUseOneSystemBufferAndCopyBackInformationBytes) {
  struct Case {
    DWORD in, out;
    ULONG information;
    NTSTATUS status;
    BOOL result;
    DWORD error;   // when the result is FALSE
    DWORD copied;  // bytes that come back (and bytes_returned)
  };
  // Copy back follows Information for success and for statuses of warning severity
  // (BUFFER_OVERFLOW, DEVICE_BUSY), and nothing for errors. For the row {4, 12, 6}, the system
  // buffer is 12 bytes: 4 input bytes, then 8 zeros, and 6 reply bytes come back.
  const Case cases[] = {
      {0, 0, 0, STATUS_SUCCESS, TRUE, 0, 0},
      {8, 0, 0, STATUS_SUCCESS, TRUE, 0, 0},
      {0, 8, 8, STATUS_SUCCESS, TRUE, 0, 8},
      {4, 12, 6, STATUS_SUCCESS, TRUE, 0, 6},
      {12, 4, 4, STATUS_SUCCESS, TRUE, 0, 4},
      {4, 8, 8, STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, 8},  // warnings copy back
      {4, 8, 3, STATUS_DEVICE_BUSY, FALSE, ERROR_BUSY, 3},
      {4, 8, 8, STATUS_UNSUCCESSFUL, FALSE, ERROR_GEN_FAILURE, 0},  // errors do not
      {4, 8, 0, STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER, 0},
  };
  HANDLE handle = open();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out << " information "
                                    << c.information << " status 0x" << std::hex << c.status);
    ext->reply_status = c.status;
    ext->reply_information = c.information;
    unsigned char input[16], output[16];
    for (size_t i = 0; i < sizeof input; ++i) input[i] = UCHAR(0x10 + i);
    std::memset(output, kSentinel, sizeof output);
    // returned starts at a value no case expects, so a call that leaves it unset fails the check
    // even when the call fails.
    DWORD returned = 12345;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(handle, iotest::IOCTL_BUFFERED, c.in ? input : nullptr, c.in,
                              c.out ? output : nullptr, c.out, &returned, nullptr),
              c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(returned, c.copied);

    // The driver saw max(in, out) bytes: the input, then zeros.
    const DWORD length = std::max(c.in, c.out);
    // With both lengths zero, the driver is given a null system buffer.
    EXPECT_EQ(ext->seen_null_buffer, length == 0);
    EXPECT_EQ(ext->seen_length, length);
    for (DWORD i = 0; i < length; ++i)
      EXPECT_EQ(ext->seen[i], i < c.in ? input[i] : 0) << "system buffer byte " << i;
    for (DWORD i = 0; i < sizeof output; ++i)
      EXPECT_EQ(output[i], i < c.copied ? UCHAR(iotest::kReplyByte + i) : kSentinel)
          << "output byte " << i;
  }
  EXPECT_TRUE(CloseHandle(handle));
}

// The environment keeps each process's control codes in order, refused calls included, so a test
// can tell that a program sent nothing.
TEST_F(DeviceIoTest, EachProcessesControlCodesAreLoggedInOrder) {
  auto& environment = win32::Environment::of(kernel);
  HANDLE handle = open();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // The first call succeeds, the second is refused by the driver, and the third, on a null handle,
  // fails before any driver runs; all three are logged.
  EXPECT_TRUE(DeviceIoControl(handle, iotest::IOCTL_BUFFERED, nullptr, 0, nullptr, 0, &returned,
                              nullptr));
  ext->reply_status = STATUS_INVALID_PARAMETER;
  EXPECT_FALSE(DeviceIoControl(handle, iotest::IOCTL_BUFFERED, nullptr, 0, nullptr, 0, &returned,
                               nullptr));
  EXPECT_FALSE(DeviceIoControl(nullptr, iotest::IOCTL_SET_EVENT, nullptr, 0, nullptr, 0,
                               &returned, nullptr));
  CloseHandle(handle);
  EXPECT_EQ(environment.device_control_codes(process.id()),
            (std::vector<DWORD>{iotest::IOCTL_BUFFERED, iotest::IOCTL_BUFFERED,
                                iotest::IOCTL_SET_EVENT}));
  EXPECT_EQ(environment.device_control_count(process.id()), 3u);
  // Logs are kept per process id, so a fresh process starts with an empty list and a count of
  // zero.
  kern::Process& other = kernel.create_process("other");
  EXPECT_TRUE(environment.device_control_codes(other.id()).empty());
  EXPECT_EQ(environment.device_control_count(other.id()), 0u);
  kernel.destroy_process(other);
}

// A process that runs for hours keeps the first codes only, and the count of every call.
TEST_F(DeviceIoTest, OnlyTheFirstControlCodesAreKeptButEveryCallIsCounted) {
  auto& environment = win32::Environment::of(kernel);
  constexpr size_t kKept = win32::Environment::kDeviceControlCodesKept;
  DWORD returned = 0;
  // Calls on a null handle reach no driver but are still recorded. The first kKept send BUFFERED
  // and the last two send SET_EVENT, so the kept list ends in BUFFERED while the count is kKept +
  // 2.
  for (size_t i = 0; i < kKept + 2; ++i)
    DeviceIoControl(nullptr, i < kKept ? iotest::IOCTL_BUFFERED : iotest::IOCTL_SET_EVENT, nullptr,
                    0, nullptr, 0, &returned, nullptr);
  const std::vector<DWORD> codes = environment.device_control_codes(process.id());
  ASSERT_EQ(codes.size(), kKept);
  EXPECT_EQ(codes.back(), DWORD(iotest::IOCTL_BUFFERED));
  EXPECT_EQ(environment.device_control_count(process.id()), kKept + 2);
}

TEST_F(DeviceIoTest, DirectAndNeitherMethodsReachTheCallersBuffers) {
  struct Case {
    ULONG code;
    bool input_copied;  // the driver reads a system copy, not the caller's buffer
  };
  // For the two direct methods the driver reads a system copy of the input; for the neither method
  // it gets the caller's own input pointer.
  const Case cases[] = {
      {iotest::IOCTL_ECHO_IN_DIRECT, true},
      {iotest::IOCTL_ECHO_OUT_DIRECT, true},
      {iotest::IOCTL_ECHO_NEITHER, false},
  };
  HANDLE handle = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    unsigned char input[6] = {1, 2, 3, 4, 5, 6};
    unsigned char output[4];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, c.code, input, sizeof input, output, sizeof output,
                                &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    // The driver echoes the first 4 of the 6 input bytes, each bit-inverted, into the 4-byte
    // output.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(output[i], UCHAR(~input[i]));
    EXPECT_EQ(ext->echo_input == input, !c.input_copied);
    EXPECT_EQ(ext->echo_output, output) << "direct and neither write the caller's own buffer";
  }
  CloseHandle(handle);
}

TEST_F(DeviceIoTest, ANullOrWrappingBufferWithALengthFailsWithNoAccessBeforeAnyDriver) {
  unsigned char buffer[8] = {};
  // This address is four bytes below the top of the address space, so any length over 4 wraps past
  // the end.
  auto* wrapping = reinterpret_cast<unsigned char*>(UINTPTR_MAX - 3);
  struct Case {
    ULONG code;
    unsigned char* in;
    DWORD in_size;
    unsigned char* out;
    DWORD out_size;
  };
  // Each row pairs a nonzero length with a null or wrapping pointer on one side; the call must
  // fail before any driver sees it.
  const Case cases[] = {
      {iotest::IOCTL_BUFFERED, nullptr, 8, nullptr, 0},
      {iotest::IOCTL_BUFFERED, nullptr, 0, nullptr, 8},  // the driver would answer 8 bytes
      {iotest::IOCTL_BUFFERED, buffer, 8, wrapping, 8},
      {iotest::IOCTL_ECHO_IN_DIRECT, buffer, 8, nullptr, 4},
      {iotest::IOCTL_ECHO_OUT_DIRECT, nullptr, 6, buffer, 4},
      {iotest::IOCTL_ECHO_NEITHER, nullptr, 6, buffer, 4},
  };
  HANDLE handle = open();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " in " << static_cast<void*>(c.in)
                                    << " out " << static_cast<void*>(c.out));
    // These are markers a dispatch would overwrite: a reply of 8 bytes, a seen length, and an echo
    // output pointer.
    ext->reply_information = 8;
    ext->seen_length = 12345;
    ext->echo_output = nullptr;
    DWORD returned = 777;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(handle, c.code, c.in, c.in_size, c.out, c.out_size, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(ext->seen_length, 12345u) << "no driver saw the request";
    EXPECT_EQ(ext->echo_output, nullptr) << "no driver saw the request";
  }
  // Zero lengths need no buffer at all.
  ext->reply_information = 0;
  DWORD returned = 0;
  EXPECT_TRUE(
      DeviceIoControl(handle, iotest::IOCTL_BUFFERED, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(CloseHandle(handle));
}

// A kernel-mode caller building the request with a null 8-byte output buffer stops the machine
// instead of getting an error status.
TEST_F(DeviceIoTest, AKernelCallersNullBufferWithALengthIsAVerifierStop) {
  EXPECT_DEATH(as_kernel([&] {
                 IO_STATUS_BLOCK iosb;
                 return IoBuildDeviceIoControlRequest(iotest::IOCTL_BUFFERED, device, nullptr, 0,
                                                      nullptr, 8, FALSE, nullptr, &iosb);
               }),
               "VERIFIER STOP: device control 0x[0-9A-F]+ with a null output buffer of 8 bytes");
}

// A reply Information of 9 exceeds the 8-byte output buffer, and completing the request that way
// stops the machine.
TEST_F(DeviceIoTest, InformationBeyondTheOutputBufferIsAVerifierStop) {
  EXPECT_DEATH(
      {
        HANDLE handle = open();
        ext->reply_information = 9;
        unsigned char output[8];
        DWORD returned;
        DeviceIoControl(handle, iotest::IOCTL_BUFFERED, nullptr, 0, output, sizeof output,
                        &returned, nullptr);
      },
      "VERIFIER STOP: IRP .* completed with Information 9, larger than the caller's 8-byte output "
      "buffer");
}

// The driver pends the request and a work item completes it kPendDelayMs later, and
// DeviceIoControl waits for that. Interrupt time counts 100 ns units, so the wait is kPendDelayMs
// × 10,000 units.
TEST_F(DeviceIoTest, PendedRequestIsWaitedForUntilAWorkItemCompletesIt) {
  HANDLE handle = open();
  unsigned char output[16];
  std::memset(output, kSentinel, sizeof output);
  DWORD returned = 0;
  const ULONGLONG start = KeQueryInterruptTime();
  EXPECT_TRUE(DeviceIoControl(handle, iotest::IOCTL_PEND, nullptr, 0, output, sizeof output,
                              &returned, nullptr));
  EXPECT_EQ(KeQueryInterruptTime() - start, ULONGLONG(iotest::kPendDelayMs) * 10'000);
  EXPECT_EQ(returned, sizeof output);
  // The pended completion fills the whole 16-byte buffer, so no sentinel byte remains.
  for (unsigned char byte : output) EXPECT_EQ(byte, 0x5A);
  // The driver clears its pended-request pointer once the work item has completed the request.
  EXPECT_EQ(ext->pended, nullptr);
  CloseHandle(handle);
}

// Closing the only handle sends cleanup and then close, with cleanup running in the caller's
// process. A second close of the same value fails.
TEST_F(DeviceIoTest, LastHandleSendsCleanupInTheCallersProcessThenClose) {
  HANDLE handle = open();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(file_log(), std::vector<UCHAR>{IRP_MJ_CREATE});
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(ext->cleanup_process, reinterpret_cast<PEPROCESS>(&process));
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The driver takes its own reference on the file object. The handle close still sends cleanup, but
// close waits until that reference is dropped.
TEST_F(DeviceIoTest, ReferenceTheDriverKeepsHoldsBackTheCloseButNotTheCleanup) {
  HANDLE handle = open();
  DWORD returned;
  ASSERT_TRUE(
      DeviceIoControl(handle, iotest::IOCTL_HOLD_FILE, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(handle);
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  // The open count stays at 1 while the driver's reference is alive.
  EXPECT_EQ(kernel.io().open_count(device), 1u);
  as_kernel([&] { ObDereferenceObject(ext->held_file); });
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(kernel.io().open_count(device), 0u);
}

// Destroying the process closes its leftover handle, and cleanup sees that process as the caller,
// not the test's process.
TEST_F(DeviceIoTest, ProcessExitCleansUpItsHandlesInItsOwnContext) {
  kern::Process& other = kernel.create_process("short-lived");
  {
    // The scope makes the other process the acting one, so the handle lands in its table and is
    // never closed by hand.
    kern::ProcessScope in_other(other);
    ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  }
  kernel.destroy_process(other);
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(ext->cleanup_process, reinterpret_cast<PEPROCESS>(&other));
}

TEST_F(DeviceIoTest, EventHandleInAFourByteRecordIsSetByTheDriverAtDispatch) {
  HANDLE handle = open();
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The record carries the handle in 32 bits, and the assertion checks that truncating it lost
  // nothing.
  iotest::SetEventRecord record{uint32_t(reinterpret_cast<uintptr_t>(event))};
  ASSERT_EQ(reinterpret_cast<uintptr_t>(event), record.event) << "user handles fit 32 bits";
  DWORD returned;
  EXPECT_TRUE(DeviceIoControl(handle, iotest::IOCTL_SET_EVENT, &record, sizeof record, nullptr, 0,
                              &returned, nullptr));
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  // The driver sets the event at DISPATCH_LEVEL.
  EXPECT_EQ(ext->set_event_irql, DISPATCH_LEVEL);

  // The driver looks the value up in the caller's handle table, as the caller's access allows.
  struct Case {
    uint32_t value;
    DWORD error;
  };
  // Each value is refused: a handle of the wrong object type, a value never issued, and one in the
  // kernel handle range.
  const Case refused[] = {
      {uint32_t(reinterpret_cast<uintptr_t>(handle)),
       ERROR_INVALID_HANDLE},              // a file, not an event
      {0x7FF0, ERROR_INVALID_HANDLE},      // never issued
      {0x80000004, ERROR_INVALID_HANDLE},  // a kernel handle
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    record.event = c.value;
    EXPECT_FALSE(DeviceIoControl(handle, iotest::IOCTL_SET_EVENT, &record, sizeof record, nullptr,
                                 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(event);
  CloseHandle(handle);
}

// The control code requires write access, so the read-only handle gets ERROR_ACCESS_DENIED and the
// read-write handle is accepted.
TEST_F(DeviceIoTest, ControlCodeAccessBitsAreCheckedAgainstTheHandle) {
  HANDLE read_only = open(GENERIC_READ);
  HANDLE read_write = open(GENERIC_READ | GENERIC_WRITE);
  DWORD returned;
  EXPECT_FALSE(DeviceIoControl(read_only, iotest::IOCTL_NEEDS_WRITE, nullptr, 0, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeviceIoControl(read_write, iotest::IOCTL_NEEDS_WRITE, nullptr, 0, nullptr, 0,
                              &returned, nullptr));
  CloseHandle(read_only);
  CloseHandle(read_write);
}

// Four device handles and one event are checked: each is nonzero, below 0xFFFFFFFF, and different
// from the rest.
TEST_F(DeviceIoTest, HandlesAreSmallDistinctThirtyTwoBitValues) {
  std::vector<HANDLE> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(open());
  handles.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  for (size_t i = 0; i < handles.size(); ++i) {
    const auto value = reinterpret_cast<uintptr_t>(handles[i]);
    EXPECT_NE(value, 0u);
    EXPECT_LT(value, uintptr_t(0xFFFFFFFF));
    for (size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, CreateFileFailures) {
  struct Case {
    const char* name;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  };
  // The rows are a missing device name, a zero creation disposition, and a path that is not a
  // device.
  const Case cases[] = {
      {"\\\\.\\Missing", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\IoTest", 0, 0, ERROR_INVALID_PARAMETER},
      {"C:\\settings.ini", OPEN_EXISTING, 0, ERROR_NOT_SUPPORTED},  // no file system here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.name, GENERIC_READ, 0, nullptr, c.disposition, c.flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The wide form and the interface-path prefix reach the same device.
  HANDLE wide = CreateFileW(u"\\\\?\\IoTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(wide, INVALID_HANDLE_VALUE);
  CloseHandle(wide);
}

}  // namespace
