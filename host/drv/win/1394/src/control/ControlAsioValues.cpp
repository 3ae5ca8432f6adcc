// The values an ASIO session is opened with: the double buffer, the latencies and the timings
// from the stream geometry, and the buffer sizes a host may choose.
#include "Control.h"
#include "Settings.h"
#include "orvane/format/frame_arithmetic.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

// The same bounds buffer_size_set accepts; the minimum is offered to hosts only in operation mode
// 0, the maximum in every mode where the host may choose.
constexpr ULONG kBufferFramesMin = 32;
constexpr ULONG kBufferFramesMax = 32768;

// Rounds up to a multiple of 8, e.g. 198 becomes (198 + 7) / 8 * 8 = 200, while 200 stays 200.
ULONGLONG round_up_8(ULONGLONG value) {
  return (value + 7) / 8 * 8;
}

// Saturates instead of wrapping: a negative sum, such as an input latency pushed below zero by its
// adjustment, gives 0, and anything above 32 bits gives 0xFFFFFFFF.
ULONG clamp_u32(LONGLONG value) {
  if (value < 0) return 0;
  return value > LONGLONG(0xFFFFFFFF) ? 0xFFFFFFFFu : ULONG(value);
}

// Zero is excluded; for 256, 256 & 255 is 0, so it passes, while 96 & 95 is not 0.
bool power_of_two(ULONG value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The read's status is ignored; mode starts at the default in case the read does not set it.
ULONG operation_mode(SystemObject& sys) {
  ULONG mode = kDefaultOperationMode;
  settings_read(sys.service_path, kSettingOperationMode, &mode, kDefaultOperationMode);
  return mode;
}

}  // namespace

// One row per sample rate and one column per operation mode 0 to 3, e.g. 48000 Hz in mode 1 gives
// -33; a rate missing from the table or a mode above 3 gives 0.
LONG latency_adjust(ULONG rate_hz, ULONG mode) {
  struct Row {
    ULONG hz;
    LONG by_mode[4];
  };
  static constexpr Row kRows[] = {
      {32000, {-9, -33, -12, -51}},   {44100, {0, -33, -3, -58}}, {48000, {3, -33, 1, -59}},
      {88200, {2, -64, 1, -110}},     {96000, {9, -63, 6, -114}}, {176400, {7, -125, 2, -219}},
      {192000, {18, -126, 14, -227}},
  };
  if (mode > 3) return 0;
  for (const Row& row : kRows)
    if (row.hz == rate_hz) return row.by_mode[mode];
  return 0;
}

// Twice the stored size rounded up to 8; in a nonzero mode it is also raised to twice
// min_buffer_size, e.g. size 100 gives 200, but a floor of 256 lifts it to 512.
ULONG asio_double_buffer(SystemObject& sys) {
  ULONG size = kDefaultBufferSize;
  settings_read(sys.service_path, kSettingBufferSize, &size, kDefaultBufferSize);
  LONGLONG double_buffer = LONGLONG(round_up_8(2ull * size));
  if (operation_mode(sys) != 0) {
    const LONGLONG floor = LONGLONG(round_up_8(2ull * min_buffer_size(sys)));
    if (floor > double_buffer) double_buffer = floor;
  }
  return clamp_u32(double_buffer);
}

void asio_values_fill(SystemObject& sys, ASIO_OPEN& record) {
  ULONG size = kDefaultBufferSize;
  settings_read(sys.service_path, kSettingBufferSize, &size, kDefaultBufferSize);
  const ULONG mode = operation_mode(sys);
  const ULONG rate = sys.sample_rate_hz;
  const format::SampleRate hz(rate);
  // b is built from the stored size without the floor asio_double_buffer applies, so in a nonzero
  // mode the latencies may use a smaller half than record.double_buffer / 2.
  const LONGLONG b = LONGLONG(round_up_8(2ull * size));
  const LONGLONG bpc = format::blocks_per_cycle(rate);
  const LONGLONG talk_lists = sys.talk_lists;
  const LONGLONG talk_packets = sys.talk_packets_per_list;
  const LONGLONG listen_packets = sys.listen_packets_per_list;

  record.sample_rate = rate;
  record.output_latency = clamp_u32(
      format::cycles_to_frames(format::Cycles((talk_lists - 1) * talk_packets - 2), hz) + b / 2);
  // latency_adjust is subtracted, so a negative table entry lengthens the reported input latency.
  record.input_latency =
      clamp_u32(format::cycles_to_frames(format::Cycles(listen_packets - 2), hz) + b / 2 -
                latency_adjust(rate, mode));
  record.timing1 = clamp_u32(talk_lists * talk_packets * bpc);
  record.timing2 = clamp_u32(bpc * listen_packets);
  record.double_buffer = asio_double_buffer(sys);
  record.outputs = sys.output_channels < kChannels ? sys.output_channels : kChannels;
  record.inputs = sys.input_channels < kChannels ? sys.input_channels : kChannels;
  // Kept for asio_buffer_sizes, which reports it as the preferred size.
  sys.asio_buffer_frames = record.double_buffer / 2;
}

// With at most one locking session the host may choose; the smallest size is what the
// operation mode allows, in steps of 8 when that is no power of two.
void asio_buffer_sizes(SystemObject& sys, ASIO_BUFFER_SIZE& record) {
  record.status = kova::kAsioStatusOk;
  record.preferred = sys.asio_buffer_frames;
  // Counts the open sessions that did not ask for no_lock; e.g. two open with one of them no_lock
  // gives 1, so the host still chooses.
  if (sys.asio_open - sys.asio_open_no_lock <= 1) {
    const ULONG min = operation_mode(sys) == 0 ? kBufferFramesMin : min_buffer_size(sys);
    record.min = min;
    record.max = kBufferFramesMax;
    record.granularity = power_of_two(min) ? -1 : 8;
  } else {
    // With two or more such sessions the size is pinned to the preferred one and granularity 0.
    record.min = record.preferred;
    record.max = record.preferred;
    record.granularity = 0;
  }
}

}  // namespace orvane
