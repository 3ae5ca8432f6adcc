// The data pins on the fake node, through the stream class's pins as an application drives
// them: what a pin offers, the intersection and open answers, the data path with its headers,
// state changes, cancel, time-out, close and properties, on both platform versions where the
// answers differ.
#include <gtest/gtest.h>

#include <cstring>

#include "AudioStream.h"
#include "audio_fixture.h"

namespace orvane::audio_test {
namespace {

constexpr ULONG kRender = 0;   // stream indices of the audio node's filter
constexpr ULONG kCapture = 2;

// Platform versions passed to the fixture; vista() holds for anything at or above kVista.
constexpr uint16_t kXp = 0x0120;
constexpr uint16_t kVista = 0x0600;

using Bytes = std::vector<UCHAR>;

Bytes bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const UCHAR*>(p);
  return Bytes(b, b + n);
}

// A PCM format (WAVEFORMATEX after the data format) as raw bytes.
Bytes pcm_format(USHORT channels, ULONG hz, USHORT block_align, USHORT bits,
                 USHORT tag = WAVE_FORMAT_PCM) {
  // Block align is given apart from channels and bits, so cases can build inconsistent formats
  // such as align 0 or 7 bytes for 3 channels. nAvgBytesPerSec is hz*block_align, and cbSize is 0.
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx = {tag, channels, hz, hz * block_align, block_align, bits, 0};
  return bytes_of(&f, sizeof(f));
}

// The extension defaults to 22 bytes; 21 gives the "extension too short" open case. The mask is
// stereo for every channel count.
Bytes extensible_format(USHORT channels, ULONG hz, USHORT container, USHORT valid,
                        USHORT extension = 22) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  const USHORT align = USHORT(container / 8 * channels);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, channels, hz, hz * align, align, container,
                            extension};
  f.WaveFormatExt.wValidBitsPerSample = valid;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return bytes_of(&f, sizeof(f));
}

// A data range as a caller hands it to intersection: up to 8 channels, 16 to max_bits bits, 32000
// to max_hz Hz. The default size of 88 matches the pin's own published range; 84 is the refused
// case.
audio::AudioRange caller_range(ULONG max_bits, ULONG max_hz, ULONG size = 88) {
  audio::AudioRange r{};
  r.range.DataRange.FormatSize = size;
  r.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.range.MaximumChannels = 8;
  r.range.MinimumBitsPerSample = 16;
  r.range.MaximumBitsPerSample = max_bits;
  r.range.MinimumSampleFrequency = 32000;
  r.range.MaximumSampleFrequency = max_hz;
  return r;
}

class AudioStreamTest : public AudioTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  AudioStreamTest() : AudioTest(GetParam()) {}
  bool vista() const { return GetParam() >= kVista; }

  std::unique_ptr<ks::PinClient> open(ULONG index, const Bytes& format,
                                      NTSTATUS* status = nullptr) {
    NTSTATUS local = STATUS_PENDING;
    // With a status pointer the caller checks the result itself, which the failure cases need;
    // without one the open must succeed.
    NTSTATUS& result = status != nullptr ? *status : local;
    auto pin = ks::PinClient::open(filter(), index, format.data(), ULONG(format.size()), &result);
    if (status == nullptr) {
      EXPECT_EQ(result, STATUS_SUCCESS);
    }
    return pin;
  }
  // An 8-channel 32-bit render pin or a 6-channel 24-in-32 capture pin at the bus rate.
  std::unique_ptr<ks::PinClient> open_data(bool render) {
    // Render frames are 8*4 = 32 bytes; capture frames are 6*4 = 24 bytes.
    return render ? open(kRender, extensible_format(8, 48000, 32, 32))
                  : open(kCapture, extensible_format(6, 48000, 32, 24));
  }
  std::vector<FakeChild::NodeCall> calls_of(FakeChild::Call kind) {
    // take_calls empties the fake's whole log, so calls of other kinds are dropped too, and each
    // use sees only calls since the previous take.
    std::vector<FakeChild::NodeCall> out;
    for (const FakeChild::NodeCall& c : child.take_calls())
      if (c.call == kind) out.push_back(c);
    return out;
  }
  KSAUDIO_POSITION position(ks::PinClient& pin) {
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, 0};
    // Preset to all ones, so fields the property left unwritten show up in a comparison.
    KSAUDIO_POSITION answer{~0ull, ~0ull};
    EXPECT_EQ(pin.get_property(&property, sizeof(property), &answer, sizeof(answer)),
              STATUS_SUCCESS);
    return answer;
  }
  bool opened_sent() {
    for (const ChildRequest& r : child.take())
      if (r.code == kova::kIoctlWdmStreamOpen) return true;
    return false;
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, AudioStreamTest, ::testing::Values(kXp, kVista),
                         [](const auto& version) { return version.param == kXp ? "XP" : "Vista"; });

