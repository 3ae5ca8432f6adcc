// ASIO clients that run: buffers registered in the streams that carry their channels, started on
// a common cycle, switched once per half buffer by the packet engines on the simulated bus,
// stopped, paused and started again around a timing change, and torn down with their handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ConfigDispatchLock.h"
#include "asio_session_fixture.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;  // no status word to check

class AsioRunTest : public AsioBuffersTest {
 protected:
  using AsioBuffersTest::AsioBuffersTest;

  // Clients start once the talk side runs: the master's timing history has filled, and the talk
  // streams, started on a cycle two seconds on, send.
  void SetUp() override {
    AsioBuffersTest::SetUp();
    auto talk_sends = [&] {
      if (shared_load(sys().transmit_started) == 0) return false;
      for (ULONG i = 0; i < kStreams; ++i)
        if (const IsochStream* s = sys().talk()[i]; s != nullptr && s->packets == 0) return false;
      return true;
    };
    for (int i = 0; i < 100 && !talk_sends(); ++i) run_ms(100);
    ASSERT_TRUE(talk_sends());
    settle();
  }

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
  struct Answer {
    Reply reply;
    uint32_t status;
  };
  Answer ask(HANDLE handle, DWORD code, uint32_t k) {
    ASIO_CONTROL record{0xFFFFFFFF, k};
    const Reply reply = request(handle, code, record);
    return {reply, record.status};
  }
  ASIO_SHARED_WORDS& words(const Client& c) {
    return at_user<ASIO_SHARED_WORDS>(c.open->switch_count);
  }
  void set_talk_started(bool started) {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    shared_store(sys().transmit_started, UCHAR(started ? 1 : 0));
  }
  std::vector<uint32_t> running_list() {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    return {sys().asio_running, sys().asio_running + sys().asio_running_count};
  }
  static constexpr uint32_t cycle_time(uint32_t seconds, uint32_t count) {
    return seconds << 25 | count << 12;
  }

