// The fit that measures what came back of a sine: exact on a clean tone, and every kind of damage
// a stream can do (a lost, repeated or zeroed sample, a click) shows as glitches.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "SampleRecord.h"
#include "ToneAnalysis.h"

namespace {

using kovasim::fit_tone;
using kovasim::SampleRecord;

// Two fits bit for bit: the report prints these in full.
void expect_same_fit(const kovasim::ToneFit& a, const kovasim::ToneFit& b) {
  EXPECT_EQ(a.found, b.found);
  EXPECT_EQ(a.frequency_hz, b.frequency_hz);
  EXPECT_EQ(a.level_dbfs, b.level_dbfs);
  EXPECT_EQ(a.glitches, b.glitches);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.length, b.length);
}

// `seconds` of a sine at 24 bits after `lead` silent samples, then `tail` silent ones.
std::vector<int32_t> sine(double hz, double rate, double seconds, double amplitude,
                          size_t lead = 0, size_t tail = 0) {
  std::vector<int32_t> out(lead, 0);
  // The tone's length is truncated, so 0.05 s at 48000 Hz gives 2400 samples; the tests compare
  // the fit's length with the same size_t(seconds * rate).
  const auto n = size_t(seconds * rate);
  for (size_t i = 0; i < n; ++i) {
    // Starting at 0.4 rad rather than 0 makes the first tone sample nonzero (at amplitude 0.5,
    // about 0.19 of full scale), so it cannot be taken for one more silent sample of the lead.
    const double phase = 2 * std::numbers::pi * hz * double(i) / rate + 0.4;
    // 8388607 is the largest signed 24-bit value, so amplitude 1 reaches full scale; each sample
    // is rounded to the nearest step.
    out.push_back(int32_t(std::lround(amplitude * 8388607.0 * std::sin(phase))));
  }
  out.insert(out.end(), tail, 0);
  return out;
}