TEST_P(AudioStreamTest, EachDataPinDescribesItselfFromTheBusDriversAnswer) {
  // The child's speaker mask is set before start, and the render intersection must hand it back.
  child.kind.speaker_mask = KSAUDIO_SPEAKER_5POINT1;
  start();
  const auto& range = reinterpret_cast<const audio::AudioRange&>(filter().data_range(kRender));
  EXPECT_EQ(range.range.DataRange.FormatSize, 88u);
  EXPECT_EQ(range.range.MinimumBitsPerSample, 16u);
  EXPECT_EQ(range.range.MaximumBitsPerSample, 32u);
  EXPECT_EQ(range.range.MaximumChannels, 8u);

  // On XP the intersection hands out the pin's format unchanged.
  const audio::AudioRange asked = caller_range(32, 48000);
  for (const ULONG index : {kRender, kCapture}) {
    SCOPED_TRACE(index);
    const auto [status, format] = intersect(index, asked.range.DataRange);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // 104 bytes is a KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(format.DataFormat.FormatSize, 104u);
    if (index == kRender && !vista()) {
      // 8 channels * 4 bytes = 32-byte frames, and 32 * 48000 = 1,536,000 bytes per second.
      EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign, 32u);
      EXPECT_EQ(format.WaveFormatExt.Format.nAvgBytesPerSec, 1'536'000u);
    }
    EXPECT_EQ(format.WaveFormatExt.dwChannelMask,
              index == kRender ? KSAUDIO_SPEAKER_5POINT1 : KSAUDIO_SPEAKER_STEREO);
  }

  auto pin = open_data(true);
  KSPROPERTY latency{KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, 0};
  KSTIME time{};
  EXPECT_EQ(pin->get_property(&latency, sizeof(latency), &time, sizeof(time)), STATUS_SUCCESS);
  // A fixed latency of 30000 with a 1/1 ratio.
  EXPECT_EQ(time.Time, 30000);
  EXPECT_EQ(time.Numerator, 1u);
  EXPECT_EQ(time.Denominator, 1u);
}

TEST_P(AudioStreamTest, IntersectionAnswersOnlyWithFormatsThePinCanPlay) {
  start();
  struct Case {
    const char* what;
    audio::AudioRange range;
    ULONG buffer;
    // Expected status on XP and on Vista. The fields below are only checked when the status is not
    // NO_MATCH.
    NTSTATUS xp, vista;  // status
    ULONG returned;      // when not NO_MATCH
    ULONG hz_xp, hz_vista, align_xp, align_vista;
  };
  // The 96 kHz, 24-bit case shows the split. XP hands out the pin's own format, 48000 Hz with a
  // 32-byte align. Vista answers 96000 Hz with 8*3 = 24 bytes per frame, so wBitsPerSample is
  // 24*8/8 = 24.
  const Case cases[] = {
      {"the published 84-byte range", caller_range(32, 48000, 84), 104, STATUS_NO_MATCH,
       STATUS_NO_MATCH, 0, 0, 0, 0, 0},
      {"a size query", caller_range(32, 48000), 4, STATUS_SUCCESS, STATUS_SUCCESS, 4, 0, 0, 0, 0},
      {"no room", caller_range(32, 48000), 0, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, 104,
       0, 0, 0, 0},
      {"96 kHz, 24 bits", caller_range(24, 96000), 104, STATUS_SUCCESS, STATUS_SUCCESS, 104,
       48000, 96000, 32, 24},
      {"an unlisted rate", caller_range(24, 22050), 104, STATUS_SUCCESS, STATUS_NO_MATCH, 104,
       48000, 0, 32, 0},
      {"no bits", caller_range(0, 48000), 104, STATUS_SUCCESS, STATUS_NO_MATCH, 104, 48000, 0, 32,
       0},
      {"bits the data path cannot carry", caller_range(20, 48000), 104, STATUS_SUCCESS,
       STATUS_NO_MATCH, 104, 48000, 0, 32, 0},
      {"more bits than the pin has", caller_range(48, 44100), 104, STATUS_SUCCESS, STATUS_SUCCESS,
       104, 48000, 44100, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At least one byte, so data() is valid for the zero-length case. The 0xEE fill and the 0xDEAD
    // preset expose what intersect leaves unwritten.
    std::vector<UCHAR> out(std::max<ULONG>(c.buffer, 1), 0xEE);
    ULONG returned = 0xDEAD;
    const NTSTATUS status =
        filter().intersect(kRender, &c.range.range.DataRange, out.data(), c.buffer, &returned);
    const NTSTATUS expected = vista() ? c.vista : c.xp;
    EXPECT_EQ(status, expected);
    if (expected == STATUS_NO_MATCH) continue;
    EXPECT_EQ(returned, c.returned);
    // A 4-byte buffer is a size query: 4 bytes are returned, holding the full size of 104.
    if (c.buffer == 4) {
      ULONG size = 0;
      std::memcpy(&size, out.data(), sizeof(size));
      EXPECT_EQ(size, 104u);
    }
    // Only a full-sized buffer holds a format to inspect.
    if (c.buffer != 104) continue;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, out.data(), sizeof(format));
    const WAVEFORMATEX& w = format.WaveFormatExt.Format;
    EXPECT_EQ(w.nSamplesPerSec, vista() ? c.hz_vista : c.hz_xp);
    EXPECT_EQ(w.nBlockAlign, vista() ? c.align_vista : c.align_xp);
    // The returned format must be self-consistent. For example, align 32 with 8 channels gives
    // 32*8/8 = 32 bits per sample.
    EXPECT_EQ(w.nAvgBytesPerSec, ULONG(w.nBlockAlign) * w.nSamplesPerSec);
    EXPECT_EQ(w.nChannels, 8u);
    EXPECT_EQ(w.wBitsPerSample, w.nBlockAlign * 8 / w.nChannels);
  }
}

