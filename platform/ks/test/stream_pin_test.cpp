// Pins of the stream class under the recording stub minidriver: open with raw format bytes,
// stepped states, checked stream properties, N-header data requests whose completions reach
// the caller later and in order, cancel and time-out at DISPATCH_LEVEL, the close that drains,
// a removal that closes streams before the minidriver goes, and the verifier's stops.
#include <gtest/gtest.h>

#include <cstring>

#include "stream_class_fixture.h"

namespace ks_test {
namespace {

// Fills the buffer with 0x33, then copies the header over its first min(64, bytes) bytes, so
// FormatSize can disagree with the real length: audio_format(60, 60) is shorter than a 64-byte
// KSDATAFORMAT.
std::vector<UCHAR> audio_format(ULONG format_size, ULONG bytes) {
  std::vector<UCHAR> raw(bytes, 0x33);
  KSDATAFORMAT head{};
  head.FormatSize = format_size;
  head.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  std::memcpy(raw.data(), &head, std::min<size_t>(sizeof(head), bytes));
  return raw;
}

class StreamPinTest : public StreamClassTest {
 protected:
  // Opens a pin with an 84-byte format whose FormatSize matches its length, and expects success.
  std::unique_ptr<ks::PinClient> open(ULONG index = 0) {
    const std::vector<UCHAR> format = audio_format(84, 84);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto pin = ks::PinClient::open(filter(), index, format.data(), ULONG(format.size()), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return pin;
  }
  // Drops device property gets, so only the stream commands stay in order.
  std::vector<SRB_COMMAND> stream_commands() {
    std::vector<SRB_COMMAND> out;
    for (const StubCall& c : script.take())
      if (c.command != SRB_GET_DEVICE_PROPERTY) out.push_back(c.command);
    return out;
  }
};

TEST_F(StreamPinTest, OpenHandsTheMinidriverACopyOfTheCallersFormatBytes) {
  start();
  struct Case {
    const char* what;
    ULONG format_size, bytes, index;
    NTSTATUS minidriver, expected;
    bool reaches_minidriver;
  };
  // Stream index 2 is past the two streams the stub declares; only the two index-1 cases pass the
  // class's checks and reach the minidriver.
  const Case cases[] = {
      {"shorter than a data format", 60, 60, 0, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, false},
      {"size disagrees with the bytes", 104, 84, 0, STATUS_SUCCESS, STATUS_INVALID_PARAMETER,
       false},
      {"no such stream", 84, 84, 2, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, false},
      {"minidriver refuses", 84, 84, 1, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED, true},
      {"accepted", 84, 84, 1, STATUS_SUCCESS, STATUS_SUCCESS, true},
  };
  // Every case, failed or closed, must leave the class's pool blocks as they were before any pin
  // was opened.
  const size_t idle_blocks = class_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.take();
    script.open_status = c.minidriver;
    script.open_format.clear();
    const std::vector<UCHAR> format = audio_format(c.format_size, c.bytes);
    // The stub gets the caller's buffer address so it can tell whether it received a copy instead
    // of that buffer.
    script.caller_format = format.data();
    // Status starts as PENDING, so a path that never sets it fails the check.
    NTSTATUS status = STATUS_PENDING;
    auto pin = ks::PinClient::open(filter(), c.index, format.data(), c.bytes, &status);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(pin != nullptr, NT_SUCCESS(c.expected));
    const std::vector<StubCall> calls = script.take();
    EXPECT_EQ(calls.size(), c.reaches_minidriver ? 1u : 0u);
    if (c.reaches_minidriver) {
      EXPECT_EQ(calls[0].command, SRB_OPEN_STREAM);
      EXPECT_EQ(calls[0].stream_number, c.index);
      EXPECT_EQ(script.open_format, format);
      EXPECT_TRUE(script.open_format_copied);
    }
    if (pin != nullptr) {
      EXPECT_EQ(pin->close(), STATUS_SUCCESS);
    }
    EXPECT_EQ(class_blocks(), idle_blocks);
  }
}

TEST_F(StreamPinTest, StatesAreSteppedAndARefusedStepEndsTheChange) {
  start();
  auto pin = open();
  script.take();
  const auto states_sent = [this] {
    std::vector<KSSTATE> out;
    for (const StubCall& c : script.take())
      if (c.command == SRB_SET_STREAM_STATE) out.push_back(c.state);
    return out;
  };
  EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(states_sent(),
            (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
  // Setting the state the pin already has sends nothing.
  EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(states_sent().empty());
  EXPECT_EQ(pin->set_state(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(states_sent(),
            (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));

  // From STOP toward RUN, ACQUIRE succeeds and PAUSE is refused; the change stops there and the
  // pin stays in ACQUIRE, the last state accepted.
  script.refuse_state = KSSTATE_PAUSE;
  EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(states_sent(), (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE}));
  // Starts as RUN so the check shows state() overwrote it.
  KSSTATE now = KSSTATE_RUN;
  EXPECT_EQ(pin->state(&now), STATUS_SUCCESS);
  EXPECT_EQ(now, KSSTATE_ACQUIRE);
}

TEST_F(StreamPinTest, StreamPropertiesAreCheckedAgainstTheStreamsOwnSets) {
  start();
  auto pin = open();
  struct Case {
    const char* what;
    GUID set;
    ULONG id;
    bool get;
    ULONG property_bytes, data_bytes;
    NTSTATUS expected;
  };
  // 24 bytes is a KSPROPERTY and 16 is short of one; the position data is 16 bytes, so 15 is
  // short.
  const Case cases[] = {
      {"a set the stream lacks", KSPROPSETID_Pin, KSPROPERTY_AUDIO_POSITION, true, 24, 16,
       STATUS_NOT_FOUND},
      {"an item the set lacks", KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, true, 24, 16,
       STATUS_NOT_FOUND},
      {"a set of a get-only item", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, false, 24, 16,
       STATUS_NOT_FOUND},
      {"short data", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, true, 24, 15,
       STATUS_BUFFER_TOO_SMALL},
      {"shorter than a property", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, true, 16, 16,
       STATUS_BUFFER_TOO_SMALL},
      {"a good get", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, true, 24, 16, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.take();
    KSPROPERTY property{c.set, c.id, 0};
    UCHAR data[16] = {};
    // Starts at 99 so a get must set it.
    ULONG returned = 99;
    const NTSTATUS status =
        c.get ? pin->get_property(&property, c.property_bytes, data, c.data_bytes, &returned)
              : pin->set_property(&property, c.property_bytes, data, c.data_bytes);
    EXPECT_EQ(status, c.expected);
    const std::vector<StubCall> calls = script.take();
    EXPECT_EQ(calls.size(), NT_SUCCESS(c.expected) ? 1u : 0u);
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(calls[0].command, SRB_GET_STREAM_PROPERTY);
      EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);
      EXPECT_EQ(returned, 16u);
      // The stub's answer fills all 16 bytes, ending in 0x5A.
      EXPECT_EQ(data[15], 0x5A);
    }
  }
}

TEST_F(StreamPinTest, DataCompletionsReachTheCallerLaterAndInCompletionOrder) {
  start();
  auto pin = open();
  script.take();
  // A write of three buffers and a read of two; each stays pending until the stub's held request
  // is completed.
  ks::DataRequestPtr first = pin->write({std::vector<UCHAR>(8), std::vector<UCHAR>(16),
                                         std::vector<UCHAR>(24)});
  ks::DataRequestPtr second = pin->read({32, 64});
  EXPECT_EQ(first->sent, STATUS_PENDING);
  EXPECT_EQ(pin_pending(pin->instance()), 2u);
  const std::vector<StubCall> calls = script.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, SRB_WRITE_DATA);
  EXPECT_EQ(calls[0].buffers, 3u);
  EXPECT_EQ(calls[1].command, SRB_READ_DATA);
  EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);

  // The read completes first, at DISPATCH_LEVEL; nothing of the caller runs inside that call.
  PHW_STREAM_REQUEST_BLOCK read = script.take_held(1);
  PHW_STREAM_REQUEST_BLOCK write = script.take_held(0);
  ASSERT_NE(read, nullptr);
  // The stub fills only the second read buffer, so data_used comes back as 0 and 48.
  read->CommandData.DataBufferArray[1].DataUsed = 48;
  complete_stream_at_dispatch(read, STATUS_SUCCESS);
  // Completing at dispatch hands nothing to the caller within that call; completions show up only
  // after wait_all.
  EXPECT_TRUE(pin->completions().empty());
  complete_stream_at_dispatch(write, STATUS_IO_DEVICE_ERROR);
  ASSERT_TRUE(pin->wait_all());
  const std::vector<ks::DataRequestPtr> done = pin->completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], second);
  // order follows completion, not submission: the read finished first, so it gets 1 and the write
  // gets 2.
  EXPECT_EQ(second->order, 1u);
  EXPECT_EQ(second->status, STATUS_SUCCESS);
  EXPECT_EQ(second->data_used(), (std::vector<ULONG>{0, 48}));
  EXPECT_EQ(first->order, 2u);
  EXPECT_EQ(first->status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(pin_pending(pin->instance()), 0u);

  // In CompleteNow mode the stub completes inside the call, using lengths 10, 20 and 30, and order
  // goes on from 3.
  script.data_mode = DataMode::CompleteNow;
  ks::DataRequestPtr at_once = pin->read({4, 4, 4});
  ASSERT_TRUE(pin->wait(at_once));
  EXPECT_EQ(at_once->data_used(), (std::vector<ULONG>{10, 20, 30}));
  EXPECT_EQ(at_once->order, 3u);
}

TEST_F(StreamPinTest, CancelAndTimeOutReachOnlyAPendingRequestAtDispatchLevel) {
  start();
  auto pin = open();
  ks::DataRequestPtr cancelled = pin->read({16});
  ks::DataRequestPtr overdue = pin->read({16});
  script.take();
  // Both calls reach the minidriver while the reads are pending; the time-out completes its read
  // successfully with nothing used.
  EXPECT_TRUE(pin->cancel(cancelled));
  EXPECT_TRUE(pin->time_out(overdue));
  ASSERT_TRUE(pin->wait_all());
  EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
  EXPECT_EQ(overdue->status, STATUS_SUCCESS);
  EXPECT_EQ(overdue->data_used(), (std::vector<ULONG>{0}));
  const std::vector<StubCall> calls = script.take();
  ASSERT_EQ(calls.size(), 2u);
  for (const StubCall& c : calls) EXPECT_EQ(c.irql, DISPATCH_LEVEL);
  // Completed requests are no longer the minidriver's to cancel.
  EXPECT_FALSE(pin->cancel(cancelled));
  EXPECT_FALSE(pin->time_out(overdue));
  EXPECT_TRUE(script.take().empty());
}

TEST_F(StreamPinTest, CloseCancelsAndDrainsEveryRequestBeforeTheStreamCloses) {
  start();
  auto pin = open();
  ks::DataRequestPtr a = pin->write({std::vector<UCHAR>(4)});
  ks::DataRequestPtr b = pin->write({std::vector<UCHAR>(4)});
  script.take();
  // Close cancels both pending writes and waits for them before sending CLOSE_STREAM.
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
  EXPECT_TRUE(a->done && b->done);
  EXPECT_EQ(a->status, STATUS_CANCELLED);
  EXPECT_EQ(b->status, STATUS_CANCELLED);
  // The stub logs a cancel under the cancelled request's command.
  EXPECT_EQ(stream_commands(), (std::vector<SRB_COMMAND>{SRB_WRITE_DATA, SRB_WRITE_DATA,
                                                         SRB_CLOSE_STREAM}));
}

TEST_F(StreamPinTest, CloseWaitsForARequestTheMinidriverCompletesLater) {
  start();
  auto pin = open();
  // The stub ignores the cancel, so the read stays pending until something completes it.
  script.ignore_cancel = true;
  ks::DataRequestPtr late = pin->read({8});
  PHW_STREAM_REQUEST_BLOCK held = script.take_held();
  ASSERT_NE(held, nullptr);
  script.take();
  // The minidriver ends it from a timer a second later, long after the cancel it ignored.
  struct Late {
    KTIMER timer;
    KDPC dpc;
  } late_completion;
  KeInitializeTimer(&late_completion.timer);
  KeInitializeDpc(
      &late_completion.dpc,
      [](PKDPC, PVOID srb, PVOID, PVOID) {
        complete_stream_at_dispatch(static_cast<PHW_STREAM_REQUEST_BLOCK>(srb), STATUS_SUCCESS);
      },
      held);
  LARGE_INTEGER due;
  // A negative due time is relative, in 100 ns units: -10,000,000 is one second.
  due.QuadPart = -10'000'000;
  KeSetTimer(&late_completion.timer, due, &late_completion.dpc);
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
  EXPECT_TRUE(late->done);
  EXPECT_EQ(late->status, STATUS_SUCCESS);
  // The ignored cancel, then the close once the request is over.
  EXPECT_EQ(stream_commands(), (std::vector<SRB_COMMAND>{SRB_READ_DATA, SRB_CLOSE_STREAM}));
}

TEST_F(StreamPinTest, RemovalClosesOpenStreamsBeforeTheMinidriverIsUninitialised) {
  start();
  auto pin = open();
  ks::DataRequestPtr pending = pin->write({std::vector<UCHAR>(4)});
  script.take();
  remove();
  EXPECT_TRUE(pending->done);
  EXPECT_EQ(pending->status, STATUS_CANCELLED);
  // The surprise removal comes first, then the pending write's cancel and the stream's close, and
  // only then the minidriver's uninitialise.
  EXPECT_EQ(stream_commands(),
            (std::vector<SRB_COMMAND>{SRB_SURPRISE_REMOVAL, SRB_WRITE_DATA /* its cancel */,
                                      SRB_CLOSE_STREAM, SRB_UNINITIALIZE_DEVICE}));
  // The caller's close after the device went only frees the pin.
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
  EXPECT_TRUE(script.take().empty());
}

TEST_F(StreamPinTest, DataRequestFaultsStopTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    DataMode mode;
    bool ignore_cancel;
    const char* message;
  };
  // Hold mode with an ignored cancel leaves one request pending when the stream closes.
  const Case cases[] = {
      {"completed twice", DataMode::CompleteTwice, false, "completed twice"},
      {"returned uncompleted", DataMode::ReturnUncompleted, false,
       "neither completed nor pending"},
      {"left pending at close", DataMode::Hold, true, "closed with 1 data request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a device and writes once inside the death statement; the fault stops the
    // machine either at the write or at the close.
    const auto run = [&] {
      script.data_mode = c.mode;
      script.ignore_cancel = c.ignore_cancel;
      start();
      auto pin = open();
      pin->write({std::vector<UCHAR>(4)});
      pin->close();
    };
    EXPECT_DEATH(run(), std::string("VERIFIER STOP: .*") + c.message);
  }
}

}  // namespace
}  // namespace ks_test
