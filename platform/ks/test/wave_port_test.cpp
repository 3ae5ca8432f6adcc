// The wave-cyclic port under a recording stub miniport on a root device: how the port is made
// and found, pin limits and formats, the walk through the states, and the service pass: copies
// at DISPATCH_LEVEL split at the buffer's end and never more than a buffer ahead of play,
// writes completing as the play position passes them, silence when starved, Notify through the
// service group, and closing or removing with data in flight.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "ks/emu/WaveFilter.h"
#include "stub_wave_miniport.h"

namespace ks_test {
namespace {

// 16-bit PCM at 48000 Hz, so the byte rate is 48000 * channels * 2 and a frame is channels * 2
// bytes; the default stereo format gives 192000 bytes a second and 4-byte frames.
std::vector<uint8_t> pcm_format(USHORT channels = 2) {
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat = {sizeof(format), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, channels, 48000, 48000u * channels * 2,
                         USHORT(channels * 2), 16, 0};
  std::vector<uint8_t> out(sizeof(format));
  std::memcpy(out.data(), &format, sizeof(format));
  return out;
}

class WavePortTest : public ::testing::Test {
 protected:
  // The thread scope is made before any test body runs, so the test thread is joined to the kernel
  // throughout, and TearDown drops it before kernel.teardown().
  WavePortTest() { scope.emplace(kernel, "test"); }