TEST_P(AudioStreamTest, OpenAcceptsOnlyFormatsThePinCanPlay) {
  start();
  // Cut to the 64-byte KSDATAFORMAT header, with FormatSize set to match, so no WAVEFORMATEX
  // follows.
  Bytes short_format = pcm_format(2, 48000, 8, 24);
  short_format.resize(64);
  reinterpret_cast<KSDATAFORMAT*>(short_format.data())->FormatSize = 64;
  Bytes short_extension = extensible_format(2, 48000, 32, 24, 21);
  struct Case {
    const char* what;
    Bytes format;
    NTSTATUS expected;
    ULONG container = 0, valid = 0;
  };
  // The container comes from block align over channels: align 8 with 2 channels is 4 bytes, so 32
  // bits. The 400-bit case is align 100 over 2 channels = 50 bytes, and 7 bytes over 3 channels is
  // no whole sample.
  const Case cases[] = {
      {"PCM 2 ch, align 8, 24 bits", pcm_format(2, 48000, 8, 24), STATUS_SUCCESS, 32, 24},
      {"extensible 8 ch 32 bits", extensible_format(8, 48000, 32, 32), STATUS_SUCCESS, 32, 32},
      {"extensible 16 bits at 44.1 kHz", extensible_format(2, 44100, 16, 16), STATUS_SUCCESS, 16,
       16},
      {"no channels", pcm_format(0, 48000, 0, 16), STATUS_NOT_SUPPORTED, 0, 0},
      {"9 channels", pcm_format(9, 48000, 36, 32), STATUS_NOT_SUPPORTED, 0, 0},
      {"48 bits", pcm_format(2, 48000, 12, 48), STATUS_NOT_SUPPORTED, 0, 0},
      {"tag 3", pcm_format(2, 48000, 8, 32, 3), STATUS_NOT_SUPPORTED, 0, 0},
      {"a 64-byte format", short_format, STATUS_NOT_SUPPORTED, 0, 0},
      {"block align 0", pcm_format(2, 48000, 0, 16), STATUS_NOT_SUPPORTED, 0, 0},
      {"a 400-bit container", pcm_format(2, 48000, 100, 16), STATUS_NOT_SUPPORTED, 0, 0},
      {"a container that is no whole sample", pcm_format(3, 48000, 7, 16), STATUS_NOT_SUPPORTED,
       0, 0},
      {"8-bit PCM", pcm_format(2, 48000, 2, 8), STATUS_NOT_SUPPORTED, 0, 0},
      {"valid bits above the container", extensible_format(2, 48000, 16, 24),
       STATUS_NOT_SUPPORTED, 0, 0},
      {"an extension too short", short_extension, STATUS_NOT_SUPPORTED, 0, 0},
      {"a rate the bus cannot run", pcm_format(2, 22050, 8, 24), STATUS_NOT_SUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // A proposal on the open pin is judged by the same test.
      auto proposer = open(kRender, extensible_format(2, 48000, 32, 24));
      const ks::SrbOutcome proposal = filter().raw(
          SRB_PROPOSE_DATA_FORMAT, proposer->stream_object(), [&](HW_STREAM_REQUEST_BLOCK& srb) {
            srb.CommandData.OpenFormat =
                reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(c.format.data()));
          });
      EXPECT_EQ(proposal.status, c.expected);
    }
    // Drops what the proposer's open and close sent, so the check below sees only this case's
    // open.
    child.take();
    NTSTATUS status = STATUS_PENDING;
    auto pin = open(kRender, c.format, &status);
    EXPECT_EQ(status, c.expected);
    const std::vector<ChildRequest> sent = child.take();
    // A refused open sends nothing to the bus. An accepted one sends a stream open as its first
    // request, carrying the container and valid bits.
    if (c.expected != STATUS_SUCCESS) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_FALSE(sent.empty());
      ASSERT_EQ(sent[0].code, kova::kIoctlWdmStreamOpen);
      WDM_STREAM opened;
      std::memcpy(&opened, sent[0].record.data(), sizeof(opened));
      EXPECT_EQ(opened.container_bits, c.container);
      EXPECT_EQ(opened.valid_bits, c.valid);
    }
  }

  auto first = open(kRender, pcm_format(2, 48000, 8, 24));
  NTSTATUS status = STATUS_PENDING;
  // While the first render pin is open, a second open is refused with TOO_MANY_NODES.
  EXPECT_EQ(open(kRender, pcm_format(2, 48000, 8, 24), &status), nullptr);
  EXPECT_EQ(status, STATUS_TOO_MANY_NODES);
  first->close();
  // Once the pin is closed, a failure from the child at open surfaces as NOT_SUPPORTED.
  child.open_status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(open(kRender, pcm_format(2, 48000, 8, 24), &status), nullptr);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
}

