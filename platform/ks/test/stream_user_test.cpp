// The stream class as applications reach it: a user process finds the stub minidriver's filter,
// asks its Pin items, intersects, opens pins, runs them and sends, cancels and abandons stream
// requests through Win32 calls only.
#include <cstring>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "ksapp/ksapp.h"
#include "ksapp/ksuser.h"
#include "stub_minidriver.h"
#include "win32/file.h"
#include "win32/sync.h"
#include "win32_fixture.h"

namespace {

using ks_test::DataMode;
using ks_test::StubScript;
using ksapp::Filter;
using ksapp::Pin;

// Fixture shared by every test below: SetUp brings the stub filter up through PnP and finds it
// from user mode, and TearDown takes it down again. The stub records each request it receives into
// `script`, and the tests inspect that record with calls_of and held.
class StreamUserTest : public Win32Test {
 protected:
  void SetUp() override {
    as_kernel([&] {
      // The script must be in place before install_driver, because stub_entry reads
      // script_->serialised when the driver's entry runs and every stub callback logs into
      // script_.
      ks_test::stub_use(&script);
      ASSERT_EQ(kernel.pnp().install_driver("StubFilter", ks_test::stub_entry,
                                            {u"Test\\StubFilter"}),
                STATUS_SUCCESS);
      pdo = kernel.pnp().add_root_device(u"Test\\StubFilter", {u"Test\\StubFilter"});
      // Waiting for PnP to go idle lets the device start finish before Filter::find looks for the
      // audio interface.
      kernel.pnp().wait_idle();
    });
    ASSERT_NE(pdo, nullptr);
    filter = Filter::find(KSCATEGORY_AUDIO, "");
    ASSERT_NE(filter, nullptr);
  }
  // Order matters here. The filter handle closes first, then the device is removed, and only after
  // that is the script detached. Removal still sends requests that the stub logs through script_.
  void TearDown() override {
    filter.reset();
    Sleep(20);  // a finished request's last file reference goes from a worker
    if (pdo) as_kernel([&] {
      kernel.pnp().remove_root_device(pdo);
      kernel.pnp().wait_idle();
    });
    Win32Test::TearDown();
    ks_test::stub_use(nullptr);
  }

  // A two-channel, 32-bit PCM format at 48000 Hz: block align 2 × 32 / 8 = 8 bytes, so 48000 × 8 =
  // 384000 bytes per second. It is returned as raw bytes so tests can compare it byte for byte
  // with what the stub recorded at open.
  static std::vector<uint8_t> pcm_format() {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 384000, 8, 32, 0};
    std::vector<uint8_t> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
  }
  // Opens pin `id` on the fixture's filter with the PCM format. On failure it returns null, and
  // the Win32 error is passed back through `error` when the caller asks for it.
  std::unique_ptr<Pin> open(ULONG id, DWORD* error = nullptr) {
    DWORD e = 0;
    auto pin = Pin::open(*filter, id, pcm_format(), 4, &e);
    if (error) *error = e;
    return pin;
  }
  // Sends a Pin-set GET through a KSP_PIN, so the pin number travels after the KSPROPERTY and the
  // whole 32-byte KSP_PIN is given as the property size.
  DWORD pin_property(ULONG id, ULONG pin_id, void* data, ULONG size, ULONG* returned) {
    const KSP_PIN property{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin_id, 0};
    return filter->property(property.Property, sizeof property, data, size, returned);
  }
  // Takes a filtered copy of the stub's log under the script lock, because the stub appends to it
  // from kernel-side threads.
  std::vector<ks_test::StubCall> calls_of(SRB_COMMAND command) {
    std::vector<ks_test::StubCall> out;
    std::lock_guard guard(script.lock);
    for (const auto& c : script.calls)
      if (c.command == command) out.push_back(c);
    return out;
  }
  size_t held() {
    std::lock_guard guard(script.lock);
    return script.held.size();
  }
  // Completes the oldest held data request as the hardware would.
  void complete_held(NTSTATUS status) {
    as_kernel([&] {
      PHW_STREAM_REQUEST_BLOCK srb = script.take_held();
      ASSERT_NE(srb, nullptr);
      // Completing at DISPATCH_LEVEL matches how a hardware interrupt path would hand the request
      // back, rather than completing it from this passive caller.
      ks_test::complete_stream_at_dispatch(srb, status);
    });
  }

