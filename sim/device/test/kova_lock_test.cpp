// A device slaved to the host's stream recovers its clock from the SYTs it receives: it locks,
// rides out phase steps, follows a change of rate, paces what it sends by the lock and judges the
// host's block rate against it. The test plays the host, feeding the device cycle by cycle.
#include <cmath>
#include <memory>

#include "isoch_fixture.h"
#include "sim/SampleClock.h"

namespace sim::testing {
namespace {

class NullTalker final : public IsochTalker {
 public:
  void send(uint8_t, uint8_t, std::span<const uint8_t>) override {}
};

constexpr uint64_t kStartCycle = 1000;
constexpr uint64_t kCyclesPerSecond = 8000;
constexpr int64_t kSytAfterFrame = 3000;  // the host's constant shift of the master's SYTs

struct Case {
  const char* name;
  uint32_t rate_index;
  int32_t crystal_ppm;     // the slaved device's own
  int32_t master_ppm;      // the clock whose SYTs the host replays
  int32_t later_ppm;       // the master's rate from `change_s` on
  double change_s;         // 0: no change
  int64_t step_ticks;      // the host's drift correction, from 0.3 s on
  double stray_s;          // 0: none; else one SYT 1000 ticks early at that time
  double twice_s;          // 0: none; else two steps in a row there, 1500 and 1500 ticks
  bool host_sends;         // false: the slave hears no stream
  bool frame_too_many;     // the host sends one frame a second more than its SYTs say
  double seconds;
  uint64_t locks;
  uint64_t steps;
};

class SlavedDevice : public IsochBusTest {
 protected:
  void start(const Case& c) {
    auto preset = kova_preset("tamberlo", 0);
    preset->layout.clock_select = kova::clock_select(kVESK_KOVA_CLOCK_ARX1, c.rate_index);
    device = std::make_unique<KovaDevice>(std::move(*preset));
    KovaIsochOptions options;
    options.clock_ppm = c.crystal_ppm;
    device->isoch().set_options(options);
    stream_on(*device, false, 0, 1);
    stream_on(*device, true, 0, 2);
    hz = kova::rate_hz(c.rate_index);
    m = wire::kFramesPerSyt[c.rate_index];
    fpb = wire::kFramesPerBlock[c.rate_index];
    dbs = fpb * 8 + 1;  // RX entry 0: eight channels and MIDI
    const uint64_t phase = kStartCycle * kTicksPerCycle;
    master = SampleClock(hz, c.master_ppm, phase);
    later = master;
    change_frame = ~0ull;
    if (c.change_s > 0) {
      change_frame = master.frames_before(phase + uint64_t(c.change_s * kTicksPerSecond));
      later = SampleClock::fine(hz, int64_t(c.later_ppm) * SampleClock::kPptPerPpm,
                                master.frame_tick(change_frame), int64_t(change_frame));
    }
    // One frame a second more: the host's frames leave by a clock that much faster.
    pace = SampleClock::fine(hz, int64_t(c.master_ppm) * SampleClock::kPptPerPpm +
                                     1'000'000'000'000 / hz, phase, 0);
    packet_index = 0;
    dbc = 0;
    cycle = kStartCycle;
  }

  int64_t master_tick(uint64_t frame) const {
    return int64_t(frame < change_frame ? master.frame_tick(frame) : later.frame_tick(frame));
  }

  // One cycle: the host's packet, then what the device sends.
  void run_cycle(const Case& c) {
    const uint64_t at = cycle * kTicksPerCycle;
    const uint64_t first = packet_index * m;
    const double seconds = double(cycle - kStartCycle) / kCyclesPerSecond;
    if (c.twice_s > 0 && seconds >= c.twice_s && twice_from == ~0ull) twice_from = packet_index;
    const int64_t twice = packet_index < twice_from ? 0 : packet_index == twice_from ? 1500 : 3000;
    const int64_t shift = kSytAfterFrame + (seconds >= 0.3 ? c.step_ticks : 0) + twice;
    int64_t syt = master_tick(first) + shift;
    const int64_t leaves =
        (c.frame_too_many ? int64_t(pace.frame_tick(first)) : master_tick(first)) + shift;
    const bool data = leaves - int64_t(at) <= int64_t(wire::kSytWindowTicks);
    if (data && c.stray_s > 0 && seconds >= c.stray_s && !strayed) {
      syt -= 1000;
      strayed = true;
    }
    device->isoch().begin_cycle(cycle);
    IsochCycleContext context;
    context.cycle = cycle;
    context.node_id = 1;
    if (c.host_sends) {
      wire::Cip cip;
      cip.sid = 0;
      cip.dbs = uint8_t(dbs);
      cip.dbc = dbc;
      cip.fdf = wire::kRateSfc[c.rate_index];
      const uint32_t blocks = data ? m / fpb : 0;
      if (data)
        cip.syt = uint16_t((uint64_t(syt) / kTicksPerCycle & 0xF) << 12 |
                           uint64_t(syt) % kTicksPerCycle);
      bytes.assign(wire::kCipBytes + size_t(blocks) * dbs * 4, 0);
      wire::put_cip(bytes.data(), cip);
      for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t q = 0; q < dbs; ++q)
          wire::put_quadlet(bytes.data() + wire::kCipBytes + 4 * (b * dbs + q),
                            q + 1 == dbs ? wire::kMidiEmpty : wire::audio_quadlet(0));
      ieee1394::IsochPacket packet;
      packet.channel = 1;
      packet.data = bytes;
      device->isoch().receive(context, packet);
      if (data) ++packet_index;
      dbc = uint8_t(dbc + blocks);
    }
    device->isoch().talk(context, talker);
    device->isoch().end_cycle();
    ++cycle;
  }

