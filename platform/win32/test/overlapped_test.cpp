// Overlapped device control against the I/O manager's test driver: pending and finishing,
// CancelIo, closing with requests pending, and the performance counter that times them.
#include <cstring>
#include <vector>

#include "testdrv/io_test_driver.h"
#include "win32/ntfile.h"
#include "win32_fixture.h"

namespace {

// Each test loads the I/O test driver and keeps both its device and its device extension. The
// extension's counters and log show the tests what the driver received.
class OverlappedTest : public Win32Test {
 protected:
  void SetUp() override {
    // The load runs inside as_kernel, so it runs as the kernel does rather than as the test's
    // user-mode process. A null device stops the test before ext is read.
    device = as_kernel([&] { return iotest::load(kernel); });
    ASSERT_NE(device, nullptr);
    ext = iotest::extension_of(device);
  }

  HANDLE open(DWORD flags = FILE_FLAG_OVERLAPPED) {
    // With share mode 0 and OPEN_EXISTING, the device must already exist. The flags decide whether
    // the handle is overlapped (the default) or synchronous.
    return CreateFileA("\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       flags, nullptr);
  }

  // Issues a request expected to pend.
  void issue_pending(HANDLE file, ULONG code, OVERLAPPED* overlapped, unsigned char* output,
                     DWORD output_size) {
    // The last error is cleared first, so ERROR_IO_PENDING can only come from this call. Internal
    // already holds STATUS_PENDING when DeviceIoControl returns, before any wait.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(file, code, nullptr, 0, output, output_size, nullptr, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(NTSTATUS(overlapped->Internal), STATUS_PENDING);
  }

  std::vector<UCHAR> file_log() const {
    // Only the first file_log_count entries of the driver's log are copied, so comparisons see the
    // requests in the order the driver logged them.
    return {ext->file_log, ext->file_log + ext->file_log_count};
  }

  // The machine's clock through the performance counter, to the nearest millisecond.
  LONGLONG now_ms() {
    LARGE_INTEGER count, frequency;
    EXPECT_TRUE(QueryPerformanceCounter(&count));
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    // The counter's frequency must be the one set in the kernel's options, or the millisecond
    // values below would not match kPendDelayMs.
    EXPECT_EQ(frequency.QuadPart, kernel.options().performance_frequency);
    // Adding half the frequency before dividing rounds to the nearest millisecond. With frequency
    // 10,000,000, a count of 15,000 gives (15,000,000 + 5,000,000) / 10,000,000 = 2, and a count
    // of 14,999 gives 1.
    return (count.QuadPart * 1000 + frequency.QuadPart / 2) / frequency.QuadPart;
  }

  PDEVICE_OBJECT device = nullptr;
  iotest::Extension* ext = nullptr;
};

TEST_F(OverlappedTest, PendedRequestFinishesIntoTheOverlappedAndSetsItsEventOrTheHandle) {
  // The loop runs once with the caller's own event and once with hEvent null. With hEvent null,
  // completion is signalled through the file handle, and GetOverlappedResult waits on that.
  for (const bool own_event : {true, false}) {
    SCOPED_TRACE(own_event ? "own event" : "the handle's");
    HANDLE file = open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    // The event starts signalled, so the check after the issue shows it was reset when the request
    // started.
    if (own_event) overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    unsigned char output[8];
    std::memset(output, 0, sizeof output);
    const LONGLONG start = now_ms();
    issue_pending(file, iotest::IOCTL_PEND, &overlapped, output, sizeof output);
    if (own_event) {
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));  // reset at start
    }
    // bytes starts at 99 so that a call which never writes it would show.
    DWORD bytes = 99;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // The emulated clock moves only while something waits, so a GetOverlappedResult that does not
    // wait must leave it where it was.
    EXPECT_EQ(now_ms(), start);  // nothing waited yet: the clock stands

    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    // The blocking wait moves the clock by exactly the driver's pend delay, so the completion came
    // from the machine running.
    EXPECT_EQ(now_ms() - start, iotest::kPendDelayMs);  // the wait let the machine run
    EXPECT_EQ(bytes, sizeof output);
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(overlapped.InternalHigh, sizeof output);
    for (unsigned char b : output) EXPECT_EQ(b, 0x5A);
    if (own_event) {
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    }
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST_F(OverlappedTest, RequestFinishedAtOnceReturnsAtOnceAndStillFillsTheOverlapped) {
  struct Case {
    NTSTATUS status;
    ULONG information;
    BOOL result;
    DWORD error;
    ULONG_PTR bytes;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, 6, TRUE, ERROR_SUCCESS, 6},
      {STATUS_BUFFER_OVERFLOW, 8, FALSE, ERROR_MORE_DATA, 8},
      {STATUS_INVALID_PARAMETER, 0, FALSE, ERROR_INVALID_PARAMETER, 0},
  };
  // Each reply is tried on an overlapped handle and on a synchronous one (flags 0), and the
  // outcome must be the same for both.
  for (const DWORD flags : {DWORD(FILE_FLAG_OVERLAPPED), DWORD(0)}) {
    HANDLE file = open(flags);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " status 0x" << std::hex << c.status);
      // The driver answers IOCTL_BUFFERED at once, with the status and information planted here in
      // its extension.
      ext->reply_status = c.status;
      ext->reply_information = c.information;
      OVERLAPPED overlapped{};
      overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      unsigned char output[8];
      DWORD returned = 99;
      SetLastError(0);
      // An OVERLAPPED is passed even with the synchronous handle. Either way the call returns with
      // the request finished, never pending.
      EXPECT_EQ(DeviceIoControl(file, iotest::IOCTL_BUFFERED, nullptr, 0, output, sizeof output,
                                &returned, &overlapped),
                c.result);
      // A TRUE result leaves the last error unchecked. STATUS_BUFFER_OVERFLOW is only a warning:
      // the call fails with ERROR_MORE_DATA yet still reports 8 bytes moved, while
      // STATUS_INVALID_PARAMETER moves none.
      if (!c.result) {
        EXPECT_EQ(GetLastError(), c.error);
      }
      EXPECT_EQ(NTSTATUS(overlapped.Internal), c.status);
      EXPECT_EQ(overlapped.InternalHigh, c.bytes);
      // The event is signalled in the failing cases too, because each request reached the driver
      // and finished.
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
      DWORD bytes = 99;
      // Without waiting, GetOverlappedResult repeats the same result and byte count that the
      // immediate call gave.
      EXPECT_EQ(GetOverlappedResult(file, &overlapped, &bytes, FALSE), c.result);
      EXPECT_EQ(bytes, c.bytes);
      CloseHandle(overlapped.hEvent);
    }
    CloseHandle(file);
  }
}

