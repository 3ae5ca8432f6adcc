// The ASIO driver object as a host drives it: what each call sends the control device, what it
// makes of the answers, and what it refuses before sending anything.
#include <cmath>
#include <cstring>
#include <limits>

#include "asio_object_fixture.h"
#include "kova/asio_selectors.h"
#include "kova/version.h"

namespace orvane::asio::testing {
namespace {

using kova::kIoctlAsioBuffersCreate;
using kova::kIoctlAsioBuffersDispose;
using kova::kIoctlAsioBufferSizeGet;
using kova::kIoctlAsioBufferSizeSet;
using kova::kIoctlAsioClose;
using kova::kIoctlAsioInfoGet;
using kova::kIoctlAsioOpen;
using kova::kIoctlAsioSampleRateCheck;
using kova::kIoctlAsioSampleRateSet;
using kova::kIoctlAsioStart;
using kova::kIoctlAsioStop;
using Codes = std::vector<uint32_t>;

TEST_F(AsioObjectTest, TheModuleServesOneClassAnsweringIasioByItsClassIdentifier) {
  void* object = nullptr;
  // A class identifier other than the driver's gets no class object.
  EXPECT_EQ(DllGetClassObject(com::guid("2967943C-0E6A-403E-BE72-64D703D5CCB4"), IID_IClassFactory,
                              &object),
            CLASS_E_CLASSNOTAVAILABLE);
  // With no object alive the module may unload; S_FALSE while the instance exists shows the count
  // tracks objects.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  IASIO* driver = create();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The object answers IUnknown but not the factory interface.
  EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  unknown->Release();

  char name[kAsioNameBytes];
  driver->getDriverName(name);
  EXPECT_STREQ(name, "ASIO Orvane Firewire");
  EXPECT_EQ(uint32_t(driver->getDriverVersion()), 0x23330D1Bu);
  EXPECT_EQ(fake.codes(), Codes{});  // nothing is opened before init
  // No session, no shared words to read.
  ASIOSamples position{};
  ASIOTimeStamp stamp{};
  EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_NotPresent);
  // The count falls to zero here, so create handed out exactly one reference.
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(AsioObjectTest, InitOpensOneSessionWithItsEventsAndInitTwiceKeepsIt) {
  const size_t before = handles();
  IASIO* driver = initialized();
  EXPECT_EQ(fake.codes(), (Codes{kIoctlAsioInfoGet, kIoctlAsioOpen}));
  // The second request is the open; the info query precedes it.
  const std::vector<uint32_t> open = fake.sent()[1].words;
  // Requests are logged as 32-bit words, so each field is read at its byte offset divided by four.
  ASSERT_EQ(open.size(), sizeof(ASIO_OPEN) / 4);
  EXPECT_EQ(open[offsetof(ASIO_OPEN, client) / 4], 0u);
  const uint32_t switch_event = open[offsetof(ASIO_OPEN, switch_event) / 4];
  const uint32_t reset_event = open[offsetof(ASIO_OPEN, reset_event) / 4];
  EXPECT_NE(switch_event, 0u);
  EXPECT_NE(reset_event, 0u);
  EXPECT_NE(switch_event, reset_event);
  EXPECT_EQ(open[offsetof(ASIO_OPEN, client_param1) / 4], 24u);
  EXPECT_EQ(open[offsetof(ASIO_OPEN, client_param2) / 4], 24u);
  EXPECT_EQ(open[offsetof(ASIO_OPEN, no_lock) / 4], 0u);
  // Device, two events, the mutex and the thread.
  EXPECT_EQ(handles(), before + 5);

  // A second init on an open session sends no new open and keeps the single device handle.
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(fake.count(kIoctlAsioOpen), 1u);
  EXPECT_EQ(fake.open_handles(), 1);

  int32_t inputs = 0, outputs = 0, input_latency = 0, output_latency = 0;
  EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  EXPECT_EQ(driver->getLatencies(&input_latency, &output_latency), ASE_OK);
  // Channel counts, latencies and rate come from the fake's default info answer.
  EXPECT_EQ(std::pair(inputs, outputs), std::pair(6, 8));
  EXPECT_EQ(std::pair(input_latency, output_latency), std::pair(600, 700));
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);

