// The AC-3 filter on the fake child, on Vista and on earlier Windows: how it is found, its
// intersection and format test, its sizes, the hand-over of the bus driver's one AC-3 client
// between PCM and AC-3 streams, the data path from the port's copies to the client's submits,
// and teardown while the data path is busy.
#include <atomic>

#include "ac3_filter_fixture.h"
#include "kernel/emu/Pool.h"
#include "test_support/system_thread.h"

namespace orvane::midi_test {
namespace {

using orvane::testing::SystemThread;
using midi::Ac3Stream;
using midi::kAc3BufferSize;

// Formats an NTSTATUS as 0x plus eight hex digits, so a failing EXPECT_EQ prints both codes in the
// form they are usually read, not as signed decimals.
std::string status_text(NTSTATUS status) {
  char text[16];
  // The 16-byte buffer holds "0x", eight digits and the terminator (11 characters), so the
  // unsigned value is never cut short.
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

using Ac3Filter = Ac3FilterTest;
// Every Ac3Filter test runs once per platform value, and each run is named "Vista" or "Earlier" by
// the same >= kVista test that vista() uses.
INSTANTIATE_TEST_SUITE_P(Platforms, Ac3Filter, ::testing::Values(kVista, kEarlier),
                         [](const auto& param) { return param.param >= kVista ? "Vista" : "Earlier"; });

// start_node already found the filter under the render category; this test adds that it appears
// exactly once under the audio category and has the pin count of its platform.
TEST_P(Ac3Filter, IsFoundAsAnAudioRendererWithThePinsOfItsPlatform) {
  start_node();
  const PCFILTER_DESCRIPTOR* descriptor = f().descriptor();
  ASSERT_NE(descriptor, nullptr);
  // Two pins on Vista and four on earlier Windows, which is why ac3_pin() is 0 on one platform and
  // 2 on the other.
  EXPECT_EQ(descriptor->PinCount, vista() ? 2u : 4u);
  EXPECT_EQ(descriptor->CategoryCount, 0u);
  size_t audio = 0;
  for (ks::WaveFilter& found : ks::WaveFilter::find(KSCATEGORY_AUDIO))
    audio += found.name() == u"OrvaneFirewireAc3";
  // Counting matches rather than stopping at the first one means a second registration under the
  // same name would give 2 and fail.
  EXPECT_EQ(audio, 1u);
  // The MIDI filters' client does not see the wave subdevice.
  EXPECT_TRUE(filters().empty());
}

// ---- intersection -----------------------------------------------------------------------------

struct IntersectionCase {
  // Shown through SCOPED_TRACE, so a failing row can be identified.
  const char* name;
  // The data range that is handed in; GUID_NULL in a field acts as a wildcard.
  GUID major, sub, specifier;
  // The output length passed to DataRangeIntersection; 0 makes the call a pure size query with a
  // null buffer.
  ULONG output;
  // When true, the call asks about pin 1 instead of ac3_pin().
  bool other_pin;
  // The expected status on each platform; only the "pcm" row differs between them.
  NTSTATUS vista, earlier;
  ULONG size;  // result length expected (0: not looked at)
};

// Each row calls the miniport's DataRangeIntersection directly, past the port, so the statuses
// checked are the miniport's own answers.
TEST_P(Ac3Filter, IntersectionAnswersAsItsTableSays) {
  start_node();
  const GUID audio = KSDATAFORMAT_TYPE_AUDIO, ac3 = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
             wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ds = KSDATAFORMAT_SPECIFIER_DSOUND,
             any = GUID_NULL;
  // 82 is a 64-byte KSDATAFORMAT header plus an 18-byte WAVEFORMATEX. 90 adds the 8 bytes that a
  // DSOUND format puts between them, the same layout format_bytes writes. A size query reports one
  // of these lengths with STATUS_BUFFER_OVERFLOW.
  const IntersectionCase cases[] = {
      {"wildcards", any, any, wfx, 82, false, STATUS_SUCCESS, STATUS_SUCCESS, 82},
      {"ac3 wave", audio, ac3, any, 82, false, STATUS_SUCCESS, STATUS_SUCCESS, 82},
      {"dsound short", audio, ac3, ds, 82, false, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, 0},
      {"dsound", audio, ac3, ds, 90, false, STATUS_SUCCESS, STATUS_SUCCESS, 90},
      {"size query wave", any, any, wfx, 0, false, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, 82},
      {"size query dsound", any, any, ds, 0, false, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, 90},
      {"not audio", KSDATAFORMAT_TYPE_MUSIC, any, wfx, 82, false, STATUS_NO_MATCH, STATUS_NO_MATCH, 0},
      {"specifier none", audio, ac3, KSDATAFORMAT_SPECIFIER_NONE, 82, false, STATUS_NO_MATCH,
       STATUS_NO_MATCH, 0},
      {"pcm", audio, KSDATAFORMAT_SUBTYPE_PCM, wfx, 82, false, STATUS_NOT_IMPLEMENTED,
       STATUS_NO_MATCH, 0},
      {"other pin", any, any, wfx, 82, true, STATUS_NOT_IMPLEMENTED, STATUS_NOT_IMPLEMENTED, 0},
  };
  for (const IntersectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are FormatSize, Flags, SampleSize and Reserved, followed by the row's major, sub
    // and specifier GUIDs.
    KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, c.major, c.sub, c.specifier};
    // Eight spare 0xEE bytes after the requested length let the last check catch any write past
    // the result; they also keep the vector non-empty for size queries.
    std::vector<uint8_t> result(c.output + 8, 0xEE);
    ULONG size = 0;
    const ULONG pin = c.other_pin ? 1 : ac3_pin();
    const NTSTATUS status = miniport()->DataRangeIntersection(
        pin, &range, nullptr, c.output, c.output == 0 ? nullptr : result.data(), &size);
    EXPECT_EQ(status_text(status), status_text(vista() ? c.vista : c.earlier));
    // Rows with size 0 do not look at the reported length.
    if (c.size != 0) {
      EXPECT_EQ(size, c.size);
    }
    // Only successful rows have a format to inspect.
    if (status != STATUS_SUCCESS) continue;
    KSDATAFORMAT header;
    std::memcpy(&header, result.data(), sizeof(header));
    EXPECT_EQ(header.FormatSize, c.size);
    EXPECT_EQ(header.SampleSize, 4u);
    EXPECT_TRUE(header.SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
    // Only DSOUND rows produce a 90-byte result, so the size is enough to pick the layout.
    const bool dsound = c.size == 90;
    if (dsound) {
      // In the DSOUND layout the 8 bytes between the header and the WAVEFORMATEX must come back
      // zeroed.
      const uint8_t zero[8] = {};
      EXPECT_EQ(std::memcmp(result.data() + 64, zero, 8), 0) << "Flags and Control";
    }
    WAVEFORMATEX format;
    std::memcpy(&format, result.data() + (dsound ? 72 : 64), sizeof(format));
    EXPECT_EQ(format.wFormatTag, 0x92);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.nSamplesPerSec, 48000u);
    // 192000 = 48000 samples/s times nBlockAlign 4, which is 2 channels times 16 bits / 8.
    EXPECT_EQ(format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(format.wBitsPerSample, 16);
    EXPECT_EQ(format.cbSize, 0);
    // result[c.size] is the first guard byte, so it must still hold its 0xEE fill.
    EXPECT_EQ(result[c.size], 0xEE) << "nothing written past the result";
  }
}

// This test goes through the port's intersection handler on pin 0. On Vista the table above shows
// the miniport returning STATUS_NOT_IMPLEMENTED for a PCM range on that pin, so the success seen
// here comes from the port.
TEST_P(Ac3Filter, ThePortIntersectsThePcmRangeItselfWhereTheMiniportLeavesIt) {
  start_node();
  KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  std::vector<uint8_t> bytes(sizeof(range));
  std::memcpy(bytes.data(), &range, sizeof(range));
  std::vector<uint8_t> result;
  ULONG size = 0;
  // The port is given an 84-byte output buffer and must fill exactly that many bytes.
  ASSERT_EQ(f().intersect(0, bytes, 84, &result, &size), STATUS_SUCCESS);
  ASSERT_EQ(size, 84u);
  WAVEFORMATEX format;
  std::memcpy(&format, result.data() + 64, sizeof(format));
  EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(format.nChannels, 2);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_EQ(format.nSamplesPerSec, 48000u);
  // The intersected format opens the PCM pin.
  EXPECT_TRUE(open(pcm_pin(), result));
}

// ---- format test ------------------------------------------------------------------------------

TEST_P(Ac3Filter, StreamFormatsAreTestedAsOneTable) {
  // Each row opens a pin through the port with the bytes format_bytes builds for it, so the port's
  // checks and the miniport's format test both apply.
  start_node();
  struct Case {
    const char* name;
    FormatSpec spec;
    NTSTATUS expect;
  };
  FormatSpec pcm;
  pcm.tag = WAVE_FORMAT_PCM;
  // Copies a spec, applies one change and returns the copy, so each row spoils a single field of
  // the default AC-3 spec or of the PCM spec.
  auto with = [](FormatSpec spec, auto change) {
    change(spec);
    return spec;
  };
  // Some of the spoiled values: "byte rate" gives 192004 instead of 192000. "short FormatSize"
  // declares 81 bytes while 82 are handed over. "dsound at 82" declares a DSOUND format at the
  // 82-byte length instead of 90. The high PCM byte rate is 192000 + 20,000,000.
  const Case cases[] = {
      {"ac3 82", {}, STATUS_SUCCESS},
      {"ac3 dsound 90", with(FormatSpec{}, [](FormatSpec& s) { s.dsound = true; }), STATUS_SUCCESS},
      {"pcm 16-bit stereo 48000", pcm, STATUS_SUCCESS},
      {"ac3 44100", with(FormatSpec{}, [](FormatSpec& s) { s.rate = 44100; }), STATUS_INVALID_PARAMETER},
      {"ac3 24 bits", with(FormatSpec{}, [](FormatSpec& s) { s.bits = 24; }), STATUS_INVALID_PARAMETER},
      {"pcm 12 bits", with(pcm, [](FormatSpec& s) { s.bits = 12; }), STATUS_INVALID_PARAMETER},
      {"pcm 8 bits", with(pcm, [](FormatSpec& s) { s.bits = 8; }), STATUS_INVALID_PARAMETER},
      {"pcm mono", with(pcm, [](FormatSpec& s) { s.channels = 1; }), STATUS_INVALID_PARAMETER},
      {"pcm 44100", with(pcm, [](FormatSpec& s) { s.rate = 44100; }), STATUS_INVALID_PARAMETER},
      {"3 channels", with(pcm, [](FormatSpec& s) { s.channels = 3; }), STATUS_INVALID_PARAMETER},
      {"cbSize", with(FormatSpec{}, [](FormatSpec& s) { s.cb_size = 2; }), STATUS_INVALID_PARAMETER},
      {"short FormatSize", with(FormatSpec{}, [](FormatSpec& s) { s.size_delta = -1; }),
       STATUS_INVALID_PARAMETER},
      {"dsound at 82", with(FormatSpec{}, [](FormatSpec& s) { s.dsound = true; s.size_delta = -8; }),
       STATUS_INVALID_PARAMETER},
      {"byte rate", with(FormatSpec{}, [](FormatSpec& s) { s.avg_delta = 4; }), STATUS_INVALID_PARAMETER},
      {"pcm byte rate above 10^7", with(pcm, [](FormatSpec& s) { s.avg_delta = 20'000'000; }),
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PCM tags go to pcm_pin() and every other tag to ac3_pin(); on Vista both are pin 0.
    const ULONG pin = c.spec.tag == WAVE_FORMAT_PCM ? pcm_pin() : ac3_pin();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ks::WavePortPinPtr opened = f().open_pin(pin, format_bytes(c.spec), &status);
    EXPECT_EQ(status_text(status), status_text(c.expect));
    // A pin object must exist exactly when the status is success.
    EXPECT_EQ(opened != nullptr, c.expect == STATUS_SUCCESS);
  }
  // Nothing of the refused formats is left registered.
  EXPECT_EQ(child.registered().context, nullptr);
}

// Once one AC-3 stream is open, the miniport itself must refuse a second stream of that kind.
TEST_P(Ac3Filter, ASecondStreamOfAKindIsRefused) {
  start_node();
  ks::WavePortPinPtr first = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(first);
  // Past the port's instance count, straight to the miniport.
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  std::vector<uint8_t> format = ac3_format();
  // Two KSDATAFORMATs give 128 properly aligned bytes, enough to hold the 82-byte format.
  std::vector<KSDATAFORMAT> aligned(2);
  std::memcpy(aligned.data(), format.data(), format.size());
  // On refusal the stream and DMA channel out-pointers must be left null.
  EXPECT_EQ(miniport()->NewStream(&stream, nullptr, NonPagedPool, ac3_pin(), FALSE, aligned.data(),
                                  &dma, &group),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(dma, nullptr);
}

TEST_P(Ac3Filter, SetFormatTakesOnlyTheFormatTheStreamWasOpenedWith) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  // The same aligned-copy trick as above, turning the format bytes into something SetFormat can
  // take.
  auto as_format = [](const std::vector<uint8_t>& bytes) {
    std::vector<KSDATAFORMAT> aligned(2);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    return aligned;
  };
  auto same = as_format(ac3_format());
  auto pcm = as_format(pcm_format());
  FormatSpec zero_rate;
  // A zero rate also makes nAvgBytesPerSec zero in format_bytes.
  zero_rate.rate = 0;
  auto broken = as_format(format_bytes(zero_rate));
  EXPECT_EQ(pin->stream()->SetFormat(same.data()), STATUS_SUCCESS);
  EXPECT_EQ(pin->stream()->SetFormat(pcm.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(pin->stream()->SetFormat(broken.data()), STATUS_INVALID_PARAMETER);
  // Once the pin is running, even the identical format is refused, with
  // STATUS_INVALID_DEVICE_REQUEST instead of STATUS_INVALID_PARAMETER.
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(pin->stream()->SetFormat(same.data()), STATUS_INVALID_DEVICE_REQUEST);
  // The normalisation still has its rate.
  LONGLONG position = 192000;
  EXPECT_EQ(pin->stream()->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10'000'000);
}

// ---- sizes ------------------------------------------------------------------------------------

TEST_P(Ac3Filter, SizesFollowTheStreamsOwnFormat) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  // 1920 = 192000 B/s times 0.010 s.
  EXPECT_EQ(pin->notification_bytes(), 1920u);  // 48 kHz, 16-bit stereo, 10 ms
  LONGLONG position = 192000;
  ASSERT_EQ(pin->stream()->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10'000'000);
  // The DMA buffer is allocated at kAc3BufferSize, and that is also its maximum.
  EXPECT_EQ(pin->dma()->BufferSize(), kAc3BufferSize);
  EXPECT_EQ(pin->dma()->MaximumBufferSize(), kAc3BufferSize);
  std::vector<uint8_t> block(16, 0x55);
  // Silence fills the block with zero bytes.
  pin->stream()->Silence(block.data(), ULONG(block.size()));
  EXPECT_EQ(block, std::vector<uint8_t>(16, 0));
}

TEST_P(Ac3Filter, AnEmptyBufferIsRefusedOrAnswersPositionZero) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // ac3_play reports bytes as played by the client; with a buffer present, GetPosition answers the
  // played offset.
  child.ac3_play(1000);
  ULONG position = 0;
  ASSERT_EQ(pin->stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 1000u);
  // A zero size is ignored and the size stays kAc3BufferSize, while a smaller nonzero size is
  // taken.
  pin->dma()->SetBufferSize(0);
  EXPECT_EQ(pin->dma()->BufferSize(), kAc3BufferSize);
  pin->dma()->SetBufferSize(512);
  EXPECT_EQ(pin->dma()->BufferSize(), 512u);
  pin->dma()->FreeBuffer();
  EXPECT_EQ(pin->dma()->SystemAddress(), nullptr);
  EXPECT_EQ(pin->dma()->BufferSize(), 0u);
  // The played report arrives after FreeBuffer; the position must then read 0 rather than use a
  // buffer that is gone.
  child.ac3_play(1000);  // the position callback finds no buffer
  EXPECT_EQ(pin->stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 0u);
  // Runs the port's periodic service for 30 ms with no buffer, so any use of the freed buffer by
  // the service would show up during the test.
  run_ms(30);  // the port keeps servicing without a buffer
}

// The test expects the play offset to wrap at 90112 bytes.
TEST_P(Ac3Filter, ThePlayOffsetWrapsAtTheBufferSizeAndAcrossFourGigabytes) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ULONG position = 0;
  // 90108 + 8 = 90116 bytes played in total, and 90116 mod 90112 = 4.
  child.ac3_play(90112 - 4);
  child.ac3_play(8);
  ASSERT_EQ(pin->stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 4u);
  uint64_t total = 90112 + 4;
  // Three reports of 0xFFFFFFF0 bytes push the running total past 2^32 several times. The expected
  // value is worked out in 64 bits, so it still matches when the reported counts overflow a ULONG.
  for (int i = 0; i < 3; ++i) {
    child.ac3_play(0xFFFFFFF0u);
    total += 0xFFFFFFF0u;
  }
  ASSERT_EQ(pin->stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, ULONG(total % 90112));
}

// ---- hand-over (earlier Windows: one pin per kind) ------------------------------------------

class Ac3HandOver : public Ac3FilterTest {};
// Runs only on earlier Windows, where PCM (pin 0) and AC-3 (pin 2) are separate pins that share
// the bus driver's one AC-3 client.
INSTANTIATE_TEST_SUITE_P(Earlier, Ac3HandOver, ::testing::Values(kEarlier));

TEST_P(Ac3HandOver, AnAc3StreamAloneRegistersRunsStopsAndCloses) {
  start_node();
  ks::WavePortPinPtr ac3 = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(ac3);
  std::vector<BusStep> steps = bus_steps();
  // The open record carries ac3_data 1 and a non-null context.
  ASSERT_EQ(steps.size(), 1u);  // nothing held, so nothing to close first
  EXPECT_TRUE(steps[0].open);
  EXPECT_EQ(steps[0].value, 1u);
  EXPECT_NE(steps[0].context, nullptr);
  // The port walks through PAUSE on the way up.
  ASSERT_EQ(ac3->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(client_calls(), (std::vector<std::string>{"run0", "run1"}));
  const auto log = kernel.debug_output();
  // The debug log must contain the KSSTATE_RUN line.
  EXPECT_NE(std::find(log.begin(), log.end(), "KSSTATE_RUN\n"), log.end());
  ASSERT_EQ(ac3->set_state(KSSTATE_STOP), STATUS_SUCCESS);
  // Stopping reports run0 twice, once for PAUSE and once for STOP, then removes the client.
  EXPECT_EQ(client_calls(), (std::vector<std::string>{"run0", "run0", "remove"}));
  ac3.reset();
  steps = bus_steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].open);
  // A close record carries the kind word, here kVESK_KOVA_WDM_STREAM_AC3.
  EXPECT_EQ(steps[0].value, kVESK_KOVA_WDM_STREAM_AC3);
  EXPECT_EQ(child.registered().context, nullptr);
}

TEST_P(Ac3HandOver, APcmStreamGetsItsRegistrationBackAndRunsOnlyInRun) {
  // Each pass runs with the PCM stream in a different state; the filter is started only on the
  // first pass, because wave stays set.
  for (KSSTATE pcm_state : {KSSTATE_RUN, KSSTATE_PAUSE}) {
    SCOPED_TRACE(pcm_state == KSSTATE_RUN ? "running" : "paused");
    if (!wave) start_node();
    ks::WavePortPinPtr pcm = open(pcm_pin(), pcm_format());
    ASSERT_TRUE(pcm);
    ASSERT_EQ(pcm->set_state(pcm_state), STATUS_SUCCESS);
    const PVOID pcm_context = child.registered().context;
    ASSERT_NE(pcm_context, nullptr);
    // A PCM registration has ac3_data 0, unlike the AC-3 open's 1.
    EXPECT_EQ(child.registered().ac3_data, 0u);
    // Drains the logs so the checks below see only what the AC-3 open causes.
    bus_steps();
    client_calls();

    ks::WavePortPinPtr ac3 = open(ac3_pin(), ac3_format());
    ASSERT_TRUE(ac3);
    std::vector<BusStep> steps = bus_steps();
    // The PCM registration is closed first and the AC-3 one is opened after it.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_FALSE(steps[0].open);  // the PCM registration ends first
    EXPECT_TRUE(steps[1].open);
    EXPECT_EQ(steps[1].value, 1u);
    EXPECT_NE(child.registered().context, pcm_context);

    // Closing the AC-3 stream closes its registration, then re-opens the PCM one with the PCM
    // context and ac3_data 0.
    ac3.reset();
    steps = bus_steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_FALSE(steps[0].open);
    EXPECT_TRUE(steps[1].open);
    EXPECT_EQ(steps[1].context, pcm_context) << "registered with itself as context";
    EXPECT_EQ(steps[1].value, 0u);
    EXPECT_EQ(child.registered().context, pcm_context);
    const std::vector<std::string> calls = client_calls();
    // A running PCM stream is started again with run1, but a paused one gets no run call.
    EXPECT_EQ(calls, pcm_state == KSSTATE_RUN ? std::vector<std::string>{"run1"}
                                              : std::vector<std::string>{});
    // Closes the PCM stream and drains both logs so the next pass starts with nothing registered.
    pcm.reset();
    bus_steps();
    client_calls();
  }
}

// The AC-3 stream is already running and registered; this test checks that a PCM stream opened
// beside it leaves it alone.
TEST_P(Ac3HandOver, APcmStreamBesideAc3NeitherStopsNorClosesIt) {
  start_node();
  ks::WavePortPinPtr ac3 = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(ac3);
  ASSERT_EQ(ac3->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  const PVOID ac3_context = child.registered().context;
  bus_steps();
  client_calls();

  ks::WavePortPinPtr pcm = open(pcm_pin(), pcm_format());
  ASSERT_TRUE(pcm);
  ULONG position = 0;
  ASSERT_EQ(pcm->stream()->GetPosition(&position), STATUS_SUCCESS);
  // Before RUN the PCM position is 0.
  EXPECT_EQ(position, 0u) << "before RUN";
  ASSERT_EQ(pcm->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // 3840 bytes is 20 ms at 192000 B/s.
  ASSERT_EQ(pcm->write(std::vector<uint8_t>(3840, 0x11)), STATUS_PENDING);
  run_ms(50);
  // Its data goes nowhere; its position follows the clock: 50 ms at 192000 B/s.
  for (const Ac3Call& call : child.take_ac3_calls()) {
    if (call.kind == Ac3Call::Submit) {
      EXPECT_NE(call.bytes.front(), 0x11) << "PCM data reached the client";
    }
  }
  ASSERT_EQ(pcm->stream()->GetPosition(&position), STATUS_SUCCESS);
  // 50 ms at 192000 B/s is 9600 bytes. The test allows 192 bytes (1 ms) below that and one
  // 1920-byte notification above it.
  EXPECT_GE(position, 9600u - 192u);
  EXPECT_LE(position, 9600u + 1920u);
  // The 3840-byte write ends well before 9600 bytes, so the clock must already have completed it.
  EXPECT_EQ(pcm->take_done().size(), 1u) << "the clock plays its write out";

  ASSERT_EQ(pcm->set_state(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pcm->set_state(KSSTATE_STOP), STATUS_SUCCESS);
  pcm.reset();
  // Closing the PCM stream causes no client call and no bus request, and the AC-3 registration
  // stays.
  EXPECT_EQ(client_calls(), std::vector<std::string>{});
  EXPECT_TRUE(bus_steps().empty());
  EXPECT_EQ(child.registered().context, ac3_context);
  // The AC-3 stream still plays.
  ASSERT_EQ(ac3->write(std::vector<uint8_t>(1920, 0x22)), STATUS_PENDING);
  run_ms(5);
  const std::vector<Ac3Call> calls = child.take_ac3_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Ac3Call::Submit);
}

TEST_P(Ac3HandOver, TheAc3CloseRegistersTheCurrentPcmStreamNotAnEarlierOne) {
  start_node();
  // pcm1 is opened and closed first, so any context it left behind is stale.
  ks::WavePortPinPtr pcm1 = open(pcm_pin(), pcm_format());
  ASSERT_TRUE(pcm1);
  pcm1.reset();
  ks::WavePortPinPtr ac3 = open(ac3_pin(), ac3_format());
  ks::WavePortPinPtr pcm2 = open(pcm_pin(), pcm_format());
  ASSERT_TRUE(ac3 && pcm2);
  bus_steps();
  ac3.reset();
  const std::vector<BusStep> steps = bus_steps();
  // Closing the AC-3 stream gives a close record followed by an open record.
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_TRUE(steps[1].open);
  EXPECT_EQ(steps[1].context, child.registered().context);
  EXPECT_NE(child.registered().context, nullptr);
  // The second PCM stream is the one now called back: a played report moves its position.
  child.ac3_play(400);
  ULONG position = 0;
  ASSERT_EQ(pcm2->stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 400u);
}

TEST_P(Ac3HandOver, ARefusedOpenIsNotSupportedAndKeepsThePcmRegistration) {
  start_node();
  ks::WavePortPinPtr pcm = open(pcm_pin(), pcm_format());
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  const PVOID pcm_context = child.registered().context;
  client_calls();
  // The child fails stream opens until the hook below turns the status back to success.
  child.stream_open_status = STATUS_UNSUCCESSFUL;
  int opens = 0;
  // The hook runs after each request and restores success after the first open request. The AC-3
  // open therefore fails, and the PCM re-open that follows it succeeds.
  child.after_request = [&](ULONG code, NTSTATUS) {
    // Only the AC-3 open is refused; the PCM stream's comes back.
    if (code == kova::kIoctlWdmStreamOpen && ++opens == 1) child.stream_open_status = STATUS_SUCCESS;
  };
  // The miniport reports STATUS_NOT_SUPPORTED to the caller, not the child's STATUS_UNSUCCESSFUL.
  EXPECT_FALSE(open(ac3_pin(), ac3_format(), STATUS_NOT_SUPPORTED));
  child.after_request = nullptr;
  EXPECT_EQ(child.registered().context, pcm_context);
  // The running PCM stream is started again with a single run1 after getting its registration
  // back.
  EXPECT_EQ(client_calls(), std::vector<std::string>{"run1"});
  // The kind is free again.
  EXPECT_TRUE(open(ac3_pin(), ac3_format()));
}

// ---- data path --------------------------------------------------------------------------------

TEST_P(Ac3Filter, CopiesReachTheClientInNotificationSizedChunksInOrder) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  client_calls();
  std::vector<uint8_t> data(5000);
  // The pattern i*7 + i/256 does not repeat within 256 bytes, so a dropped, repeated or reordered
  // chunk changes the collected bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 256);
  std::vector<uint8_t> destination(5000, 0xEE);
  KIRQL irql;
  // CopyTo is called at DISPATCH_LEVEL, like a DPC-time call from the port.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  pin->dma()->CopyTo(destination.data(), data.data(), 5000);
  KeLowerIrql(irql);
  run_ms(10);
  std::vector<size_t> sizes;
  std::vector<uint8_t> sent;
  for (const Ac3Call& call : child.take_ac3_calls()) {
    ASSERT_EQ(call.kind, Ac3Call::Submit);
    // Every submit must arrive at PASSIVE_LEVEL, so sending to the client is deferred out of the
    // CopyTo call.
    EXPECT_EQ(call.irql, PASSIVE_LEVEL);
    sizes.push_back(call.bytes.size());
    sent.insert(sent.end(), call.bytes.begin(), call.bytes.end());
  }
  // 5000 = 1920 + 1920 + 1160: whole notification-sized chunks, then the remainder.
  EXPECT_EQ(sizes, (std::vector<size_t>{1920, 1920, 1160}));
  EXPECT_EQ(sent, data);
  // The destination buffer stays untouched; the bytes go only to the client.
  EXPECT_EQ(destination, std::vector<uint8_t>(5000, 0xEE)) << "the buffer is not written";
}

TEST_P(Ac3Filter, ManyCopiesKeepTheirOrderAcrossWorkers) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  client_calls();
  std::vector<uint8_t> data(64 * 700);
  // Each 700-byte block is filled with its own index (0 to 63), so the joined submits equal the
  // data only if the 64 copies kept their order.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 700);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // A null destination is passed, since the destination is never written.
  for (size_t i = 0; i < 64; ++i) pin->dma()->CopyTo(nullptr, data.data() + i * 700, 700);
  KeLowerIrql(irql);
  run_ms(50);
  std::vector<uint8_t> sent;
  for (const Ac3Call& call : child.take_ac3_calls())
    sent.insert(sent.end(), call.bytes.begin(), call.bytes.end());
  EXPECT_EQ(sent, data);
}

TEST_P(Ac3Filter, NothingIsSentWhenStoppedOrWithoutNotificationSize) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  std::vector<uint8_t> data(3000, 1);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  // Copies made before RUN must send nothing.
  pin->dma()->CopyTo(nullptr, data.data(), 3000);  // stopped
  KeLowerIrql(irql);
  run_ms(10);
  EXPECT_TRUE(client_calls().empty());
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  client_calls();
  ULONG framing = 0;
  // A notification frequency of 0 gives a framing size of 0; copies made after that must also send
  // nothing, even while running.
  pin->stream()->SetNotificationFreq(0, &framing);
  EXPECT_EQ(framing, 0u);
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  pin->dma()->CopyTo(nullptr, data.data(), 3000);
  KeLowerIrql(irql);
  run_ms(10);
  EXPECT_TRUE(client_calls().empty());
}

TEST_P(Ac3Filter, WritesCompleteAsTheClientReportsThemPlayed) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ULONG first = 0, second = 0;
  // Two 6144-byte writes whose completion ids are kept so the order of completion can be checked.
  ASSERT_EQ(pin->write(std::vector<uint8_t>(6144, 1), &first), STATUS_PENDING);
  ASSERT_EQ(pin->write(std::vector<uint8_t>(6144, 2), &second), STATUS_PENDING);
  run_ms(5);
  size_t submitted = 0;
  for (const Ac3Call& call : child.take_ac3_calls())
    if (call.kind == Ac3Call::Submit) submitted += call.bytes.size();
  // All 12288 bytes are submitted within 5 ms, but none completes until the client reports them
  // played.
  EXPECT_EQ(submitted, 12288u);
  EXPECT_TRUE(pin->take_done().empty());
  child.ac3_play(6144);
  run_ms(1);
  std::vector<ks::WaveWriteDone> done = pin->take_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, first);
  child.ac3_play(6144);
  run_ms(1);
  done = pin->take_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, second);
  EXPECT_EQ(pin->played_bytes(), 12288u);
  // 12288 bytes at 192000 B/s is 64 ms, or 640,000 units of 100 ns.
  EXPECT_EQ(pin->played_time(), 12288 * 10'000'000LL / 192000);
}

