// The vector moves against the per-sample rule, for every instruction set the processor has: odd
// channel counts (tiles of 4 plus the rest), spans starting on odd frames and ending mid-tile,
// spans longer than a pass, clients without buffers, every render and capture container, and
// sums that need the clamp. Buffers are sized exactly, so a vector reaching past a span shows
// under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kova/byte_order.h"
#include "orvane/engine/samples.h"
#include "orvane/format/am824.h"

namespace orvane::engine {
namespace {

// A linear congruential generator: each call multiplies and adds modulo 2^32, so a seed repeats
// the same sequence and every case can be replayed.
struct Rng {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
  // Mostly ordinary samples, now and then full scale, so two sources overflow 24 bits.
  int32_t sample() {
    // About one draw in eight gives full scale. Odd draws give the largest left-justified 24-bit
    // sample and even draws give the smallest, so two such sources overflow 24 bits and exercise
    // the clamp. Other draws use a second call for the sample.
    const uint32_t r = next();
    if (r % 8 == 0) return r & 1 ? 0x7FFFFF00 : int32_t(0x80000000);
    return int32_t(next());
  }
};

// Reference conversion of one little-endian record sample to a right-justified 24-bit value, the
// scale pack adds clients' samples at after shifting them right by 8. For example, U8 0xFF gives
// (0xFF - 0x80) * 0x10000 = 0x7F0000.
int32_t read_reference(Container c, const uint8_t* p) {
  switch (c) {
    case Container::U8:
      return (int32_t(p[0]) - 0x80) * 0x10000;
    case Container::S16:
      return int32_t(int16_t(uint16_t(p[0] | p[1] << 8))) * 0x100;
    case Container::S24:
      // Shifting left 8 and then arithmetically right 8 sign-extends bit 23.
      return int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
    case Container::S32:
      // S32 keeps only its top 24 bits.
      return int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24)) >> 8;
  }
  return 0;
}
// Reference inverse for capture: keeps the top bits of the 24-bit sample that fit the container.
// U8 adds the 0x80 offset back, and S32 stores the sample left-justified in host byte order.
void write_reference(Container c, uint8_t* p, int32_t s24) {
  const uint32_t left = uint32_t(s24) << 8;
  switch (c) {
    case Container::U8:
      p[0] = uint8_t((s24 >> 16) + 0x80);
      return;
    case Container::S16:
      p[0] = uint8_t(s24 >> 8), p[1] = uint8_t(s24 >> 16);
      return;
    case Container::S24:
      p[0] = uint8_t(s24), p[1] = uint8_t(s24 >> 8), p[2] = uint8_t(s24 >> 16);
      return;
    case Container::S32:
      std::memcpy(p, &left, 4);
      return;
  }
}

// `first` is the packet frame the span starts at, and `frames` is its length.
struct Shape {
  uint32_t hz;
  uint32_t channels;
  uint32_t first;
  uint32_t frames;
};
// Every rate class, channel counts on and off the tile width, spans on and off tile and block
// boundaries, and one span longer than a pass over the clients.
std::vector<Shape> shapes() {
  // 3 rates x 6 channel counts x 6 spans gives 108 shapes.
  std::vector<Shape> out;
  for (uint32_t hz : {48000u, 96000u, 192000u})
    for (uint32_t channels : {1u, 3u, 4u, 6u, 8u, 11u})
      for (auto [first, frames] :
           {std::pair{0u, 8u}, {0u, 1u}, {1u, 6u}, {3u, 5u}, {2u, 14u}, {5u, 70u}})
        out.push_back({hz, channels, first, frames});
  return out;
}

std::vector<Kernels> kernel_sets() {
  // Baseline is always available. Avx2 is listed only where it was built in and the processor
  // reports it.
  std::vector<Kernels> out;
  for (Kernels k : {Kernels::Baseline, Kernels::Avx2})
    if (kernels_available(k)) out.push_back(k);
  return out;
}

// The payload bytes a span can touch, with room to see stray writes after it.
size_t payload_bytes(const WireLayout& layout, const Shape& s) {
  // The quadlet index of the frame after the span's end, plus two blocks, converted to bytes.
  return (size_t(layout.audio_index(s.first + s.frames + 1, 0)) + layout.dbs * 2) * 4;
}

