// Malformed requests from user mode reach the shared decoder and stop there: creates whose
// connect or format is short or lies about its size, properties shorter than their header,
// stream requests whose headers do not add up. The driver behind never sees them, and nothing is
// read past what the caller gave (small pool blocks sit before guard pages; ASan watches the
// caller's side).
#include <cstring>
#include <string>
#include <vector>

#include "ksapp/ksuser.h"
#include "loop_fixture.h"
#include "win32/ntfile.h"

namespace {

// Opens the loop filter by category and friendly name before each test. Every test here reaches
// the driver only through this filter handle or through pins created on it, so a refusal can only
// come from the decoder in front.
class DecoderTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    filter = ksapp::Filter::find(KSCATEGORY_AUDIO, ksloop::kLoopName);
    ASSERT_NE(filter, nullptr);
  }
  // The filter handle is let go first, while the machine behind it still runs, and only then does
  // the loop fixture tear down.
  void TearDown() override {
    filter.reset();
    LoopTest::TearDown();
  }

  // A connect record for `pin` followed by `format_bytes` of a PCM format whose FormatSize says
  // `format_size`.
  static std::vector<uint8_t> create_bytes(ULONG pin, size_t format_bytes, ULONG format_size) {
    // Only the interface and medium sets and the pin id are filled in; every other field of the
    // connect record stays zero.
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pin;
    std::vector<uint8_t> format = pcm_format();
    // FormatSize is the first ULONG of KSDATAFORMAT, so this changes only the size the format
    // claims and leaves the rest of the PCM format as built.
    std::memcpy(format.data(), &format_size, sizeof format_size);
    // This trims or zero-pads the format to exactly `format_bytes`. For example, 0 leaves the
    // connect record alone, so what is given and what FormatSize claims can disagree either way.
    format.resize(format_bytes, 0);
    std::vector<uint8_t> bytes(sizeof connect + format.size());
    std::memcpy(bytes.data(), &connect, sizeof connect);
    if (!format.empty()) std::memcpy(bytes.data() + sizeof connect, format.data(), format.size());
    return bytes;
  }

  // The format given and the size it claims are both the full PCM record. The check is EXPECT
  // rather than ASSERT, so a failure returns a null handle and the caller's ASSERT_NE stops the
  // test.
  HANDLE open_pin(ULONG pin) {
    const auto bytes = create_bytes(pin, sizeof(KSDATAFORMAT_WAVEFORMATEX),
                                    sizeof(KSDATAFORMAT_WAVEFORMATEX));
    HANDLE handle = nullptr;
    EXPECT_EQ(ksapp::create_pin_from_bytes(filter->handle(), bytes.data(), bytes.size(),
                                           GENERIC_READ | GENERIC_WRITE, &handle),
              DWORD(ERROR_SUCCESS));
    return handle;
  }

  std::unique_ptr<ksapp::Filter> filter;
};