TEST_P(Ac3Filter, RefusedChunksCountAsPlayedSoWritesStillComplete) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  // The client refuses every submit from here on.
  child.submit_accept = false;
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin->write(std::vector<uint8_t>(6144, 3)), STATUS_PENDING);
  run_ms(40);
  // The refused bytes still count as played, so the write completes.
  EXPECT_EQ(pin->take_done().size(), 1u);
  // With nothing to play the periodic service fills silence rather than waiting.
  EXPECT_GT(pin->silenced(), 0u);
  // More than two notifications in 40 ms show the periodic service kept running while the client
  // refused the data.
  EXPECT_GT(f().notifications(), 2u);
}

// ---- teardown ---------------------------------------------------------------------------------

TEST_P(Ac3Filter, CloseWaitsForASubmitInProgress) {
  start_node();
  ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::atomic<int> in_submit{0};
  // Each submit counts itself, then blocks until release is signalled, which keeps a work item
  // busy inside the client.
  child.on_submit = [&] {
    ++in_submit;
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  };
  ASSERT_EQ(pin->write(std::vector<uint8_t>(4000, 5)), STATUS_PENDING);
  run_ms(2);
  // Exactly one submit is in progress when the close begins.
  ASSERT_EQ(in_submit.load(), 1);
  std::atomic<bool> closed{false};
  // The close blocks, so it runs on its own system thread while this thread controls the release.
  SystemThread closer([&] {
    pin.reset();
    closed = true;
  });
  run_ms(20);
  // The close must still be waiting after 20 ms.
  EXPECT_FALSE(closed.load()) << "the close waits for the work item";
  // Releasing the submit lets the work item finish so the close can return.
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  run_ms(20);
  closer.join();
  EXPECT_TRUE(closed.load());
  child.on_submit = nullptr;
  // No pool blocks with the counted tag are left once the stream is closed.
  EXPECT_EQ(blocks("MSVD"), 0u);
}

