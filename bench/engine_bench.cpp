// One talk list packed and one listen list unpacked, per stream shape and number of ASIO clients,
// against a memcpy of the same sample bytes (channels x frames x 4, once per source) over the same
// buffers, so the ratio shows the cost per sample beyond moving it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "orvane/engine/samples.h"
#include "orvane/format/am824.h"
#include "orvane/format/stream_format.h"

namespace {

using namespace orvane;
using engine::Container;

struct Shape {
  uint32_t hz;
  uint32_t channels;
  bool midi;
  uint32_t packets;  // per list
};
constexpr Shape kShapes[] = {
    {48000, 8, true, 6}, {48000, 8, true, 18}, {96000, 16, false, 6}, {192000, 16, true, 6}};
constexpr uint32_t kBufferFrames = 1024;  // one client's double buffer

// The buffers of one list: client double buffers, a render record, the list's payloads.
struct ListBuffers {
  explicit ListBuffers(const Shape& s, uint32_t clients, uint32_t render_bits)
      : format(format::stream_format(s.hz, s.channels, s.midi)),
        layout(engine::wire_layout(format)),
        frames(format.frames_per_packet),
        buffers(size_t(clients) * s.channels, std::vector<int32_t>(kBufferFrames)),
        payload(size_t(s.packets) * format.full_payload_bytes),
        midi(format.max_wire_blocks, format::kAm824MidiNone) {
    engine::container_from_bits(render_bits, &render_container);
    if (render_bits) render.assign(size_t(frames) * s.packets * s.channels * (render_bits / 8), 3);
    for (auto& b : buffers) pointers.push_back(b.data());
    for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
      const uint32_t q = format::am824_audio(int32_t(i * 7919 % 0xFFFFFF) - 0x800000);
      std::memcpy(&payload[i], &q, 4);
    }
    staging.resize(size_t(s.packets) * (clients + 1) * frames * s.channels * 4);
  }
  // Moves every client pointer on by `step` frames, wrapping at the double buffer.
  void advance(uint32_t& position, uint32_t step) {
    const uint32_t next = position + 2 * step > kBufferFrames ? 0 : position + step;
    for (size_t i = 0; i < pointers.size(); ++i) pointers[i] = buffers[i].data() + next;
    position = next;
  }

  format::StreamFormat format;
  engine::WireLayout layout;
  uint32_t frames;
  std::vector<std::vector<int32_t>> buffers;
  std::vector<int32_t*> pointers;
  std::vector<uint8_t> render;
  Container render_container = Container::S16;
  std::vector<uint8_t> payload;
  std::vector<uint32_t> midi;
  std::vector<uint8_t> staging;
};

// The machine is shared: time on the thread's CPU clock, in blocks of lists, and keep the fastest
// block, so that a block another process disturbed does not count. The lists and the memcpy
// baseline are timed the same way.
constexpr int kBlock = 256;  // lists per timed block

double thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

template <class OneList>
double block_ns_per_list(OneList& one_list) {
  const double start = thread_ns();
  for (int l = 0; l < kBlock; ++l) {
    one_list();
    benchmark::ClobberMemory();
  }
  return (thread_ns() - start) / kBlock;
}

// memcpy of the list's sample bytes, once per source (each client, and the render or capture
// record), from the client buffers (the payload for the record, or when there is no source at
// all) into a staging area of the same size.
double memcpy_ns_per_list(ListBuffers& b, uint32_t packets, uint32_t clients, bool record) {
  const size_t bytes = size_t(b.frames) * b.layout.channels * 4;
  const uint32_t sources = std::max(1u, clients + (record ? 1 : 0));
  auto one_list = [&] {
    for (uint32_t p = 0; p < packets; ++p)
      for (uint32_t s = 0; s < sources; ++s) {
        const uint8_t* from =
            s < clients ? reinterpret_cast<const uint8_t*>(b.buffers[s].data()) : b.payload.data();
        std::memcpy(&b.staging[(size_t(p) * sources + s) * bytes], from, bytes);
      }
  };
  double best = block_ns_per_list(one_list);
  for (int i = 0; i < 200; ++i) best = std::min(best, block_ns_per_list(one_list));
  return best;
}

// One block of lists per benchmark iteration; the counters show the fastest block.
template <class OneList>
void run_lists(benchmark::State& state, double samples_per_list, double baseline,
               OneList one_list) {
  double best = std::numeric_limits<double>::max();
  for (auto _ : state) best = std::min(best, block_ns_per_list(one_list));
  state.counters["ns_per_list"] = best;
  state.counters["ns_per_sample"] = best / samples_per_list;
  state.counters["ratio_to_memcpy"] = best / baseline;
}

// 0: what pack_audio and unpack_audio take on this processor; 1: the baseline set, as on a
// processor without AVX2.
engine::Kernels kernel_set(int64_t arg) {
  if (arg == 0 && engine::kernels_available(engine::Kernels::Avx2)) return engine::Kernels::Avx2;
  return engine::Kernels::Baseline;
}

