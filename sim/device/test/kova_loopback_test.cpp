// Loopback: a device that sends its inputs back out plays each received frame at its
// presentation time and samples it again there, so a looped-back frame leaves in the frame of
// its own clock sampled at that instant, however the packets fall into the cycles; a packet
// presented out of step with its stream is counted.
#include "isoch_fixture.h"

namespace sim::testing {
namespace {

using wire::get_quadlet;

constexpr uint32_t kTicksPerFrame48k = 512;
constexpr uint32_t kSytDelay = KovaIsochOptions{}.syt_delay_ticks;

uint32_t circle_tick(uint16_t syt) {
  return uint32_t(syt >> 12) * kTicksPerCycle + (syt & 0xFFF);
}

class LoopbackTest : public IsochBusTest {
 protected:
  // A source device sends its pattern on channel 1 to a device that loops it back on channel 2;
  // both run on the same nominal crystal, so a frame index names the same instant on both.
  LoopbackTest() : source(plug("tamberlo")), loop(plug("tamberlo")) {
    KovaIsochOptions options;
    options.loopback = true;
    loop.isoch().set_options(options);
    stream_on(source, true, 0, 1);
    stream_on(loop, false, 0, 1);
    stream_on(loop, true, 0, 2);
    host.listen = 1 << 2;
  }

  KovaDevice& source;
  KovaDevice& loop;
};

TEST_F(LoopbackTest, AFrameLeavesInTheFrameSampledAtItsPresentationTime) {
  run(800);
  // Source frame f is sampled at f * 512 and presented kSytDelay later; the loop samples it
  // again in its frame f + kSytDelay / 512, whose SYT is that instant plus kSytDelay.
  size_t checked = 0;
  size_t wrong = 0;
  for (const auto& p : host.received[2]) {
    const wire::Cip cip = wire::get_cip(p.data.data());
    if (cip.syt == wire::kNoSyt || p.data.size() < 8 + 36) continue;
    const uint32_t q = get_quadlet(p.data.data() + 8 + 4 * 3);  // channel 3 of the first frame
    if (q == 0x40000000u) continue;                              // nothing was presented there
    const uint32_t carried = q & 0xFFFF;
    const uint32_t expected =
        (carried * kTicksPerFrame48k + 2 * kSytDelay) % wire::kSytCircleTicks;
    ++checked;
    if (circle_tick(cip.syt) != expected) ++wrong;
  }
  EXPECT_GT(checked, 500u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(loop.isoch().receive_counters(0).loop_timing_errors, 0u);
  EXPECT_EQ(loop.isoch().receive_counters(0).faults(), 0u);
}

TEST_F(LoopbackTest, APacketPresentedOutOfStepIsCounted) {
  run(200);
  ASSERT_EQ(loop.isoch().receive_counters(0).loop_timing_errors, 0u);
  // The SYT of the packet before again: eight frames presented a whole interval early.
  source.isoch().break_packets(0, PacketBreak::kEqualSyt);
  run(50);
  EXPECT_GE(loop.isoch().receive_counters(0).loop_timing_errors, 1u);
}

}  // namespace
}  // namespace sim::testing