TEST(ToneAnalysis, ACleanToneIsMeasuredExactlyWhereverItStarts) {
  struct Case {
    double hz, rate, seconds, amplitude;
    size_t lead, tail;
    double dbfs;
  };
  // Expected levels are 20·log10 of the amplitude: 0.5 gives −6.0206 dBFS, 0.1 gives −20 and 0.9
  // gives −0.9151.
  const Case cases[] = {
      {1000, 48000, 5, 0.5, 0, 0, -6.0206},
      {1000, 44100, 6, 0.5, 1234, 500, -6.0206},
      {997.3, 96000, 1, 0.1, 77, 0, -20.0},
      {440, 192000, 0.5, 0.9, 3, 9, -0.9151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    SCOPED_TRACE(c.rate);
    // The frequency passed is std::round(c.hz), so the 997.3 Hz case is sought at 997 Hz and the
    // fit must still find 997.3 to within 1e-6.
    const auto fit = fit_tone(sine(c.hz, c.rate, c.seconds, c.amplitude, c.lead, c.tail), c.rate,
                              std::round(c.hz));
    ASSERT_TRUE(fit.found);
    EXPECT_NEAR(fit.frequency_hz, c.hz, 1e-6);
    EXPECT_NEAR(fit.level_dbfs, c.dbfs, 1e-3);
    EXPECT_EQ(fit.glitches, 0u);
    // first is the index of the first tone sample, so it equals the lead; length counts only tone
    // samples, leaving out lead and tail.
    EXPECT_EQ(fit.first, c.lead);
    EXPECT_EQ(fit.length, size_t(c.seconds * c.rate));
  }
}

TEST(ToneAnalysis, DamageToTheStreamShowsAsGlitches) {
  // The tone runs from sample 100 to 144100, so every damage below lands well inside it.
  const auto clean = sine(1000, 48000, 3, 0.5, 100, 100);
  struct Case {
    const char* name;
    void (*damage)(std::vector<int32_t>&);
  };
  // A lost or repeated sample shifts all later samples by one; 480 zeros are 10 ms at 48000 Hz; a
  // three-step change on one sample must show, while the one-step change below must not.
  const Case cases[] = {
      {"a sample lost", [](std::vector<int32_t>& s) { s.erase(s.begin() + 60000); }},
      {"a sample repeated",
       [](std::vector<int32_t>& s) { s.insert(s.begin() + 60000, s[60000]); }},
      {"a buffer of silence",
       [](std::vector<int32_t>& s) { std::fill(s.begin() + 70000, s.begin() + 70480, 0); }},
      {"one sample three steps off", [](std::vector<int32_t>& s) { s[90000] += 3; }},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so the damages do not add up.
    std::vector<int32_t> damaged = clean;
    c.damage(damaged);
    const auto fit = fit_tone(damaged, 48000, 1000);
    EXPECT_GT(fit.glitches, 0u) << c.name;
  }
  // Quantisation alone is no glitch: one step off on a single sample.
  std::vector<int32_t> nudged = clean;
  nudged[90000] += 1;
  EXPECT_EQ(fit_tone(nudged, 48000, 1000).glitches, 0u);
}

TEST(ToneAnalysis, SilenceAShortBurstOrAnotherToneIsNoToneFound) {
  // All zeros, no samples, 2400 samples (50 ms) of tone, and a 3000 Hz tone where 1000 Hz is
  // sought: none of these yields a tone.
  EXPECT_FALSE(fit_tone(std::vector<int32_t>(48000, 0), 48000, 1000).found);
  EXPECT_FALSE(fit_tone({}, 48000, 1000).found);
  EXPECT_FALSE(fit_tone(sine(1000, 48000, 0.05, 0.5), 48000, 1000).found);  // too short
  EXPECT_FALSE(fit_tone(sine(3000, 48000, 1, 0.5), 48000, 1000).found);
}

// The record is built by pushing each sample in order; its constructor takes the predicted tone as
// cycles per sample, so 1000 Hz at 48000 Hz is 1/48.
SampleRecord record_of(const std::vector<int32_t>& samples, double cycles_per_sample) {
  SampleRecord record(cycles_per_sample);
  for (int32_t s : samples) record.push_back(s);
  return record;
}

TEST(ToneAnalysis, ACompactRecordGivesBackEverySampleAndTheSameFit) {
  // The damaged case stacks a 3-step click, a lost sample, 480 zeros and the two extreme int32
  // values, which lie far outside 24 bits.
  std::vector<int32_t> damaged = sine(1000, 48000, 2, 0.5, 300, 200);
  damaged[50000] += 3;
  damaged.erase(damaged.begin() + 60000);
  std::fill(damaged.begin() + 70000, damaged.begin() + 70480, 0);
  damaged[80000] = INT32_MIN;
  damaged[80001] = INT32_MAX;
  struct Case {
    const char* name;
    std::vector<int32_t> samples;
    double expected_hz;  // of the record's predictor; the fit looks for 1000 Hz
  };
  const Case cases[] = {
      {"clean", sine(1000, 48000, 2, 0.5, 123, 45), 1000},
      {"damaged", damaged, 1000},
      {"another tone than predicted", sine(997.3, 48000, 1, 0.9, 7, 0), 1000},
      {"no prediction", sine(1000, 48000, 1, 0.5), 0},
      {"silence", std::vector<int32_t>(20000, 0), 1000},
      {"nothing", {}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prediction of 0 and a 997.3 Hz tone predicted as 1000 Hz check that the record still gives
    // back every sample exactly when the prediction is off.
    const SampleRecord record = record_of(c.samples, c.expected_hz / 48000);
    ASSERT_EQ(record.size(), c.samples.size());
    auto reader = record.read_from(0);
    size_t differ = 0;
    for (int32_t s : c.samples) differ += reader.next() != s;
    EXPECT_EQ(differ, 0u);
    if (c.samples.size() > 10) {
      // A reader may start at any index, not only at 0.
      EXPECT_EQ(record.read_from(10).next(), c.samples[10]);
    }
    const auto a = fit_tone(c.samples, 48000, 1000);
    // The overload taking a record must give the same fit as the plain vector.
    const auto b = fit_tone(record, 48000, 1000);
    expect_same_fit(a, b);
  }
}

TEST(ToneAnalysis, ARangeOfARecordFitsAsItsSamplesAlone) {
  // Two stretches of tone around a dropout, with silence inside the ranges' ends.
  std::vector<int32_t> samples = sine(1000, 48000, 1, 0.5, 250, 100);
  // The first stretch spans 250 + 48000 + 100 = 48350 samples, so the range 0..48350 holds it
  // whole and 48350..all holds the second, which has its own 30-sample lead.
  const std::vector<int32_t> second = sine(1000, 48000, 0.5, 0.25, 30, 60);
  samples.insert(samples.end(), second.begin(), second.end());
  samples[20000] += 9;  // one glitch in the first stretch
  const SampleRecord record = record_of(samples, 1000.0 / 48000);
  struct Case {
    size_t begin, end;
  };
  const size_t all = samples.size();
  // Cases include a single sample, an empty range, a range inside the lead, and one running 50
  // past the end, which the slice below cuts at all with std::min.
  const Case cases[] = {
      {0, all}, {0, 48350}, {48350, all}, {100, 30000}, {20000, 20001}, {0, 200}, {5, 5},
      {all - 10, all + 50},  // past the end: cut at it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    const std::vector<int32_t> part(samples.begin() + ptrdiff_t(std::min(c.begin, all)),
                                    samples.begin() + ptrdiff_t(std::min(c.end, all)));
    const auto a = fit_tone(part, 48000, 1000);
    // The record overload takes begin and end indices and must fit exactly as the sliced samples
    // do.
    const auto b = fit_tone(record, c.begin, c.end, 48000, 1000);
    expect_same_fit(a, b);
  }
}

TEST(ToneAnalysis, ACleanToneRecordTakesAtMostHalfAByteASample) {
  const auto samples = sine(1000, 48000, 10, 0.5, 1000);
  const SampleRecord record = record_of(samples, 1000.0 / 48000);
  // Here 481000 samples give a bound of 240500 bytes plus 65536 of allowance.
  EXPECT_LE(record.bytes(), samples.size() / 2 + (size_t(1) << 16));
}

}  // namespace