  StubScript script;
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<Filter> filter;
};

// An overlapped stream request with `count` headers over its own buffers.
struct StreamRequest {
  // Header i points at its own buffer of 64 × (i + 1) bytes, each byte filled with i, and DataUsed
  // equals FrameExtent. With count 3 that gives 64, 128 and 192 bytes. The event is manual-reset
  // and starts unsignalled.
  explicit StreamRequest(ULONG count) : headers(count), buffers(count) {
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (ULONG i = 0; i < count; ++i) {
      buffers[i].assign(64 * (i + 1), uint8_t(i));
      headers[i].Size = sizeof(KSSTREAM_HEADER);
      headers[i].FrameExtent = ULONG(buffers[i].size());
      headers[i].DataUsed = ULONG(buffers[i].size());
      headers[i].Data = buffers[i].data();
    }
  }
  ~StreamRequest() { CloseHandle(overlapped.hEvent); }
  // Headers go in the output buffer of the KS stream IOCTL for both reads and writes. A request
  // that is queued rather than finished is counted as sent, so true means "submitted", not
  // "completed".
  bool send(HANDLE pin, bool write) {
    return DeviceIoControl(pin, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                           headers.data(), DWORD(headers.size() * sizeof(KSSTREAM_HEADER)),
                           nullptr, &overlapped) ||
           GetLastError() == ERROR_IO_PENDING;
  }
  // Polls the completion event with a zero timeout. The request is still pending only while the
  // event stays unsignalled.
  bool pending() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_TIMEOUT; }
  // Blocks until the request finishes and turns its outcome into a Win32 error code, with
  // ERROR_SUCCESS on success.
  DWORD wait(HANDLE pin) {
    DWORD bytes = 0;
    return GetOverlappedResult(pin, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
  }
  std::vector<KSSTREAM_HEADER> headers;
  std::vector<std::vector<uint8_t>> buffers;
  OVERLAPPED overlapped{};
};

TEST_F(StreamUserTest, TheFilterAnswersItsPinItemsFromTheMinidriversStreams) {
  EXPECT_EQ(filter->friendly_name(), "");  // the class writes none: any name finds it
  ULONG value = 0, returned = 0;
  const KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ASSERT_EQ(filter->property(ctypes, sizeof ctypes, &value, sizeof value, &returned),
            DWORD(ERROR_SUCCESS));
  // Two pin types, one for each stream the stub reports in its stream information.
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(returned, sizeof(ULONG));

  const KSPIN_DATAFLOW flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT};
  for (ULONG pin = 0; pin < 2; ++pin) {
    KSPIN_DATAFLOW flow{};
    EXPECT_EQ(pin_property(KSPROPERTY_PIN_DATAFLOW, pin, &flow, sizeof flow, &returned),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(flow, flows[pin]) << pin;
  }
  // Pin 2 is past the last stream, so the class refuses it without a dataflow.
  EXPECT_EQ(pin_property(KSPROPERTY_PIN_DATAFLOW, 2, &value, sizeof value, &returned),
            DWORD(ERROR_INVALID_PARAMETER));

  // Instances: possible from the descriptor, current from the pins open.
  KSPIN_CINSTANCES counts{};
  ASSERT_EQ(pin_property(KSPROPERTY_PIN_CINSTANCES, 1, &counts, sizeof counts, &returned),
            DWORD(ERROR_SUCCESS));
  // The stub gives stream i a possible count of i + 1, so pin 1 allows 2.
  EXPECT_EQ(counts.PossibleCount, 2u);
  EXPECT_EQ(counts.CurrentCount, 0u);
  {
    auto pin = open(1);
    ASSERT_NE(pin, nullptr);
    pin_property(KSPROPERTY_PIN_CINSTANCES, 1, &counts, sizeof counts, &returned);
    EXPECT_EQ(counts.CurrentCount, 1u);
    // Current counts are kept per pin: the open instance of pin 1 does not show under pin 0.
    pin_property(KSPROPERTY_PIN_CINSTANCES, 0, &counts, sizeof counts, &returned);
    EXPECT_EQ(counts.CurrentCount, 0u);
  }
  // The closed pin's last file reference is released from a worker, so the count drops only after
  // a short wait.
  Sleep(20);
  pin_property(KSPROPERTY_PIN_CINSTANCES, 1, &counts, sizeof counts, &returned);
  EXPECT_EQ(counts.CurrentCount, 0u);

  // Ranges: the size first, then the list.
  EXPECT_EQ(pin_property(KSPROPERTY_PIN_DATARANGES, 1, nullptr, 0, &returned),
            DWORD(ERROR_MORE_DATA));
  // An 8-byte KSMULTIPLE_ITEM plus one 64-byte KSDATARANGE gives 72 bytes.
  EXPECT_EQ(returned, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE));
  std::vector<uint8_t> ranges(returned);
  // One byte short of the 72 needed fails outright, unlike the zero-length size query above.
  EXPECT_EQ(pin_property(KSPROPERTY_PIN_DATARANGES, 1, ranges.data(), ULONG(ranges.size() - 1),
                         &returned),
            DWORD(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(pin_property(KSPROPERTY_PIN_DATARANGES, 1, ranges.data(), ULONG(ranges.size()),
                         &returned),
            DWORD(ERROR_SUCCESS));
  KSMULTIPLE_ITEM head;
  KSDATARANGE range;
  std::memcpy(&head, ranges.data(), sizeof head);
  std::memcpy(&range, ranges.data() + sizeof head, sizeof range);
  // The item header's Size covers itself and every range, so here it is the whole 72 bytes.
  EXPECT_EQ(head.Size, ranges.size());
  EXPECT_EQ(head.Count, 1u);
  EXPECT_EQ(range.SampleSize, 2u);  // stream 1's own range
  EXPECT_TRUE(range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);

  // The Pin items are read-only.
  const KSP_PIN set{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_SET}, 0, 0};
  // A SET on a Pin item must fail.
  EXPECT_NE(filter->property(set.Property, sizeof set, &value, sizeof value), DWORD(ERROR_SUCCESS));
}