  sim::KovaDevice& device_in_slot(ULONG slot) {
    for (FirewireDevice* fdo : fdos())
      if (fdo->slot() == slot) return device_of(fdo);
    ADD_FAILURE() << "no device in slot " << slot;
    return *machine.devices().front();
  }
  uint32_t acks_missed() {
    BUS_COUNTERS counters{};
    EXPECT_TRUE(
        request(handle_, kova::kIoctlBusCountersGet, nullptr, 0, &counters, sizeof counters).ok);
    return counters.asio_acks_missed;
  }
  uint32_t stream_count() { return sys().engine.talk_streams + sys().engine.listen_streams; }
  bool signalled(HANDLE event) {
    kern::ProcessScope acting(client);
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }
  // What one client saw of its switches, acknowledging each the way the host does: read
  // switch_count, handle the half, write it back as ack_count.
  struct Switch {
    uint32_t count, half, position;
    uint64_t stamp;
    int64_t at;  // machine time it was seen
  };
  std::vector<Switch> acknowledge_for(const Client& c, int64_t ms,
                                      const std::function<void(const Switch&)>& handle = {}) {
    std::vector<Switch> seen;
    for (int64_t t = 0; t < ms; t += 2) {
      run_ms(2);
      if (!signalled(switch_event_)) continue;
      kern::ProcessScope acting(client);
      ASIO_SHARED_WORDS& w = words(c);
      const Switch now{std::atomic_ref(w.switch_count).load(), std::atomic_ref(w.current_half).load(),
                       std::atomic_ref(w.sample_position).load(),
                       std::atomic_ref(w.time_stamp).load(), machine.now()};
      if (handle) handle(now);
      seen.push_back(now);
      std::atomic_ref(w.ack_count).store(now.count);
    }
    return seen;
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

// Every request in every state of a session, as one handle sees it.
TEST_F(AsioRunTest, EachRequestAnswersAsTheStateOfTheSessionAllows) {
  enum State { kFree, kOpen, kBuffers, kRunning };
  struct Case {
    State state;
    DWORD code;
    DWORD error;
    uint32_t status;
  };
  using namespace kova;
  const Case cases[] = {
      {kFree, kIoctlAsioBuffersCreate, kInvalid, kNone},
      {kFree, kIoctlAsioBuffersDispose, kInvalid, kNone},
      {kFree, kIoctlAsioStart, kInvalid, kNone},
      {kFree, kIoctlAsioStop, kInvalid, kNone},
      {kFree, kIoctlAsioClose, kInvalid, kNone},
      {kOpen, kIoctlAsioOpen, kRefused, kNone},
      {kOpen, kIoctlAsioBuffersDispose, 0, kAsioStatusNoBuffers},
      {kOpen, kIoctlAsioStart, 0, kAsioStatusNoBuffers},
      {kOpen, kIoctlAsioStop, 0, kAsioStatusNoBuffers},
      {kOpen, kIoctlAsioClose, 0, kAsioStatusOk},
      {kBuffers, kIoctlAsioOpen, kRefused, kNone},
      {kBuffers, kIoctlAsioBuffersCreate, 0, kAsioStatusBuffersExist},
      {kBuffers, kIoctlAsioStop, 0, kAsioStatusNotReady},
      {kBuffers, kIoctlAsioClose, 0, kAsioStatusBuffersExist},
      {kBuffers, kIoctlAsioStart, 0, kAsioStatusOk},
      {kBuffers, kIoctlAsioBuffersDispose, 0, kAsioStatusOk},
      {kRunning, kIoctlAsioOpen, kRefused, kNone},
      {kRunning, kIoctlAsioBuffersCreate, 0, kAsioStatusBuffersExist},
      {kRunning, kIoctlAsioBuffersDispose, 0, kAsioStatusRunning},
      {kRunning, kIoctlAsioStart, 0, kAsioStatusRunning},
      {kRunning, kIoctlAsioClose, 0, kAsioStatusRunning},
      {kRunning, kIoctlAsioStop, 0, kAsioStatusOk},
  };
  const size_t mappings = io().user_mapping_count();
  HANDLE other = open_control();
  const Opened foreign = open_session(other);
  ASSERT_EQ(foreign.record->status, kAsioStatusOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " code " << std::hex << c.code);
    HANDLE handle = open_control();
    uint32_t k = foreign.record->client == 0 ? 1 : 0;  // free: a slot the handle does not hold
    uint32_t frames = 0;
    if (c.state >= kOpen) {
      const Opened opened = open_session(handle);
      ASSERT_EQ(opened.record->status, kAsioStatusOk);
      k = opened.record->client;
      frames = opened.record->double_buffer;
    }
    if (c.state >= kBuffers) {
      ASSERT_EQ(create(handle, k, frames, {0}, {0}).record->status, kAsioStatusOk);
    }
    if (c.state >= kRunning) {
      ASSERT_EQ(control(handle, kIoctlAsioStart, k), kAsioStatusOk);
    }

    Reply reply{};
    uint32_t status = kNone;
    if (c.code == kIoctlAsioOpen) {
      Opened again = open_session(handle);
      reply = again.reply;
      status = again.record->status;
    } else if (c.code == kIoctlAsioBuffersCreate) {
      Created again = create(handle, k, frames != 0 ? frames : 1024, {0}, {0});
      reply = again.reply;
      status = again.record->status;
    } else {
      const Answer answer = ask(handle, c.code, k);
      reply = answer.reply;
      status = answer.status;
    }
    EXPECT_EQ(reply.ok, c.error == 0);
    EXPECT_EQ(reply.error, c.error);
    if (c.status != kNone) {
      EXPECT_EQ(status, c.status);
    }
    // A client index past the table, or another handle's client, is never the caller's.
    if (c.code != kIoctlAsioOpen) {
      for (const uint32_t wrong : {kClients, foreign.record->client}) {
        EXPECT_EQ(ask(handle, c.code == kIoctlAsioBuffersCreate ? kIoctlAsioStop : c.code, wrong)
                      .reply.error,
                  kInvalid);
      }
    }
    close(handle);
    EXPECT_EQ(running_list(), std::vector<uint32_t>{});
  }
  close(other);
  expect_nothing_held(mappings);
}

TEST_F(AsioRunTest, StartWaitsFiveSecondsAtMostForTheTalkSide) {
  Client c = client_with_buffers({0}, {0});
  set_talk_started(false);
  const int64_t before = machine.now();
  const Answer refused = ask(c.handle, kova::kIoctlAsioStart, c.k);
  EXPECT_EQ(machine.now() - before, 5 * 10'000'000);
  EXPECT_EQ(refused.reply.error, kRefused);
  EXPECT_EQ(sys().asio[c.k].running, 0);
  EXPECT_EQ(running_list(), std::vector<uint32_t>{});
  set_talk_started(true);
  EXPECT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  close(c.handle);
}

// The start cycle lies 110 cycles ahead on the engines' 8-second count, read from the master's
// bus driver until it shows a cycle count a cycle timer can show.
TEST_F(AsioRunTest, TheStartCycleComesFromTheMastersCycleTime) {
  Client c = client_with_buffers({0}, {0});
  struct Case {
    const char* name;
    uint32_t answer;
    uint32_t answers;
    bool fails;             // the query fails
    uint32_t start_cycle;   // 0: the start is refused
  };
  const Case cases[] = {
      {"13 s, cycle 100", cycle_time(13, 100), 1, false, 40210},
      {"7 s, cycle 7890: would be 0", cycle_time(7, 7890), 1, false, 1},
      {"count 8000 nine times, then a real one", cycle_time(7, 8000), 9, false, kNone},
      {"count 8000 ten times", cycle_time(3, 8000), 10, false, 0},
      {"the query fails", 0, 0, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    machine.bus().answer_cycle_time_queries(k.answer, k.answers);
    if (k.fails)
      machine.bus().function_faults().fail(0, REQUEST_ISOCH_QUERY_CYCLE_TIME, 1,
                                           STATUS_IO_TIMEOUT);
    const Answer started = ask(c.handle, kova::kIoctlAsioStart, c.k);
    machine.bus().answer_cycle_time_queries(0, 0);
    if (k.start_cycle == 0) {
      EXPECT_EQ(started.reply.error, kRefused);
      EXPECT_EQ(sys().asio[c.k].running, 0);
      continue;
    }
    ASSERT_TRUE(started.reply.ok);
    EXPECT_EQ(started.status, kova::kAsioStatusOk);
    if (k.start_cycle != kNone) {
      EXPECT_EQ(sys().asio[c.k].start_cycle, k.start_cycle);
    }
    EXPECT_LT(sys().asio[c.k].start_cycle, 64000u);
    EXPECT_NE(sys().asio[c.k].start_cycle, 0u);
    EXPECT_EQ(control(c.handle, kova::kIoctlAsioStop, c.k), kova::kAsioStatusOk);
  }
  close(c.handle);
}

// The talk restart flags the talk side started and starts its streams on a cycle up to two
// seconds on. A client started in between waits for them: else its start cycle would pass before
// they send, and its periods would count the listen streams only.
TEST_F(AsioRunTest, AStartRightAfterTheTalkRestartWaitsUntilTheTalkStreamsSend) {
  const uint32_t wdm = *stored(kSettingWdmEnable);
  ASSERT_EQ(send(kova::kIoctlBusWdmEnableSet, {wdm}), DWORD(ERROR_SUCCESS));  // rebuilds
  settle();
  Client c = client_with_buffers({0}, {0});
  for (int i = 0; i < 1000 && shared_load(sys().transmit_started) == 0; ++i) run_ms(5);
  ASSERT_NE(shared_load(sys().transmit_started), 0);
  const int64_t before = machine.now();
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  const int64_t waited = machine.now() - before;
  EXPECT_GT(waited, 5'000'000);   // 0.5 s
  EXPECT_LE(waited, 20'000'000);  // 2 s
  run_ms(100);
  for (const IsochStream* s : sys().streams) {
    if (s != nullptr) {
      EXPECT_EQ(s->asio_running[c.k], 1) << (s->kind == kStreamTalk ? "talk " : "listen ")
                                         << s->entry;
    }
  }
  const auto switches = acknowledge_for(c, 500);
  const double periods = 0.5 * sys().sample_rate_hz / (c.frames / 2);
  EXPECT_NEAR(double(switches.size()), periods, 1.5);
  close(c.handle);
}

TEST_F(AsioRunTest, TheRunningListKeepsStartOrderAndClosesUpOnAStop) {
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client_with_buffers({0}, {0}));
  ASSERT_EQ(clients[2].k, 2u);
  ASSERT_EQ(control(clients[2].handle, kova::kIoctlAsioStart, 2), kova::kAsioStatusOk);
  ASSERT_EQ(control(clients[0].handle, kova::kIoctlAsioStart, 0), kova::kAsioStatusOk);
  EXPECT_EQ(running_list(), (std::vector<uint32_t>{2, 0}));
  ASSERT_EQ(control(clients[2].handle, kova::kIoctlAsioStop, 2), kova::kAsioStatusOk);
  EXPECT_EQ(running_list(), std::vector<uint32_t>{0});
  EXPECT_EQ(control(clients[2].handle, kova::kIoctlAsioStop, 2), kova::kAsioStatusNotReady);
  EXPECT_EQ(running_list(), std::vector<uint32_t>{0});
  for (const Client& c : clients) close(c.handle);
  EXPECT_EQ(running_list(), std::vector<uint32_t>{});
}

// The engines on the simulated bus step the periods of a client that answers every switch: one
// switch per half buffer, the inputs filled with what the devices sent, the outputs played.
TEST_F(AsioRunTest, AnAcknowledgingClientGetsOneSwitchPerHalfWithTheDevicesSamples) {
  const uint32_t outputs = sys().output_channels;
  const uint32_t inputs = sys().input_channels;
  Client c = client_with_buffers(all(outputs), all(inputs));
  const uint32_t half = c.frames / 2;
  auto output_value = [](uint32_t i) { return int32_t((i + 1) * 0x1111); };
  {
    kern::ProcessScope acting(client);
    for (uint32_t i = 0; i < outputs; ++i)
      for (uint32_t f = 0; f < c.frames; ++f)
        at_user<int32_t>(c.buffers->output_buffers[i][0] + 4 * f) = output_value(i) * 256;
  }
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);

