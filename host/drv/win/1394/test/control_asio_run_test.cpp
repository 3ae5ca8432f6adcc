// ASIO clients that run: buffers registered in the streams that carry their channels, started on
// a common cycle, switched once per half buffer by the packet engines on the simulated bus,
// stopped, paused and started again around a timing change, and torn down with their handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "asio_session_fixture.h"

namespace orvane::testing {
namespace {

class AsioRunTest : public AsioBuffersTest {
 protected:
  // One client of its own handle, with buffers on every channel or on the ones named.
  struct Client {
    HANDLE handle = nullptr;
    uint32_t k = kClients;
    uint32_t frames = 0;  // the double buffer
    std::unique_ptr<ASIO_OPEN> open;
    std::unique_ptr<ASIO_BUFFERS> buffers;
  };
  Client client_with_buffers(std::vector<uint32_t> outputs, std::vector<uint32_t> inputs) {
    Client c;
    c.handle = open_control();
    Opened opened = open_session(c.handle);
    EXPECT_EQ(opened.record->status, kova::kAsioStatusOk);
    c.k = opened.record->client;
    c.frames = opened.record->double_buffer;
    c.open = std::move(opened.record);
    Created made = create(c.handle, c.k, c.frames, std::move(outputs), std::move(inputs));
    EXPECT_EQ(made.record->status, kova::kAsioStatusOk);
    c.buffers = std::move(made.record);
    return c;
  }
  static std::vector<uint32_t> all(uint32_t count) {
    std::vector<uint32_t> channels(count);
    for (uint32_t i = 0; i < count; ++i) channels[i] = i;
    return channels;
  }

  // The stream and channel the tables name for global channel i of a side.
  const IsochStream* carrier(bool output, uint32_t i, uint32_t* channel) {
    const CHANNEL_NAME_ENTRY& name = output ? sys().output_names[i] : sys().input_names[i];
    *channel = name.channel;
    return output ? sys().talk()[name.stream] : sys().listen()[name.stream];
  }
  // Buffers client k has registered, over every stream.
  size_t registered(uint32_t k) {
    size_t n = 0;
    for (const IsochStream* s : sys().streams)
      if (s != nullptr)
        for (const PVOID buffer : s->asio_channels[k]) n += buffer != nullptr;
    return n;
  }
};

TEST_F(AsioRunTest, BuffersAreRegisteredInTheStreamsThatCarryTheirChannels) {
  const uint32_t outputs = sys().output_channels;
  const uint32_t inputs = sys().input_channels;
  Client a = client_with_buffers(all(outputs), all(inputs));
  Client b = client_with_buffers({outputs - 1}, {0});
  for (const bool output : {true, false}) {
    for (uint32_t i = 0; i < (output ? outputs : inputs); ++i) {
      SCOPED_TRACE(::testing::Message() << (output ? "output " : "input ") << i);
      uint32_t channel = 0;
      const IsochStream* s = carrier(output, i, &channel);
      ASSERT_NE(s, nullptr);
      const ASIO_CLIENT& c = sys().asio[a.k];
      EXPECT_EQ(s->asio_channels[a.k][channel],
                output ? c.outputs[i].kernel : c.inputs[i].kernel);
    }
  }
  EXPECT_EQ(registered(a.k), size_t(outputs + inputs));
  EXPECT_EQ(registered(b.k), 2u);

  // Each client's release clears its own registrations only.
  EXPECT_EQ(control(a.handle, kova::kIoctlAsioBuffersDispose, a.k), kova::kAsioStatusOk);
  EXPECT_EQ(registered(a.k), 0u);
  EXPECT_EQ(registered(b.k), 2u);
  close(a.handle);
  close(b.handle);
  expect_no_buffers(b.k);
}

// The channel-name tables are device data: an entry may name a stream or channel that this
// configuration does not have.
TEST_F(AsioRunTest, AChannelTableEntryWithoutItsStreamOrChannelIsRefusedBeforeAnythingIsMade) {
  HANDLE handle = open_control();
  const Opened opened = open_session(handle);
  ASSERT_EQ(opened.record->status, kova::kAsioStatusOk);
  const uint32_t k = opened.record->client;
  const uint32_t talk = sys().engine.talk_streams;
  const uint32_t listen = sys().engine.listen_streams;
  ASSERT_LT(talk, kStreams);
  ASSERT_LT(listen, kStreams);
  const uint32_t talk_width = sys().talk()[0]->audio_channels;
  const uint32_t listen_width = sys().listen()[0]->audio_channels;
  const size_t mappings = io().user_mapping_count();
  struct Case {
    const char* name;
    bool output;
    uint32_t stream, channel;
  };
  const Case cases[] = {
      {"output past the stream table", true, kStreams, 0},
      {"output on an empty stream entry", true, talk, 0},
      {"output at the stream's channel count", true, 0, talk_width},
      {"input past the stream table", false, 0xFFFFFFFF, 0},
      {"input on an empty stream entry", false, listen, 0},
      {"input at the stream's channel count", false, 0, listen_width},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHANNEL_NAME_ENTRY& entry = c.output ? sys().output_names[1] : sys().input_names[1];
    const CHANNEL_NAME_ENTRY saved = entry;
    {
      kit::MutexGuard dispatch(*sys().dispatch_mutex);
      entry.stream = c.stream;
      entry.channel = c.channel;
    }
    const Created refused = create(handle, k, opened.record->double_buffer, {0, 1}, {0, 1});
    {
      kit::MutexGuard dispatch(*sys().dispatch_mutex);
      entry = saved;
    }
    EXPECT_EQ(refused.reply.error, kInvalid);
    EXPECT_EQ(io().user_mapping_count(), mappings);
    expect_no_buffers(k);
  }
  close(handle);
}

}  // namespace
}  // namespace orvane::testing