  void run_to(const Case& c, double seconds) {
    while (cycle < kStartCycle + uint64_t(seconds * kCyclesPerSecond)) run_cycle(c);
  }

  std::unique_ptr<KovaDevice> device;
  NullTalker talker;
  SampleClock master, later, pace;
  uint64_t change_frame = 0;
  uint32_t hz = 0, m = 0, fpb = 0, dbs = 0;
  uint64_t packet_index = 0;
  uint8_t dbc = 0;
  bool strayed = false;
  uint64_t twice_from = ~0ull;
  std::vector<uint8_t> bytes;
};

TEST_F(SlavedDevice, LocksToTheHostsSytsAndJudgesItsBlockRate) {
  const Case cases[] = {
      // name, rate, crystal, master, later, change_s, step, stray_s, twice_s, sends, too_many,
      // seconds, locks, steps
      {"fast master", kVESK_KOVA_RATE_48K, -50, 100, 0, 0, 4000, 0, 0, true, false, 6, 1, 1},
      {"slow master", kVESK_KOVA_RATE_48K, 80, -100, 0, 0, 4000, 0, 0, true, false, 6, 1, 1},
      {"192 kHz", kVESK_KOVA_RATE_192K, 0, 100, 0, 0, 4000, 0, 0, true, false, 6, 1, 1},
      {"rate change", kVESK_KOVA_RATE_44K1, 30, 100, -100, 2, 4000, 0, 0, true, false, 7, 2, 1},
      {"stray SYT", kVESK_KOVA_RATE_48K, 0, 100, 0, 0, 0, 3, 0, true, false, 6, 1, 0},
      {"two steps in a row", kVESK_KOVA_RATE_48K, 0, 100, 0, 0, 4000, 0, 1, true, false, 6, 1, 2},
      {"no stream", kVESK_KOVA_RATE_48K, -50, 100, 0, 0, 0, 0, 0, false, false, 6, 0, 0},
      {"frame too many", kVESK_KOVA_RATE_48K, 0, 100, 0, 0, 0, 0, 0, true, true, 35, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strayed = false;
    twice_from = ~0ull;
    start(c);
    run_to(c, c.seconds - 4);
    const uint64_t sent_before = device->isoch().transmit_counters(0).frames;
    run_to(c, c.seconds);
    const uint64_t sent = device->isoch().transmit_counters(0).frames - sent_before;
    const KovaClockLock lock = device->isoch().clock_lock();
    const KovaReceiveCounters k = device->isoch().receive_counters(0);
    EXPECT_EQ(lock.locks, c.locks);
    EXPECT_EQ(lock.locked, c.locks > 0);
    const int32_t ppm = c.locks == 0 ? c.crystal_ppm : c.change_s > 0 ? c.later_ppm : c.master_ppm;
    if (c.locks > 0) {
      EXPECT_EQ(lock.entry, 0u);
      EXPECT_NEAR(double(lock.ppt) / SampleClock::kPptPerPpm, ppm, 0.05);
      EXPECT_EQ(lock.steps, c.steps);
    }
    // What it sends follows the clock it runs on, to the packet.
    EXPECT_NEAR(double(sent), 4.0 * hz * (1 + ppm * 1e-6), m);
    EXPECT_EQ(k.lock_errors, c.stray_s > 0 ? 1u : 0u);
    if (c.frame_too_many) {
      EXPECT_GE(k.rate_errors, 1u);
    } else {
      EXPECT_EQ(k.faults(), c.stray_s > 0 ? 1u : 0u)
          << k.rate_errors << " " << k.syt_late_errors << " " << k.dbc_errors;
      EXPECT_EQ(k.syt_early_warnings, 0u);
    }
  }
}

}  // namespace
}  // namespace sim::testing
