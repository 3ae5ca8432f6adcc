// The sample-rate setter: a change within the rate band only rebuilds, one across bands stops the
// streams first, and an audio child that outlives the stop hands over to the teardown.
#include <algorithm>
#include <string>
#include <vector>

#include "Children.h"
#include "Control.h"
#include "FirewireDriver.h"
#include "audio_class_stub.h"
#include "bus_settings_fixture.h"
#include "kernel/emu/Io.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"

namespace orvane::testing {
namespace {

constexpr DWORD kOk = ERROR_SUCCESS;
constexpr DWORD kRefused = ERROR_GEN_FAILURE;
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

// ---- the fixture --------------------------------------------------------------------------------

class SampleRateTest : public BusSettingsTest {
 protected:
  CHILD_EXTENSION* audio_child() {
    return driver().children().find_if(
        [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio && child_present(c); });
  }
  // The audio child's class driver records every rate it is told.
  static void rate_heard(PVOID context, ULONG hz) {
    static_cast<std::vector<ULONG>*>(context)->push_back(hz);
  }
  // Rates are told to the class driver of a started audio child: the stub starts it.
  void class_stub_start() {
    if (class_stub_) return;
    EXPECT_EQ(audio_class_stub_install(machine.kernel()), STATUS_SUCCESS);
    class_stub_ = true;
    settle();
  }
  void listen_for_rates() {
    class_stub_start();
    CHILD_EXTENSION* child = audio_child();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->pnp_state, kChildStateStarted);
    child->rate_context[kChildRender] = &rates;
    child->rate_changed[kChildRender] = rate_heard;
  }
  // Takes the audio child back from a started class driver only once `held` closes.
  HANDLE hold_audio_child() {
    class_stub_start();
    CHILD_EXTENSION* child = audio_child();
    EXPECT_NE(child, nullptr);
    if (child == nullptr) return nullptr;
    EXPECT_EQ(child->pnp_state, kChildStateStarted);
    return device_stack_open(machine.kernel(), child->pdo);
  }

  std::vector<ULONG> rates;
  bool class_stub_ = false;
};

// ---- within and across rate bands ---------------------------------------------------------------

TEST_F(SampleRateTest, AChangeWithinTheBandOnlyReconfigures) {
  const struct {
    uint32_t from;
    uint32_t to;
    ULONG hz;
  } cases[] = {{2, 1, 44100}, {1, 0, 32000}, {0, 2, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    ASSERT_EQ(sys().rate_index, c.from);
    listen_for_rates();
    rates.clear();
    services.clear();
    EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {c.to}), kOk);
    EXPECT_EQ(stored(kSettingSampleRateIndex), c.to);
    EXPECT_EQ(rates, std::vector<ULONG>{c.hz});
    EXPECT_EQ(sys().reconfiguring, 0) << "the streams run on until the rebuild";
    EXPECT_EQ(sys().reconfigure_pending, 1u);
    EXPECT_EQ(count("event 3"), 1u);
    EXPECT_EQ(count("event 5"), 1u);
    settle();
    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_EQ(count("teardown"), 0u);
    EXPECT_EQ(sys().rate_index, c.to);
    EXPECT_EQ(sys().sample_rate_hz, c.hz);
  }
}

TEST_F(SampleRateTest, AChangeAcrossBandsStopsTheStreamsBeforeTheRebuild) {
  listen_for_rates();
  EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {4}), kOk);
  EXPECT_EQ(rates, std::vector<ULONG>{96000});
  // Stopped under both mutexes, the audio child dropped; the rebuild is queued, no teardown.
  EXPECT_EQ(sys().reconfiguring, 1);
  EXPECT_EQ(sys().children_rebuild, 1);
  EXPECT_EQ(sys().reconfigure_pending, 1u);
  EXPECT_EQ(sys().teardowns_outstanding, 0);
  EXPECT_EQ(audio_child(), nullptr);
  EXPECT_EQ(count("event 3"), 1u);
  EXPECT_EQ(count("event 5"), 1u);
  // The handler gave the dispatch mutex back as it found it.
  EXPECT_FALSE(sys().dispatch_mutex->owned());
  EXPECT_EQ(send(kova::kIoctlBusWdmEnableGet, {0}), kOk);
  settle();
  EXPECT_EQ(count("reconfigure"), 1u);
  EXPECT_EQ(count("teardown"), 0u);
  EXPECT_EQ(sys().rate_index, 4u);
  EXPECT_EQ(sys().sample_rate_hz, 96000u);
  EXPECT_NE(audio_child(), nullptr);
}