TEST_F(StreamUserTest, IntersectionTriesTheCallersRangesInTurn) {
  // The question: KSP_PIN, then a multiple item of ranges (each 64 bytes, so 8-aligned).
  auto question = [](ULONG pin, std::vector<GUID> majors, ULONG claimed_size = 0) {
    // Layout: a 32-byte KSP_PIN, then the item header, then 64 bytes per range. The header's Size
    // counts itself and its ranges but not the KSP_PIN, unless claimed_size overrides it.
    std::vector<uint8_t> bytes(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) +
                               majors.size() * sizeof(KSDATARANGE));
    const KSP_PIN head{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET},
                       pin, 0};
    std::memcpy(bytes.data(), &head, sizeof head);
    const KSMULTIPLE_ITEM items{claimed_size ? claimed_size
                                             : ULONG(bytes.size() - sizeof(KSP_PIN)),
                                ULONG(majors.size())};
    std::memcpy(bytes.data() + sizeof head, &items, sizeof items);
    for (size_t i = 0; i < majors.size(); ++i) {
      KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, majors[i], KSDATAFORMAT_SUBTYPE_PCM,
                        KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
      std::memcpy(bytes.data() + sizeof head + sizeof items + i * sizeof range, &range,
                  sizeof range);
    }
    return bytes;
  };
  // Used as a major format, this GUID never equals KSDATAFORMAT_TYPE_AUDIO, so the stub answers
  // that range with no match.
  const GUID other = KSDATAFORMAT_SUBTYPE_PCM;  // not a major type the stub matches
  struct Case {
    const char* name;
    std::vector<uint8_t> question;
    ULONG buffer;
    DWORD error;
    ULONG returned;
    ULONG sample_size;  // of the answer, when there is one
  };
  // Worked cases. With [other, audio] on pin 1, the first range gets no match and the second
  // returns stream 1's range, whose SampleSize is 2. A zero buffer reports the 64 bytes needed. A
  // claimed size of 200 exceeds the 8 + 64 = 72 bytes actually sent. Pin 5 does not exist.
  const Case cases[] = {
      {"second range matches", question(1, {other, KSDATAFORMAT_TYPE_AUDIO}), 64, ERROR_SUCCESS,
       64, 2},
      {"first range, pin 0", question(0, {KSDATAFORMAT_TYPE_AUDIO, other}), 64, ERROR_SUCCESS,
       64, 1},
      {"size query", question(1, {KSDATAFORMAT_TYPE_AUDIO}), 0, ERROR_MORE_DATA, 64, 0},
      {"nothing matches", question(1, {other, other}), 64, ERROR_IO_DEVICE, 0, 0},
      {"no ranges", question(1, {}), 64, ERROR_IO_DEVICE, 0, 0},
      {"list longer than sent", question(1, {KSDATAFORMAT_TYPE_AUDIO}, 200), 64,
       ERROR_INVALID_PARAMETER, 0, 0},
      {"no such pin", question(5, {KSDATAFORMAT_TYPE_AUDIO}), 64, ERROR_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> answer(c.buffer);
    ULONG returned = 0;
    // The question starts with its KSPROPERTY, so the buffer's head is passed as the property, and
    // the full question size tells the class how far the ranges extend.
    EXPECT_EQ(filter->property(*reinterpret_cast<const KSPROPERTY*>(c.question.data()),
                               c.question.size(), c.buffer ? answer.data() : nullptr, c.buffer,
                               &returned),
              c.error)
        << c.name;
    EXPECT_EQ(returned, c.returned) << c.name;
    if (c.sample_size != 0) {
      KSDATAFORMAT format;
      std::memcpy(&format, answer.data(), sizeof format);
      EXPECT_EQ(format.SampleSize, c.sample_size) << c.name;
    }
  }
}

