// Control requests: the wait for the driver by code group, the retry windows, the failure classes,
// and the setters that send only a changed value.
#include <cstring>

#include "bus_fixture.h"

namespace {

using namespace vesk::kova;

// Builds the text that where() of a failure thrown by the bus's ioctl carries: the qualified
// method name, a colon, then the failing condition in double quotes; "true" gives
// vesk::kova::bus_impl::ioctl: "true".
std::string ioctl_where(const char* condition) {
  return std::string("vesk::kova::bus_impl::ioctl: \"") + condition + "\"";
}

class BusIoctlTest : public BusTest {
 protected:
  // The bus is opened so requests reach the scripted device; clearing the log afterwards keeps the
  // requests made while opening out of every count below.
  void SetUp() override {
    make_bus();
    bus->open();
    device->clear_requests();
  }
  // What one request did: class path and where of the thrown failure (both empty on success), the
  // machine time it took, and how often its code went out.
  struct Outcome {
    std::string class_path;
    std::string where;
    uint32_t took_ms = 0;
    size_t sends = 0;
  };
  // The same buffer serves as input and output, so a scripted reply lands in `output`; only
  // library failures are caught, so any other exception still fails the test.
  Outcome send(uint32_t code, void* output = nullptr, uint32_t bytes = 0) {
    device->clear_requests();
    Outcome outcome;
    const uint32_t start = pal::time();
    try {
      bus->ioctl(code, output, bytes, output, bytes);
    } catch (const vesk::exception::base& failure) {
      outcome.class_path = failure.class_path();
      outcome.where = failure.where();
    }
    // Machine time is virtual, so took_ms is exact and the cases compare it with ==.
    outcome.took_ms = pal::time() - start;
    // Only requests of this code are counted, so other requests the bus makes meanwhile do not
    // change `sends`.
    outcome.sends = device->requests(code).size();
    return outcome;
  }
};

TEST_F(BusIoctlTest, DriverFailuresMapToClassesAndRetryWindowsByCodeGroup) {
  struct Case {
    NTSTATUS status;
    uint32_t code;
    const char* class_path;
    const char* condition;
    uint32_t took_ms;
    size_t sends;
  };
  // A register read and a state code: the mapping of a status to a class is the same for both, and
  // only the retry window for other failures tells them apart.
  const uint32_t reg = kova::kIoctlDeviceOhciRead;
  const uint32_t other = kova::kIoctlBusStateGet;
  // Busy: sends at 0, 100, …, 5100 ms, giving up once more than 5000 ms have passed, so 5100/100 +
  // 1 = 52 sends; timeout on a register code: 0, 25, …, 1025 ms, so 1025/25 + 1 = 42 sends.
  const Case cases[] = {
      {STATUS_DEVICE_DATA_ERROR, reg, xptn_device_access::kClassPath, "true", 0, 1},
      {STATUS_DEVICE_DATA_ERROR, other, xptn_device_access::kClassPath, "true", 0, 1},
      {STATUS_UNSUCCESSFUL, reg, xptn_driver_locked::kClassPath, "true", 0, 1},
      {STATUS_UNSUCCESSFUL, other, xptn_driver_locked::kClassPath, "true", 0, 1},
      {STATUS_INVALID_PARAMETER, reg, xptn_internal::kClassPath, "true", 0, 1},
      {STATUS_INVALID_PARAMETER, other, xptn_internal::kClassPath, "true", 0, 1},
      // Busy: every 100 ms until more than the 5000-ms time-out has passed.
      {STATUS_DEVICE_BUSY, reg, xptn_device_timeout::kClassPath, "pal::time()-time>m_timeout",
       5100, 52},
      {STATUS_DEVICE_BUSY, other, xptn_device_timeout::kClassPath, "pal::time()-time>m_timeout",
       5100, 52},
      // Any other failure: register requests every 25 ms for more than 1000 ms, others never.
      {STATUS_IO_TIMEOUT, reg, xptn_device_timeout::kClassPath,
       "pal::time()-time>kVESK_KOVA_OHCI_RETRY_TIMEOUT", 1025, 42},
      {STATUS_IO_TIMEOUT, other, xptn_driver::kClassPath, "true", 0, 1},
  };
  // Each case scripts a single failure, and the counts of 52 and 42 expect it to answer every
  // resend of the code.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " code " << c.code);
    device->script(c.code, {scripted::failure(c.status)});
    const Outcome outcome = send(c.code);
    EXPECT_EQ(outcome.class_path, c.class_path);
    EXPECT_EQ(outcome.where, ioctl_where(c.condition));
    EXPECT_EQ(outcome.took_ms, c.took_ms);
    EXPECT_EQ(outcome.sends, c.sends);
    // With a single send the loop body never runs; otherwise each gap between sends must equal the
    // retry interval of the status.
    const auto sent = device->requests(c.code);
    for (size_t i = 1; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].time_ms - sent[i - 1].time_ms,
                c.status == STATUS_DEVICE_BUSY ? 100u : 25u);
  }
}