// Each case disagrees between the bytes given and what the connect and format records need. The
// create must fail, no handle may come back and the driver must never see the request.
TEST_F(DecoderTest, PinCreatesWithAShortOrLyingConnectAreRefusedBeforeTheDriver) {
  constexpr ULONG kFull = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  struct Case {
    const char* what;
    size_t format_bytes;  // given after the connect record
    ULONG format_size;    // what FormatSize says
  };
  // "format size beyond the name" claims one byte more than the bytes given. "wraps 32 bits"
  // claims 0xFFFFFFFF, which a check of offset plus size could overflow. "below its header" claims
  // less than KSDATAFORMAT itself.
  const Case cases[] = {
      {"connect only", 0, kFull},
      {"connect cut short", 0, 0},  // (bytes trimmed below)
      {"format header cut short", sizeof(KSDATAFORMAT) - 2, kFull},
      {"format size beyond the name", kFull, kFull + 1},
      {"format size far beyond", kFull, 0x10000},
      {"format size wraps 32 bits", kFull, 0xFFFFFFFF},
      {"format size below its header", kFull, sizeof(KSDATAFORMAT) - 1},
      {"format size 0", kFull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = create_bytes(ksloop::kRenderPin, c.format_bytes, c.format_size);
    // This case ends 8 bytes before the connect record does, so no format follows and even the
    // connect is incomplete.
    if (std::string(c.what) == "connect cut short") bytes.resize(sizeof(KSPIN_CONNECT) - 8);
    // The driver records the FormatSize of each create it sees. A sentinel it would overwrite
    // shows afterwards whether the create got past the decoder.
    device->last_format_size = 12345;
    HANDLE pin = nullptr;
    EXPECT_NE(ksapp::create_pin_from_bytes(filter->handle(), bytes.data(), bytes.size(),
                                           GENERIC_WRITE, &pin),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(device->last_format_size, 12345u) << "the driver saw it";
  }
  // A format shorter than the name is fine (the name may be padded), and the driver gets exactly
  // FormatSize bytes.
  const auto bytes = create_bytes(ksloop::kRenderPin, kFull + 6, kFull);
  HANDLE pin = nullptr;
  ASSERT_EQ(ksapp::create_pin_from_bytes(filter->handle(), bytes.data(), bytes.size(),
                                         GENERIC_WRITE, &pin),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(device->last_format_size, kFull);
  CloseHandle(pin);
}

TEST_F(DecoderTest, CreatesNamingNoPinOrRelativeToAPinAreRefused) {
  // An open render pin serves as a parent handle, which a pin create must not accept.
  HANDLE pin = open_pin(ksloop::kRenderPin);
  ASSERT_NE(pin, nullptr);
  const auto bytes = create_bytes(ksloop::kCapturePin, sizeof(KSDATAFORMAT_WAVEFORMATEX),
                                  sizeof(KSDATAFORMAT_WAVEFORMATEX));
  HANDLE handle = nullptr;
  // These are well-formed connect bytes, but they are created relative to the pin rather than the
  // filter.
  EXPECT_NE(ksapp::create_pin_from_bytes(pin, bytes.data(), bytes.size(), GENERIC_READ, &handle),
            DWORD(ERROR_SUCCESS));
  // The same bytes under another name.
  std::u16string name = u"{00000000-4791-11D0-A5D6-28DB04C10000}\\";
  const size_t prefix = name.size();
  name.resize(prefix + bytes.size() / 2);
  std::memcpy(name.data() + prefix, bytes.data(), bytes.size());
  // UNICODE_STRING lengths are in bytes, hence the character count times two.
  UNICODE_STRING text{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes;
  // The root is the filter handle, so only the name differs from a proper pin create.
  InitializeObjectAttributes(&attributes, &text, 0, filter->handle(), nullptr);
  IO_STATUS_BLOCK iosb{};
  EXPECT_FALSE(NT_SUCCESS(NtCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0,
                                       FILE_OPEN, 0, nullptr, 0)));
  // Neither refused path may have opened the capture pin in the driver.
  EXPECT_FALSE(device->pins[ksloop::kCapturePin].open);
  CloseHandle(pin);
}

TEST_F(DecoderTest, PropertiesShorterThanTheirHeaderOrTooLargeAreRefused) {
  HANDLE pin = open_pin(ksloop::kRenderPin);
  ASSERT_NE(pin, nullptr);
  // This is a SET of the connection state. If any case were accepted it would move the render pin
  // to RUN, which the check after each call rules out.
  const KSPROPERTY set_run{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
  struct Case {
    const char* what;
    DWORD property_size;
    DWORD data_size;
    DWORD error;
  };
  // The property header is checked first, against both short and missing input. The data is then
  // checked against the size of a KSSTATE and against the upper bound of what the decoder copies,
  // 1 MiB here.
  const Case cases[] = {
      {"property one byte short", sizeof(KSPROPERTY) - 1, sizeof(KSSTATE),
       RtlNtStatusToDosError(STATUS_INVALID_BUFFER_SIZE)},
      {"no property", 0, sizeof(KSSTATE), RtlNtStatusToDosError(STATUS_INVALID_BUFFER_SIZE)},
      {"data too short for the state", sizeof(KSPROPERTY), sizeof(KSSTATE) - 1,
       RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL)},
      {"more than the decoder copies", sizeof(KSPROPERTY), (1u << 20),
       RtlNtStatusToDosError(STATUS_INVALID_BUFFER_SIZE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the sizes given: a read past them is ASan's.
    std::vector<uint8_t> property(c.property_size);
    if (!property.empty())
      std::memcpy(property.data(), &set_run, std::min<size_t>(c.property_size, sizeof set_run));
    std::vector<uint8_t> data(c.data_size, 0);
    // The RUN state is written only where it fits. A case with short data carries zeros, and the
    // check on the pin's state then shows the short data was never applied.
    if (c.data_size >= sizeof(KSSTATE)) {
      const KSSTATE run = KSSTATE_RUN;
      std::memcpy(data.data(), &run, sizeof run);
    }
    DWORD returned = 99;
    SetLastError(0);
    // A null input pointer is passed for the empty property so that a zero size comes with no
    // buffer at all.
    EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, property.empty() ? nullptr : property.data(),
                                 c.property_size, data.data(), c.data_size, &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(device->pins[ksloop::kRenderPin].state, KSSTATE_STOP);
  }
  // A GET answers through the decoder's buffer, no more than the caller's size.
  const KSPROPERTY get_state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                             KSPROPERTY_TYPE_GET};
  // The answer buffer is pre-filled with 0xEE. Because KSSTATE_STOP is zero, all-zero bytes
  // afterwards prove that the decoder's copy reached the caller and wrote nothing beyond it.
  std::vector<uint8_t> answer(sizeof(KSSTATE), 0xEE);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&get_state),
                              sizeof get_state, answer.data(), DWORD(answer.size()), &returned,
                              nullptr));
  // The returned count is exactly one KSSTATE: no more than the caller's buffer, and no header
  // bytes with it.
  EXPECT_EQ(returned, sizeof(KSSTATE));
  EXPECT_EQ(answer, std::vector<uint8_t>(sizeof(KSSTATE), 0));
  CloseHandle(pin);
}

TEST_F(DecoderTest, StreamRequestsWhoseHeadersDoNotAddUpAreRefused) {
  HANDLE pin = open_pin(ksloop::kRenderPin);
  ASSERT_NE(pin, nullptr);
  // Every valid header here is the plain record, with no extension after it.
  constexpr ULONG kHeader = sizeof(KSSTREAM_HEADER);
  std::vector<uint8_t> data(64, 0x22);
  struct Case {
    const char* what;
    ULONG count;           // headers built
    DWORD length;          // bytes sent
    ULONG first_size;      // Size of the first header
    ULONG second_size;     // of the others
    ULONG data_used;       // of every header
    bool data;             // Data set
    ULONG control_code;
  };
  // Each case breaks one rule. The length can be zero, cut short or not a whole number of headers.
  // Size can be below the record, beyond the buffer or differ between headers. DataUsed can be
  // above a 64-byte FrameExtent, or there can be no Data. A count of 65 is refused as too many. A
  // read can be sent to a render pin.
  const Case cases[] = {
      {"no header", 1, 0, kHeader, kHeader, 64, true, IOCTL_KS_WRITE_STREAM},
      {"shorter than a header", 1, kHeader - 8, kHeader, kHeader, 64, true, IOCTL_KS_WRITE_STREAM},
      {"size below the record", 1, kHeader, kHeader - 8, kHeader, 64, true, IOCTL_KS_WRITE_STREAM},
      {"size beyond the buffer", 1, kHeader, kHeader * 2, kHeader, 64, true, IOCTL_KS_WRITE_STREAM},
      {"second header's size differs", 2, 2 * kHeader, kHeader, kHeader + 8, 64, true,
       IOCTL_KS_WRITE_STREAM},
      {"length not a multiple", 2, 2 * kHeader - 8, kHeader, kHeader, 64, true,
       IOCTL_KS_WRITE_STREAM},
      {"more data used than the frame", 1, kHeader, kHeader, kHeader, 65, true,
       IOCTL_KS_WRITE_STREAM},
      {"no data for a frame", 1, kHeader, kHeader, kHeader, 0, false, IOCTL_KS_WRITE_STREAM},
      {"too many headers", 65, 65 * kHeader, kHeader, kHeader, 64, true, IOCTL_KS_WRITE_STREAM},
      {"a read on the render pin", 1, kHeader, kHeader, kHeader, 0, true, IOCTL_KS_READ_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<KSSTREAM_HEADER> headers(c.count);
    for (ULONG i = 0; i < c.count; ++i) {
      // Only the first header's Size comes from `first_size`; the others take `second_size`, so a
      // mismatch between headers can be built.
      headers[i].Size = i == 0 ? c.first_size : c.second_size;
      headers[i].FrameExtent = ULONG(data.size());
      headers[i].DataUsed = c.data_used;
      headers[i].Data = c.data ? data.data() : nullptr;
    }
    // Exactly `length` bytes of the caller's memory.
    std::vector<uint8_t> sent(c.length);
    if (!sent.empty())
      std::memcpy(sent.data(), headers.data(), std::min<size_t>(c.length, c.count * kHeader));
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    // The headers go in the output buffer and the input is empty, which is how a stream request
    // carries them.
    EXPECT_FALSE(DeviceIoControl(pin, c.control_code, nullptr, 0,
                                 sent.empty() ? nullptr : sent.data(), c.length, nullptr,
                                 &overlapped));
    // A refused request fails at once and never pends, so no completion is left to wait for.
    EXPECT_NE(GetLastError(), DWORD(ERROR_IO_PENDING));
    // The driver's render queue stays empty, which shows no refused request was handed on.
    EXPECT_TRUE(IsListEmpty(&device->pins[ksloop::kRenderPin].queue));
    CloseHandle(overlapped.hEvent);
  }
  // A stream request on the filter is no request at all.
  KSSTREAM_HEADER header{};
  header.Size = kHeader;
  SetLastError(0);
  DWORD returned = 0;
  // The same header sent to the filter rather than a pin is refused as an invalid device request.
  EXPECT_FALSE(DeviceIoControl(filter->handle(), IOCTL_KS_WRITE_STREAM, nullptr, 0, &header,
                               kHeader, &returned, nullptr));
  EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST));
  CloseHandle(pin);
}