TEST_F(SampleRateTest, AnAudioChildOutlivingTheStopHandsOverToTheTeardown) {
  HANDLE held = hold_audio_child();
  ASSERT_NE(held, nullptr);
  listen_for_rates();
  services.clear();
  ASSERT_EQ(sys().teardowns_outstanding, 0);
  ASSERT_EQ(sys().reconfigure_pending, 0u);
  // The stop fails (the child lingers), but the change was made: success.
  EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {4}), kOk);
  EXPECT_EQ(stored(kSettingSampleRateIndex), 4u);
  EXPECT_EQ(rates, std::vector<ULONG>{96000});
  EXPECT_EQ(sys().teardowns_outstanding, 1);
  EXPECT_EQ(sys().reconfigure_pending, 0u) << "the teardown queues the rebuild itself";
  EXPECT_EQ(count("event 3"), 1u);
  EXPECT_EQ(count("event 5"), 1u);
  EXPECT_EQ(count("ready_clear"), 1u);
  EXPECT_TRUE(child_audio_lingers(driver()));

  // The class driver lets go: the child leaves, and the teardown rebuilds at the new rate.
  EXPECT_EQ(ZwClose(held), STATUS_SUCCESS);
  settle();
  EXPECT_EQ(count("teardown"), 1u);
  EXPECT_GE(count("reconfigure"), 1u);
  EXPECT_EQ(sys().teardowns_outstanding, 0);
  EXPECT_FALSE(child_audio_lingers(driver()));
  EXPECT_EQ(sys().rate_index, 4u);
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(SampleRateTest, RefusedAndUnchangedRequestsTouchNothing) {
  const struct {
    const char* name;
    Clients clients;
    uint32_t index;
    ULONG rate_caps;
    DWORD outcome;
  } cases[] = {
      {"index above 6", Clients::None, 7, 0x7F, kInvalid},
      {"index far above 6", Clients::None, 0xFFFFFFFF, 0xFFFFFFFF, kInvalid},
      {"outside the caps", Clients::None, 3, 0x77, kInvalid},
      {"locked, another index", Clients::LockingAsio, 1, 0x7F, kRefused},
      {"a stream open, another index", Clients::WdmStream, 4, 0x7F, kRefused},
      {"locked, the stored index", Clients::LockingAsio, 2, 0x7F, kOk},
      {"the stored index outside the caps", Clients::None, 2, 0x7B, kOk},
  };
  listen_for_rates();
  const ULONG caps = sys().rate_caps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.clients);
    sys().rate_caps = c.rate_caps;
    services.clear();
    // Not even a write may happen.
    registry().fail_value_write(1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {c.index}), c.outcome);
    registry().fail_value_write(0, STATUS_SUCCESS);
    EXPECT_EQ(stored(kSettingSampleRateIndex), kDefaultSampleRateIndex);
    EXPECT_TRUE(rates.empty());
    EXPECT_TRUE(services.calls() == std::vector<std::string>{"device_control"});
  }
  sys().rate_caps = caps;
}

// A rate still pending in the registry counts as the stored one: going back to the running rate
// before the rebuild ran is a change.
TEST_F(SampleRateTest, TheStoredIndexNotTheRunningOneDecidesWhatIsAChange) {
  store(kSettingSampleRateIndex, 1);
  listen_for_rates();
  EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {2}), kOk);
  EXPECT_EQ(rates, std::vector<ULONG>{48000});
  EXPECT_EQ(sys().reconfigure_pending, 1u);

  // The stored index unreadable: refused.
  registry().fail_value_reads(wide(kSettingSampleRateIndex), STATUS_ACCESS_DENIED, 1);
  EXPECT_EQ(send(kova::kIoctlBusSampleRateSet, {1}), kRefused);
}

// The tools' rate request is the setter itself: the same refusals and the same rebuild.
TEST_F(SampleRateTest, TheToolsRateRequestRunsTheSetter) {
  PDRIVER_OBJECT object = machine.kernel().io().find_driver(kova::kServiceName);
  hold(Clients::LockingAsio);
  EXPECT_EQ(request_rate(object, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(request_rate(object, 2), STATUS_SUCCESS);
  hold(Clients::None);
  EXPECT_EQ(request_rate(object, 9), STATUS_INVALID_PARAMETER);
  listen_for_rates();
  EXPECT_EQ(request_rate(object, 4), STATUS_SUCCESS);
  EXPECT_EQ(rates, std::vector<ULONG>{96000});
  EXPECT_EQ(sys().reconfiguring, 1);
  EXPECT_FALSE(sys().dispatch_mutex->owned());
  settle();
  EXPECT_EQ(sys().rate_index, 4u);
}

TEST_F(SampleRateTest, TheRateLogicNeedsTheDispatchMutexAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(sample_rate_change(sys(), 1), "VERIFIER STOP: sample_rate_change");
  EXPECT_DEATH(
      {
        kit::MutexGuard config(*sys().config_mutex);
        kit::MutexGuard dispatch(*sys().dispatch_mutex);
        sample_rate_change(sys(), 1);
      },
      "VERIFIER STOP: sample_rate_change");
}

}  // namespace
}  // namespace orvane::testing
