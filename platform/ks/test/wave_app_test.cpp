// Applications on a wave-cyclic pin (the stub wave miniport), through ksapp: the pin opens with
// its PCM format, each write completes once the stream has played it, in order, and what is in
// flight at a close comes back cancelled; the position counts the bytes played.
#include <cstring>
#include <utility>
#include <vector>

#include "adapter_user_fixture.h"
#include "ksapp/ksapp.h"
#include "stub_wave_miniport.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace wave_app {
namespace {

using ksapp::Filter;
using ksapp::Pin;

std::vector<uint8_t> pcm_format() {
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat = {sizeof(format), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  std::vector<uint8_t> out(sizeof(format));
  std::memcpy(out.data(), &format, sizeof(format));
  return out;
}

class WaveAppTest : public ks_test::AdapterUserTest {
 protected:
  void SetUp() override {
    script.buffer_size = 4096;
    ks_test::stub_wave_use(&script);
    ASSERT_NO_FATAL_FAILURE(
        start_adapter("StubWave", ks_test::stub_wave_adapter_entry, u"Test\\StubWave"));
  }
  void TearDown() override {
    stop_adapter();
    EXPECT_EQ(script.streams_alive.load(), 0);
    EXPECT_EQ(script.miniports_alive.load(), 0);
    ks_test::stub_wave_use(nullptr);
  }
  // The stream played up to `position` in its buffer; the miniport asks for a service pass.
  void play_to(ULONG position) {
    script.position = position;
    as_kernel([&] {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      script.port->Notify(script.group);
      KeLowerIrql(irql);
    });
    Sleep(5);
  }

  ks_test::WaveScript script;
};

TEST_F(WaveAppTest, WritesCompleteInOrderOnceTheyHavePlayed) {
  EXPECT_EQ(filter->path().substr(filter->path().size() - 6), "\\Wave0");
  DWORD error = 0;
  auto pin = Pin::open(*filter, 0, pcm_format(), 4, &error);
  ASSERT_NE(pin, nullptr) << error;
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(pin->state(), KSSTATE_RUN);
  ASSERT_FALSE(pin->write(std::vector<uint8_t>(1000, 1)).has_value());
  ASSERT_FALSE(pin->write(std::vector<uint8_t>(1000, 2)).has_value());
  Sleep(5);
  EXPECT_FALSE(pin->oldest_done(0)) << "nothing has played yet";
  play_to(1000);
  ASSERT_TRUE(pin->oldest_done(100));
  std::optional<ksapp::Completion> first = pin->take_done();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error, DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(pin->oldest_done(0));
  play_to(2000);
  ASSERT_TRUE(pin->oldest_done(100));
  EXPECT_EQ(pin->take_done()->error, DWORD(ERROR_SUCCESS));
  // What reached the buffer is what was written, in order.
  std::vector<uint8_t> copied;
  {
    std::lock_guard guard(script.lock);
    for (const ks_test::WaveCopy& c : script.copies) copied.insert(copied.end(), c.bytes.begin(), c.bytes.end());
  }
  std::vector<uint8_t> expected(1000, 1);
  expected.insert(expected.end(), 1000, 2);
  EXPECT_EQ(copied, expected);
}

TEST_F(WaveAppTest, PositionCountsTheBytesPlayedAndTheBytesTaken) {
  DWORD error = 0;
  auto pin = Pin::open(*filter, 0, pcm_format(), 4, &error);
  ASSERT_NE(pin, nullptr) << error;
  using Offsets = std::pair<ULONGLONG, ULONGLONG>;  // played, taken
  const auto at = [&] {
    const std::optional<KSAUDIO_POSITION> p = pin->position();
    EXPECT_TRUE(p);
    return p ? Offsets{p->PlayOffset, p->WriteOffset} : Offsets{~0ull, ~0ull};
  };
  EXPECT_EQ(at(), Offsets(0, 0));
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  ASSERT_FALSE(pin->write(std::vector<uint8_t>(1000, 1)).has_value());
  ASSERT_FALSE(pin->write(std::vector<uint8_t>(5000, 2)).has_value());
  Sleep(5);
  EXPECT_EQ(at(), Offsets(0, 6000)) << "taken, nothing played";
  // Through the wrap of the 4096-byte buffer the count goes on; silence after the data is not
  // counted.
  const struct {
    ULONG buffer_position;
    ULONGLONG played;
  } steps[] = {{1000, 1000}, {3500, 3500}, {500, 4596}, {2000, 6000}};
  for (const auto& step : steps) {
    play_to(step.buffer_position);
    EXPECT_EQ(at().first, step.played) << step.buffer_position;
  }
  EXPECT_EQ(at().second, ULONGLONG(6000));
}

TEST_F(WaveAppTest, WritesInFlightAtACloseComeBackCancelledAndReadsAreRefused) {
  DWORD error = 0;
  auto pin = Pin::open(*filter, 0, pcm_format(), 4, &error);
  ASSERT_NE(pin, nullptr) << error;
  std::optional<ksapp::Completion> read = pin->read(1000);
  if (!read) read = pin->wait_oldest();
  ASSERT_TRUE(read);
  EXPECT_NE(read->error, DWORD(ERROR_SUCCESS));
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pin->write(std::vector<uint8_t>(800, uint8_t(i))).has_value());
  ASSERT_TRUE(pin->cancel());
  for (int i = 0; i < 3; ++i) {
    std::optional<ksapp::Completion> back = pin->wait_oldest();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error, DWORD(ERROR_OPERATION_ABORTED)) << i;
  }
  pin.reset();
  // A second pin may open now: the first one's instance is gone.
  auto again = Pin::open(*filter, 0, pcm_format(), 4, &error);
  EXPECT_NE(again, nullptr) << error;
}

}  // namespace
}  // namespace wave_app