// Holds the arguments for the thread that issues the third request, and the last error that thread
// saw. The main thread reads the error after joining the thread.
struct OtherThread {
  HANDLE file;
  OVERLAPPED* overlapped;
  unsigned char* output;
  DWORD error;
};

// The last error is kept per thread, so the thread stores its own GetLastError for the main thread
// to check.
DWORD issue_from_other_thread(LPVOID parameter) {
  auto* p = static_cast<OtherThread*>(parameter);
  DeviceIoControl(p->file, iotest::IOCTL_PEND_CANCELABLE, nullptr, 0, p->output, 4, nullptr,
                  p->overlapped);
  p->error = GetLastError();
  return 0;
}

TEST_F(OverlappedTest, CancelIoCancelsTheCallingThreadsRequestsAtDispatchAndNoOthers) {
  HANDLE file = open();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Two requests come from this thread and one from another, so the test can show that CancelIo
  // picks requests by the thread that issued them.
  OVERLAPPED mine[2]{}, theirs{};
  unsigned char output[3][4];
  for (OVERLAPPED& o : mine) o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  theirs.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  issue_pending(file, iotest::IOCTL_PEND_CANCELABLE, &mine[0], output[0], 4);
  issue_pending(file, iotest::IOCTL_PEND_CANCELABLE, &mine[1], output[1], 4);
  OtherThread other{file, &theirs, output[2], 0};
  HANDLE thread = CreateThread(nullptr, 0, issue_from_other_thread, &other, 0, nullptr);
  // Joining the thread makes sure its request was issued and its error stored before the checks.
  // The request stays pending after the thread exits.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(other.error, ERROR_IO_PENDING);
  CloseHandle(thread);
  // The driver now holds three requests pending: two of this thread's and the other thread's.
  EXPECT_EQ(ext->queued, 3);

  // CancelIo cancels only the requests this thread issued on the handle. Each wait below sees
  // STATUS_CANCELLED, reported as ERROR_OPERATION_ABORTED with zero bytes.
  EXPECT_TRUE(CancelIo(file));
  for (OVERLAPPED& o : mine) {
    DWORD bytes = 99;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(file, &o, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(NTSTATUS(o.Internal), STATUS_CANCELLED);
    EXPECT_EQ(bytes, 0u);
  }
  // cancel_irql is the IRQL the driver recorded when its cancel routine ran.
  EXPECT_EQ(ext->cancel_irql, DISPATCH_LEVEL);
  EXPECT_EQ(ext->queued, 1);
  EXPECT_EQ(NTSTATUS(theirs.Internal), STATUS_PENDING);
  EXPECT_TRUE(CancelIo(file));  // nothing of this thread's is left: no effect
  EXPECT_EQ(ext->queued, 1);

  // The driver finishes the other thread's request here, so all 4 bytes are delivered.
  iotest::complete_queued(ext);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(file, &theirs, &bytes, TRUE));
  EXPECT_EQ(bytes, 4u);
  for (OVERLAPPED& o : mine) CloseHandle(o.hEvent);
  CloseHandle(theirs.hEvent);
  CloseHandle(file);
  SetLastError(0);
  // Once the handle is closed, CancelIo rejects it instead of succeeding with nothing to do.
  EXPECT_FALSE(CancelIo(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(OverlappedTest, ClosingTheLastHandleCancelsPendingRequestsBeforeTheCleanup) {
  HANDLE file = open();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Both requests have cancel routines, so closing the last handle can cancel them before the
  // driver's cleanup.
  OVERLAPPED overlapped[2]{};
  unsigned char output[2][4];
  for (int i = 0; i < 2; ++i) {
    // The caller's event handle goes first: the request holds its own reference.
    overlapped[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    issue_pending(file, iotest::IOCTL_PEND_CANCELABLE, &overlapped[i], output[i], 4);
  }
  HANDLE first_event = overlapped[0].hEvent;
  EXPECT_TRUE(CloseHandle(first_event));
  // hEvent is cleared so nothing later touches the closed handle. Only overlapped[1]'s event is
  // checked below.
  overlapped[0].hEvent = nullptr;
  EXPECT_TRUE(CloseHandle(file));
  // Both requests are already cancelled by the time CloseHandle returns.
  for (OVERLAPPED& o : overlapped) EXPECT_EQ(NTSTATUS(o.Internal), STATUS_CANCELLED);
  Sleep(1);  // the requests' references go from a worker thread, then the close follows
  // The cancels are logged before IRP_MJ_CLEANUP. IRP_MJ_CLOSE comes last, after the requests have
  // dropped their references to the file.
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, iotest::kCancelLogEntry,
                                           iotest::kCancelLogEntry, IRP_MJ_CLEANUP,
                                           IRP_MJ_CLOSE}));
  EXPECT_EQ(WaitForSingleObject(overlapped[1].hEvent, 0), WAIT_OBJECT_0);
  CloseHandle(overlapped[1].hEvent);
  // With the file and both events closed, the process's handle table is empty again.
  EXPECT_EQ(process.handle_count(), 0u);
}

TEST_F(OverlappedTest, ARequestWithoutACancelRoutineHoldsBackTheCloseUntilItFinishes) {
  HANDLE file = open();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned char output[4];
  // IOCTL_PEND has no cancel routine, so closing the handle cannot cancel it.
  issue_pending(file, iotest::IOCTL_PEND, &overlapped, output, 4);
  EXPECT_TRUE(CloseHandle(file));
  // The close sends only the cleanup. IRP_MJ_CLOSE is held back while the request still holds the
  // file.
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  // The request finishes normally after its delay, with STATUS_SUCCESS rather than
  // STATUS_CANCELLED.
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(NTSTATUS(overlapped.Internal), STATUS_SUCCESS);
  Sleep(1);
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  CloseHandle(overlapped.hEvent);
}

TEST_F(OverlappedTest, BadHandlesFailBeforeAnyDriverSeesTheRequest) {
  HANDLE file = open();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = file;  // not an event
  unsigned char output[4];
  SetLastError(0);
  // An hEvent that is not an event makes the call fail before anything is queued, with an error
  // other than pending.
  EXPECT_FALSE(DeviceIoControl(file, iotest::IOCTL_PEND_CANCELABLE, nullptr, 0, output, 4, nullptr,
                               &overlapped));
  EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
  overlapped.hEvent = event;
  SetLastError(0);
  // This time the device handle passed is the event, so the call fails before it reaches any
  // driver.
  EXPECT_FALSE(DeviceIoControl(event, iotest::IOCTL_PEND_CANCELABLE, nullptr, 0, output, 4,
                               nullptr, &overlapped));
  EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
  // Neither request reached the driver.
  EXPECT_EQ(ext->queued, 0);
  CloseHandle(event);
  CloseHandle(file);
}

TEST_F(OverlappedTest, ARelativeCreateReachesTheRelatedFilesDeviceAndKeepsThatFileOpen) {
  HANDLE parent = open();
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  // A name that is not text: what follows a pin create's name is a binary record.
  const char16_t name[] = {u'S', u'u', u'b', u'\\', 0x0000, 0xFFFF, 0x1234};
  // Length and MaximumLength are both 14 bytes, the seven UTF-16 units including the embedded
  // zero. The name is passed by its byte count, so it is not cut at the zero.
  UNICODE_STRING text{sizeof name, sizeof name, const_cast<char16_t*>(name)};
  OBJECT_ATTRIBUTES attributes;
  // The parent handle is the root directory, so the open is relative to the parent's file and goes
  // to that file's device.
  InitializeObjectAttributes(&attributes, &text, 0, parent, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE child = nullptr;
  ASSERT_EQ(NtCreateFile(&child, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0,
                         nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  // The driver received a related file object and the name byte for byte, including the units
  // after the zero.
  ASSERT_NE(ext->last_create_related, nullptr);
  ASSERT_EQ(ext->last_create_name.Length, sizeof name);
  EXPECT_EQ(std::memcmp(ext->last_create_name.Buffer, name, sizeof name), 0);

  // The child holds its related file: the parent's close waits for the child's.
  EXPECT_TRUE(CloseHandle(parent));
  // The parent's close produced only its cleanup. Its IRP_MJ_CLOSE waits while the child still
  // references the parent file.
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  EXPECT_TRUE(CloseHandle(child));
  // Closing the child releases both files, so both close requests follow the second cleanup.
  EXPECT_EQ(file_log(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP,
                                           IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_CLOSE}));

  // Relative to a handle that is no file: refused before any driver.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  attributes.RootDirectory = event;
  // child and iosb are reused here. Only NT_SUCCESS of the status is checked.
  EXPECT_FALSE(NT_SUCCESS(NtCreateFile(&child, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0,
                                       FILE_OPEN, 0, nullptr, 0)));
  // The log still has six entries, so the driver saw no seventh request.
  EXPECT_EQ(ext->file_log_count, 6);
  CloseHandle(event);
}

}  // namespace
