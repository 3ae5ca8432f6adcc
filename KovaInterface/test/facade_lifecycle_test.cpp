// The facade's life on the real stack: never opened, opened with devices, the ways an open can
// fail and leave a working facade without a bus, closing, and handles that name nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "facade_machine_fixture.h"
#include "kernel/string.h"
#include "kova/version.h"
#include "scripted_control_device.h"

namespace {

using namespace vesk::kova;

// Every bus setter with a value none of the tests' machines holds.
const std::vector<std::pair<const char*, std::function<void(KovaInterface&)>>>& setters() {
  static const std::vector<std::pair<const char*, std::function<void(KovaInterface&)>>> all = {
      {"set_master", [](KovaInterface& f) { f.set_master(0x1234, 0x5678); }},
      {"set_sync", [](KovaInterface& f) { f.set_sync(3); }},
      {"set_clock", [](KovaInterface& f) { f.set_clock(4); }},
      {"set_io_size", [](KovaInterface& f) { f.set_io_size(256); }},
      {"set_speaker", [](KovaInterface& f) { f.set_speaker(true, 0x3); }},
      {"set_speaker_map", [](KovaInterface& f) { f.set_speaker_map(true, 0, 5); }},
      {"set_wdm", [](KovaInterface& f) { f.set_wdm(false); }},
      {"set_op_mode", [](KovaInterface& f) { f.set_op_mode(2); }},
  };
  return all;
}

class FacadeLifecycleTest : public FacadeMachineTest {
 protected:
  // Removes the bus driver's link to its control device (the interface stays), and puts it back.
  void remove_control_link() {
    acting.reset();
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
    ASSERT_TRUE(NT_SUCCESS(IoDeleteSymbolicLink(&link)));
    acting.emplace(*process);
  }
  void restore_control_link() {
    acting.reset();
    scripted::ControlDevice::unload(machine->kernel());
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\OrvaneFirewire");
    EXPECT_TRUE(NT_SUCCESS(IoCreateSymbolicLink(&link, &name)));
    acting.emplace(*process);
  }
  // Puts a stand-in behind the link that answers the version request with `word`.
  void version_stand_in(uint32_t word) {
    remove_control_link();
    acting.reset();
    auto& stand_in = scripted::ControlDevice::load(machine->kernel(), u"\\Device\\KovaStandIn");
    stand_in.script(kova::kIoctlVersionGet, {scripted::reply_of(word)});
    acting.emplace(*process);
  }
};

TEST_F(FacadeLifecycleTest, NeverOpenedItHasNoBusSendsNothingAndTracesItsDestructionTwice) {
  boot_with_serials({1, 2});
  DeleteKovaInterface(nullptr);
  facade = NewKovaInterface();
  EXPECT_EQ(facade->get_bus(), nullptr);
  EXPECT_EQ(facade->get_device(0), nullptr);
  for (const auto& [name, call] : setters())
    EXPECT_EQ(codes_sent_by([&] { call(*facade); }), std::vector<DWORD>{}) << name;
  EXPECT_EQ(facade->get_speaker_map(true, 0), 0);
  EXPECT_EQ(facade->get_bus_clock(this), -1);
  DeleteKovaInterface(facade);
  facade = nullptr;
  EXPECT_EQ(take_trace(), (std::vector<std::string>{"KovaInterface Constructor",
                                                    "KovaInterface Destructor",
                                                    "KovaInterface Destructor"}));
  // The trace is back on the buffer it had before the facade.
  trace_line("after the facade");
  EXPECT_EQ(trace_count("after the facade"), 1);
  EXPECT_EQ(take_trace(), std::vector<std::string>{});
  EXPECT_TRUE(sink->notes().empty());
}

TEST_F(FacadeLifecycleTest, OpenAnnouncesBothDevicesThenTheBusOnTheOpeningThread) {
  open_with_serials({2, 1});
  const auto notes = sink->take();
  myBus* bus = bus_object();
  ASSERT_NE(bus, nullptr);
  std::vector<int> expected{kKovaEventDeviceArrival, kKovaEventDeviceArrival,
                            kKovaEventBusArrival};
  const auto updates = first_update_kinds(bus);
  expected.insert(expected.end(), updates.begin(), updates.end());
  EXPECT_EQ(kinds_of(notes), expected);
  for (const Note& note : notes) EXPECT_EQ(note.thread, GetCurrentThreadId());

  const uint64_t lower = std::min(guid_of(1), guid_of(2));
  EXPECT_EQ(facade->get_guid(facade->get_device(0)), lower);
  EXPECT_EQ(facade->get_guid(facade->get_device(1)), std::max(guid_of(1), guid_of(2)));
  for (int index : {2, -1}) {
    try {
      facade->get_device(index);
      ADD_FAILURE() << "index " << index << " gave a device";
    } catch (const std::out_of_range& failure) {
      EXPECT_STREQ(failure.what(), "invalid deque <T> subscript");
    }
  }
  // The throw let the lock go: another thread still gets through.
  struct Read {
    KovaInterface* facade;
    int clock = -2;
  } read{facade};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* r = static_cast<Read*>(p);
        r->clock = r->facade->get_clock(r->facade->get_bus());
        return 0;
      },
      &read, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10'000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(read.clock, facade->get_clock(bus));
}