TEST_F(BusIoctlTest, ASuccessAfterRetriesFillsTheOutput) {
  // Two failures and then a reply: three sends, taking 2 × 100 = 200 ms when busy and 2 × 25 = 50
  // ms after a timeout, with the reply copied into `output`.
  for (const NTSTATUS first : {STATUS_DEVICE_BUSY, STATUS_IO_TIMEOUT}) {
    SCOPED_TRACE(testing::Message() << std::hex << first);
    const uint32_t reply[4] = {1, 2, 3, 4};
    device->script(kova::kIoctlDeviceOhciRead,
                   {scripted::failure(first), scripted::failure(first), scripted::reply_of(reply)});
    uint32_t output[4] = {};
    const Outcome outcome = send(kova::kIoctlDeviceOhciRead, output, sizeof output);
    EXPECT_EQ(outcome.class_path, "");
    EXPECT_EQ(outcome.sends, 3u);
    EXPECT_EQ(outcome.took_ms, first == STATUS_DEVICE_BUSY ? 200u : 50u);
    EXPECT_EQ(std::memcmp(output, reply, sizeof reply), 0);
    // At least two progress reports, one per retry, the last one naming the request's code.
    const auto progress = bus->progress_calls();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back().code, kova::kIoctlDeviceOhciRead);
  }
}

TEST_F(BusIoctlTest, StateCodesWaitForInterfaceReadyParameterAndRegisterCodesDoNot) {
  // With interface-ready clear, a state code waits the whole 5000-ms time-out and then throws
  // without sending anything.
  ResetEvent(bus->events_[kova::kBusNotificationInterfaceReady]);
  // Nothing sets it: a state code gives up after the time-out without sending.
  Outcome outcome = send(kova::kIoctlBusStateGet);
  EXPECT_EQ(outcome.class_path, xptn_device::kClassPath);
  EXPECT_EQ(outcome.where,
            ioctl_where("::WaitForSingleObject(m_hEvents[kBusNotificationInterfaceReady], "
                        "m_timeout)==WAIT_TIMEOUT"));
  EXPECT_EQ(outcome.took_ms, 5000u);
  EXPECT_EQ(outcome.sends, 0u);

  for (const uint32_t code : {kova::kIoctlDeviceOhciRead, kova::kIoctlDeviceOhciWrite,
                              kova::kIoctlBusSampleRateSet, kova::kIoctlDeviceNicknameSet}) {
    SCOPED_TRACE(code);
    // Setting ready_ first lets the check below see whether the request cleared it.
    SetEvent(bus->ready_);
    outcome = send(code);
    EXPECT_EQ(outcome.class_path, "");
    EXPECT_EQ(outcome.took_ms, 0u);
    // The sample-rate and nickname setters are parameter changes and clear ready_; register reads
    // and writes leave it set, and none of these codes waits for interface-ready.
    const bool parameter = code != kova::kIoctlDeviceOhciRead && code != kova::kIoctlDeviceOhciWrite;
    EXPECT_EQ(WaitForSingleObject(bus->ready_, 0) == WAIT_TIMEOUT, parameter)
        << "parameter changes clear the ready event";
  }

  // Set while the request waits: it goes out then.
  HANDLE ready = bus->events_[kova::kBusNotificationInterfaceReady];
  // The helper thread sets the event 1500 ms into the wait, so the request goes out exactly then;
  // the fixture's destructor joins the thread.
  on_other_thread_async([ready] {
    pal::sleep(1500);
    SetEvent(ready);
  });
  outcome = send(kova::kIoctlBusStateGet);
  EXPECT_EQ(outcome.class_path, "");
  EXPECT_EQ(outcome.took_ms, 1500u);
  EXPECT_EQ(outcome.sends, 1u);
}