TEST_P(AudioStreamTest, DataOutsideAcquirePauseAndRunOrAgainstTheFlowIsADeviceError) {
  start();
  auto render = open_data(true);
  // A write on a pin still in STOP ends with a device error.
  auto stopped = render->write({Bytes(32)});
  ASSERT_TRUE(render->wait(stopped));
  EXPECT_EQ(stopped->status, STATUS_IO_DEVICE_ERROR);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // A read on a render pin, even while running, ends with a device error. Neither request reaches
  // the bus.
  auto against = render->read({32});
  ASSERT_TRUE(render->wait(against));
  EXPECT_EQ(against->status, STATUS_IO_DEVICE_ERROR);
  EXPECT_TRUE(calls_of(FakeChild::Call::Submit).empty());
}

TEST_P(AudioStreamTest, EveryHeaderGoesToTheBusAndTheRequestEndsWithItsLast) {
  start();
  auto capture = open_data(false);
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  child.take_calls();
  // Two headers, each submitted with its own header's address as the tag.
  auto request = capture->read({48, 72});
  const auto submits = calls_of(FakeChild::Call::Submit);
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[0].tag, &request->headers[0]);
  EXPECT_EQ(submits[1].tag, &request->headers[1]);
  EXPECT_EQ(submits[0].bytes, 48u);
  // The first header finishes having written 24 of its 48 bytes, filled with 0x11.
  ASSERT_TRUE(child.complete_next(false, 24, 0x11));
  EXPECT_FALSE(capture->wait(request, 100));  // one header is still with the bus
  ASSERT_TRUE(child.complete_next(false, 72, 0x22));
  ASSERT_TRUE(capture->wait(request));
  EXPECT_EQ(request->status, STATUS_SUCCESS);
  EXPECT_EQ(request->data_used(), (std::vector<ULONG>{24, 72}));
  EXPECT_EQ(request->buffers[0][23], 0x11);
  // Byte 24 keeps the buffer's earlier content: only the count the bus reports is used.
  EXPECT_EQ(request->buffers[0][24], 0xA5);  // past what the bus wrote
  EXPECT_EQ(request->buffers[1][71], 0x22);
  // Both headers end a single request, so there is exactly one completion.
  EXPECT_EQ(capture->completions().size(), 1u);

  // A render header stays pending until the bus is done with it; its DataUsed is the caller's.
  auto render = open_data(true);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  auto played = render->write({Bytes(96, 1)});
  EXPECT_FALSE(render->wait(played, 1000));
  ASSERT_TRUE(child.complete_next(true));
  ASSERT_TRUE(render->wait(played));
  EXPECT_EQ(played->status, STATUS_SUCCESS);
  EXPECT_EQ(played->data_used(), (std::vector<ULONG>{96}));
}