  // The script must be registered before the driver is installed so that the adapter entry finds
  // it; wait_idle lets the device start before find looks for exactly one render filter.
  void start() {
    stub_wave_use(&script);
    ASSERT_EQ(kernel.pnp().install_driver("StubWave", stub_wave_adapter_entry, {u"Test\\StubWave"}),
              STATUS_SUCCESS);
    pdo = kernel.pnp().add_root_device(u"Test\\StubWave", {u"Test\\StubWave"});
    ASSERT_NE(pdo, nullptr);
    kernel.pnp().wait_idle();
    std::vector<ks::WaveFilter> found = ks::WaveFilter::find(KSCATEGORY_RENDER);
    ASSERT_EQ(found.size(), 1u);
    wave.emplace(std::move(found.front()));
  }
  // std::exchange nulls pdo, so a second call, as from TearDown after a test already removed the
  // device, does nothing.
  void remove() {
    if (pdo == nullptr) return;
    kernel.pnp().remove_root_device(std::exchange(pdo, nullptr));
    kernel.pnp().wait_idle();
  }
  // The filter is dropped before the device is removed, and the live-object counts are checked
  // only after removal; the scope goes before teardown reports pool leaks.
  void TearDown() override {
    wave.reset();
    remove();
    EXPECT_EQ(script.streams_alive.load(), 0);
    EXPECT_EQ(script.miniports_alive.load(), 0);
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    stub_wave_use(nullptr);
  }
  // A negative QuadPart is a relative delay in 100-ns units: 2 ms gives -20000.
  void run_ms(int64_t ms) {
    LARGE_INTEGER delay;
    delay.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // Failures here are EXPECTs so the pin can still be returned, possibly null, for the caller to
  // assert on; the 1 ms wait lets the service pass at RUN happen.
  ks::WavePortPinPtr running_pin() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ks::WavePortPinPtr pin = wave->open_pin(0, pcm_format(), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (pin) {
      EXPECT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
    }
    run_ms(1);
    return pin;
  }
  // Taking the list clears it, so each call sees only the copies made since the previous one.
  std::vector<WaveCopy> copies() {
    std::lock_guard guard(script.lock);
    return std::exchange(script.copies, {});
  }
  std::vector<ULONG> silence_sizes() {
    std::lock_guard guard(script.lock);
    script.silences.clear();
    return std::exchange(script.silence_sizes, {});
  }
  // The i / 251 term shifts the 256-byte cycle of i * 13, so a misplaced or repeated stretch of
  // copied data shows up in a comparison.
  static std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(seed + i * 13 + i / 251);
    return out;
  }

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
  WaveScript script;
  PDEVICE_OBJECT pdo = nullptr;
  std::optional<ks::WaveFilter> wave;
};

TEST_F(WavePortTest, AFilterWithoutCategoriesIsFoundAsAudioRendererAndPinsKeepTheirLimits) {
  start();
  EXPECT_EQ(ks::WaveFilter::find(KSCATEGORY_AUDIO).size(), 1u);
  EXPECT_EQ(wave->name(), u"Wave0");
  NTSTATUS status = STATUS_SUCCESS;
  ks::WavePortPinPtr first = wave->open_pin(0, pcm_format(), &status);
  ASSERT_TRUE(first);
  // The miniport was asked for a 10 ms interval; at 192000 bytes a second that is 1920 bytes, the
  // notification size checked next.
  EXPECT_EQ(script.intervals, std::vector<ULONG>{10});
  EXPECT_EQ(first->notification_bytes(), 1920u);
  struct Case {
    const char* name;
    ULONG pin;
    std::vector<uint8_t> format;
    NTSTATUS expect;
  };
  std::vector<uint8_t> short_format = pcm_format();
  short_format.resize(70);  // FormatSize says 84
  std::vector<uint8_t> music = pcm_format();
  // Offset 16 of KSDATAFORMAT is MajorFormat, after four ULONG fields, so this changes only the
  // major type.
  std::memcpy(music.data() + 16, &KSDATAFORMAT_TYPE_MUSIC, sizeof(GUID));
  // These run while `first` is still open, which is why a second pin 0 fails on the instance
  // limit.
  const Case cases[] = {
      {"second instance", 0, pcm_format(), STATUS_TOO_MANY_NODES},
      {"bridge", 1, pcm_format(), STATUS_INVALID_DEVICE_REQUEST},
      {"no such pin", 2, pcm_format(), STATUS_INVALID_PARAMETER},
      {"format shorter than it says", 0, short_format, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(wave->open_pin(c.pin, c.format, &status));
    EXPECT_EQ(status, c.expect);
  }
  // With the instance freed, the failure below comes from the format alone, and a PCM open then
  // succeeds again.
  first.reset();
  EXPECT_FALSE(wave->open_pin(0, music, &status));
  EXPECT_EQ(status, STATUS_NO_MATCH);
  EXPECT_TRUE(wave->open_pin(0, pcm_format(), &status));
}

TEST_F(WavePortTest, StatesAreWalkedOneStepAtATimeBothWays) {
  start();
  NTSTATUS status = STATUS_SUCCESS;
  ks::WavePortPinPtr pin = wave->open_pin(0, pcm_format(), &status);
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin->set_state(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin->set_state(KSSTATE_PAUSE), STATUS_SUCCESS);
  pin.reset();  // the close takes it down to STOP
  // Each request steps through the states in between: STOP to RUN is ACQUIRE, PAUSE, RUN; RUN to
  // STOP is PAUSE, ACQUIRE, STOP; STOP to PAUSE is ACQUIRE, PAUSE; the close from PAUSE is
  // ACQUIRE, STOP.
  EXPECT_EQ(script.states,
            (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                  KSSTATE_ACQUIRE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE,
                                  KSSTATE_ACQUIRE, KSSTATE_STOP}));
}

TEST_F(WavePortTest, CopiesSplitAtTheWrapAndStayWithinOneBufferOfPlay) {
  script.buffer_size = 4096;
  start();
  ks::WavePortPinPtr pin = running_pin();
  ASSERT_TRUE(pin);
  // Discards whatever was recorded before the write.
  copies();
  const std::vector<uint8_t> data = pattern(10000, 3);
  ASSERT_EQ(pin->write(data), STATUS_PENDING);
  run_ms(1);
  // Nothing has played: a buffer less one frame goes in, from offset 0.
  std::vector<WaveCopy> made = copies();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].offset, 0u);
  EXPECT_EQ(made[0].bytes.size(), 4092u);
  EXPECT_EQ(made[0].irql, DISPATCH_LEVEL);
  std::vector<uint8_t> sent = made[0].bytes;