  size_t inputs_checked = 0;
  const auto switches = acknowledge_for(c, 2000, [&](const Switch& now) {
    // The engines clear what they play: the host writes its outputs into the half it handles.
    const uint32_t done = now.half == 0 ? 1 : 0;
    for (uint32_t i = 0; i < outputs; ++i)
      for (uint32_t f = 0; f < half; ++f)
        at_user<int32_t>(c.buffers->output_buffers[i][done] + 4 * f) = output_value(i) * 256;
    if (now.count < 3) return;
    // The half just completed holds, frame after frame, the pattern of the device channel that
    // feeds each input (channel << 16 | frame, left-justified): every stream has passed it.
    for (uint32_t i = 0; i < inputs; ++i) {
      uint32_t channel = 0;
      carrier(false, i, &channel);
      const uint32_t base = c.buffers->input_buffers[i][done];
      const int32_t first = at_user<int32_t>(base);
      for (uint32_t f = 0; f < half; ++f) {
        const int32_t sample = at_user<int32_t>(base + 4 * f);
        ASSERT_EQ(sample >> 24, int32_t(channel)) << "input " << i << " frame " << f;
        ASSERT_EQ(sample & 0xFF, 0) << "input " << i << " frame " << f;
        ASSERT_EQ((sample >> 8) & 0xFFFF, ((first >> 8) + int32_t(f)) & 0xFFFF)
            << "input " << i << " frame " << f;
      }
      ++inputs_checked;
    }
  });
  ASSERT_GT(switches.size(), 10u);
  EXPECT_GT(inputs_checked, 0u);
  for (size_t n = 0; n < switches.size(); ++n) {
    SCOPED_TRACE(n);
    const Switch& now = switches[n];
    EXPECT_EQ(now.count, n + 1);
    EXPECT_EQ(now.position, (n + 1) * half);
    EXPECT_EQ(now.half, (n + 1) % 2);
    if (n > 0) {
      EXPECT_GT(now.stamp, switches[n - 1].stamp);
    }
    // Stamped when the last stream passed the boundary, a list's time at most before it was seen.
    EXPECT_LE(now.stamp, uint64_t(now.at) * 100);
    EXPECT_GT(now.stamp + 4'000'000, uint64_t(now.at) * 100);
  }
  // One period per half buffer of frames at the rate, without drift.
  const double period_ns = 1e9 * half / sys().sample_rate_hz;
  const double span_ns = double(switches.back().stamp - switches.front().stamp);
  EXPECT_NEAR(span_ns, period_ns * double(switches.size() - 1), 3e6);
  EXPECT_EQ(acks_missed(), 0u);