TEST_F(StreamUserTest, DevicePropertiesReachTheMinidriverOnlyPastTheItemChecks) {
  struct Case {
    const char* name;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG data;
    DWORD error;
  };
  // The stub's device Audio set holds only CHANNEL_CONFIG, with get and set support and a minimum
  // of 4 data bytes. So 3 bytes fails the minimum, POSITION is not a device item, and the
  // Connection set is absent.
  const Case cases[] = {
      {"channel config get", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
       KSPROPERTY_TYPE_GET, 4, ERROR_SUCCESS},
      {"channel config set", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
       KSPROPERTY_TYPE_SET, 4, ERROR_SUCCESS},
      {"data below MinData", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
       KSPROPERTY_TYPE_GET, 3, ERROR_INSUFFICIENT_BUFFER},
      {"no such item", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, 16,
       ERROR_IO_DEVICE},
      {"no such set", KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET,
       4, ERROR_IO_DEVICE},
  };
  for (const Case& c : cases) {
    {
      // The log is cleared before each case so calls_of sees only that case's request.
      std::lock_guard guard(script.lock);
      script.calls.clear();
    }
    const KSPROPERTY property{c.set, c.id, c.flags};
    uint8_t data[16] = {};
    ULONG returned = 0;
    EXPECT_EQ(filter->property(property, sizeof property, data, c.data, &returned), c.error)
        << c.name;
    const auto sent = calls_of(c.flags == KSPROPERTY_TYPE_GET ? SRB_GET_DEVICE_PROPERTY
                                                              : SRB_SET_DEVICE_PROPERTY);
    // Only requests that pass the class's set, item and size checks reach the minidriver; every
    // failing case here must leave no record.
    ASSERT_EQ(sent.size(), c.error == ERROR_SUCCESS ? 1u : 0u) << c.name;
    if (!sent.empty()) {
      // property_set is recorded as the set's index in the device set array, and Audio is the
      // first entry there.
      EXPECT_EQ(sent[0].property_set, 0u) << c.name;
      EXPECT_EQ(sent[0].data_bytes, c.data) << c.name;
      // The stub reports the output size as transferred, so a GET returns all requested bytes
      // while a SET returns none.
      EXPECT_EQ(returned, c.flags == KSPROPERTY_TYPE_GET ? c.data : 0u) << c.name;
    }
  }
}

TEST_F(StreamUserTest, APinCreateOpensTheStreamWithACopyOfTheCallersFormat) {
  DWORD error = 0;
  auto pin = open(0, &error);
  ASSERT_NE(pin, nullptr) << error;
  // The stub stored FormatSize bytes from the open request, so a match means the whole
  // KSDATAFORMAT_WAVEFORMATEX arrived intact.
  EXPECT_EQ(script.open_format, pcm_format());
  EXPECT_TRUE(script.open_format_copied);
  // Instance counts are the minidriver's: the class opens a second one when it is asked to.
  auto second = open(0, &error);
  EXPECT_NE(second, nullptr);
  // Pin 2 does not exist; the class rejects it before any open request is built.
  EXPECT_EQ(open(2, &error), nullptr);
  EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
  // The next open reaches the minidriver but fails, and the failure status maps to
  // ERROR_NOT_SUPPORTED.
  script.open_status = STATUS_NOT_SUPPORTED;
  EXPECT_EQ(open(1, &error), nullptr);
  EXPECT_EQ(error, DWORD(ERROR_NOT_SUPPORTED));
  pin.reset();
  second.reset();
  Sleep(20);
  // The two pin 0 opens and the refused pin 1 open reached the minidriver. Only the two pins that
  // succeeded are closed.
  EXPECT_EQ(calls_of(SRB_OPEN_STREAM).size(), 3u);  // pin 2 never reached the minidriver
  EXPECT_EQ(calls_of(SRB_CLOSE_STREAM).size(), 2u);
}