  // 3000 bytes play: the next 3000 go in, split at the buffer's end.
  script.position = 3000;
  script.port->Notify(script.group);
  run_ms(1);
  made = copies();
  ASSERT_EQ(made.size(), 2u);
  // After 3000 bytes play, 4 bytes fill the buffer up to its end at 4092 and the other 2996 wrap
  // to offset 0; 4092 + 3000 = 7092 is again a buffer less one frame ahead of play.
  EXPECT_EQ(made[0].offset, 4092u);
  EXPECT_EQ(made[0].bytes.size(), 4u);
  EXPECT_EQ(made[1].offset, 0u);
  EXPECT_EQ(made[1].bytes.size(), 2996u);
  for (const WaveCopy& c : made) sent.insert(sent.end(), c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(pin->played_bytes(), 3000u);
  // Time is in 100-ns units: 3000 bytes at 192000 a second is 15.625 ms, or 156250.
  EXPECT_EQ(pin->played_time(), 3000 * 10'000'000LL / 192000);
  EXPECT_TRUE(pin->take_done().empty());

  // Play goes on round the buffer, 1500 bytes a pass: the rest goes in, in order, never past
  // what has played, and the write completes once all of it played.
  ULONG position = 3000;
  ULONGLONG played = 3000;
  while (played < 10000) {
    // The last step is cut to what is left, so play ends at exactly 10000; the first pass goes
    // from 3000 to 4500, which is position 404.
    const ULONG step = 10000 - played < 1500 ? ULONG(10000 - played) : 1500;
    position = (position + step) % 4096;
    played += step;
    script.position = position;
    script.port->Notify(script.group);
    run_ms(1);
    for (const WaveCopy& c : copies()) {
      EXPECT_LE(c.offset + c.bytes.size(), 4096u);
      sent.insert(sent.end(), c.bytes.begin(), c.bytes.end());
    }
    EXPECT_LE(sent.size(), played + 4092) << "more than a buffer ahead";
    EXPECT_EQ(pin->played_bytes(), played);
  }
  EXPECT_EQ(sent, data);
  // The one 10000-byte write completes only after every byte of it has played.
  const std::vector<ks::WaveWriteDone> done = pin->take_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bytes, 10000u);
  EXPECT_EQ(done[0].status, STATUS_SUCCESS);
}

TEST_F(WavePortTest, AStarvedPinIsFilledWithSilenceAndAWriteWakesItAtOnce) {
  start();
  ks::WavePortPinPtr pin = running_pin();
  ASSERT_TRUE(pin);
  const std::vector<ULONG> sizes = silence_sizes();
  ASSERT_FALSE(sizes.empty()) << "the service at RUN found nothing to play";
  // The first silence fills the whole window of 4092 bytes.
  EXPECT_EQ(sizes.front(), 4092u);
  EXPECT_GE(pin->silenced(), 1u);
  // No Notify follows this write, so a copy within 1 ms shows that the write itself started a
  // service pass.
  ASSERT_EQ(pin->write(pattern(800, 9)), STATUS_PENDING);
  run_ms(1);
  const std::vector<WaveCopy> made = copies();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].bytes, pattern(800, 9));
}

TEST_F(WavePortTest, NothingIsCopiedOutsideRunAndTheCloseHookSeesTheChannel) {
  start();
  NTSTATUS status = STATUS_SUCCESS;
  ks::WavePortPinPtr pin = wave->open_pin(0, pcm_format(), &status);
  ASSERT_TRUE(pin);
  ULONG id = 0;
  ASSERT_EQ(pin->write(pattern(1000, 1), &id), STATUS_PENDING);
  ASSERT_EQ(pin->set_state(KSSTATE_PAUSE), STATUS_SUCCESS);
  // In PAUSE a service pass copies nothing, and the write stays pending.
  script.port->Notify(script.group);
  run_ms(2);
  EXPECT_TRUE(copies().empty());
  PDMACHANNEL seen = nullptr;
  // The hook runs during the close; the channel it gets is compared with the one read before the
  // reset.
  pin->before_release([&](PDMACHANNEL dma) { seen = dma; });
  PDMACHANNEL dma = pin->dma();
  pin.reset();
  EXPECT_EQ(seen, dma);
}

TEST_F(WavePortTest, RemovalWithAPinRunningStopsItAndLeavesNothing) {
  start();
  ks::WavePortPinPtr pin = running_pin();
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->write(pattern(3000, 4)), STATUS_PENDING);
  run_ms(2);
  wave.reset();
  remove();
  EXPECT_EQ(script.streams_alive.load(), 0);
  // The device has gone while the test still holds the pin: new writes are refused, and the
  // pending 3000-byte write comes back cancelled.
  EXPECT_EQ(pin->write(pattern(10, 4)), STATUS_DEVICE_REMOVED);
  const std::vector<ks::WaveWriteDone> done = pin->take_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  pin.reset();
}

}  // namespace
}  // namespace ks_test
