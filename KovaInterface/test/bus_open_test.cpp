// Opening the control device: retries, progress, version check and event registration.
#include "bus_fixture.h"

namespace {

using namespace vesk::kova;

// The class path and where text of what `fn` threw; empty when it returned.
template <class Fn>
std::pair<std::string, std::string> thrown_by(Fn fn) {
  // Only exceptions derived from vesk::exception::base are caught; any other exception passes
  // through and fails the test. A normal return yields a pair of two empty strings, which is what
  // the "returned" cases compare against.
  try {
    fn();
  } catch (const vesk::exception::base& failure) {
    return {failure.class_path(), failure.where()};
  }
  return {};
}

// Builds the where text that open failures carry: the function path, then the failed condition in
// double quotes. For example, open_where("true") gives vesk::kova::bus_impl::open: "true".
std::string open_where(const char* condition) {
  return std::string("vesk::kova::bus_impl::open: \"") + condition + "\"";
}

using BusOpenTest = BusTest;

// With the control device unloaded, open must throw the driver-access failure right away. No clock
// time passes, no progress is reported and the handle stays INVALID_HANDLE_VALUE.
TEST_F(BusOpenTest, NoDriverFailsAtOnceWithoutProgress) {
  acting.reset();
  scripted::ControlDevice::unload(kernel);
  acting.emplace(process);
  make_bus();
  const uint32_t start = pal::time();
  EXPECT_EQ(thrown_by([&] { bus->open(); }),
            std::make_pair(std::string(xptn_driver_access::kClassPath), open_where("true")));
  EXPECT_EQ(pal::time() - start, 0u);
  EXPECT_TRUE(bus->progress_calls().empty());
  EXPECT_EQ(bus->bus_, INVALID_HANDLE_VALUE);
}

TEST_F(BusOpenTest, ABusyDriverIsRetriedEvery100MsForFiftySecondsAlsoAcrossTheClockWrap) {
  // The second start, 0xFFFFF000, is 4096 ms below the 32-bit wrap, so the wait runs across it.
  // Every duration here is an unsigned difference and so stays right. For example, a 50100 ms run
  // that starts at 0xFFFFF000 ends at 0x0000B3B4, and 0x0000B3B4 - 0xFFFFF000 wraps back to 50100.
  for (const uint32_t clock_start : {0u, 0xFFFFF000u}) {
    SCOPED_TRACE(clock_start);
    // The offset that makes timeGetTime read clock_start is the current offset plus the gap
    // between the wanted time and the current time.
    win32::Environment::of(kernel).set_time_offset(clock_start - timeGetTime() +
                                                   win32::Environment::of(kernel).time_offset());
    ASSERT_EQ(timeGetTime(), clock_start);
    device->answer_opens(STATUS_DEVICE_BUSY);
    RecordingBus busy;
    busy.create(nullptr, "OrvaneFirewire");
    const uint32_t start = pal::time();
    EXPECT_EQ(thrown_by([&] { busy.open(); }),
              std::make_pair(std::string(xptn_device::kClassPath),
                             open_where("pal::time()-time > kVESK_KOVA_DRIVER_OPEN_TIMEOUT")));
    const uint32_t elapsed = pal::time() - start;
    // The bus gives up on the first try after the timeout has passed. The elapsed time is
    // therefore above the timeout, but by no more than one 100 ms retry step.
    EXPECT_GT(elapsed, kVESK_KOVA_DRIVER_OPEN_TIMEOUT);
    EXPECT_LE(elapsed, kVESK_KOVA_DRIVER_OPEN_TIMEOUT + 100);
    const auto progress = busy.progress_calls();
    // Retries 100 ms apart over the timeout give at least 499 progress reports. Each report after
    // the first comes exactly 100 ms after the one before, and its percent never falls.
    ASSERT_GE(progress.size(), 499u);
    EXPECT_EQ(progress[0].percent, 0u);
    EXPECT_EQ(progress[0].code, kProgressDriverOpen);
    for (size_t i = 1; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].time - progress[i - 1].time, 100u);
      EXPECT_GE(progress[i].percent, progress[i - 1].percent);
    }
    EXPECT_EQ(progress.back().percent, 100u) << "at exactly 50000 ms, the last try";
  }
}

