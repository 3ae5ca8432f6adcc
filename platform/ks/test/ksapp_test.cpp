// The application side end to end: a user process finds the loop filter through SetupAPI, opens
// its pins with KsCreatePin, runs them and keeps buffers in flight through overlapped requests
// the driver completes from its timer DPC.
#include <cstring>
#include <vector>

#include "kernel/emu/Pool.h"
#include "ksapp/ksuser.h"
#include "loop_fixture.h"

namespace {

using ksapp::Filter;
using ksapp::Pin;

TEST_F(LoopTest, FindsAFilterByCategoryAndFriendlyNameOnly) {
  auto filter = Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->friendly_name(), ksloop::kLoopName);
  EXPECT_EQ(filter->path().substr(0, 4), "\\\\?\\");
  EXPECT_EQ(filter->path().substr(filter->path().size() - 5), "\\Loop");
  EXPECT_EQ(device->filters_open, 1);
  // This temporary filter is destroyed within the statement, so `filters_open` is back to 1 before
  // the next find.
  EXPECT_NE(Filter::find(KSCATEGORY_AUDIO, ""), nullptr);  // any name
  EXPECT_EQ(Filter::find(KSCATEGORY_AUDIO, "Another Filter"), nullptr);
  // The loop filter is not registered under the render category.
  EXPECT_EQ(Filter::find(KSCATEGORY_RENDER, ""), nullptr);
  filter.reset();
  EXPECT_EQ(device->filters_open, 0);
}

// The test keeps up to 4 buffers of 480 bytes in flight on each pin and runs 40 of them, 19200
// bytes in all. Every byte written must come back through capture in order.
TEST_F(LoopTest, BuffersInFlightBothWaysComeBackInOrderWithTheData) {
  constexpr size_t kDepth = 4;
  constexpr ULONG kBuffer = 480;  // bytes per buffer
  constexpr int kBuffers = 40;
  auto filter = Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
  ASSERT_NE(filter, nullptr);
  DWORD error = 0;
  auto render = Pin::open(*filter, ksloop::kRenderPin, pcm_format(), kDepth, &error);
  ASSERT_NE(render, nullptr) << error;
  auto capture = Pin::open(*filter, ksloop::kCapturePin, pcm_format(), kDepth, &error);
  ASSERT_NE(capture, nullptr) << error;
  // The driver was told exactly the size of the format, with nothing extra.
  EXPECT_EQ(device->last_format_size, sizeof(KSDATAFORMAT_WAVEFORMATEX));
  EXPECT_EQ(render->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(capture->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(render->state(), KSSTATE_RUN);

  std::vector<uint8_t> sent, received;
  size_t writes_back = 0;
  // An empty optional means no completion was handed back on that call. A read's data is trimmed
  // to its DataUsed, and each write must report its whole buffer played.
  auto take = [&](const std::optional<ksapp::Completion>& c, bool read) {
    if (!c) return;
    EXPECT_EQ(c->error, DWORD(ERROR_SUCCESS));
    if (read) {
      EXPECT_EQ(c->data.size(), c->data_used);
      received.insert(received.end(), c->data.begin(), c->data.end());
    } else {
      EXPECT_EQ(c->data_used, kBuffer);
      ++writes_back;
    }
  };
  for (int i = 0; i < kBuffers; ++i) {
    std::vector<uint8_t> block(kBuffer);
    // Byte b of block i is (i * 7 + b) mod 256, so consecutive blocks differ and a dropped,
    // repeated or reordered block breaks the final comparison.
    for (ULONG b = 0; b < kBuffer; ++b) block[b] = uint8_t(i * 7 + b);
    sent.insert(sent.end(), block.begin(), block.end());
    take(render->write(block), false);
    take(capture->read(kBuffer), true);
    // Neither pin may ever hold more than the depth it was opened with.
    EXPECT_LE(render->in_flight(), kDepth);
    EXPECT_LE(capture->in_flight(), kDepth);
  }
  while (render->in_flight()) take(render->wait_oldest(), false);
  while (received.size() < sent.size()) take(capture->read(kBuffer), true);
  EXPECT_EQ(writes_back, size_t(kBuffers));
  EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + sent.size()), sent);
  const auto played = render->position();
  ASSERT_TRUE(played.has_value());
  // Both the played and the recorded position end at 19200, the total sent.
  EXPECT_EQ(played->PlayOffset, sent.size());
  const auto recorded = capture->position();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->PlayOffset, sent.size());
  // The reads still in flight end cancelled when the pin goes.
  const LONG completed_before = device->pins[ksloop::kCapturePin].completed;
  const size_t reads_left = capture->in_flight();
  capture.reset();
  EXPECT_EQ(device->pins[ksloop::kCapturePin].cancelled, LONG(reads_left));
  EXPECT_EQ(device->pins[ksloop::kCapturePin].completed, completed_before + LONG(reads_left));
}

TEST_F(LoopTest, CancelIoEndsThePendingRequestsCancelled) {
  auto filter = Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
  ASSERT_NE(filter, nullptr);
  DWORD error = 0;
  auto capture = Pin::open(*filter, ksloop::kCapturePin, pcm_format(), 3, &error);
  ASSERT_NE(capture, nullptr);
  // The pin is never set to RUN, so none of the three reads can complete on its own.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(capture->read(64).has_value());
  Sleep(20);  // stopped: nothing moves
  EXPECT_EQ(device->pins[ksloop::kCapturePin].completed, 0);
  // The cancel must end all three, each with ERROR_OPERATION_ABORTED and a DataUsed of zero.
  EXPECT_TRUE(capture->cancel());
  for (int i = 0; i < 3; ++i) {
    const auto c = capture->wait_oldest();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(c->data_used, 0u);  // the headers do not come back for a failed request
  }
  EXPECT_EQ(device->pins[ksloop::kCapturePin].cancelled, 3);
}