TEST_P(AudioStreamTest, HeadersTheBusRefusesOrIsNotOfferedAreSettledByTheStream) {
  start();
  auto render = open_data(true);
  auto capture = open_data(false);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  child.take_calls();

  // Refused: render bytes count as played, a capture buffer comes back as silence.
  child.accept = 0;
  auto refused = render->write({Bytes(128)});
  ASSERT_TRUE(render->wait(refused));
  EXPECT_EQ(refused->status, STATUS_SUCCESS);
  // The refused 128 bytes advance the render position as if played.
  EXPECT_EQ(position(*render).PlayOffset, 128u);
  auto silent = capture->read({48});
  ASSERT_TRUE(capture->wait(silent));
  EXPECT_EQ(silent->status, STATUS_SUCCESS);
  EXPECT_EQ(silent->data_used(), (std::vector<ULONG>{48}));
  EXPECT_EQ(silent->buffers[0], Bytes(48, 0));
  EXPECT_EQ(position(*capture).PlayOffset, 48u);
  EXPECT_EQ(calls_of(FakeChild::Call::Submit).size(), 2u);

  // Without pool for the work item the request ends before the write returns, with the same
  // count; with it, it ends later.
  auto queued = render->write({Bytes(0)});
  // With pool available, a request ends later, so one is still pending when write returns.
  EXPECT_EQ(ks::pin_pending(render->instance()), 1u);
  ASSERT_TRUE(render->wait(queued));
  // With the "OfaW" pool tag failing, the request ends before write returns. Its 32 bytes still
  // count: 128 + 32 = 160.
  kernel.pool().fail_tag(PoolTag("OfaW"), true);
  auto inline_end = render->write({Bytes(32)});
  EXPECT_EQ(ks::pin_pending(render->instance()), 0u);
  kernel.pool().fail_tag(PoolTag("OfaW"), false);
  ASSERT_TRUE(render->wait(inline_end));
  EXPECT_EQ(inline_end->status, STATUS_SUCCESS);
  EXPECT_EQ(position(*render).PlayOffset, 160u);

  // One header taken, the next refused: the request waits for the taken one, and the refused
  // one's bytes count as played.
  child.accept = 1;
  auto mixed = render->write({Bytes(32), Bytes(64)});
  EXPECT_FALSE(render->wait(mixed, 100));
  ASSERT_TRUE(child.complete_next(true));
  ASSERT_TRUE(render->wait(mixed));
  EXPECT_EQ(mixed->status, STATUS_SUCCESS);
  EXPECT_EQ(mixed->data_used(), (std::vector<ULONG>{32, 64}));
  // 160 + 32 + 64 = 224: both the taken and the refused header count once the taken one is
  // completed.
  EXPECT_EQ(position(*render).PlayOffset, 224u);
  EXPECT_EQ(calls_of(FakeChild::Call::Submit).size(), 4u);

  // Not offered at all: a header that only changes the type, and anything during a rebuild.
  child.accept = -1;
  auto type_only = render->write({Bytes(64)}, KSSTREAM_HEADER_OPTIONSF_TYPECHANGED);
  ASSERT_TRUE(render->wait(type_only));
  EXPECT_EQ(type_only->status, STATUS_SUCCESS);
  EXPECT_EQ(type_only->data_used(), (std::vector<ULONG>{0}));
  // During a rebuild a read ends at once with nothing used.
  child.rebuilding = 1;
  auto rebuilding = capture->read({24});
  ASSERT_TRUE(capture->wait(rebuilding));
  EXPECT_EQ(rebuilding->status, STATUS_SUCCESS);
  EXPECT_EQ(rebuilding->data_used(), (std::vector<ULONG>{0}));
  EXPECT_TRUE(calls_of(FakeChild::Call::Submit).empty());
  // Neither position moves for headers that were never offered.
  EXPECT_EQ(position(*render).PlayOffset, 224u);
  EXPECT_EQ(position(*capture).PlayOffset, 48u);
}