TEST(SampleKernels, PackMatchesThePerSampleRule) {
  const Container renders[] = {Container::U8, Container::S16, Container::S24, Container::S32};
  // A fixed seed makes every failing case repeat.
  Rng rng{1};
  uint32_t n_case = 0;
  for (const Kernels kernels : kernel_sets())
    for (const Shape& s : shapes())
      for (uint32_t clients : {0u, 1u, 2u, 5u})
        for (bool with_render : {false, true}) {
          ++n_case;
          const WireLayout layout = wire_layout(format::stream_format(s.hz, s.channels, true));
          const uint32_t n = s.channels;
          // The render container rotates through all four as the case count rises.
          const Container render_c = renders[n_case % 4];
          SCOPED_TRACE(testing::Message()
                       << "kernels " << int(kernels) << " hz " << s.hz << " ch " << n << " first "
                       << s.first << " frames " << s.frames << " clients " << clients << " render "
                       << (with_render ? int(render_c) : 0));
          // Exactly sized buffers; every third client channel has none.
          std::vector<std::vector<int32_t>> buffers(size_t(clients) * n);
          std::vector<int32_t*> pointers(buffers.size(), nullptr);
          for (size_t i = 0; i < buffers.size(); ++i) {
            // Null pointers check that a channel without a buffer is skipped in both the vector
            // and lane-by-lane paths.
            if (i % 3 == 2) continue;
            buffers[i].resize(s.frames);
            for (int32_t& v : buffers[i]) v = rng.sample();
            pointers[i] = buffers[i].data();
          }
          std::vector<uint8_t> render(size_t(s.frames) * n * container_bytes(render_c));
          for (uint8_t& b : render) b = uint8_t(rng.next() >> 24);

          // Bytes outside the span stay 0xEE in the expected payload, so any stray write makes the
          // comparison fail.
          std::vector<uint8_t> expected(payload_bytes(layout, s), 0xEE);
          for (uint32_t i = 0; i < s.frames; ++i)
            for (uint32_t c = 0; c < n; ++c) {
              // The per-sample rule: the render sample, or zero, plus each present client's sample
              // shifted right by 8, clamped once. The kernel clamps only when two or more sources
              // can add, which gives the same result because one source alone is always in range.
              int32_t sum =
                  with_render
                      ? read_reference(render_c, render.data() + (size_t(i) * n + c) *
                                                                     container_bytes(render_c))
                      : 0;
              for (uint32_t k = 0; k < clients; ++k)
                if (const int32_t* p = pointers[size_t(k) * n + c]) sum += p[i] >> 8;
              kova::store_be32(expected.data() + size_t(layout.audio_index(s.first + i, c)) * 4,
                               format::am824_audio(format::clamp_sample24(sum)));
            }

          TalkSources sources;
          sources.asio = pointers;
          if (with_render) sources.render = {render.data(), render_c};
          std::vector<uint8_t> payload(expected.size(), 0xEE);
          pack_audio(kernels, layout, sources, s.first, s.frames, payload.data());
          ASSERT_EQ(payload, expected);
          // pack reads every present buffer over the whole span, so each one must come back
          // zeroed.
          for (const auto& b : buffers)
            for (int32_t v : b) ASSERT_EQ(v, 0) << "every sample read is cleared";
        }
}

TEST(SampleKernels, UnpackMatchesThePerSampleRule) {
  const Container captures[] = {Container::U8, Container::S16, Container::S24, Container::S32};
  Rng rng{2};
  uint32_t n_case = 0;
  for (const Kernels kernels : kernel_sets())
    for (const Shape& s : shapes())
      for (uint32_t clients : {0u, 1u, 2u, 5u}) {
        ++n_case;
        const WireLayout layout = wire_layout(format::stream_format(s.hz, s.channels, true));
        const uint32_t n = s.channels;
        const Container capture_c = captures[n_case % 4];
        // Two cases in three carry a capture record, so the path without capture is covered too.
        const bool with_capture = n_case % 3 != 0;
        // A random mask: bit k decides whether client k gets the samples or zeros.
        const uint32_t acknowledged = rng.next();
        SCOPED_TRACE(testing::Message()
                     << "kernels " << int(kernels) << " hz " << s.hz << " ch " << n << " first "
                     << s.first << " frames " << s.frames << " clients " << clients << " ack "
                     << acknowledged << " capture " << (with_capture ? int(capture_c) : 0));
        std::vector<uint8_t> payload(payload_bytes(layout, s));
        for (uint8_t& b : payload) b = uint8_t(rng.next() >> 24);

        std::vector<std::vector<int32_t>> buffers(size_t(clients) * n), expected(buffers.size());
        std::vector<int32_t*> pointers(buffers.size(), nullptr);
        for (size_t i = 0; i < buffers.size(); ++i) {
          // Here the pattern differs from the pack test (i % 3 == 1), so other channels lack
          // buffers.
          if (i % 3 == 1) continue;
          // Prefilling with 0x5555 makes a write that was skipped show up against both zeros and
          // samples.
          buffers[i].assign(s.frames, 0x5555);
          pointers[i] = buffers[i].data();
          expected[i].resize(s.frames);
        }
        std::vector<uint8_t> capture(size_t(s.frames) * n * container_bytes(capture_c), 0xEE);
        std::vector<uint8_t> expected_capture = capture;
        for (uint32_t i = 0; i < s.frames; ++i)
          for (uint32_t c = 0; c < n; ++c) {
            // Clients get the left-justified sample as it is, and capture gets it shifted right by
            // 8.
            const int32_t left = format::am824_sample_left(
                kova::load_be32(payload.data() + size_t(layout.audio_index(s.first + i, c)) * 4));
            for (uint32_t k = 0; k < clients; ++k)
              if (pointers[size_t(k) * n + c])
                expected[size_t(k) * n + c][i] = acknowledged >> k & 1 ? left : 0;
            write_reference(
                capture_c,
                expected_capture.data() + (size_t(i) * n + c) * container_bytes(capture_c),
                left >> 8);
          }

        ListenSinks sinks;
        sinks.asio = pointers;
        sinks.acknowledged = acknowledged;
        if (with_capture) {
          sinks.capture = capture.data();
          sinks.capture_container = capture_c;
        }
        unpack_audio(kernels, layout, payload.data(), s.first, s.frames, sinks);
        ASSERT_EQ(buffers, expected);
        if (with_capture) {
          ASSERT_EQ(capture, expected_capture);
        }
      }
}