// Each failed open costs 100 ms: three unsuccessful answers take 300 ms and two busy answers take
// 200 ms. A not-found answer throws at once. Once the open succeeds, the version check and the
// event registration can each fail without any extra time.
TEST_F(BusOpenTest, OpenAnswersDecideHowLongOpenTakesAndWhatItThrows) {
  struct Case {
    const char* name;
    std::vector<NTSTATUS> opens;
    std::vector<scripted::Reply> version;
    std::vector<scripted::Reply> registration;
    uint32_t took_ms;
    std::string class_path;  // empty: returned
    std::string where;
    bool handle_open;
  };
  // The ioctl failing and a version outside the compatibility mask share one condition text, so
  // both cases expect the same where.
  const std::string version_where = open_where(
      "!::DeviceIoControl(m_hBus, kIoctlVersionGet, NULL, 0, &m_driver_version, sizeof "
      "m_driver_version, &bytes, NULL) || ((m_driver_version & "
      "kVESK_KOVA_VERSION_MASK_COMPATIBILITY) != (kVESK_KOVA_VERSION32 & "
      "kVESK_KOVA_VERSION_MASK_COMPATIBILITY))");
  const std::string registration_where =
      open_where("!::DeviceIoControl(m_hBus, kIoctlBusNotificationsSet, &notification, sizeof "
                 "notification, 0, NULL, &bytes, NULL)");
  // Scripts a single version reply carrying `word`.
  const auto version = [](uint32_t word) { return std::vector{scripted::reply_of(word)}; };
  // One empty reply, which lets the registration succeed.
  const std::vector<scripted::Reply> ok{scripted::Reply{}};
  const Case cases[] = {
      {"unsuccessful three times", {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
       version(kVESK_KOVA_VERSION32), ok, 300, "", "", true},
      {"busy twice", {STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY}, version(0x233FFFFF), ok, 200, "",
       "", true},
      {"not found", {STATUS_OBJECT_NAME_NOT_FOUND}, version(kVESK_KOVA_VERSION32), ok, 0,
       xptn_driver_access::kClassPath, open_where("true"), false},
      {"newer driver", {}, version(0x23400000), ok, 0, xptn_driver_version::kClassPath,
       version_where, true},
      {"version refused", {}, {scripted::failure(STATUS_UNSUCCESSFUL)}, ok, 0,
       xptn_driver_version::kClassPath, version_where, true},
      {"registration refused", {}, version(kVESK_KOVA_VERSION32),
       {scripted::failure(STATUS_INVALID_PARAMETER)}, 0, xptn_driver_access::kClassPath,
       registration_where, true},
  };
  // The scripts are set before a fresh RecordingBus is created, so each case's open sees only its
  // own answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device->script_opens(c.opens);
    device->script(kova::kIoctlVersionGet, c.version);
    device->script(kova::kIoctlBusNotificationsSet, c.registration);
    RecordingBus tried;
    tried.create(nullptr, "OrvaneFirewire");
    const uint32_t start = pal::time();
    const auto [class_path, where] = thrown_by([&] { tried.open(); });
    EXPECT_EQ(pal::time() - start, c.took_ms);
    EXPECT_EQ(class_path, c.class_path);
    EXPECT_EQ(where, c.where);
    // Only the not-found case leaves the handle invalid. Version and registration failures throw
    // after the handle was opened, and it stays open.
    EXPECT_EQ(tried.bus_ != INVALID_HANDLE_VALUE, c.handle_open);
  }
}

TEST_F(BusOpenTest, OpeningAgainClosesTheFirstHandleAndRegistersOncePerHandle) {
  make_bus();
  bus->open();
  // The handle count after the first open is the baseline. A second open that leaked its first
  // handle would raise the count.
  const size_t handles = process.handle_count();
  EXPECT_EQ(bus->driver_version(), kVESK_KOVA_VERSION32);
  bus->open();
  EXPECT_EQ(device->opens(), 2u);
  EXPECT_EQ(device->registrations(), 2u);
  // The referenced events stay at six after two registrations, the same six events the bus sends.
  EXPECT_EQ(device->referenced_events(), 6u);
  EXPECT_EQ(process.handle_count(), handles) << "the first handle closed";
  // The registration carries the bus's own six events in index order.
  const auto registration = device->requests(kova::kIoctlBusNotificationsSet).back();
  ASSERT_EQ(registration.in_bytes, sizeof(BUS_NOTIFICATIONS));
  BUS_NOTIFICATIONS sent;
  // The last registration's input bytes are read back as BUS_NOTIFICATIONS. Each slot must hold
  // the low 32 bits of the matching event handle's value.
  std::memcpy(&sent, registration.input.data(), sizeof sent);
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(sent.events[i], uint32_t(reinterpret_cast<uintptr_t>(bus->events_[i])));
}

}  // namespace