TEST_F(DecoderTest, ATwoHeaderReadGetsEachHeadersDataUsedBack) {
  HANDLE capture = open_pin(ksloop::kCapturePin);
  HANDLE render = open_pin(ksloop::kRenderPin);
  ASSERT_NE(capture, nullptr);
  ASSERT_NE(render, nullptr);
  const KSPROPERTY set_state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                             KSPROPERTY_TYPE_SET};
  // Both pins must run before data moves from render to capture.
  for (HANDLE h : {render, capture}) {
    KSSTATE run = KSSTATE_RUN;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&set_state),
                                sizeof set_state, &run, sizeof run, &returned, nullptr));
  }
  // The bytes run 1 through 100 rather than zeros, so a shifted, dropped or unfilled byte shows up
  // in the comparisons.
  std::vector<uint8_t> out(100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i + 1);
  KSSTREAM_HEADER write{};
  write.Size = sizeof write;
  write.FrameExtent = write.DataUsed = ULONG(out.size());
  write.Data = out.data();
  std::vector<uint8_t> first(60), second(60);
  // The two 60-byte frames have room for 120 bytes against the 100 written. The first read is
  // filled to 60 and the second gets the remaining 40.
  KSSTREAM_HEADER reads[2]{};
  for (int i = 0; i < 2; ++i) {
    reads[i].Size = sizeof(KSSTREAM_HEADER);
    reads[i].FrameExtent = 60;
    reads[i].Data = (i == 0 ? first : second).data();
  }
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, &write, sizeof write,
                              &returned, nullptr));
  // With no OVERLAPPED, the call returns only once the read has completed.
  ASSERT_TRUE(DeviceIoControl(capture, IOCTL_KS_READ_STREAM, nullptr, 0, reads, sizeof reads,
                              &returned, nullptr));
  // Both headers come back whole, so the returned count is the full array size rather than the
  // data size.
  EXPECT_EQ(returned, sizeof reads);
  EXPECT_EQ(reads[0].DataUsed, 60u);
  EXPECT_EQ(reads[1].DataUsed, 40u);
  // Only DataUsed changes in the headers that come back; Data still points into the caller's own
  // buffers.
  EXPECT_EQ(reads[0].Data, first.data());  // the caller's pointers come back as they were
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()),
            std::vector<uint8_t>(out.begin(), out.begin() + 60));
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 40),
            std::vector<uint8_t>(out.begin() + 60, out.end()));
  CloseHandle(capture);
  CloseHandle(render);
}

}  // namespace