// The data packets of one descriptor lie back to back, so a driver may pack or unpack a run of
// them as one span: the same bytes as a call per packet.
TEST(SampleKernels, BackToBackPacketsAreOneSpan) {
  Rng rng{3};
  for (uint32_t hz : {48000u, 96000u, 192000u}) {
    SCOPED_TRACE(hz);
    const format::StreamFormat fmt = format::stream_format(hz, 6, true);
    const WireLayout layout = wire_layout(fmt);
    constexpr uint32_t kPackets = 3;
    const uint32_t frames = fmt.frames_per_packet;
    const uint32_t blocks = frames / fmt.frames_per_block;
    // Two clients of six channels each.
    std::vector<std::vector<int32_t>> source(2 * 6, std::vector<int32_t>(kPackets * frames));
    for (auto& b : source)
      for (int32_t& v : b) v = rng.sample();
    std::vector<uint32_t> midi(kPackets * blocks);
    for (uint32_t& q : midi) q = format::am824_midi(uint8_t(rng.next()));

    std::vector<uint8_t> per_packet(kPackets * fmt.full_payload_bytes), one_span(per_packet.size());
    auto pack = [&](uint8_t* payload, uint32_t first_frame, uint32_t count,
                    std::span<const uint32_t> quadlets) {
      // A fresh copy for every call, because pack clears what it reads and the later calls would
      // otherwise see zeros.
      std::vector<std::vector<int32_t>> buffers = source;
      std::vector<int32_t*> pointers;
      // Each packet call starts the client buffers at that packet's first frame, while the packet
      // frame restarts at 0.
      for (auto& b : buffers) pointers.push_back(b.data() + first_frame);
      TalkSources sources;
      sources.asio = pointers;
      // The overloads without a kernel choice take Avx2 where the processor has it.
      pack_audio(layout, sources, 0, count, payload);
      pack_midi(layout, 0, quadlets, payload);
    };
    for (uint32_t p = 0; p < kPackets; ++p)
      pack(per_packet.data() + p * fmt.full_payload_bytes, p * frames, frames,
           std::span<const uint32_t>(midi).subspan(p * blocks, blocks));
    // One call over all packets must give bytes equal to the per-packet calls. Packet p's bytes
    // start at p full payloads into the buffer.
    pack(one_span.data(), 0, kPackets * frames, midi);
    EXPECT_EQ(one_span, per_packet);

    std::vector<std::vector<int32_t>> a(6, std::vector<int32_t>(kPackets * frames)), b = a;
    std::vector<int32_t*> pa, pb;
    for (uint32_t c = 0; c < 6; ++c) pa.push_back(a[c].data()), pb.push_back(b[c].data());
    ListenSinks sinks;
    // Only bit 0 is set, and the six pointers form client 0, so every written sample is kept.
    sinks.acknowledged = 1;
    sinks.asio = pb;
    unpack_audio(layout, one_span.data(), 0, kPackets * frames, sinks);
    for (uint32_t p = 0; p < kPackets; ++p) {
      // Each packet call writes into its own slice of `a`, at that packet's first frame.
      for (uint32_t c = 0; c < 6; ++c) pa[c] = a[c].data() + p * frames;
      sinks.asio = pa;
      unpack_audio(layout, one_span.data() + p * fmt.full_payload_bytes, 0, frames, sinks);
    }
    // `b` was filled by one span and `a` packet by packet, so they must be equal.
    EXPECT_EQ(b, a);
  }
}

}  // namespace
}  // namespace orvane::engine