  // The final release ends the session: the thread, both events, the handle, the mutex.
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(handles(), before);
  EXPECT_FALSE(fake.session_open());
  EXPECT_EQ(fake.open_handles(), 0);
  EXPECT_EQ(fake.count(kIoctlAsioClose), 0u);  // closing the handle ends the client
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(AsioObjectTest, NoLockSelectorReachesOnlyTheNextInit) {
  // After a successful init the selector is taken but changes nothing of the running session.
  IASIO* first = initialized();
  // The selector is accepted with a session running; the repeated init that follows sends no new
  // open.
  EXPECT_EQ(first->future(kova::kAsioSelectorNoLock, nullptr), ASE_SUCCESS);
  EXPECT_EQ(first->init(nullptr), ASIOTrue);
  EXPECT_EQ(fake.count(kIoctlAsioOpen), 1u);
  first->Release();

  // Given before an init that fails, it reaches the init that follows.
  IASIO* second = create();
  fake.clear();
  // The request succeeds but its status word refuses, which fails init.
  fake.answer(kIoctlAsioOpen, {STATUS_SUCCESS, kova::kAsioStatusNotReady});
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
  EXPECT_EQ(second->future(kova::kAsioSelectorNoLock, nullptr), ASE_SUCCESS);
  // An empty answer restores the fake's normal reply.
  fake.answer(kIoctlAsioOpen, {});
  EXPECT_EQ(second->init(nullptr), ASIOTrue);
  const auto sent = fake.sent();
  // Four requests: info and the refused open, then info and the accepted open; only the later open
  // carries the selector.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].words[offsetof(ASIO_OPEN, no_lock) / 4], 0u);
  EXPECT_EQ(sent[3].words[offsetof(ASIO_OPEN, no_lock) / 4], 1u);
  second->Release();
}

TEST_F(AsioObjectTest, InitRetriesABusyDriverEvery20MsUpTo251Opens) {
  struct Case {
    int busy;
    ASIOBool result;
    int attempts;
  };
  // Each case is how many opens the fake refuses and what follows: 3 refusals give 4 attempts and
  // success, 250 give 251 with the last succeeding, and 1000 stop at 251 and fail.
  for (const Case c :
       {Case{3, ASIOTrue, 4}, Case{250, ASIOTrue, 251}, Case{1000, ASIOFalse, 251}}) {
    SCOPED_TRACE(c.busy);
    // The fake counts attempts across iterations, so only those beyond this start belong to the
    // case.
    const int before = fake.create_attempts();
    fake.refuse_opens(c.busy);
    IASIO* driver = create();
    EXPECT_EQ(driver->init(nullptr), c.result);
    const std::vector<uint64_t> times = fake.create_times();
    ASSERT_EQ(int(times.size()) - before, c.attempts);
    // Times are in 100 ns units, so each gap between consecutive attempts must be 200000.
    for (size_t i = size_t(before) + 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], 20 * 10'000u) << i;  // 20 ms, in 100 ns
    if (c.result == ASIOFalse) {
      // Exhausted retries give the open error text and leave no device handle behind.
      EXPECT_EQ(error_text(driver), "Cannot open ASIO Orvane Firewire. (Error code:aa)\n");
      EXPECT_EQ(fake.open_handles(), 0);
    }
    driver->Release();
    fake.refuse_opens(0);
  }
}

TEST_F(AsioObjectTest, EachFailedStepOfInitSaysWhyAndLeavesNothingOpen) {
  struct Case {
    const char* step;
    std::function<void()> arrange;
    const char* text;
    Codes codes;
  };
  // Each case fails one step; the expected codes show how far init got: a refused open sends
  // nothing, event failures come after the info query but before the open, and a thread failure
  // comes after the open and adds a close.
  const Case cases[] = {
      {"open",
       [&] { fake.refuse_opens(1, STATUS_ACCESS_DENIED); },
       "Cannot open ASIO Orvane Firewire. (Error code:5)\n",
       {}},
      {"info",
       [&] {
         fake.answer(kIoctlAsioInfoGet, {STATUS_UNSUCCESSFUL, 0});
       },
       "Cannot obtain ASIO Orvane Firewire information. (Error code:1f)\n",
       {kIoctlAsioInfoGet}},
      {"open request",
       [&] {
         fake.answer(kIoctlAsioOpen, {STATUS_INVALID_PARAMETER, 0});
       },
       "Cannot initialize ASIO Orvane Firewire. (Error code: 57)\n",
       {kIoctlAsioInfoGet, kIoctlAsioOpen}},
      {"open status",
       [&] {
         fake.answer(kIoctlAsioOpen, {STATUS_SUCCESS, kova::kAsioStatusEventError});
       },
       "Cannot initialize ASIO Orvane Firewire. (Error code: 2)\n",
       {kIoctlAsioInfoGet, kIoctlAsioOpen}},
      {"first event",
       [&] { environment().fail_event_creation(1, ERROR_NOT_ENOUGH_MEMORY); },
       "Cannot create ASIO Orvane Firewire notification event.",
       {kIoctlAsioInfoGet}},
      {"second event",
       [&] { environment().fail_event_creation(2, ERROR_NOT_ENOUGH_MEMORY); },
       "Cannot create ASIO Orvane Firewire notification event.",
       {kIoctlAsioInfoGet}},
      {"thread",
       [&] { environment().fail_thread_creation(1, ERROR_NOT_ENOUGH_MEMORY); },
       "Cannot create ASIO Orvane Firewire notification thread. (Error code: 8)\n",
       {kIoctlAsioInfoGet, kIoctlAsioOpen, kIoctlAsioClose}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    IASIO* driver = create();
    // Counted after create, so only what init opens is compared.
    const size_t before = handles();
    fake.clear();
    c.arrange();
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(error_text(driver), c.text);
    EXPECT_EQ(fake.codes(), c.codes);
    EXPECT_EQ(handles(), before);
    EXPECT_EQ(fake.open_handles(), 0);
    EXPECT_FALSE(fake.session_open());
    EXPECT_EQ(driver->Release(), 0u);
    // Restore normal answers so the next case fails only at its own step.
    fake.answer(kIoctlAsioInfoGet, {});
    fake.answer(kIoctlAsioOpen, {});
  }
}

// Each call that makes a request, as the driver fails it or refuses it in the status word.
TEST_F(AsioObjectTest, AFailedRequestOrANonzeroStatusIsNotPresentAndChangesNothing) {
  struct Case {
    const char* call;
    uint32_t code;
    std::function<ASIOError(IASIO*)> run;
    // What is left as before: checked after the code answers normally again.
    std::function<void(IASIO*)> unchanged;
  };
  // Each slot starts at -7, so an untouched set sums to -28 and any write shows.
  int32_t sizes[4] = {-7, -7, -7, -7};
  const Case cases[] = {
      {"getBufferSize", kIoctlAsioBufferSizeGet,
       [&](IASIO* driver) {
         return driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]);
       },
       [&](IASIO*) { EXPECT_EQ(sizes[0] + sizes[1] + sizes[2] + sizes[3], -28); }},
      {"setSampleRate", kIoctlAsioSampleRateSet,
       [&](IASIO* driver) { return driver->setSampleRate(44100.0); },
       [&](IASIO* driver) {
         ASIOSampleRate rate = 0;
         driver->getSampleRate(&rate);
         EXPECT_EQ(rate, 48000.0);
       }},
      {"createBuffers", kIoctlAsioBuffersCreate,
       [&](IASIO* driver) { return buffers(driver, 1, 1); },
       [&](IASIO* driver) {
         EXPECT_EQ(driver->start(), ASE_NotPresent);  // no buffers to run
         EXPECT_EQ(fake.count(kIoctlAsioStart), 0u);
       }},
      {"start", kIoctlAsioStart, [&](IASIO* driver) { return driver->start(); },
       [&](IASIO* driver) {
         fake.period(0, 256);  // not started: no callback
         let_run();
         EXPECT_TRUE(log.switches.empty());
         EXPECT_EQ(driver->start(), ASE_OK);  // asks again
         EXPECT_EQ(fake.count(kIoctlAsioStart), 1u);
       }},
      {"stop", kIoctlAsioStop, [&](IASIO* driver) { return driver->stop(); },
       [&](IASIO* driver) {
         fake.period(0, 256);  // still started: the host is called
         let_run();
         EXPECT_EQ(log.switches.size(), 1u);
         EXPECT_EQ(driver->stop(), ASE_OK);  // asks again
         EXPECT_EQ(fake.count(kIoctlAsioStop), 1u);
       }},
  };
  for (const Case& c : cases) {
    for (const FakeControlDevice::Answer answer :
         {FakeControlDevice::Answer{STATUS_UNSUCCESSFUL, 0},
          FakeControlDevice::Answer{STATUS_SUCCESS, kova::kAsioStatusRunning}}) {
      SCOPED_TRACE(std::string(c.call) +
                   (answer.status != STATUS_SUCCESS ? " failed" : " refused"));
      // A fresh initialized object for every call and answer pair.
      IASIO* driver = initialized();
      // Every call gets its chance: buffers before start, running before stop.
      if (c.code == kIoctlAsioStart || c.code == kIoctlAsioStop) {
        ASSERT_EQ(buffers(driver, 1, 1), ASE_OK);
      }
      if (c.code == kIoctlAsioStop) {
        ASSERT_EQ(driver->start(), ASE_OK);
      }
      // Set before clear, which drops the sent list but keeps answers, as the expected failure
      // shows.
      fake.answer(c.code, answer);
      fake.clear();
      log.switches.clear();
      // A transport failure and a nonzero status word are both reported as ASE_NotPresent, with
      // exactly one request sent.
      EXPECT_EQ(c.run(driver), ASE_NotPresent);
      EXPECT_EQ(fake.count(c.code), 1u);
      // The normal answer is back before the state is checked, so a retry would succeed.
      fake.answer(c.code, {});
      fake.clear();
      c.unchanged(driver);
      driver->Release();
    }
  }
}

TEST_F(AsioObjectTest, StopTakesNotRunningAsStoppedAndStartNeedsBuffers) {
  IASIO* driver = initialized();
  // Start without buffers is refused, and stop on a stopped object succeeds; neither sends a
  // request.
  EXPECT_EQ(driver->start(), ASE_NotPresent);
  EXPECT_EQ(driver->stop(), ASE_OK);  // not started: nothing to ask
  EXPECT_EQ(fake.codes(), (Codes{kIoctlAsioInfoGet, kIoctlAsioOpen}));
  ASSERT_EQ(buffers(driver, 1, 1), ASE_OK);

  // start clears the words the object owns before it asks.
  fake.words().ack_count = 9;
  fake.words().sample_position = 4096;
  EXPECT_EQ(driver->start(), ASE_OK);
  EXPECT_EQ(fake.words().ack_count, 0u);
  EXPECT_EQ(fake.words().sample_position, 0u);
  // A second start sees the object already started and sends nothing.
  EXPECT_EQ(driver->start(), ASE_OK);  // already started: nothing sent
  EXPECT_EQ(fake.count(kIoctlAsioStart), 1u);

  // A timing restart stopped the client in the driver: its stop answers "not running".
  fake.answer(kIoctlAsioStop, {STATUS_SUCCESS, kova::kAsioStatusNotReady});
  fake.words().ack_count = 3;
  // The not-running status still counts as stopped, ack_count is zeroed, and the next stop sends
  // nothing.
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(fake.words().ack_count, 0u);
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(fake.count(kIoctlAsioStop), 1u);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  driver->Release();
}

TEST_F(AsioObjectTest, SampleRatesAreTruncatedToHertzAndNonsenseIsRefusedUnasked) {
  IASIO* driver = initialized();
  fake.clear();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each rate is refused with nothing sent: NaN, infinities, negatives, zero, 0.5, 1000000.5 and
  // 4.3e9. 1000000.5 is refused although 1000000.0 is accepted below, so the upper bound is
  // checked before truncation.
  for (const double rate : {nan, -inf, -44100.0, 0.0, 0.5, 1'000'000.5, 4.3e9, inf}) {
    SCOPED_TRACE(rate);
    // The check answers ASE_NoClock and the set answers ASE_NotPresent.
    EXPECT_EQ(driver->canSampleRate(rate), ASE_NoClock);
    EXPECT_EQ(driver->setSampleRate(rate), ASE_NotPresent);
  }
  EXPECT_EQ(fake.codes(), Codes{});

  struct Case {
    double rate;
    NTSTATUS answer;
    ASIOError result;
    std::vector<uint32_t> sent;  // the rate word sent, if any
  };
  // Fractions are cut off, so 44100.9 is sent as 44100; a failed check request becomes
  // ASE_NoClock.
  for (const Case& c : {Case{44100.9, STATUS_SUCCESS, ASE_OK, {44100}},
                        Case{12345.0, STATUS_INVALID_PARAMETER, ASE_NoClock, {12345}},
                        Case{1.0, STATUS_SUCCESS, ASE_OK, {1}},
                        Case{1'000'000.0, STATUS_SUCCESS, ASE_OK, {1'000'000}}}) {
    SCOPED_TRACE(c.rate);
    fake.clear();
    fake.answer(kIoctlAsioSampleRateCheck, {c.answer, 0});
    EXPECT_EQ(driver->canSampleRate(c.rate), c.result);
    const auto sent = fake.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, kIoctlAsioSampleRateCheck);
    // The rate is the first word of the check request.
    EXPECT_EQ(sent[0].words.at(0), c.sent.at(0));
  }