TEST_F(StreamUserTest, StateSetsStepThroughEveryStateAndAGetAsksTheStream) {
  auto pin = open(1);
  ASSERT_NE(pin, nullptr);
  // Going from STOP to RUN makes the class step through ACQUIRE and PAUSE first, one SRB per
  // state.
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(pin->state(), KSSTATE_RUN);
  ASSERT_EQ(pin->set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
  std::vector<KSSTATE> steps;
  for (const auto& c : calls_of(SRB_SET_STREAM_STATE)) steps.push_back(c.state);
  EXPECT_EQ(steps, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                         KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
  // The single state() call becomes one SRB_GET_STREAM_STATE.
  EXPECT_EQ(calls_of(SRB_GET_STREAM_STATE).size(), 1u);
  // From STOP, ACQUIRE succeeds, then PAUSE is refused, so the climb stops there with an error.
  script.refuse_state = KSSTATE_PAUSE;
  EXPECT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_IO_DEVICE));
  EXPECT_EQ(script.state, KSSTATE_ACQUIRE);  // the refused step ends it
  // Any other pin item goes to the stream's own property sets.
  const auto position = pin->position();
  ASSERT_TRUE(position.has_value());
  // The stub fills stream property output with the byte 0x5A, so each byte of the 64-bit offset
  // carries it.
  EXPECT_EQ(position->PlayOffset, 0x5A5A5A5A5A5A5A5Aull);
  const KSPROPERTY latency{KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET};
  KSTIME time{};
  // Latency is not among the stream's items (only POSITION is), so the GET fails.
  EXPECT_NE(pin->property(latency, sizeof latency, &time, sizeof time), DWORD(ERROR_SUCCESS));
}