TEST_F(FacadeLifecycleTest, WithNoDeviceOpenIsSilentAndALaterPlugIsAnnouncedFromTheArrivalThread) {
  open_with_serials({});
  EXPECT_EQ(facade->get_bus(), nullptr);
  EXPECT_TRUE(sink->notes().empty());
  const auto trace = take_trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "static_create error"), 0);
  plug("quel");
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventBusArrival); }));
  const auto notes = sink->take();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0].kind, kKovaEventDeviceArrival);
  EXPECT_EQ(notes[1].kind, kKovaEventBusArrival);
  for (const Note& note : notes) EXPECT_NE(note.thread, GetCurrentThreadId());
  EXPECT_NE(facade->get_bus(), nullptr);
}

// Open failures are written once as their trace line; the facade goes on without a bus, and its
// setters send nothing.
TEST_F(FacadeLifecycleTest, AFailedOpenIsTracedAndLeavesAUsableFacadeWithoutABus) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* line;
  };
  const Case cases[] = {
      {"no control device", [this] { remove_control_link(); },
       "static_create error"},
      {"another driver version",
       [this] { version_stand_in(kVESK_KOVA_VERSION32 + 0x100000); },
       "driver version mismatch"},
  };
  boot_with_serials({1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_trace();
    c.prepare();
    facade = NewKovaInterface();
    facade->open(&*sink);
    const auto trace = take_trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), c.line), 1);
    EXPECT_EQ(facade->get_bus(), nullptr);
    for (const auto& [name, call] : setters())
      EXPECT_EQ(codes_sent_by([&] { call(*facade); }), std::vector<DWORD>{}) << name;
    DeleteKovaInterface(facade);
    facade = nullptr;
    restore_control_link();
    sink->take();
  }
  // With the driver reachable again a new facade finds the bus.
  facade = NewKovaInterface();
  facade->open(&*sink);
  EXPECT_NE(facade->get_bus(), nullptr);
}

TEST_F(FacadeLifecycleTest, AStoredMaskBeyondTheMappedPositionsStillOpens) {
  boot_with_serials({1});
  {
    // The control device answers once the driver has started its first device.
    HANDLE handle = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(pump_until([&] {
      handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
      return handle != INVALID_HANDLE_VALUE;
    }));
    SPEAKER_CONFIG config{0x63F, 1};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(handle, kova::kIoctlBusSpeakerConfigSet, &config, sizeof config,
                                &config, sizeof config, &bytes, nullptr))
        << GetLastError();
    CloseHandle(handle);
    pump_until([] { return false; }, 3000);
  }
  facade = NewKovaInterface();
  facade->open(&*sink);
  ASSERT_NE(facade->get_bus(), nullptr);
  EXPECT_EQ(facade->get_speaker(facade->get_bus(), true), 0x63Fu);
  // Positions past the eight the cache holds read as 0.
  EXPECT_EQ(facade->get_speaker_map(true, 8), 0);
  EXPECT_EQ(facade->get_speaker_map(true, -1), 0);
}

TEST_F(FacadeLifecycleTest, AfterCloseNoPlugOrUnplugReachesTheSink) {
  open_with_serials({1, 2});
  settle_and_forget();
  facade->close();
  unplug(sim_device(2));
  plug("tamberlo");
  pump_until([] { return false; }, 5000);
  EXPECT_TRUE(sink->notes().empty());
}

TEST_F(FacadeLifecycleTest, ASecondFacadeStaysWithoutASystemAndTheFirstKeepsHearing) {
  open_with_serials({1});
  settle_and_forget();
  KovaInterface* second = NewKovaInterface();
  RecordingSink other;
  second->open(&other);
  EXPECT_EQ(second->get_bus(), nullptr);
  const auto trace = take_trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "static_create error"), 1);
  DeleteKovaInterface(second);
  // The first system's window and arrival thread still work: a plugged device joins its bus.
  plug("tamberlo");
  const auto second_device = [this] {
    try {
      return facade->get_device(1) != nullptr;
    } catch (const std::out_of_range&) {
      return false;
    }
  };
  EXPECT_TRUE(pump_until(second_device));
}