  // The stored rate is not asked for again; another one is, and kept when the driver takes it.
  fake.clear();
  // 48000.7 truncates to the stored 48000, so no request is made.
  EXPECT_EQ(driver->setSampleRate(48000.7), ASE_OK);
  EXPECT_EQ(fake.codes(), Codes{});
  EXPECT_EQ(driver->setSampleRate(44100.9), ASE_OK);
  const auto sent = fake.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, kIoctlAsioSampleRateSet);
  // The set request carries three words, the truncated rate first.
  EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{44100, 0, 0xFFFFFFFF}));
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  // The kept rate is the truncated value sent, 44100.0.
  EXPECT_EQ(rate, 44100.0);
  driver->Release();
}

TEST_F(AsioObjectTest, BufferSizesComeFromTheDriver) {
  IASIO* driver = initialized();
  // Of the five values the fake holds, only the last four reach the caller.
  fake.sizes() = {0, 64, 4096, 288, 8};
  int32_t min = 0, max = 0, preferred = 0, granularity = 0;
  EXPECT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
  EXPECT_EQ((std::vector<int32_t>{min, max, preferred, granularity}),
            (std::vector<int32_t>{64, 4096, 288, 8}));
  driver->Release();
}

TEST_F(AsioObjectTest, MalformedBufferRequestsAreRefusedBeforeAnythingIsSent) {
  // Inputs set to the full channel count and outputs to 2, so both upper bounds are exercised.
  fake.values().inputs = kVESK_KOVA_ASIO_CHANNELS;
  fake.values().outputs = 2;
  IASIO* driver = initialized();
  ASSERT_EQ(buffers(driver, 2, 1), ASE_OK);  // what was there stays, whatever is refused later
  // The first accepted list, kept to check after the refusals.
  const std::vector<ASIOBufferInfo> kept = infos;
  ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
  // Buffers are recreated so the object holds live ones while bad requests are tried.
  ASSERT_EQ(buffers(driver, 2, 1), ASE_OK);

  auto many = [](int count, bool input) {
    std::vector<ASIOBufferInfo> list;
    for (int i = 0; i < count; ++i) list.push_back({input ? ASIOTrue : ASIOFalse, i, {}});
    return list;
  };
  auto with = [](std::vector<ASIOBufferInfo> list, ASIOBufferInfo extra) {
    list.push_back(extra);
    return list;
  };
  struct Case {
    const char* what;
    std::vector<ASIOBufferInfo> list;
    int32_t count;  // -1: the list's size
    bool callbacks;
  };
  // Cases cover channel -1, a channel equal to its direction's count, a repeated channel, 341
  // entries with input 0 repeated, 343 entries with output 1 repeated, a negative count, a null
  // list and null callbacks.
  const Case cases[] = {
      {"input -1", {{ASIOTrue, -1, {}}}, -1, true},
      {"output -1", {{ASIOFalse, -1, {}}}, -1, true},
      {"input = count", {{ASIOTrue, int32_t(kVESK_KOVA_ASIO_CHANNELS), {}}}, -1, true},
      {"output = count", {{ASIOFalse, 2, {}}}, -1, true},
      {"duplicate", {{ASIOTrue, 4, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 4, {}}}, -1, true},
      {"341 inputs", with(many(340, true), {ASIOTrue, 0, {}}), -1, true},
      {"more than all channels",
       with(with(with(many(340, true), {ASIOFalse, 0, {}}), {ASIOFalse, 1, {}}),
            {ASIOFalse, 1, {}}),
       -1, true},
      {"negative count", many(1, true), -2, true},
      {"no list", {}, 1, true},
      {"no callbacks", many(1, true), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear();
    std::vector<ASIOBufferInfo> list = c.list;
    // -1 in a case stands for the list's own size; -2 is passed through as a negative count.
    const int32_t count = c.count == -1 ? int32_t(list.size()) : c.count;
    // An empty list becomes a null pointer while the count stays 1.
    EXPECT_EQ(driver->createBuffers(list.empty() ? nullptr : list.data(), count, 256,
                                    c.callbacks ? &callbacks : nullptr),
              ASE_InvalidParameter);
    EXPECT_EQ(fake.codes(), Codes{});  // in particular no buffer size, which rebuilds the bus
  }
  // The buffers made before are still the host's.
  for (const ASIOBufferInfo& info : kept) {
    // isActive starts false, so success with true shows these channels still have buffers.
    ASIOChannelInfo channel{info.channelNum, info.isInput, ASIOFalse, -1, 0, {}};
    ASSERT_EQ(driver->getChannelInfo(&channel), ASE_OK);
    EXPECT_EQ(channel.isActive, ASIOTrue);
  }
  driver->Release();
}

TEST_F(AsioObjectTest, BuffersAreAskedForInOneRecordAndTheLatenciesFollowTheNewSize) {
  IASIO* driver = initialized();
  fake.clear();
  // What the driver reports once the size is set.
  fake.values().input_latency = 300;
  fake.values().output_latency = 350;
  infos = {{ASIOFalse, 7, {}}, {ASIOTrue, 0, {}}, {ASIOTrue, 5, {}}};
  // 128 frames per half; the size is set, the buffers are created, then info is fetched again to
  // refresh latencies.
  ASSERT_EQ(driver->createBuffers(infos.data(), 3, 128, &callbacks), ASE_OK);
  EXPECT_EQ(fake.codes(),
            (Codes{kIoctlAsioBufferSizeSet, kIoctlAsioBuffersCreate, kIoctlAsioInfoGet}));
  const auto sent = fake.sent();
  // The size request carries the 128 frames asked for.
  EXPECT_EQ(sent[0].words, std::vector<uint32_t>{128});
  const std::vector<uint32_t>& record = sent[1].words;
  // The record holds both halves: 2 × 128 = 256 frames.
  EXPECT_EQ(record[offsetof(ASIO_BUFFERS, frames) / 4], 256u);
  EXPECT_EQ(record[offsetof(ASIO_BUFFERS, client) / 4], 0u);
  // One enable word per channel number: only output 7 and inputs 0 and 5 are set.
  for (uint32_t i = 0; i < kVESK_KOVA_ASIO_CHANNELS; ++i) {
    EXPECT_EQ(record[offsetof(ASIO_BUFFERS, output_enable) / 4 + i], i == 7 ? 1u : 0u) << i;
    EXPECT_EQ(record[offsetof(ASIO_BUFFERS, input_enable) / 4 + i], i == 0 || i == 5) << i;
  }
  for (const ASIOBufferInfo& info : infos) {
    const bool input = info.isInput == ASIOTrue;
    // The first half starts at the fake's address for that direction and channel; the second
    // follows 128 frames of 4 bytes later.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.buffers[0]),
              FakeControlDevice::buffer_address(input, uint32_t(info.channelNum)));
    EXPECT_EQ(static_cast<char*>(info.buffers[1]) - static_cast<char*>(info.buffers[0]), 128 * 4);
  }
  int32_t input_latency = 0, output_latency = 0;
  driver->getLatencies(&input_latency, &output_latency);
  EXPECT_EQ(std::pair(input_latency, output_latency), std::pair(300, 350));
  // createBuffers asks the host about time info once.
  EXPECT_EQ(log.messages, std::vector<int32_t>{kAsioSupportsTimeInfo});

  // isActive follows the lists; disposeBuffers empties them.
  auto active = [&](bool input, int32_t channel) {
    ASIOChannelInfo info{channel, input ? ASIOTrue : ASIOFalse, -1, -1, 0, {}};
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
    return info.isActive;
  };
  EXPECT_EQ(active(false, 7), ASIOTrue);
  EXPECT_EQ(active(false, 0), ASIOFalse);
  EXPECT_EQ(active(true, 5), ASIOTrue);
  EXPECT_EQ(active(true, 1), ASIOFalse);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  EXPECT_EQ(active(false, 7), ASIOFalse);
  EXPECT_EQ(active(true, 5), ASIOFalse);
  driver->Release();
}