TEST_F(BusIoctlTest, ATimeOutOfZeroWaitsOneMillisecond) {
  // A time-out of zero: the ready wait still lasts 1 ms, and a busy reply is retried once after
  // 100 ms before the time-out is reported.
  bus->timeout(0);
  ResetEvent(bus->events_[kova::kBusNotificationInterfaceReady]);
  EXPECT_EQ(send(kova::kIoctlBusStateGet).took_ms, 1u);
  device->script(kova::kIoctlBusStateGet, {scripted::failure(STATUS_DEVICE_BUSY)});
  SetEvent(bus->events_[kova::kBusNotificationInterfaceReady]);
  const Outcome busy = send(kova::kIoctlBusStateGet);
  EXPECT_EQ(busy.class_path, xptn_device_timeout::kClassPath);
  EXPECT_EQ(busy.took_ms, 100u) << "progress divides by the time-out: no division by zero";
}

TEST_F(BusIoctlTest, AClosedHandleFailsBeforeAnySendAndReadyWaitTimesOut) {
  // Once closed, a request throws on the invalid handle before anything is sent.
  bus->close();
  Outcome outcome = send(kova::kIoctlDeviceOhciRead);
  EXPECT_EQ(outcome.class_path, xptn_device::kClassPath);
  EXPECT_EQ(outcome.where, ioctl_where("m_hBus==INVALID_HANDLE_VALUE"));
  EXPECT_EQ(outcome.sends, 0u);

  const uint32_t start = pal::time();
  try {
    // ready_ has stayed clear since create, so this wait lasts the full 5000 ms; after ready_set
    // the second wait returns at once and the time is unchanged.
    bus->ready_wait();
    ADD_FAILURE() << "ready event clear since create";
  } catch (const xptn_device& failure) {
    EXPECT_EQ(failure.where(), "vesk::kova::bus_impl::ready_wait: "
                               "\"::WaitForSingleObject(m_hReady, m_timeout)==WAIT_TIMEOUT\"");
  }
  EXPECT_EQ(pal::time() - start, 5000u);
  bus->ready_set();
  bus->ready_wait();
  EXPECT_EQ(pal::time() - start, 5000u);
}