  // The devices play what the client wrote.
  for (uint32_t i = 0; i < outputs; ++i) {
    SCOPED_TRACE(::testing::Message() << "output " << i);
    uint32_t channel = 0;
    const IsochStream* s = carrier(true, i, &channel);
    const std::vector<int32_t> played =
        device_in_slot(s->slot).isoch().received_samples(s->entry, channel);
    // The latest frames the device kept, without a gap.
    ASSERT_GE(played.size(), 4096u);
    for (size_t f = 0; f < played.size(); ++f) ASSERT_EQ(played[f], output_value(i)) << f;
  }

  // Stopped: no switch, no movement.
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStop, c.k), kova::kAsioStatusOk);
  const uint32_t position = sys().asio[c.k].words->sample_position;
  run_ms(100);
  EXPECT_FALSE(signalled(switch_event_));
  EXPECT_EQ(sys().asio[c.k].words->sample_position, position);
  close(c.handle);
}

// A client that does not answer gets one switch; its position, half and stamp move on, and every
// stream counts each boundary it meets unanswered. The period ends when the last stream passes.
TEST_F(AsioRunTest, ASilentClientGetsOneSwitchWhileItsPeriodsMoveOn) {
  Client c = client_with_buffers({0}, {0});
  const uint32_t half = c.frames / 2;
  const uint32_t streams = stream_count();
  ASSERT_GE(streams, 4u);
  const uint32_t missed_before = acks_missed();
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  uint64_t last_stamp = 0;
  uint32_t last_position = 0;
  for (int step = 0; step < 10; ++step) {
    SCOPED_TRACE(step);
    run_ms(100);
    kern::ProcessScope acting(client);
    const ASIO_SHARED_WORDS& w = words(c);
    const uint32_t position = std::atomic_ref(w.sample_position).load();
    const uint32_t periods = position / half;
    EXPECT_EQ(position % half, 0u);
    EXPECT_GT(position, last_position);
    EXPECT_GT(w.time_stamp, last_stamp);
    EXPECT_EQ(w.current_half, periods % 2);
    EXPECT_EQ(w.switch_count, periods > 0 ? 1u : 0u);
    // Every stream meets every boundary after the first unanswered; some may be one ahead.
    const uint32_t missed = acks_missed() - missed_before;
    if (periods > 0) {
      EXPECT_GE(missed, streams * (periods - 1));
      EXPECT_LT(missed, streams * periods);
    }
    last_stamp = w.time_stamp;
    last_position = position;
  }
  EXPECT_TRUE(signalled(switch_event_));
  EXPECT_FALSE(signalled(switch_event_));
  // Answered at last: the switches come again.
  {
    kern::ProcessScope acting(client);
    std::atomic_ref(words(c).ack_count).store(1);
  }
  const auto switches = acknowledge_for(c, 100);
  ASSERT_FALSE(switches.empty());
  EXPECT_EQ(switches.front().count, 2u);
  close(c.handle);
}