// All four answers leave the host forgotten; only a nonzero status other than no-buffers, or a
// failed request, makes dispose report ASE_NotPresent.
TEST_F(AsioObjectTest, DisposeSaysWhetherTheBuffersAreGoneAndForgetsTheHostEitherWay) {
  struct Case {
    FakeControlDevice::Answer answer;
    ASIOError result;
  };
  for (const Case& c : {Case{{STATUS_SUCCESS, 0}, ASE_OK},
                        Case{{STATUS_SUCCESS, kova::kAsioStatusNoBuffers}, ASE_OK},
                        Case{{STATUS_SUCCESS, kova::kAsioStatusRunning}, ASE_NotPresent},
                        Case{{STATUS_UNSUCCESSFUL, 0}, ASE_NotPresent}}) {
    // The sum only tells the cases apart in failure output.
    SCOPED_TRACE(c.answer.word + c.answer.status);
    IASIO* driver = initialized();
    ASSERT_EQ(buffers(driver, 1, 1), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    fake.answer(kIoctlAsioBuffersDispose, c.answer);
    fake.clear();
    EXPECT_EQ(driver->disposeBuffers(), c.result);
    // Dispose on a running object sends a stop first.
    EXPECT_EQ(fake.codes(), (Codes{kIoctlAsioStop, kIoctlAsioBuffersDispose}));
    ASIOChannelInfo info{0, ASIOTrue, -1, -1, 0, {}};
    driver->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOFalse);
    log.switches.clear();
    // After dispose, neither a period nor a reset reaches the host; the only message is the
    // time-info query from createBuffers.
    fake.period(0, 256);
    fake.reset();
    let_run();
    EXPECT_TRUE(log.switches.empty());
    EXPECT_EQ(log.messages, std::vector<int32_t>{kAsioSupportsTimeInfo});
    log.messages.clear();
    fake.answer(kIoctlAsioBuffersDispose, {});
    driver->Release();
  }
}