TEST_P(Ac3Filter, CloseAfterFreeBufferOrWithAQueuedDpcLeavesNothing) {
  start_node();
  // The two passes differ only in what the hook does to the buffer right before release: free it,
  // or shrink it to 100 bytes.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "FreeBuffer" : "SetBufferSize");
    ks::WavePortPinPtr pin = open(ac3_pin(), ac3_format());
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
    // The hook runs on the pin's DMA channel just before the pin releases it.
    pin->before_release([variant](PDMACHANNEL dma) {
      if (variant == 0)
        dma->FreeBuffer();
      else
        dma->SetBufferSize(100);
    });
    // The played report queues a Notify that is still pending when the close runs.
    child.ac3_play(100);  // a Notify queued right before the close
    pin.reset();
  }
  // Gives any queued DPC time to run after the closes before the leak check.
  run_ms(20);
  EXPECT_EQ(blocks("MSVD"), 0u);
}

TEST_P(Ac3Filter, OpensUnderEachAllocationFailureLeaveNothing) {
  start_node();
  // Fails the 1st through 12th pool allocation of the open, one per pass.
  for (uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    kernel.pool().fail_nth_allocation(n);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ks::WavePortPinPtr pin = f().open_pin(ac3_pin(), ac3_format(), &status);
    // Resetting to 0 right after the open keeps the close and the checks below from failing
    // allocations.
    kernel.pool().fail_nth_allocation(0);
    // If the failed allocation came after the open, or was never reached, the pin opens and must
    // still run and close normally. Otherwise the open must return a failure status.
    if (pin) {
      EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
      pin.reset();
    } else {
      EXPECT_FALSE(NT_SUCCESS(status));
    }
    // Either way, no tagged blocks and no registration may remain.
    EXPECT_EQ(blocks("MSVD"), 0u);
    EXPECT_EQ(child.registered().context, nullptr);
    // The kind is free again.
    ks::WavePortPinPtr again = open(ac3_pin(), ac3_format());
    EXPECT_TRUE(again);
  }
}

}  // namespace
}  // namespace orvane::midi_test
