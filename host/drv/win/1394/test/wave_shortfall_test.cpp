// Class-driver data that was not there in time, as the engines count it: render frames sent as
// silence while the client had no buffer queued, captured frames dropped while it had no buffer
// to fill. A gap counts once buffers come again in the same run: the silence at a run's start,
// after its end and while the pins are stopped is none.
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "wave_client_fixture.h"

namespace orvane::testing {
namespace {

constexpr ULONG kShortfallFrames = 480;  // 10 ms a buffer at 48 kHz
constexpr size_t kShortfallQueued = 3;
constexpr size_t kCaptureTags = 1000;  // capture buffers' tags start here

class WaveShortfallTest : public WaveClientTest {
 protected:
  BusSnapshot bus() {
    return snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName));
  }
  // The snapshot of the talk or listen stream with host index `index`.
  StreamSnapshot stream(const BusSnapshot& b, const char* kind, ULONG index) {
    for (const StreamSnapshot& s : b.streams)
      if (s.kind == kind && s.index == index) return s;
    ADD_FAILURE() << kind << " " << index << " not found";
    return {};
  }
};

// Both pins run for 300 ms, each kept three buffers deep except during a pause in which the
// client sends none, then left to run dry before they stop.
TEST_F(WaveShortfallTest, AGapInTheBuffersIsCountedOnceTheyComeAgain) {
  const ULONG channels = 2;
  const ULONG bytes = kShortfallFrames * channels * 3;
  struct Case {
    const char* name;
    int64_t pause_ms;    // no buffer sent from 100 ms on for this long
    bool pins_stopped;   // the pins are stopped for the pause
    uint32_t gaps;       // on each side
    uint64_t frames_min, frames_max;
  };
  // What was queued when the pause began (at most its 30 ms, less what the engines had taken
  // ahead) covers its first part: one gap, of no more than the pause and no less than the pause
  // less the queue. After the gap the capture records are padded with the silence it left
  // before the frames received go on, which may use them up again: still the one gap.
  const Case cases[] = {
      {"no pause", 0, false, 0, 0, 0},
      {"a 60 ms pause", 60, false, 1, 30 * 48, 60 * 48},
      {"a 100 ms pause", 100, false, 1, 70 * 48, 100 * 48},
      {"the pins stopped for a 100 ms pause", 100, true, 0, 0, 0},
  };
  const WDM_STREAM render = open_render(channels, 24);
  const WDM_STREAM capture = open_capture(channels, 24);
  const ULONG render_stream = sys().render_routes[0].stream;
  const ULONG capture_stream = sys().capture_routes[0].stream;
  std::vector<UCHAR> out(bytes, 0x33);
  std::vector<std::vector<UCHAR>> in(2000, std::vector<UCHAR>(bytes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BusSnapshot before = bus();
    size_t rendered = 0, captured = 0, render_done = 0, capture_done = 0;
    const auto top_up = [&] {
      for (const auto& [tag, done] : completions.take())
        ++(uintptr_t(tag) >= uintptr_t(tag_of(kCaptureTags)) ? capture_done : render_done);
      while (rendered < render_done + kShortfallQueued)
        ASSERT_TRUE(submit(render, rendered++, out));
      while (captured < capture_done + kShortfallQueued && captured < in.size()) {
        ASSERT_TRUE(capture.submit(capture.context, tag_of(kCaptureTags + captured),
                                   in[captured].data(), bytes));
        ++captured;
      }
    };
    top_up();
    render.run(render.context, TRUE);
    capture.run(capture.context, TRUE);
    for (int64_t ms = 0; ms < 300; ms += 2) {
      const bool paused = ms >= 100 && ms < 100 + c.pause_ms;
      if (c.pins_stopped && ms == 100) {
        render.run(render.context, FALSE);
        capture.run(capture.context, FALSE);
      }
      if (c.pins_stopped && ms == 100 + c.pause_ms) {
        render.run(render.context, TRUE);
        capture.run(capture.context, TRUE);
      }
      if (!paused) top_up();
      run_ms(2);
    }
    // Run dry, stop, and take back what is left.
    run_ms(60);
    render.run(render.context, FALSE);
    capture.run(capture.context, FALSE);
    while (render.remove(render.context, nullptr) != nullptr) {}
    while (capture.remove(capture.context, nullptr) != nullptr) {}
    completions.take();

    const BusSnapshot after = bus();
    EXPECT_EQ(after.render_starved_gaps - before.render_starved_gaps, c.gaps);
    EXPECT_EQ(after.capture_overrun_gaps - before.capture_overrun_gaps, c.gaps);
    const uint64_t starved = after.render_starved_frames - before.render_starved_frames;
    const uint64_t overrun = after.capture_overrun_frames - before.capture_overrun_frames;
    EXPECT_GE(starved, c.frames_min);
    EXPECT_LE(starved, c.frames_max);
    EXPECT_GE(overrun, c.frames_min);
    EXPECT_LE(overrun, c.frames_max);
    // The streams carrying the reporting records counted the same.
    const StreamSnapshot talk = stream(after, "talk", render_stream);
    const StreamSnapshot listen = stream(after, "listen", capture_stream);
    EXPECT_EQ(talk.short_frames - stream(before, "talk", render_stream).short_frames, starved);
    EXPECT_EQ(listen.short_frames - stream(before, "listen", capture_stream).short_frames,
              overrun);
  }
}

}  // namespace
}  // namespace orvane::testing
