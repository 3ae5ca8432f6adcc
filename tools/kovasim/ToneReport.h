// What the tone application of a kovasim run measured (--tone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Interruption.h"

namespace kovasim {


struct ToneReport {
  double hz = 0;               // the tone sent
  uint32_t rate_hz = 0;        // the bus rate the pins ran at
  uint64_t frames_out = 0;     // frames of the writes that completed
  uint64_t frames_in = 0;      // frames of the reads that completed
  double frequency_hz = 0;     // measured on what came back (first channel)
  double level_dbfs = 0;
  uint64_t glitches = 0;       // over every channel
  double latency_ms = 0;       // a frame written to its coming back (0: not measured)
  uint32_t queue_ms = 0;       // the application's requests in flight each way
  // Per channel, the frames its round trip is longer than channel 0's, placed from the last frame
  // written as latency_ms is (empty: not measured). Channels on devices locked to one clock come
  // back together: anything but 0 is a fault.
  std::vector<int64_t> channel_skew_frames;
  uint32_t streams = 0;        // devices the render channels were routed to
  bool found = false;          // the tone came back on every channel
  std::string error;           // why the pins did not run ("" when they did)
  bool stuck = false;          // a request in flight never ended (error says when)
  std::vector<Interruption> interruptions;  // in time order
  // Runs of tone between interruptions, and those long enough (0.2 s) to be judged: the
  // measurements above cover the judged ones, each fitted on its own.
  uint32_t stretches = 0;
  uint32_t stretches_judged = 0;
  // Interruptions the pins did not tell of: silence came back, each reported with its time and
  // length in frames.
  uint32_t dropouts = 0;

  // Missing (nothing came back) or broken (glitches, dropouts, channels skewed, or off its
  // frequency by over 0.01 Hz). The pins reopening after the device came back is no fault.
  bool ok() const;
  size_t skewed_channels() const {
    size_t n = 0;
    for (const int64_t skew : channel_skew_frames) n += skew != 0 ? 1 : 0;
    return n;
  }
};

}  // namespace kovasim