TEST_P(AudioStreamTest, AHeaderOfNoWholeFrameIsRefusedAndThePositionStaysInFrames) {
  start();
  // Stereo 32-bit pins: 8-byte frames.
  auto render = open(kRender, extensible_format(2, 48000, 32, 32));
  auto capture = open(kCapture, extensible_format(2, 48000, 32, 32));
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // With accept = 0 a refused header would move the position, so a position still at 0 proves the
  // bad headers never got that far.
  child.accept = 0;  // a refused header counts as moved: the position would take its bytes
  child.take_calls();
  struct Case {
    bool render;
    std::vector<ULONG> sizes;
  };
  // Frames are 8 bytes. Each size list has at least one entry that is not a multiple of 8, and
  // {16, 12} shows that one bad header fails the whole request.
  const Case cases[] = {{true, {1}}, {true, {7}}, {true, {16, 12}},
                        {false, {1}}, {false, {7}}, {false, {12}}, {false, {8, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.render ? "render" : "capture") << " " << c.sizes[0]);
    ks::PinClient& pin = c.render ? *render : *capture;
    ks::DataRequestPtr request;
    if (c.render) {
      std::vector<Bytes> buffers;
      for (ULONG n : c.sizes) buffers.emplace_back(n, 1);
      request = pin.write(buffers);
    } else {
      request = pin.read(c.sizes);
    }
    ASSERT_TRUE(pin.wait(request));
    EXPECT_EQ(request->status, STATUS_INVALID_PARAMETER);
    for (ULONG used : request->data_used()) EXPECT_EQ(used, 0u);
  }
  EXPECT_TRUE(calls_of(FakeChild::Call::Submit).empty());
  EXPECT_EQ(position(*render).PlayOffset, 0u);
  EXPECT_EQ(position(*capture).PlayOffset, 0u);
  // Whole frames still pass.
  auto whole = render->write({Bytes(24)});
  ASSERT_TRUE(render->wait(whole));
  EXPECT_EQ(whole->status, STATUS_SUCCESS);
  EXPECT_EQ(position(*render).PlayOffset, 24u);
}