TEST_F(LoopTest, ClosingAPinWithRequestsPendingLeavesNothingBehind) {
  // The handle and pool-block counts are taken before the filter is opened, so that anything the
  // close leaves behind shows up at the end.
  const size_t handles_before = process.handle_count();
  const auto pool_before = kernel.pool().live_blocks().size();
  {
    auto filter = Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
    ASSERT_NE(filter, nullptr);
    HANDLE pin = nullptr;
    // The connect record followed by the PCM format is the input KsCreatePin expects.
    std::vector<uint8_t> bytes(sizeof(KSPIN_CONNECT));
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = ksloop::kRenderPin;
    std::memcpy(bytes.data(), &connect, sizeof connect);
    const auto format = pcm_format();
    bytes.insert(bytes.end(), format.begin(), format.end());
    ASSERT_EQ(KsCreatePin(filter->handle(), reinterpret_cast<PKSPIN_CONNECT>(bytes.data()),
                          GENERIC_WRITE, &pin),
              DWORD(ERROR_SUCCESS));
    constexpr int kPending = 3;
    OVERLAPPED overlapped[kPending]{};
    KSSTREAM_HEADER headers[kPending]{};
    std::vector<uint8_t> data(256, 0x11);
    // There are three overlapped writes of 256 bytes each. Each has its own event, and each must
    // pend because the pin is never run.
    for (int i = 0; i < kPending; ++i) {
      headers[i].Size = sizeof(KSSTREAM_HEADER);
      headers[i].FrameExtent = headers[i].DataUsed = ULONG(data.size());
      headers[i].Data = data.data();
      overlapped[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      SetLastError(0);
      EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &headers[i],
                                   sizeof headers[i], nullptr, &overlapped[i]));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    EXPECT_TRUE(CloseHandle(pin));  // no CancelIo: the close cancels them
    for (OVERLAPPED& o : overlapped) {
      // Each event is already set when CloseHandle returns, with STATUS_CANCELLED in the
      // OVERLAPPED's Internal field.
      EXPECT_EQ(WaitForSingleObject(o.hEvent, 0), WAIT_OBJECT_0);
      EXPECT_EQ(NTSTATUS(o.Internal), STATUS_CANCELLED);
      CloseHandle(o.hEvent);
    }
    Sleep(1);  // the last references go from a worker thread; the close follows
    EXPECT_FALSE(device->pins[ksloop::kRenderPin].open);
    EXPECT_EQ(device->pins[ksloop::kRenderPin].cancelled, kPending);
  }
  // Once the filter is gone too, neither process handles nor kernel pool blocks may outnumber the
  // counts taken at the start.
  EXPECT_EQ(process.handle_count(), handles_before);
  EXPECT_EQ(kernel.pool().live_blocks().size(), pool_before);
}

TEST_F(LoopTest, ASecondOpenOfAPinIsRefusedAndTheFirstStillWorks) {
  auto filter = Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
  ASSERT_NE(filter, nullptr);
  DWORD error = 0;
  auto first = Pin::open(*filter, ksloop::kRenderPin, pcm_format(), 2, &error);
  ASSERT_NE(first, nullptr);
  // The render pin allows one instance: a second open fails with STATUS_TOO_MANY_NODES, while pin
  // id 7 is no pin at all and fails as not supported.
  EXPECT_EQ(Pin::open(*filter, ksloop::kRenderPin, pcm_format(), 2, &error), nullptr);
  EXPECT_EQ(error, RtlNtStatusToDosError(STATUS_TOO_MANY_NODES));
  EXPECT_EQ(Pin::open(*filter, 7, pcm_format(), 2, &error), nullptr);
  EXPECT_EQ(error, DWORD(ERROR_NOT_SUPPORTED));
  // The refused opens leave the first pin working.
  EXPECT_EQ(first->set_state(KSSTATE_PAUSE), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(first->state(), KSSTATE_PAUSE);
}

}  // namespace

namespace {

// take_done returns only a completion that has already arrived, oldest first, and returns empty
// rather than blocking when none has.
TEST_F(LoopTest, TakeDoneHandsBackOnlyWhatHasComeBackAndNeverWaits) {
  auto filter = ksapp::Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
  ASSERT_NE(filter, nullptr);
  DWORD error = 0;
  auto render = ksapp::Pin::open(*filter, ksloop::kRenderPin, pcm_format(), 4, &error);
  ASSERT_NE(render, nullptr) << error;
  EXPECT_FALSE(render->take_done().has_value());  // nothing in flight
  ASSERT_EQ(render->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  const std::vector<uint8_t> first(100, 1), second(60, 2);
  render->write(first);
  render->write(second);
  // The machine clock stands still while this thread runs: no tick has taken a buffer yet.
  EXPECT_FALSE(render->take_done().has_value());
  EXPECT_EQ(render->in_flight(), 2u);
  // Sleeping lets the machine clock run, so ticks take both buffers before the next calls.
  Sleep(10);
  const auto oldest = render->take_done();
  ASSERT_TRUE(oldest.has_value());
  // The 100-byte buffer written first comes back first, then the 60-byte one.
  EXPECT_EQ(oldest->data_used, first.size());
  const auto next = render->take_done();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->data_used, second.size());
  EXPECT_EQ(render->in_flight(), 0u);
}

}  // namespace