TEST_F(StreamUserTest, AStreamRequestCarriesEveryHeaderAndReturnsEachOnesDataUsed) {
  auto pin = open(1);
  ASSERT_NE(pin, nullptr);
  // In this mode the stub completes each data request at once, writing DataUsed of 10 × (i + 1)
  // into header i: 10, 20, 30.
  script.data_mode = DataMode::CompleteNow;
  for (const bool write : {true, false}) {
    StreamRequest request(3);
    ASSERT_TRUE(request.send(pin->handle(), write));
    ASSERT_EQ(request.wait(pin->handle()), DWORD(ERROR_SUCCESS));
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(request.headers[i].DataUsed, 10 * (i + 1)) << i;
  }
  const auto data = calls_of(SRB_WRITE_DATA);
  ASSERT_EQ(data.size(), 1u);
  // All three headers travel in one SRB rather than one per header.
  EXPECT_EQ(data[0].buffers, 3u);
  ASSERT_EQ(calls_of(SRB_READ_DATA).size(), 1u);
  // Headers longer than the plain record (extensions the minidriver did not ask for) are refused
  // before anything reaches it.
  struct Extended {
    KSSTREAM_HEADER header;
    uint64_t extension[2];
  } extended[2] = {};
  std::vector<uint8_t> bytes(64);
  for (Extended& e : extended) {
    // Size is 16 bytes past the plain KSSTREAM_HEADER.
    e.header.Size = sizeof(Extended);
    e.header.FrameExtent = ULONG(bytes.size());
    e.header.DataUsed = ULONG(bytes.size());
    e.header.Data = bytes.data();
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  const BOOL sent = DeviceIoControl(pin->handle(), IOCTL_KS_WRITE_STREAM, nullptr, 0, extended,
                                    sizeof extended, nullptr, &overlapped);
  EXPECT_FALSE(sent);
  // The refusal is read back through the overlapped result, which reports the parameter error.
  EXPECT_FALSE(GetOverlappedResult(pin->handle(), &overlapped, &returned, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(overlapped.hEvent);
  EXPECT_EQ(calls_of(SRB_WRITE_DATA).size(), 1u);
  // A failed request reports its status and no headers.
  script.data_status = STATUS_IO_DEVICE_ERROR;
  StreamRequest failed(1);
  ASSERT_TRUE(failed.send(pin->handle(), true));
  EXPECT_EQ(failed.wait(pin->handle()), DWORD(ERROR_IO_DEVICE));
  // The stub completed with an error status, so no header is copied back and DataUsed keeps the 64
  // the caller set.
  EXPECT_EQ(failed.headers[0].DataUsed, 64u);  // the caller's, untouched
}

TEST_F(StreamUserTest, CancelIoEndsARequestOnlyWhenTheMinidriverGivesItBack) {
  auto pin = open(1);
  ASSERT_NE(pin, nullptr);
  StreamRequest given_back(1), kept(2);
  ASSERT_TRUE(given_back.send(pin->handle(), true));
  // The stub holds stream data by default here, so the request stays queued until something hands
  // it back.
  EXPECT_TRUE(given_back.pending());
  EXPECT_TRUE(CancelIo(pin->handle()));
  // The stub's cancel handler took the request off its held list and completed it as cancelled,
  // which the caller sees as ERROR_OPERATION_ABORTED.
  EXPECT_EQ(given_back.wait(pin->handle()), DWORD(ERROR_OPERATION_ABORTED));
  // The stub logs the request, then the cancel handler's call at DISPATCH_LEVEL.
  const auto writes = calls_of(SRB_WRITE_DATA);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].irql, PASSIVE_LEVEL);
  EXPECT_EQ(writes[1].irql, DISPATCH_LEVEL);

  // With cancels ignored, the stub keeps the request held, so CancelIo alone cannot finish it.
  script.ignore_cancel = true;
  ASSERT_TRUE(kept.send(pin->handle(), false));
  EXPECT_TRUE(CancelIo(pin->handle()));
  Sleep(10);
  EXPECT_TRUE(kept.pending());
  EXPECT_EQ(held(), 1u);
  // Only the minidriver's own completion releases it, and then with success, not an abort.
  complete_held(STATUS_SUCCESS);
  EXPECT_EQ(kept.wait(pin->handle()), DWORD(ERROR_SUCCESS));
  // Cancels are honoured again before the pin is closed at the end of the test.
  script.ignore_cancel = false;
}

TEST_F(StreamUserTest, ClosingThePinHandleCancelsItsRequestsThenClosesTheStream) {
  // A bare handle (ksapp's pin would cancel and wait before it closes).
  const std::vector<uint8_t> format = pcm_format();
  // The create name is a KSPIN_CONNECT followed directly by the data format.
  std::vector<uint8_t> name(sizeof(KSPIN_CONNECT) + format.size());
  KSPIN_CONNECT connect{};
  connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
  connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
  connect.PinId = 1;
  std::memcpy(name.data(), &connect, sizeof connect);
  std::memcpy(name.data() + sizeof connect, format.data(), format.size());
  HANDLE handle = nullptr;
  ASSERT_EQ(ksapp::create_pin_from_bytes(filter->handle(), name.data(), name.size(),
                                         GENERIC_READ | GENERIC_WRITE, &handle),
            DWORD(ERROR_SUCCESS));
  std::vector<std::unique_ptr<StreamRequest>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(std::make_unique<StreamRequest>(1));
    // Requests alternate write, read, write; all three are held by the stub.
    ASSERT_TRUE(requests.back()->send(handle, i % 2 == 0));
  }
  EXPECT_EQ(held(), 3u);
  // Closing the handle must cancel every outstanding request before the stream itself is closed.
  ASSERT_TRUE(CloseHandle(handle));
  for (auto& r : requests) {
    EXPECT_EQ(WaitForSingleObject(r->overlapped.hEvent, 1000), WAIT_OBJECT_0);
    // OVERLAPPED.Internal holds the NTSTATUS each request completed with.
    EXPECT_EQ(NTSTATUS(r->overlapped.Internal), STATUS_CANCELLED);
  }
  EXPECT_EQ(held(), 0u);
  Sleep(20);
  // One close for the one stream, after the worker drops the last reference.
  EXPECT_EQ(calls_of(SRB_CLOSE_STREAM).size(), 1u);
}

}  // namespace
