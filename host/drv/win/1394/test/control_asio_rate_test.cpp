// The sample rate as ASIO sessions check and set it: a session may move the rate it streams at
// itself, never under another locking session or a child audio stream, and the change lands two
// seconds later only if that still holds. Also the reset signal's sources and the buffer sizes
// offered with no session open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Children.h"
#include "DeviceTable.h"
#include "FirewireDriver.h"
#include "asio_session_fixture.h"
#include "audio_class_stub.h"
#include "bus_settings_fixture.h"
#include "kernel/emu/Kernel.h"
#include "kova/records.h"

namespace orvane::testing {
namespace {

constexpr DWORD kOk = ERROR_SUCCESS;
constexpr uint32_t kStoredHz = 48000;  // the default index 2

class AsioRateTest : public BusSettingsTest {
 protected:
  void SetUp() override {
    BusSettingsTest::SetUp();
    kern::ProcessScope acting(client);
    switch_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    reset_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    if (shut_down_) return;
    close_events();
    // A test that let the driver give up its control device has closed its handle already.
    if (control() != nullptr) BusSettingsTest::TearDown();
  }
  void close_events() {
    kern::ProcessScope acting(client);
    CloseHandle(switch_event_);
    CloseHandle(reset_event_);
  }

  // Opens a session on `handle`; its client index.
  uint32_t open_session(HANDLE handle, uint32_t no_lock = 0) {
    auto record = std::make_unique<ASIO_OPEN>();
    std::memset(record.get(), 0, sizeof(ASIO_OPEN));
    record->switch_event = value_of(switch_event_);
    record->reset_event = value_of(reset_event_);
    record->no_lock = no_lock;
    record->status = 0xFFFFFFFF;
    EXPECT_TRUE(request(handle, kova::kIoctlAsioOpen, *record).ok);
    EXPECT_EQ(record->status, kova::kAsioStatusOk);
    return record->client;
  }
  void close_session(HANDLE handle, uint32_t k) {
    ASIO_CONTROL control{0xFFFFFFFF, k};
    EXPECT_TRUE(request(handle, kova::kIoctlAsioClose, control).ok);
    EXPECT_EQ(control.status, kova::kAsioStatusOk);
  }
  // ERROR_SUCCESS or the Win32 error of a rate request; `status` gets the record's status word.
  DWORD rate_request(HANDLE handle, DWORD code, uint32_t hz, uint32_t* status = nullptr) {
    ASIO_SAMPLE_RATE record{hz, 0, 0xFFFFFFFF};
    const Reply reply = request(handle, code, record);
    if (status != nullptr) *status = record.status;
    return reply.ok ? kOk : reply.error;
  }
  DWORD check(HANDLE handle, uint32_t hz) {
    return rate_request(handle, kova::kIoctlAsioSampleRateCheck, hz);
  }
  DWORD set(HANDLE handle, uint32_t hz, uint32_t* status = nullptr) {
    return rate_request(handle, kova::kIoctlAsioSampleRateSet, hz, status);
  }
  void wdm_stream(bool open) {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    sys().wdm_streams = open ? 1 : 0;
  }
  LONG rate_work() { return shared_load(sys().notification_work_outstanding); }
  size_t debug_lines_with(const char* text) {
    const auto lines = machine.kernel().debug_output();
    return size_t(std::count_if(lines.begin(), lines.end(), [text](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // The audio child's class driver records every rate it is told.
  static void rate_heard(PVOID context, ULONG hz) {
    static_cast<std::vector<ULONG>*>(context)->push_back(hz);
  }
  // Rates are told to the class driver of a started audio child: the stub starts it.
  void listen_for_rates() {
    if (!class_stub_) {
      ASSERT_EQ(audio_class_stub_install(machine.kernel()), STATUS_SUCCESS);
      class_stub_ = true;
      settle();
    }
    CHILD_EXTENSION* child = driver().children().find_if(
        [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio && child_present(c); });
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->pnp_state, kChildStateStarted);
    child->rate_context[kChildRender] = &rates;
    child->rate_changed[kChildRender] = rate_heard;
  }

  HANDLE switch_event_ = nullptr;
  HANDLE reset_event_ = nullptr;
  std::vector<ULONG> rates;
  bool class_stub_ = false;
  bool shut_down_ = false;  // the machine is gone: nothing to tear down
};

// ---- who may check and set ---------------------------------------------------------------------

// Every request comes from one handle ("mine"); the others hold their sessions on a second one.
TEST_F(AsioRateTest, CheckAndSetFollowTheLockRule) {
  enum Holder : unsigned {
    kMineLocking = 1,  // the caller's own session, locking
    kMineNoLock = 2,   // the caller's own session, no_lock
    kOtherLocking = 4,
    kWdmStream = 8,
  };
  const struct {
    const char* name;
    unsigned holders;
    bool locked;
  } holders[] = {
      {"no session", 0, false},
      {"the caller's own locking session", kMineLocking, false},
      {"a no_lock caller alone", kMineNoLock, false},
      {"another locking session", kOtherLocking, true},
      {"a no_lock caller and another locking session", kMineNoLock | kOtherLocking, true},
      {"the caller's and another locking session", kMineLocking | kOtherLocking, true},
      {"the caller's own session and a child stream", kMineLocking | kWdmStream, true},
  };
  constexpr uint32_t kOtherInCaps = 44100;
  constexpr uint32_t kOutsideCaps = 88200;
  const struct {
    uint32_t hz;
    DWORD check_free, check_locked, set_free, set_locked;
  } rates_asked[] = {
      {kStoredHz, kOk, kOk, kOk, kOk},
      {kOtherInCaps, kOk, kInvalid, kOk, kRefused},
      {kOutsideCaps, kInvalid, kInvalid, kInvalid, kRefused},
      {12345, kInvalid, kInvalid, kInvalid, kRefused},
  };
  const ULONG caps = sys().rate_caps;
  ASSERT_EQ(caps & 0x7, 0x7u);
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    sys().rate_caps = caps & ~(1u << 3);  // no 88.2 kHz
    HANDLE mine = open_control();
    HANDLE other = open_control();
    if (h.holders & kMineLocking) open_session(mine);
    if (h.holders & kMineNoLock) open_session(mine, 1);
    if (h.holders & kOtherLocking) open_session(other);
    if (h.holders & kWdmStream) wdm_stream(true);
    LONG queued_changes = 0;
    for (const auto& r : rates_asked) {
      SCOPED_TRACE(r.hz);
      EXPECT_EQ(check(mine, r.hz), h.locked ? r.check_locked : r.check_free);
      uint32_t status = 0xFFFFFFFF;
      const DWORD outcome = h.locked ? r.set_locked : r.set_free;
      EXPECT_EQ(set(mine, r.hz, &status), outcome);
      // Only a change is queued; the stored rate answers at once.
      const bool queued = outcome == kOk && r.hz != kStoredHz;
      queued_changes += queued;
      EXPECT_EQ(rate_work(), queued_changes);
      if (outcome == kOk) {
        EXPECT_EQ(status, kova::kAsioStatusOk);
      }
      if (queued) {
        EXPECT_EQ(sys().asio_requested_rate, r.hz);
      }
      EXPECT_EQ(stored(kSettingSampleRateIndex), kDefaultSampleRateIndex);
    }
    wdm_stream(false);
    close(mine);
    close(other);
    // A queued change lands once the sessions are gone; the next row starts from 48 kHz again.
    settle();
    EXPECT_EQ(rate_work(), 0);
    store(kSettingSampleRateIndex, kDefaultSampleRateIndex);
  }
  sys().rate_caps = caps;
}

// ---- the change itself -------------------------------------------------------------------------

TEST_F(AsioRateTest, ASetLandsTwoSecondsLaterAndRebuildsAtTheNewRate) {
  const struct {
    uint32_t hz;
    uint32_t index;
    bool band_change;
  } cases[] = {{44100, 1, false}, {96000, 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    ASSERT_EQ(sys().rate_index, kDefaultSampleRateIndex);
    const uint32_t k = open_session(handle_);  // the host streams on the session that asks
    listen_for_rates();
    rates.clear();
    services.clear();
    uint32_t status = 0xFFFFFFFF;
    ASSERT_EQ(set(handle_, c.hz, &status), kOk);
    EXPECT_EQ(status, kova::kAsioStatusOk);
    run_ms(1900);
    EXPECT_EQ(stored(kSettingSampleRateIndex), kDefaultSampleRateIndex);
    EXPECT_TRUE(rates.empty());
    EXPECT_EQ(sys().reconfigure_pending, 0u);
    EXPECT_EQ(count("event " + std::to_string(kBusNotificationDeviceChanged)), 0u);
    EXPECT_EQ(rate_work(), 1);

    run_ms(200);
    EXPECT_EQ(stored(kSettingSampleRateIndex), c.index);
    EXPECT_EQ(rates, std::vector<ULONG>{c.hz});
    // Across bands the streams stop first (the audio child goes with them, which takes a while).
    EXPECT_EQ(sys().children_rebuild, c.band_change ? 1 : 0);
    while (rate_work() != 0) run_ms(10);
    EXPECT_EQ(count("event " + std::to_string(kBusNotificationDeviceChanged)), 1u);
    EXPECT_EQ(count("ready_clear"), 1u);
    EXPECT_EQ(count("teardown"), 0u);
    settle();
    EXPECT_EQ(rate_work(), 0);
    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_EQ(sys().rate_index, c.index);
    EXPECT_EQ(sys().sample_rate_hz, c.hz);
    EXPECT_EQ(sys().asio_open, 1u);  // the session outlives the rebuild

    close_session(handle_, k);
    ASSERT_EQ(send(kova::kIoctlBusSampleRateSet, {kDefaultSampleRateIndex}), kOk);
    settle();
  }
}

// An audio child that outlives the stop hands the change over to the teardown, in one step.
TEST_F(AsioRateTest, AnAudioChildOutlivingTheStopHandsOverToOneTeardown) {
  // A class driver holding the audio child's stack open keeps it from going with the stop.
  listen_for_rates();
  CHILD_EXTENSION* child = driver().children().find_if(
      [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio && child_present(c); });
  ASSERT_NE(child, nullptr);
  HANDLE held = device_stack_open(machine.kernel(), child->pdo);
  ASSERT_NE(held, nullptr);
  rates.clear();
  services.clear();
  ASSERT_EQ(set(handle_, 96000), kOk);
  while (rate_work() != 0) run_ms(10);  // the stop waits a while for the child to go
  EXPECT_EQ(stored(kSettingSampleRateIndex), 4u);
  EXPECT_EQ(rates, std::vector<ULONG>{96000});
  EXPECT_EQ(sys().teardowns_outstanding, 1);
  EXPECT_EQ(sys().reconfigure_pending, 0u) << "the teardown queues the rebuild itself";
  EXPECT_EQ(count("ready_clear"), 1u);
  EXPECT_EQ(count("event " + std::to_string(kBusNotificationConfigChanged)), 1u);
  EXPECT_EQ(count("event " + std::to_string(kBusNotificationDeviceChanged)), 1u);
  EXPECT_EQ(ZwClose(held), STATUS_SUCCESS);
  settle();
  EXPECT_EQ(sys().teardowns_outstanding, 0);
  EXPECT_EQ(sys().rate_index, 4u);
}

// What holds when the request is made may not hold two seconds later.
TEST_F(AsioRateTest, TheLockIsAskedAgainWhenTheChangeIsDue) {
  HANDLE other = open_control();
  uint32_t other_client = kClients;
  const struct {
    const char* name;
    std::function<void()> meanwhile, undo;
    bool applied;
  } cases[] = {
      {"a child audio stream opens", [&] { wdm_stream(true); }, [&] { wdm_stream(false); }, false},
      {"another locking session opens", [&] { other_client = open_session(other); },
       [&] { close_session(other, other_client); }, false},
      {"a no_lock session opens", [&] { other_client = open_session(other, 1); },
       [&] { close_session(other, other_client); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t mine = open_session(handle_);
    listen_for_rates();
    rates.clear();
    services.clear();
    const size_t refusals = debug_lines_with("not applied");
    ASSERT_EQ(set(handle_, 44100), kOk);
    run_ms(1000);
    c.meanwhile();
    run_ms(1100);
    EXPECT_EQ(rate_work(), 0);
    EXPECT_EQ(stored(kSettingSampleRateIndex), c.applied ? 1u : kDefaultSampleRateIndex);
    EXPECT_EQ(rates.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(sys().reconfigure_pending, c.applied ? 1u : 0u);
    EXPECT_EQ(debug_lines_with("not applied"), refusals + (c.applied ? 0 : 1));
    c.undo();
    close_session(handle_, mine);
    settle();
    EXPECT_EQ(sys().rate_index, c.applied ? 1u : kDefaultSampleRateIndex);
    store(kSettingSampleRateIndex, kDefaultSampleRateIndex);
  }
  close(other);
}

// A change that cannot be queued, or whose index cannot be stored, changes nothing at all.
TEST_F(AsioRateTest, AChangeThatCannotBeMadeLeavesTheRateAsItWas) {
  constexpr uint32_t kRateWorkTag = PoolTag("AsRt");
  listen_for_rates();
  {
    SCOPED_TRACE("no memory for the work");
    machine.kernel().pool().fail_tag(kRateWorkTag, true);
    EXPECT_EQ(set(handle_, 44100), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    machine.kernel().pool().fail_tag(kRateWorkTag, false);
    EXPECT_EQ(rate_work(), 0);
    EXPECT_EQ(sys().asio_requested_rate, 0u);
  }
  {
    SCOPED_TRACE("the index cannot be stored");
    services.clear();
    ASSERT_EQ(set(handle_, 44100), kOk);
    registry().fail_value_write(1, STATUS_ACCESS_DENIED);
    run_ms(2100);
    registry().fail_value_write(0, STATUS_SUCCESS);
    EXPECT_EQ(rate_work(), 0);
    EXPECT_EQ(debug_lines_with("could not be stored"), 1u);
    EXPECT_EQ(stored(kSettingSampleRateIndex), kDefaultSampleRateIndex);
    EXPECT_TRUE(rates.empty());
    EXPECT_EQ(sys().reconfigure_pending, 0u);
    EXPECT_EQ(count("ready_clear"), 0u);
  }
}

TEST_F(AsioRateTest, ASampleRateLockModeRefusesEveryChange) {
  const struct {
    const char* name;
    std::optional<uint32_t> lock_mode;  // nullopt: the value cannot be read
    uint32_t hz;
    DWORD outcome;
  } cases[] = {
      {"lock mode 1", 1, 44100, kRefused},
      {"lock mode 0xFFFFFFFF", 0xFFFFFFFF, 44100, kRefused},
      {"lock mode unreadable", std::nullopt, 44100, kRefused},
      {"lock mode 1, the stored rate", 1, kStoredHz, kOk},
      {"lock mode 0", 0, 44100, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(kSettingSampleRateLockMode, c.lock_mode.value_or(0));
    if (!c.lock_mode) {
      registry().fail_value_reads(wide(kSettingSampleRateLockMode), STATUS_ACCESS_DENIED, 1);
    }
    EXPECT_EQ(set(handle_, c.hz), c.outcome);
    EXPECT_EQ(rate_work(), c.outcome == kOk && c.hz != kStoredHz ? 1 : 0);
    // The check answers what may be asked, not what the lock mode allows.
    EXPECT_EQ(check(handle_, 44100), kOk);
    settle();
    store(kSettingSampleRateIndex, kDefaultSampleRateIndex);
  }
  erase(kSettingSampleRateLockMode);
}

// The control device stays until a queued change has run, then goes; nothing leaks.
TEST_F(AsioRateTest, TheControlDeviceOutlivesAQueuedChange) {
  ASSERT_EQ(set(handle_, 44100), kOk);
  close(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  for (size_t i = 0; i < machine.devices().size(); ++i) machine.unplug(i);
  // Once nothing holds it the control device goes, but not before the change has run.
  for (int step = 0; step < 3000 && control() != nullptr; ++step) {
    EXPECT_EQ(stored(kSettingSampleRateIndex), rate_work() == 0 ? 1u : kDefaultSampleRateIndex);
    run_ms(10);
  }
  EXPECT_EQ(control(), nullptr);
  // It ran, with no device left to rebuild.
  EXPECT_EQ(stored(kSettingSampleRateIndex), 1u);
}

// The machine shuts down with a change queued: the driver waits for it before it unloads.
TEST_F(AsioRateTest, AShutdownWithAChangeQueuedLeavesNothing) {
  ASSERT_EQ(set(handle_, 44100), kOk);
  close_events();
  shut_down_ = true;
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
}

// ---- the reset signal's sources ----------------------------------------------------------------

// A device arriving or leaving, and a teardown, tell the sessions to reset only while one is
// open. Counted before the rebuild each sets off, whose talk restart always asks for a reset.
TEST_F(AsioRateTest, ArrivalRemovalAndTeardownAskForAResetOnlyWhileASessionIsOpen) {
  // Resets asked for before the work each source queues (a removal queues a teardown, which asks
  // for one of its own).
  auto resets_before = [&](const char* next_work) {
    const auto calls = services.calls();
    const auto next = std::find(calls.begin(), calls.end(), next_work);
    EXPECT_NE(next, calls.end());
    return size_t(std::count(calls.begin(), next, "asio_reset"));
  };
  sim::KovaDevice* added = nullptr;
  // The newcomer arrives after the first open, so no handle pins it and its removal goes through.
  auto newcomer_pdo = [&]() -> PDEVICE_OBJECT {
    for (FirewireDevice* f : fdos())
      if (device_of(f).guid() == added->guid()) return f->pdo();
    return nullptr;
  };
  const struct {
    const char* name;
    std::function<void()> cause;
    const char* next_work;
  } sources[] = {
      {"arrival",
       [&] {
         added = machine.add_device("varnisk");
         ASSERT_NE(added, nullptr);
       },
       "reconfigure"},
      {"teardown",
       [&] {
         kit::MutexGuard dispatch(*sys().dispatch_mutex);
         teardown_queue(sys());
       },
       "reconfigure"},
      {"removal",
       [&] {
         PDEVICE_OBJECT pdo = newcomer_pdo();
         ASSERT_NE(pdo, nullptr);
         EXPECT_FALSE(machine.kernel().pnp().request_removal(pdo));  // not vetoed
       },
       "teardown"},
  };
  for (const bool session : {false, true}) {
    HANDLE handle = open_control();
    if (session) open_session(handle);
    for (const auto& source : sources) {
      SCOPED_TRACE(std::string(source.name) + (session ? ", a session open" : ", no session"));
      services.clear();
      source.cause();
      settle();
      EXPECT_EQ(resets_before(source.next_work), session ? 1u : 0u);
    }
    close(handle);
    settle();
  }
}

// ---- buffer sizes ------------------------------------------------------------------------------

TEST_F(AsioRateTest, BufferSizesAreFreeWithNoSessionOpen) {
  auto info = std::make_unique<ASIO_OPEN>();
  std::memset(info.get(), 0, sizeof(ASIO_OPEN));
  ASSERT_TRUE(request(handle_, kova::kIoctlAsioInfoGet, *info).ok);
  ASIO_BUFFER_SIZE sizes{};
  ASSERT_TRUE(request(handle_, kova::kIoctlAsioBufferSizeGet, sizes).ok);
  EXPECT_EQ(sys().asio_open, 0u);
  EXPECT_EQ(sizes.status, kova::kAsioStatusOk);
  EXPECT_EQ(sizes.preferred, info->double_buffer / 2);
  // Operation mode 1 at 48 kHz: the stream geometry's floor, which is no power of two.
  EXPECT_EQ(sizes.min, 288u);
  EXPECT_EQ(sizes.max, 32768u);
  EXPECT_EQ(sizes.granularity, 8);
}

}  // namespace
}  // namespace orvane::testing