// A timing change of the master pauses the running clients and a work item starts them again on
// a fresh cycle; what their hosts did meanwhile stands.
class AsioTimingRestartTest : public AsioRunTest {
 protected:
  void SetUp() override {
    AsioRunTest::SetUp();
    services.timing = true;
  }
  void timing_change() {
    device_in_slot(sys().master_slot).notify(kDeviceNotificationTimingChanged);
    run_ms(50);
    settle();
  }
};

TEST_F(AsioTimingRestartTest, RunningClientsStartAgainAndAClientItsHostStoppedStaysStopped) {
  Client a = client_with_buffers({0}, {0});
  Client stopped = client_with_buffers({0}, {0});
  Client b = client_with_buffers({1}, {1});
  for (const Client* c : {&a, &stopped, &b}) {
    ASSERT_EQ(control(c->handle, kova::kIoctlAsioStart, c->k), kova::kAsioStatusOk);
  }
  ASSERT_EQ(control(stopped.handle, kova::kIoctlAsioStop, stopped.k), kova::kAsioStatusOk);
  run_ms(200);
  const ULONG first_a = sys().asio[a.k].start_cycle;
  const ULONG first_b = sys().asio[b.k].start_cycle;
  services.clear();

  timing_change();
  EXPECT_EQ(count("timing_changed"), 1u);
  EXPECT_EQ(count("asio_reset"), 0u);
  for (const Client* c : {&a, &b}) {
    SCOPED_TRACE(c->k);
    EXPECT_EQ(sys().asio[c->k].running, 1);
    EXPECT_EQ(sys().asio[c->k].restart_mark, 0u);
  }
  // Started anew: on new start cycles, in the order they were found.
  EXPECT_NE(sys().asio[a.k].start_cycle, first_a);
  EXPECT_NE(sys().asio[b.k].start_cycle, first_b);
  EXPECT_EQ(running_list(), (std::vector<uint32_t>{a.k, b.k}));
  EXPECT_EQ(sys().asio[stopped.k].running, 0);
  EXPECT_EQ(sys().asio[stopped.k].restart_mark, 0u);
  // The stopped one's host can still dispose of its buffers.
  EXPECT_EQ(control(stopped.handle, kova::kIoctlAsioBuffersDispose, stopped.k),
            kova::kAsioStatusOk);

  // And the restarted clients are switched again.
  const uint32_t position = sys().asio[a.k].words->sample_position;
  run_ms(200);
  EXPECT_GT(sys().asio[a.k].words->sample_position, position);
  for (const Client* c : {&a, &stopped, &b}) close(c->handle);
  EXPECT_EQ(shared_load(sys().notification_work_outstanding), 0);
}

