// The capture records and the ASIO inputs of a listen stream kept in step with the clock master's
// by time: how many frames a stream is behind the reference (padded) or ahead of it (frames left
// out).
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "AsioInputAlign.h"
#include "CaptureAlign.h"
#include "orvane/format/cycle_time.h"

namespace orvane {
namespace {

struct CaptureStepCase {
  const char* what;
  ULONG rate_hz;
  ULONG reference_time;  // the reference's frame at `reference_tick`
  ULONG reference_tick;
  ULONG index;  // the stream's next record frame, at `tick`
  ULONG tick;
  LONG behind;
  bool stale = false;
};

TEST(CaptureAlign, StepsAStreamToTheReferencesFrameOnly) {
  const ULONG circle = format::kTickCircle;
  const CaptureStepCase cases[] = {
      {"in step", 48000, 1000, 5'000'000, 1000, 5'000'000, 0},
      {"in step ten frames on", 48000, 1000, 5'000'000, 1010, 5'005'120, 0},
      {"one frame behind", 48000, 1000, 5'000'000, 999, 5'000'000, 1},
      {"one frame ahead", 48000, 1000, 5'000'000, 1001, 5'000'000, -1},
      {"two frames behind", 48000, 1000, 5'000'000, 1008, 5'005'120, 2},
      {"a tick off the grid", 48000, 1000, 5'000'000, 1010, 5'005'121, 0},
      // Half a frame off is no step either way: a tick of SYT rounding would flip it.
      {"half a frame on", 48000, 1000, 5'000'000, 1010, 5'005'376, 0},
      {"half a frame back", 48000, 1000, 5'000'000, 1010, 5'004'864, 0},
      {"past five eighths", 48000, 1000, 5'000'000, 1010, 5'005'120 + 330, 1},
      {"past five eighths back", 48000, 1000, 5'000'000, 1010, 5'005'120 - 330, -1},
      // 44.1 kHz: 557.28 ticks a frame, the SYTs rounded to whole ticks.
      {"44.1 kHz in step", 44100, 7, 9'000'000, 10, 9'001'672, 0},
      {"44.1 kHz one behind", 44100, 7, 9'000'000, 9, 9'001'672, 1},
      {"across the tick circle", 48000, 1000, circle - 100, 1001, 412, 0},
      {"indexes across 2^32", 48000, 5, 5'000'000, 0xFFFF'FFFE, 5'000'000, 7},
      {"a stale reference", 48000, 1000, 5'000'000, 1, 5'000'000 + 2'457'601, 0, true},
  };
  const auto behind = [](SystemObject& sys, const IsochStream& s, ULONG tick) {
    LONG frames = 99;
    const bool measured = capture_behind(sys, s, tick, &frames);
    return std::pair(measured, frames);
  };
  auto sys = std::make_unique<SystemObject>();
  auto reference = std::make_unique<IsochStream>();
  auto stream = std::make_unique<IsochStream>();
  for (const CaptureStepCase& c : cases) {
    SCOPED_TRACE(c.what);
    capture_align_reset(*sys);
    reference->rate_hz = stream->rate_hz = c.rate_hz;
    EXPECT_EQ(behind(*sys, *stream, c.tick), std::pair(false, LONG(0))) << "no reference yet";
    reference->capture_time = c.reference_time;
    capture_publish(*sys, *reference, c.reference_tick);
    stream->capture_index = c.index;
    EXPECT_EQ(behind(*sys, *stream, c.tick), std::pair(!c.stale, c.behind));
  }
}

struct AsioStepCase {
  const char* what;
  ULONG reference;  // the master's position at `reference_tick`
  ULONG reference_tick;
  ULONG position;  // this stream's, at `tick`
  ULONG tick;
  LONG behind;
};

// Positions in a double buffer of 1024 frames at 48 kHz: the nearer way round the buffer.
TEST(AsioInputAlign, StepsAStreamToTheMastersPositionTheNearerWay) {
  const AsioStepCase cases[] = {
      {"in step", 100, 7'000'000, 100, 7'000'000, 0},
      {"in step later", 100, 7'000'000, 108, 7'004'096, 0},
      {"two frames behind", 100, 7'000'000, 106, 7'004'096, 2},
      {"eight ahead", 100, 7'000'000, 116, 7'004'096, -8},
      {"a third of a frame off", 100, 7'000'000, 108, 7'004'096 + 170, 0},
      {"behind across the buffer's end", 1020, 7'000'000, 1022, 7'002'048, 2},
      {"ahead across the buffer's end", 1020, 7'000'000, 2, 7'000'000, -6},
      {"a stale reference", 100, 7'000'000, 100, 7'000'000 + 2'457'601, 0},
  };
  auto sys = std::make_unique<SystemObject>();
  auto stream = std::make_unique<IsochStream>();
  stream->rate_hz = 48000;
  for (const AsioStepCase& c : cases) {
    SCOPED_TRACE(c.what);
    asio_input_reset(*sys, 1);
    LONG behind = 99;
    EXPECT_FALSE(asio_input_behind(*sys, *stream, 1, c.position, 1024, c.tick, &behind));
    EXPECT_EQ(behind, 0);
    asio_input_publish(*sys, 1, c.reference, c.reference_tick);
    const bool fresh = c.tick - c.reference_tick < 2'457'601;
    EXPECT_EQ(asio_input_behind(*sys, *stream, 1, c.position, 1024, c.tick, &behind), fresh);
    EXPECT_EQ(behind, c.behind);
    // Another client's reference is its own.
    EXPECT_FALSE(asio_input_behind(*sys, *stream, 0, c.position, 1024, c.tick, &behind));
    // A reference published for a longer buffer is no position in this one.
    EXPECT_FALSE(asio_input_behind(*sys, *stream, 1, c.position, c.reference, c.tick, &behind));
  }
}

}  // namespace
}  // namespace orvane