// The facade goes while a library thread is inside the client's handler: the handler is let go
// half a second later, and the deletion waits for it and frees nothing the thread still uses.
class FacadeDeletionTest : public FacadeLifecycleTest {
 protected:
  void delete_while_inside(int kind, const std::function<void()>& trigger) {
    open_with_serials({1, 2});
    settle_and_forget();
    sink->block_kind = kind;
    trigger();
    pump();
    ASSERT_EQ(WaitForSingleObject(sink->blocked, 20'000), WAIT_OBJECT_0);
    const DWORD inside = sink->notes().back().thread;
    EXPECT_NE(inside, GetCurrentThreadId());
    HANDLE releaser = CreateThread(
        nullptr, 0,
        [](LPVOID event) -> DWORD {
          Sleep(500);
          SetEvent(static_cast<HANDLE>(event));
          return 0;
        },
        sink->release, 0, nullptr);
    ASSERT_NE(releaser, nullptr);
    DeleteKovaInterface(facade);
    facade = nullptr;
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    EXPECT_EQ(process->handle_count(), handles_at_start + 3) << "the sink's three events";
  }
};

TEST_F(FacadeDeletionTest, DuringAnArrivalScan) {
  delete_while_inside(kKovaEventDeviceRemoval, [this] {
    // Held, so that only the arrival thread's scan can tell of the removal.
    global_lock_guard guard;
    for (const auto& device : machine->devices()) machine->unplug(*device);
    machine->settle();
    run_ms(6000);
  });
}

TEST_F(FacadeDeletionTest, DuringABusReaction) {
  delete_while_inside(kKovaEventUpdateClock, [this] {
    facade->set_clock(facade->get_clock(facade->get_bus()) == 1 ? 2 : 1);
  });
}

// Every getter with a null handle, and with handles that name no bus or device, gives its
// default; the name getters leave the buffer as it was.
TEST_F(FacadeLifecycleTest, HandlesNamingNothingGiveEveryDefault) {
  open_with_serials({1});
  int not_an_object = 0;
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&not_an_object)}) {
    SCOPED_TRACE(handle ? "stray pointer" : "null");
    KovaInterface& f = *facade;
    EXPECT_EQ(f.get_master(handle), 0u);
    EXPECT_EQ(f.get_sync(handle), 13);
    EXPECT_EQ(f.get_clock(handle), -1);
    EXPECT_EQ(f.get_io_size(handle), 0);
    EXPECT_EQ(f.get_speaker(handle, false), 0u);
    EXPECT_EQ(f.get_speaker(handle, true), 0u);
    EXPECT_FALSE(f.get_wdm(handle));
    EXPECT_EQ(f.get_sync_caps(handle), 0x10000000u);
    EXPECT_EQ(f.get_device_caps(handle), 0u);
    EXPECT_EQ(f.get_channel_count(handle, true), 0);
    EXPECT_EQ(f.get_op_mode(handle), 0);
    EXPECT_EQ(f.get_model_id(handle), -1);
    EXPECT_EQ(f.get_index(handle), -1);
    EXPECT_EQ(f.get_guid(handle), 0u);
    EXPECT_EQ(f.get_firmware_vendor(handle), 0);
    EXPECT_EQ(f.get_firmware_product(handle), 0);
    EXPECT_EQ(f.get_firmware_version(handle), 0u);
    EXPECT_EQ(f.get_firmware_major(handle), 0);
    EXPECT_EQ(f.get_firmware_minor(handle), 0);
    uint32_t word = 0xCAFE;
    EXPECT_TRUE(f.async_read(handle, 0, &word, 1));
    EXPECT_TRUE(f.async_write(handle, 0, &word, 1));
    EXPECT_EQ(word, 0xCAFEu);
    const std::string name = "x";
    EXPECT_EQ(f.firmware_upload(handle, &name, &name, 0), 0);
    EXPECT_TRUE(f.firmware_op1(handle, &name));
    EXPECT_TRUE(f.firmware_op2(handle, &name, 1, 2, 3));
    f.firmware_op5(handle);
    f.set_progress_callback(handle, nullptr, nullptr);
    EXPECT_EQ(codes_sent_by([&] { f.set_nickname(handle, &name); }), std::vector<DWORD>{});
    for (const auto& get : std::vector<std::function<void(char*)>>{
             [&](char* b) { f.get_sync_name(handle, 0, b, 16); },
             [&](char* b) { f.get_clock_name(handle, 0, b, 16); },
             [&](char* b) { f.get_channel_name(handle, true, 0, b, 16); },
             [&](char* b) { f.get_nickname(handle, b, 16); }}) {
      char buffer[16] = "untouched";
      get(buffer);
      EXPECT_STREQ(buffer, "untouched");
    }
  }
  // get_bus_clock only tests its handle for null.
  EXPECT_EQ(facade->get_bus_clock(nullptr), -1);
  EXPECT_EQ(facade->get_bus_clock(&not_an_object), facade->get_clock(facade->get_bus()));
}

}  // namespace