TEST_F(AsioObjectTest, SelectorsClocksAndChannelInfo) {
  std::strcpy(fake.values().input_names[1], "Quel 2 Line In 2");
  // A full-length name without a terminator must come back cut to 31 characters plus a zero.
  std::memset(fake.values().output_names[3], 'N', kKovaAsioNameBytes);  // no terminator
  IASIO* driver = initialized();
  fake.clear();
  struct Selector {
    int32_t selector;
    ASIOError result;
  };
  // The listed selectors are accepted and the rest refused; none of them sends a request.
  for (const Selector s :
       {Selector{1, ASE_SUCCESS}, Selector{2, ASE_SUCCESS}, Selector{10, ASE_SUCCESS},
        Selector{11, ASE_SUCCESS}, Selector{0x33112004, ASE_SUCCESS}, Selector{0, ASE_NotPresent},
        Selector{3, ASE_NotPresent}, Selector{12, ASE_NotPresent},
        Selector{0x33112005, ASE_NotPresent}}) {
    EXPECT_EQ(driver->future(s.selector, nullptr), s.result) << s.selector;
  }
  EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
  EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
  // Only clock source 0 exists, and controlPanel reports success.
  EXPECT_EQ(driver->setClockSource(0), ASE_OK);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);

  ASIOClockSource clocks[2];
  // A 0x5A fill shows which entries get written.
  std::memset(clocks, 0x5A, sizeof clocks);
  int32_t count = 0;
  // Count 0 as capacity: nothing is written, but count is set to 1.
  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(clocks[0].index, 0x5A5A5A5A);  // no room: nothing written
  count = 2;
  // With room for two, only the first entry is written and the second keeps the fill.
  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(clocks[0].index, 0);
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].associatedGroup, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_STREQ(clocks[0].name, "Firewire");
  EXPECT_EQ(clocks[1].index, 0x5A5A5A5A);

  struct Channel {
    ASIOBool input;
    int32_t channel;
    ASIOError result;
    const char* name;
  };
  // With 6 inputs and 8 outputs, channel -1, input 6 and output 8 are out of range.
  for (const Channel c : {Channel{ASIOTrue, 1, ASE_OK, "Quel 2 Line In 2"},
                          Channel{ASIOFalse, 3, ASE_OK, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
                          Channel{ASIOTrue, -1, ASE_InvalidParameter, nullptr},
                          Channel{ASIOTrue, 6, ASE_InvalidParameter, nullptr},
                          Channel{ASIOFalse, 8, ASE_InvalidParameter, nullptr}}) {
    SCOPED_TRACE(c.channel);
    ASIOChannelInfo info{c.channel, c.input, -1, -1, -1, {}};
    // Pre-filled so a missing copy or terminator shows in the name.
    std::memset(info.name, 'x', sizeof info.name);
    EXPECT_EQ(driver->getChannelInfo(&info), c.result);
    if (c.name == nullptr) continue;
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_STREQ(info.name, c.name);  // 31 characters at most, and a zero
  }
  // Channel info and clock sources are answered from what init fetched, without new requests.
  EXPECT_EQ(fake.codes(), Codes{});
  driver->Release();
}

}  // namespace
}  // namespace orvane::asio::testing