// A call per packet, as the drivers pack today, or one call for the whole list: the packets'
// payloads lie back to back, so a run of data packets is one span (see samples.h).
void BM_TalkList(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const uint32_t clients = uint32_t(state.range(1));
  const uint32_t render_bits = uint32_t(state.range(2));
  const bool whole_list = state.range(3) != 0;
  const engine::Kernels kernels = kernel_set(state.range(4));
  ListBuffers b(shape, clients, render_bits);
  const double baseline = memcpy_ns_per_list(b, shape.packets, clients, render_bits != 0);
  uint32_t position = 0;
  const uint32_t calls = whole_list ? 1 : shape.packets;
  const uint32_t frames = b.frames * (shape.packets / calls);
  const size_t payload_step = size_t(b.format.full_payload_bytes) * (shape.packets / calls);
  const size_t render_step =
      size_t(frames) * shape.channels * engine::container_bytes(b.render_container);
  const std::span<const uint32_t> midi(b.midi.data(), b.midi.size() * (shape.packets / calls));
  run_lists(state, double(shape.packets) * b.frames * shape.channels, baseline, [&] {
    for (uint32_t p = 0; p < calls; ++p) {
      engine::TalkSources sources;
      sources.asio = b.pointers;
      if (render_bits) sources.render = {b.render.data() + p * render_step, b.render_container};
      uint8_t* payload = b.payload.data() + p * payload_step;
      engine::pack_audio(kernels, b.layout, sources, 0, frames, payload);
      engine::pack_midi(b.layout, 0, midi, payload);
      b.advance(position, frames);
    }
    benchmark::DoNotOptimize(b.payload.data());
  });
}

void BM_ListenList(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const uint32_t clients = uint32_t(state.range(1));
  const bool whole_list = state.range(2) != 0;
  const engine::Kernels kernels = kernel_set(state.range(4));
  const uint32_t capture_bits = uint32_t(state.range(3));
  ListBuffers b(shape, clients, capture_bits);  // the render record serves as capture record
  const double baseline = memcpy_ns_per_list(b, shape.packets, clients, capture_bits != 0);
  uint32_t position = 0;
  const uint32_t calls = whole_list ? 1 : shape.packets;
  const uint32_t frames = b.frames * (shape.packets / calls);
  const size_t payload_step = size_t(b.format.full_payload_bytes) * (shape.packets / calls);
  const size_t capture_step =
      size_t(frames) * shape.channels * engine::container_bytes(b.render_container);
  run_lists(state, double(shape.packets) * b.frames * shape.channels, baseline, [&] {
    for (uint32_t p = 0; p < calls; ++p) {
      engine::ListenSinks sinks;
      sinks.asio = b.pointers;
      sinks.acknowledged = 0x1F;
      if (capture_bits) {
        sinks.capture = b.render.data() + p * capture_step;
        sinks.capture_container = b.render_container;
      }
      engine::unpack_audio(kernels, b.layout, b.payload.data() + p * payload_step, 0, frames,
                           sinks);
      b.advance(position, frames);
    }
  });
}

std::string shape_name(const Shape& s) {
  return std::to_string(s.hz / 1000) + "k_" + std::to_string(s.channels) + "ch" +
         (s.midi ? "_midi" : "") + "_P" + std::to_string(s.packets);
}

// Named per shape, so the output reads without a table of indexes.
const bool kRegistered = [] {
  for (int64_t shape = 0; shape < int64_t(std::size(kShapes)); ++shape) {
    const std::string name = shape_name(kShapes[shape]);
    for (int64_t whole_list : {0, 1})
      for (int64_t clients : {0, 1, 5})
        for (int64_t baseline : {0, 1}) {
          // The baseline set for the appendix's 8-channel 48 kHz lists only.
          if (baseline && shape != 0) continue;
          benchmark::RegisterBenchmark(("TalkList/" + name).c_str(), BM_TalkList)
              ->ArgNames({"shape", "clients", "render_bits", "whole_list", "baseline_kernels"})
              ->Args({shape, clients, 0, whole_list, baseline});
          benchmark::RegisterBenchmark(("ListenList/" + name).c_str(), BM_ListenList)
              ->ArgNames({"shape", "clients", "whole_list", "capture_bits", "baseline_kernels"})
              ->Args({shape, clients, whole_list, 0, baseline});
        }
  }
  // The kernel clients' records beside the ASIO clients; the last shape is the appendix's worst
  // case (192 kHz, 5 clients and a record).
  for (int64_t shape : {int64_t(0), int64_t(std::size(kShapes) - 1)})
    for (int64_t bits : {16, 24, 32})
      for (int64_t clients : {0, 1, 5}) {
        const std::string name = shape_name(kShapes[shape]);
        benchmark::RegisterBenchmark(("TalkList/" + name).c_str(), BM_TalkList)
            ->ArgNames({"shape", "clients", "render_bits", "whole_list", "baseline_kernels"})
            ->Args({shape, clients, bits, 0, 0});
        benchmark::RegisterBenchmark(("ListenList/" + name).c_str(), BM_ListenList)
            ->ArgNames({"shape", "clients", "whole_list", "capture_bits", "baseline_kernels"})
            ->Args({shape, clients, 0, bits, 0});
      }
  return true;
}();

}  // namespace