TEST_F(BusIoctlTest, SettersSendOnlyAChangedValueWithItsExactBytes) {
  struct Case {
    const char* name;
    std::function<void(bus_impl&)> set_cached;  // the value the cache holds
    std::function<void(bus_impl&)> set_same;
    std::function<void(bus_impl&)> set_other;
    uint32_t code;
    std::vector<uint32_t> sent;  // the request's words
    uint32_t out_bytes;
  };
  // The first cache slot; some cases prime it directly because those values have no reference
  // accessor.
  auto& cache = bus->state_[0];
  const Case cases[] = {
      {"clock", [](bus_impl& b) { b.clock() = 2; }, [](bus_impl& b) { b.clock(2); },
       [](bus_impl& b) { b.clock(4); }, kova::kIoctlBusSampleRateSet, {4}, 0},
      {"sync", [](bus_impl& b) { b.sync() = 1; }, [](bus_impl& b) { b.sync(1); },
       [](bus_impl& b) { b.sync(3); }, kova::kIoctlBusClockSourceSet, {3}, 0},
      {"io_size", [&](bus_impl&) { cache.state.buffer_size = 256; },
       [](bus_impl& b) { b.io_size(256); }, [](bus_impl& b) { b.io_size(512); },
       kova::kIoctlBusBufferSizeSet, {512}, 0},
      {"op_mode", [&](bus_impl&) { cache.op_mode = 1; }, [](bus_impl& b) { b.op_mode(1); },
       [](bus_impl& b) { b.op_mode(2); }, kova::kIoctlBusOperationModeSet, {2}, 0},
      {"wdm", [&](bus_impl&) { cache.wdm = 1; }, [](bus_impl& b) { b.wdm(true); },
       [](bus_impl& b) { b.wdm(false); }, kova::kIoctlBusWdmEnableSet, {0}, 0},
      {"master high half", [](bus_impl& b) { b.master() = 0x0000000A0000000Bull; },
       [](bus_impl& b) { b.master(0xB, 0xA); }, [](bus_impl& b) { b.master(0xB, 0xC); },
       kova::kIoctlBusMasterSet, {0xB, 0xC}, 0},
      {"speaker", [&](bus_impl&) { cache.speaker[1].mask = 0x3F; },
       [](bus_impl& b) { b.speaker(true, 0x3F); }, [](bus_impl& b) { b.speaker(true, 0x63F); },
       kova::kIoctlBusSpeakerConfigSet, {0x63F, 1}, 8},
      {"speaker_map", [&](bus_impl&) { cache.speaker[0].map[3] = 7; },
       [](bus_impl& b) { b.speaker_map(false, 3, 7); },
       [](bus_impl& b) { b.speaker_map(false, 3, 9); }, kova::kIoctlBusSpeakerMapSet, {3, 9, 0},
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Straight after create every cached value is invalid: the first call always sends.
    RecordingBus fresh;
    fresh.create(nullptr, "OrvaneFirewire");
    fresh.open();
    device->clear_requests();
    c.set_same(fresh);
    EXPECT_EQ(device->requests(c.code).size(), 1u) << "first call after create";

    // Prime the cache and set ready_: a setter given the cached value must send nothing and leave
    // ready_ set.
    c.set_cached(*bus);
    bus->ready_set();
    device->clear_requests();
    c.set_same(*bus);
    EXPECT_TRUE(device->requests().empty());
    EXPECT_EQ(WaitForSingleObject(bus->ready_, 0), WAIT_OBJECT_0) << "left alone";
    // A changed value sends exactly one request of 4 bytes per word and clears ready_; e.g.
    // master(0xB, 0xC) against a cache of 0x0000000A0000000B sends {0xB, 0xC}, and
    // speaker_map(false, 3, 9) sends {3, 9, 0} and expects a 12-byte reply.
    c.set_other(*bus);
    const auto sent = device->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code);
    EXPECT_EQ(sent[0].in_bytes, c.sent.size() * 4);
    EXPECT_EQ(sent[0].out_bytes, c.out_bytes);
    std::vector<uint32_t> words(sent[0].input.size() / 4);
    std::memcpy(words.data(), sent[0].input.data(), words.size() * 4);
    EXPECT_EQ(words, c.sent);
    EXPECT_EQ(WaitForSingleObject(bus->ready_, 0), WAIT_TIMEOUT) << "cleared";
  }
}

TEST_F(BusIoctlTest, PositionsAndIndexesPastTheCacheGiveDefaultsAndSendNothing) {
  // Positions run 0..7 and sync names stop before 13: past these the getters give 0 or "", and the
  // position setter throws xptn_internal("position>=8") before any request is made.
  EXPECT_EQ(bus->speaker_map(true, 8), 0u);
  EXPECT_EQ(bus->speaker_map(false, 17), 0u);
  EXPECT_EQ(bus->sync_name(13), "");
  EXPECT_EQ(bus->sync_name(0xFFFFFFFF), "");
  try {
    bus->speaker_map(true, 8, 1);
    ADD_FAILURE() << "no such position";
  } catch (const xptn_internal& failure) {
    EXPECT_EQ(failure.class_path(), xptn_internal::kClassPath);
    EXPECT_EQ(failure.where(), "vesk::kova::bus_impl::speaker_map: \"position>=8\"");
  }
  EXPECT_TRUE(device->requests().empty());

  // Clock indexes 0..9 have names; 10 and anything above, up to 0xFFFFFFFF, read "Invalid (None)".
  const std::pair<uint32_t, const char*> names[] = {
      {0, "32kHz"},    {1, "44.1kHz"},          {2, "48kHz"},
      {3, "88.2kHz"},  {4, "96kHz"},            {5, "176.4kHz"},
      {6, "192kHz"},   {7, "Any Lo(32-48kHz)"}, {8, "Any Mid(88.1-96kHz)"},
      {9, "Any Hi(176-192kHz)"}, {10, "Invalid (None)"}, {0xFFFFFFFF, "Invalid (None)"}};
  for (const auto& [index, name] : names) EXPECT_EQ(bus->clock_name(index), name) << index;
}

}  // namespace