// Between the pause and the restart the host may stop its client: the stop answers 0 and holds.
TEST_F(AsioTimingRestartTest, AStopDuringThePauseAnswersOkAndTheClientStaysStopped) {
  Client c = client_with_buffers({0}, {0});
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  {
    ConfigDispatchLock lock(sys());
    services.ProductionServices::timing_changed(sys());
    EXPECT_EQ(sys().asio[c.k].running, 0);
    EXPECT_EQ(sys().asio[c.k].restart_mark, 1u);
  }
  ASSERT_EQ(shared_load(sys().notification_work_outstanding), 1);  // the restart is still to run
  EXPECT_EQ(control(c.handle, kova::kIoctlAsioStop, c.k), kova::kAsioStatusOk);
  EXPECT_EQ(sys().asio[c.k].restart_mark, 0u);
  settle();
  EXPECT_EQ(sys().asio[c.k].running, 0);
  EXPECT_EQ(running_list(), std::vector<uint32_t>{});
  EXPECT_EQ(control(c.handle, kova::kIoctlAsioStop, c.k), kova::kAsioStatusNotReady);
  EXPECT_EQ(control(c.handle, kova::kIoctlAsioBuffersDispose, c.k), kova::kAsioStatusOk);
  close(c.handle);
}

// A client that cannot be started again (the cycle time cannot be read) stays stopped, and the
// hosts are told to reset.
TEST_F(AsioTimingRestartTest, AFailedRestartRequestsTheResetSignal) {
  Client c = client_with_buffers({0}, {0});
  ASSERT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  services.clear();
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_QUERY_CYCLE_TIME, 1, STATUS_IO_TIMEOUT);
  timing_change();
  EXPECT_EQ(count("asio_reset"), 1u);
  EXPECT_EQ(sys().asio[c.k].running, 0);
  EXPECT_EQ(sys().asio[c.k].restart_mark, 0u);
  // The host may start it again itself.
  EXPECT_EQ(control(c.handle, kova::kIoctlAsioStart, c.k), kova::kAsioStatusOk);
  close(c.handle);
}