TEST_P(AudioStreamTest, AReconfiguringBusIsWaitedForAtMostTwoPointTwoSeconds) {
  start();
  auto render = open_data(true);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  child.take_calls();

  // Cleared during the tenth wait: the header goes to the bus after ten waits.
  struct Clear {
    KTIMER timer;
    KDPC dpc;
  } clear;
  // A timer DPC clears the reconfiguring flag from outside the blocked write, with a release
  // store.
  KeInitializeTimer(&clear.timer);
  KeInitializeDpc(
      &clear.dpc,
      [](PKDPC, PVOID flag, PVOID, PVOID) {
        __atomic_store_n(static_cast<volatile UCHAR*>(flag), UCHAR(0), __ATOMIC_RELEASE);
      },
      const_cast<UCHAR*>(&child.reconfiguring));
  child.reconfiguring = 1;
  LARGE_INTEGER due;
  // A negative due time is relative: 1.9 s in 100-ns units.
  due.QuadPart = -19'000'000;  // 1.9 s
  KeSetTimer(&clear.timer, due, &clear.dpc);
  ULONGLONG start_time = KeQueryInterruptTime();
  auto waited = render->write({Bytes(32)});
  // The write blocks in fixed steps. 20,000,000 interrupt-time units (100 ns each) is 2.0 s, so
  // the flag cleared at 1.9 s is seen at the end of the tenth wait, which means steps of 0.2 s.
  EXPECT_EQ(KeQueryInterruptTime() - start_time, 20'000'000u);
  EXPECT_EQ(calls_of(FakeChild::Call::Submit).size(), 1u);
  ASSERT_TRUE(child.complete_next(true));
  ASSERT_TRUE(render->wait(waited));
  EXPECT_EQ(waited->status, STATUS_SUCCESS);

  // Held: the request fails at 2.2 s, having moved nothing, and the pin fails until closed.
  child.reconfiguring = 1;
  const ULONGLONG before = position(*render).PlayOffset;
  start_time = KeQueryInterruptTime();
  auto given_up = render->write({Bytes(32)});
  // Held throughout, it gives up after 22,000,000 units, 2.2 s, which is eleven steps.
  EXPECT_EQ(KeQueryInterruptTime() - start_time, 22'000'000u);
  ASSERT_TRUE(render->wait(given_up));
  EXPECT_EQ(given_up->status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(given_up->data_used(), (std::vector<ULONG>{0}));
  EXPECT_EQ(position(*render).PlayOffset, before);
  // With the flag cleared, the pin stays failed: writes and intersection both return a device
  // error.
  child.reconfiguring = 0;
  auto later = render->write({Bytes(32)});
  ASSERT_TRUE(render->wait(later));
  EXPECT_EQ(later->status, STATUS_IO_DEVICE_ERROR);
  const audio::AudioRange asked = caller_range(32, 48000);
  EXPECT_EQ(intersect(kRender, asked.range.DataRange).first, STATUS_IO_DEVICE_ERROR);
  EXPECT_TRUE(calls_of(FakeChild::Call::Submit).empty());

  // Closing and reopening clears the failure, and the next write reaches the bus.
  EXPECT_EQ(render->close(), STATUS_SUCCESS);
  render = open_data(true);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  auto after_close = render->write({Bytes(32)});
  EXPECT_EQ(calls_of(FakeChild::Call::Submit).size(), 1u);
  ASSERT_TRUE(child.complete_next(true));
  ASSERT_TRUE(render->wait(after_close));
  EXPECT_EQ(after_close->status, STATUS_SUCCESS);
}

TEST_P(AudioStreamTest, TransitionsRunFlushAndKeepThePositionAsTheTableSays) {
  start();
  auto render = open_data(true);
  child.take_calls();
  struct Step {
    KSSTATE to;
    int run;         // -1: no call, else the value
    bool flushes;    // a pending request ends CANCELLED
    bool position;   // kept (else 0)
  };
  // On Vista a move to PAUSE sends no run call; on XP it sends run 0.
  const int pause_run = vista() ? -1 : 0;
  // ACQUIRE and STOP cancel pending requests, PAUSE and RUN keep them, and only STOP resets the
  // position to 0.
  const Step steps[] = {
      {KSSTATE_ACQUIRE, 0, true, true}, {KSSTATE_PAUSE, pause_run, false, true},
      {KSSTATE_RUN, 1, false, true},    {KSSTATE_PAUSE, pause_run, false, true},
      {KSSTATE_ACQUIRE, 0, true, true}, {KSSTATE_STOP, 0, true, false},
  };
  KSSTATE now = KSSTATE_STOP;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << now << " -> " << s.to);
    ks::DataRequestPtr pending;
    // No write is made in STOP, because it would end with a device error.
    if (now != KSSTATE_STOP) pending = render->write({Bytes(32)});
    // Moves the bus position before the reading, so the position that is kept is a non-zero value.
    child.position(true, 1000);
    const ULONGLONG before = position(*render).PlayOffset;
    child.take_calls();
    ASSERT_EQ(render->set_state(s.to), STATUS_SUCCESS);
    const auto runs = calls_of(FakeChild::Call::Run);
    if (s.run < 0) {
      EXPECT_TRUE(runs.empty());
    } else {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].run, BOOLEAN(s.run));
    }
    // Without a run call the running state must be unchanged, so it is compared with itself.
    EXPECT_EQ(child.running(true), s.run < 0 ? child.running(true) : s.run == 1);
    if (pending != nullptr) {
      EXPECT_EQ(render->wait(pending, 100), s.flushes);
      if (s.flushes) {
        EXPECT_EQ(pending->status, STATUS_CANCELLED);
      } else {
        // A request that survived the transition is finished by completing it at the bus.
        ASSERT_TRUE(child.complete_next(true));
        ASSERT_TRUE(render->wait(pending));
      }
    }
    EXPECT_EQ(position(*render).PlayOffset, s.position ? before : 0u);
    now = s.to;
  }
}

