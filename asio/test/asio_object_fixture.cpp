/*
 * Wires the driver object's host callbacks to a test-owned log and builds, initializes and tears
 * down a driver instance inside an emulated host process. The callbacks get no context argument,
 * so they reach the log only through the static HostLog::current pointer. The fixture constructor
 * sets that pointer and the destructor clears it. The destructor also leaves the process, destroys
 * it, drops the fake device and thread scope, and reports each kernel leak as a failure. Tests
 * call create or initialized first, then buffers, with error_text usable at any point for the
 * object's message.
 */
#include "asio_object_fixture.h"

#include "SharedWords.h"

namespace orvane::asio::testing {

// Null outside a fixture's lifetime; the callbacks dereference it unchecked.
HostLog* HostLog::current = nullptr;

namespace {

// Logs one switch: the time is copied when given and zeroed otherwise. Once initialized has found
// a session, the two shared counters are snapshotted before the test hook runs.
void record_switch(int32_t index, bool time_info, const ASIOTime* time) {
  HostLog& log = *HostLog::current;
  HostLog::Switch s{index, time_info, time ? *time : ASIOTime{}, 0, 0};
  if (log.words != nullptr) {
    // The words are shared with the fake device, so they are read through atomic_ref instead of
    // plain loads.
    s.switch_count = std::atomic_ref<uint32_t>(log.words->switch_count).load();
    s.ack_count = std::atomic_ref<uint32_t>(log.words->ack_count).load();
  }
  log.switches.push_back(s);
  if (log.during_switch) log.during_switch();
}

void buffer_switch(int32_t index, ASIOBool) {
  record_switch(index, false, nullptr);
}

void buffer_switch_time_info(ASIOTime* time, int32_t index, ASIOBool) {
  record_switch(index, true, time);
}

int32_t asio_message(int32_t selector, int32_t, void*, double*) {
  HostLog& log = *HostLog::current;
  log.messages.push_back(selector);
  // Only the time-info query depends on the log; every other selector, logged first, is answered
  // 1.
  if (selector == kAsioSupportsTimeInfo) return log.supports_time_info ? 1 : 0;
  if (selector == kAsioResetRequest && log.during_reset) log.during_reset();
  return 1;
}

}  // namespace

ASIOCallbacks HostLog::callbacks() {
  return {&buffer_switch, &asio_message, &buffer_switch_time_info, nullptr};
}

AsioObjectTest::AsioObjectTest() {
  // Death tests must re-run in a fresh process because the object's notification thread runs
  // alongside the test thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HostLog::current = &log;
}

AsioObjectTest::~AsioObjectTest() {
  // Leaving the process scope comes first so that destroying the host is done from outside it, and
  // the device goes only after the object's handles to it are closed.
  acting.reset();
  kernel.destroy_process(host);  // closes what the object left open
  fake_device.reset();
  scope.reset();
  for (const auto& leak : kernel.teardown())
    ADD_FAILURE() << "leaked '" << leak.tag << "' " << leak.bytes << " bytes";
  HostLog::current = nullptr;
}

IASIO* AsioObjectTest::create() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(
      DllGetClassObject(kAsioKovaClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  // EXPECT rather than ASSERT, since ASSERT cannot return a pointer; a failed lookup yields null.
  if (factory == nullptr) return nullptr;
  IASIO* driver = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, kAsioKovaClass, reinterpret_cast<void**>(&driver)),
            S_OK);
  // The instance keeps its own reference, so the factory can go now.
  factory->Release();
  return driver;
}

IASIO* AsioObjectTest::initialized() {
  IASIO* driver = create();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue) << error_text(driver);
  // Left null without a session, so record_switch then skips the counter snapshot.
  log.words = fake.session_open() ? &fake.words() : nullptr;
  return driver;
}

ASIOError AsioObjectTest::buffers(IASIO* driver, int inputs, int outputs, int32_t frames) {
  infos.clear();
  // Inputs first, then outputs, each numbered from 0: buffers(d, 2, 1) asks for input 0, input 1,
  // output 0.
  for (int i = 0; i < inputs; ++i) infos.push_back({ASIOTrue, i, {nullptr, nullptr}});
  for (int i = 0; i < outputs; ++i) infos.push_back({ASIOFalse, i, {nullptr, nullptr}});
  // The list is a member so tests can read the buffer pointers the driver writes into it.
  return driver->createBuffers(infos.data(), int32_t(infos.size()), frames, &callbacks);
}

std::string AsioObjectTest::error_text(IASIO* driver) {
  char text[kAsioErrorMessageBytes];
  // Pre-filled so that an unterminated message still yields a bounded string through strnlen.
  std::memset(text, 'x', sizeof text);
  driver->getErrorMessage(text);
  return std::string(text, strnlen(text, sizeof text));
}

}  // namespace orvane::asio::testing