// A handle closed by its own process while the engines run on other threads: the client leaves
// every stream before its buffers go (ASan would see a list writing into freed memory), the
// session leaves nothing behind, and the other client runs on.
class AsioCloseTest : public AsioRunTest {
 protected:
  AsioCloseTest() : AsioRunTest(true) {}
};

TEST_F(AsioCloseTest, ClosingARunningClientsHandleStopsItBeforeItsBuffersGo) {
  const uint32_t outputs = sys().output_channels;
  const uint32_t inputs = sys().input_channels;
  Client keeper = client_with_buffers({0}, {0});
  ASSERT_EQ(control(keeper.handle, kova::kIoctlAsioStart, keeper.k), kova::kAsioStatusOk);
  const size_t mappings = io().user_mapping_count();
  const size_t keeper_blocks = buffer_blocks();
  for (const DWORD after_ms : {1u, 37u, 150u, 303u}) {
    SCOPED_TRACE(after_ms);
    Client victim = client_with_buffers(all(outputs), all(inputs));
    ASSERT_EQ(control(victim.handle, kova::kIoctlAsioStart, victim.k), kova::kAsioStatusOk);
    run_ms(200);  // running in every stream
    ASSERT_EQ(registered(victim.k), size_t(outputs + inputs));
    services.clear();
    const uint32_t keeper_position = sys().asio[keeper.k].words->sample_position;
    struct Closing {
      HANDLE handle;
      DWORD after_ms;
      bool closed;
    } closing{victim.handle, after_ms, false};
    {
      kern::ProcessScope acting(client);
      HANDLE thread = CreateThread(
          nullptr, 0,
          [](LPVOID p) -> DWORD {
            auto& c = *static_cast<Closing*>(p);
            Sleep(c.after_ms);
            c.closed = CloseHandle(c.handle) != FALSE;
            return 0;
          },
          &closing, 0, nullptr);
      ASSERT_NE(thread, nullptr);
      ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
      CloseHandle(thread);
      EXPECT_TRUE(closing.closed);
    }
    run_ms(50);
    const ASIO_CLIENT& gone = sys().asio[victim.k];
    EXPECT_EQ(gone.file, nullptr);
    EXPECT_EQ(gone.running, 0);
    EXPECT_EQ(gone.switch_event, nullptr);
    EXPECT_EQ(registered(victim.k), 0u);
    for (const IsochStream* s : sys().streams) {
      if (s != nullptr) {
        EXPECT_EQ(s->asio_running[victim.k], 0);
      }
    }
    EXPECT_EQ(running_list(), std::vector<uint32_t>{keeper.k});
    EXPECT_EQ(sys().asio_open, 1u);
    EXPECT_EQ(io().user_mapping_count(), mappings);
    EXPECT_EQ(buffer_blocks(), keeper_blocks);
    EXPECT_EQ(count("event " + std::to_string(kBusNotificationConfigChanged)), 1u);
    EXPECT_GT(sys().asio[keeper.k].words->sample_position, keeper_position);
  }
  close(keeper.handle);
  EXPECT_EQ(buffer_blocks(), 0u);
}

}  // namespace
}  // namespace orvane::testing