TEST_P(AudioStreamTest, CancelAndTimeOutEndOnlyWhatTheBusGivesBack) {
  start();
  auto render = open_data(true);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  auto in_progress = render->write({Bytes(32)});
  auto queued = render->write({Bytes(32)});
  // The bus has started on the first: remove no longer finds it.
  ASSERT_EQ(child.queued(true), 2u);
  FakeChild::Queued started{};
  {
    KIRQL irql;
    KeAcquireSpinLock(&child.node_lock, &irql);
    started = child.queue[1].front();
    child.queue[1].pop_front();
    KeReleaseSpinLock(&child.node_lock, irql);
  }
  // Both cancels return true, but only the queued request ends CANCELLED. The started one waits
  // for the bus.
  EXPECT_TRUE(render->cancel(in_progress));
  EXPECT_TRUE(render->cancel(queued));
  ASSERT_TRUE(render->wait(queued));
  EXPECT_EQ(queued->status, STATUS_CANCELLED);
  EXPECT_FALSE(in_progress->done);
  {
    KIRQL irql;
    KeAcquireSpinLock(&child.node_lock, &irql);
    // The completion callback is called under node_lock, and the started request then ends in
    // success.
    child.opened[1].completed(child.opened[1].context, started.tag, started.bytes);
    KeReleaseSpinLock(&child.node_lock, irql);
  }
  ASSERT_TRUE(render->wait(in_progress));
  EXPECT_EQ(in_progress->status, STATUS_SUCCESS);

  auto capture = open_data(false);
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // Two capture headers of one 24-byte frame each.
  auto overdue = capture->read({24, 24});
  // A time-out ends the request in success with nothing used in either header.
  EXPECT_TRUE(capture->time_out(overdue));
  ASSERT_TRUE(capture->wait(overdue));
  EXPECT_EQ(overdue->status, STATUS_SUCCESS);
  EXPECT_EQ(overdue->data_used(), (std::vector<ULONG>{0, 0}));
}

TEST_P(AudioStreamTest, CloseSendsTheDirectionAndAlwaysEndsThePin) {
  start();
  for (const NTSTATUS answer : {STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST,
                                STATUS_DELETE_PENDING, STATUS_UNSUCCESSFUL}) {
    for (const bool render : {true, false}) {
      SCOPED_TRACE(::testing::Message() << std::hex << answer << (render ? " render" : " capture"));
      auto pin = open_data(render);
      child.take();
      child.close_status = answer;
      // No packet can be had at close: the one taken at open serves.
      kernel.pool().fail_tag(PoolTag("Irp "), true);
      EXPECT_EQ(pin->close(), STATUS_SUCCESS);
      kernel.pool().fail_tag(PoolTag("Irp "), false);
      const std::vector<ChildRequest> sent = child.take();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].code, kova::kIoctlWdmStreamClose);
      uint32_t word = 0xFF;
      std::memcpy(&word, sent[0].record.data(), sizeof(word));
      // The close record's first word is 1 for render and 0 for capture.
      EXPECT_EQ(word, render ? 1u : 0u);
      child.close_status = STATUS_SUCCESS;
      // The pin reopens after every close, whatever status the child gave.
      EXPECT_NE(open_data(render), nullptr);  // it reopens
    }
  }
  // Closing a data pin that is not open does nothing.
  child.take();
  ks::StreamFilter f = filter();
  // The raw render stream is not open, so close answers TOO_MANY_NODES and sends nothing.
  EXPECT_EQ(f.close_pin(f.raw_stream(kRender)), STATUS_TOO_MANY_NODES);
  EXPECT_TRUE(child.take().empty());
}

TEST_P(AudioStreamTest, PositionAndFramingProperties) {
  start();
  auto render = open_data(true);
  // Two advances of 0xFFFFFFF0 add up to 0x1FFFFFFE0, so the position is kept past 32 bits.
  child.position(true, 0xFFFFFFF0u);
  child.position(true, 0xFFFFFFF0u);
  const KSAUDIO_POSITION at = position(*render);
  EXPECT_EQ(at.PlayOffset, 0x1FFFFFFE0ull);
  EXPECT_EQ(at.WriteOffset, 0x1FFFFFFE0ull);

  KSPROPERTY framing{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 0};
  KSALLOCATOR_FRAMING answer{};
  ULONG returned = 0;
  ASSERT_EQ(render->get_property(&framing, sizeof(framing), &answer, sizeof(answer), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(answer));
  EXPECT_EQ(answer.OptionsFlags, 0x80000003u);
  EXPECT_EQ(answer.Frames, 4u);
  // The frame size is the 32-byte render frame times 84, and there are 4 frames.
  EXPECT_EQ(answer.FrameSize, 32u * 84);
  // A position property shorter than a whole KSPROPERTY is refused by the class.
  KSPROPERTY short_position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, 0};
  KSAUDIO_POSITION unused{};
  // 16 bytes covers only the property's set GUID, not its id and flags.
  EXPECT_EQ(render->get_property(&short_position, 16, &unused, sizeof(unused)),
            STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace orvane::audio_test
