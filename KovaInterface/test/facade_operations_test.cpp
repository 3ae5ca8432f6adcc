// Every facade operation on a machine with two devices: getters against what the driver and the
// simulated devices hold, setters against the control codes sent and the notifications that
// follow, names, registers and the firmware loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "facade_machine_fixture.h"
#include "kova/firmware_loader.h"
#include "kova/registers.h"
#include "sim/FirmwareImage.h"

namespace {

using namespace vesk::kova;
namespace fs = std::filesystem;

class FacadeOperationsTest : public FacadeMachineTest {
 protected:
  // Two "quel"s, opened and settled; `device(i)` is entry i of the GUID-sorted list.
  void open_two() {
    open_with_serials({1, 2});
    settle_and_forget();
    // The bus handle is read only after settling. ASSERT_NE returns from this helper alone, so the
    // calling test goes on even if the handle is null.
    bus = facade->get_bus();
    ASSERT_NE(bus, nullptr);
  }
  void* device(int index) { return facade->get_device(index); }
  // Finds the simulated device whose GUID the facade reports for the handle. With no match it
  // records a failure and still returns the first device, so the caller keeps a reference it can
  // use.
  sim::KovaDevice& hardware(void* handle) {
    for (const auto& d : machine->devices())
      if (d->guid() == facade->get_guid(handle)) return *d;
    ADD_FAILURE() << "no simulated device for the handle";
    return *machine->devices().front();
  }

  // One request through a handle of the test's own.
  template <class Out>
  Out ask_driver(DWORD code, const void* input = nullptr, DWORD input_bytes = 0) {
    Out out{};
    if (input != nullptr) std::memcpy(&out, input, std::min<size_t>(input_bytes, sizeof out));
    HANDLE handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, code, input ? &out : nullptr, input_bytes, &out,
                                sizeof out, &bytes, nullptr))
        << std::hex << code;
    CloseHandle(handle);
    return out;
  }
  // The buffer is filled with 0x7f so a missing terminator shows up as trailing bytes, and strnlen
  // bounds the read to the buffer. A size of 0 or below is passed through as given, while at least
  // one byte is still allocated.
  std::string sync_name(int index, int size = 512) {
    std::vector<char> buffer(size_t(std::max(size, 1)), '\x7f');
    facade->get_sync_name(bus, index, buffer.data(), size);
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }
  int kind_count(const std::vector<Note>& notes, int kind) {
    return int(std::count_if(notes.begin(), notes.end(),
                             [kind](const Note& n) { return n.kind == kind; }));
  }

  void* bus = nullptr;
};

TEST_F(FacadeOperationsTest, GettersReadWhatTheDriverAndTheDevicesHold) {
  open_two();
  const BUS_STATE state = driver_state();
  struct Row {
    const char* what;
    uint64_t facade_value;
    uint64_t machine_value;
  };
  // Each row pairs a facade getter with what the driver state or a direct request holds. The clock
  // and the bus clock are both compared to the same rate index, io_size to a fixed 512, and wdm to
  // whether the driver's word is nonzero.
  std::vector<Row> rows = {
      {"master", facade->get_master(bus), state.master_guid},
      {"sync", uint64_t(facade->get_sync(bus)), state.clock_source},
      {"clock", uint64_t(facade->get_clock(bus)), state.rate_index},
      {"bus clock", uint64_t(facade->get_bus_clock(bus)), state.rate_index},
      {"io_size", uint64_t(facade->get_io_size(bus)), 512},
      {"sync caps", facade->get_sync_caps(bus), state.clock_caps},
      {"wdm", facade->get_wdm(bus), ask_driver<uint32_t>(kova::kIoctlBusWdmEnableGet) != 0},
      {"op mode", uint64_t(facade->get_op_mode(bus)),
       ask_driver<uint32_t>(kova::kIoctlBusOperationModeGet)},
  };
  for (bool out : {false, true}) {
    // The second field picks the side, 0 for input and 1 for output, and the driver's answer
    // replaces the request.
    SPEAKER_CONFIG config{0, out ? 1u : 0u};
    config = ask_driver<SPEAKER_CONFIG>(kova::kIoctlBusSpeakerConfigGet, &config, sizeof config);
    rows.push_back({out ? "output mask" : "input mask", facade->get_speaker(bus, out), config.mask});
    auto channels = std::make_unique<BUS_CHANNELS>();
    // output picks the side as in the speaker request, and the whole struct is then replaced by
    // the answer.
    channels->output = out ? 1 : 0;
    *channels = ask_driver<BUS_CHANNELS>(kova::kIoctlBusChannelsGet, channels.get(),
                                         sizeof(BUS_CHANNELS));
    rows.push_back({out ? "output channels" : "input channels",
                    uint64_t(facade->get_channel_count(bus, out)), channels->count});
  }
  for (int i = 0; i < 2; ++i) {
    void* handle = device(i);
    sim::KovaDevice& hw = hardware(handle);
    // The driver's device list is searched by GUID, not by position, so the facade's order and the
    // driver's need not agree.
    const DEVICE_INFO* info = std::find_if(state.devices, state.devices + state.device_count,
                                           [&](const DEVICE_INFO& d) { return d.guid64 == hw.guid(); });
    ASSERT_NE(info, state.devices + state.device_count);
    rows.push_back({"guid", facade->get_guid(handle), hw.guid()});
    rows.push_back({"model id", uint64_t(facade->get_model_id(handle)), hw.model().identity.model});
    rows.push_back({"index", uint64_t(facade->get_index(handle)), info->idx});
    rows.push_back({"device caps", facade->get_device_caps(handle),
                    hw.peek(hw.global_byte(kKovaGlobalClockCaps))});
    rows.push_back({"firmware version", facade->get_firmware_version(handle),
                    hw.firmware_loader().installed.firmware_version});
    rows.push_back({"firmware product", uint64_t(facade->get_firmware_product(handle)),
                    hw.firmware_loader().installed.product_id});
    char nickname[1024] = {};
    facade->get_nickname(handle, nickname, sizeof nickname);
    // The driver's nickname is read with strnlen over 64 bytes, so an unterminated field still
    // compares.
    EXPECT_EQ(std::string(nickname), std::string(info->nickname, strnlen(info->nickname, 64)));
  }
  // Rows are collected first and compared together, and each failure names its row.
  for (const Row& row : rows) EXPECT_EQ(row.facade_value, row.machine_value) << row.what;

  // Indexes 0 to 12 cover the thirteen sync names, and the last of them must be the internal
  // source.
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(sync_name(i), std::string(state.clock_source_names[i],
                                        strnlen(state.clock_source_names[i], 32)))
        << "sync name " << i;
  EXPECT_EQ(sync_name(12), "Internal");
  const char* rates[] = {"32kHz",    "44.1kHz",          "48kHz",
                         "88.2kHz",  "96kHz",            "176.4kHz",
                         "192kHz",   "Any Lo(32-48kHz)", "Any Mid(88.1-96kHz)",
                         "Any Hi(176-192kHz)", "Invalid (None)"};
  // Clock indexes 0 to 10 map onto this fixed list of rate names; index 10 is the invalid one.
  for (int i = 0; i <= 10; ++i) {
    char name[512] = {};
    facade->get_clock_name(bus, i, name, sizeof name);
    EXPECT_STREQ(name, rates[i]);
  }
  for (bool out : {false, true}) {
    const int count = facade->get_channel_count(bus, out);
    EXPECT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
      char name[512] = {};
      facade->get_channel_name(bus, out, i, name, sizeof name);
      EXPECT_NE(name[0], 0) << "channel " << i;
    }
  }
}

TEST_F(FacadeOperationsTest, NamesAreCutToTheBufferAndIndexesOutsideTheListsTouchNothing) {
  open_two();
  // Size 4 keeps three characters and the terminator.
  EXPECT_EQ(sync_name(12, 4), "Int");
  char exact[4] = {'x', 'x', 'x', 'x'};
  facade->get_sync_name(bus, 12, exact, 4);
  // With an exact 4-byte buffer, the last byte becomes the terminator and replaces the 'x'.
  EXPECT_EQ(std::string(exact, 4), std::string("Int\0", 4));
  const int channels = facade->get_channel_count(bus, true);
  struct Case {
    const char* what;
    std::function<void(char*)> get;
  };
  // Each case must leave the buffer as it was: a size of 0 or -1, a channel index equal to the
  // count or -1, or a sync index of 13 (one past the thirteen names) or -1.
  const Case untouched[] = {
      {"size 0", [&](char* b) { facade->get_sync_name(bus, 12, b, 0); }},
      {"size -1", [&](char* b) { facade->get_clock_name(bus, 1, b, -1); }},
      {"nickname size 0", [&](char* b) { facade->get_nickname(device(0), b, 0); }},
      {"channel index = count", [&](char* b) { facade->get_channel_name(bus, true, channels, b, 16); }},
      {"channel index -1", [&](char* b) { facade->get_channel_name(bus, false, -1, b, 16); }},
      {"sync index 13", [&](char* b) { facade->get_sync_name(bus, 13, b, 16); }},
      {"sync index -1", [&](char* b) { facade->get_sync_name(bus, -1, b, 16); }},
  };
  for (const Case& c : untouched) {
    char buffer[16] = "untouched";
    c.get(buffer);
    EXPECT_STREQ(buffer, "untouched") << c.what;
  }
  // Positions outside the map read as 0, and setting them sends no request.
  for (int position : {8, -1, 1000})
    EXPECT_EQ(facade->get_speaker_map(true, position), 0) << position;
  EXPECT_EQ(codes_sent_by([&] { facade->set_speaker_map(true, 8, 1); }), std::vector<DWORD>{});
  EXPECT_EQ(codes_sent_by([&] { facade->set_speaker_map(true, -1, 1); }), std::vector<DWORD>{});
}

TEST_F(FacadeOperationsTest, ASetterSendsOnlyAChangeAndTheNewValueArrivesWithItsNotification) {
  open_two();
  const int clock = facade->get_clock(bus);
  // Setting the value the cache already holds sends no request. The never-true wait then runs the
  // full 2000 ms, so any stray notification would be caught.
  EXPECT_EQ(codes_sent_by([&] { facade->set_clock(clock); }), std::vector<DWORD>{});
  pump_until([] { return false; }, 2000);
  EXPECT_TRUE(sink->take().empty());

  // Picking 2 when the clock is 1, and 1 otherwise, always gives a different index.
  const int other = clock == 1 ? 2 : 1;
  EXPECT_EQ(codes_sent_by([&] { facade->set_clock(other); }),
            std::vector<DWORD>{kova::kIoctlBusSampleRateSet});
  // The getter changes only once the update has been pumped, so the wait is on the getter and not
  // on the request.
  ASSERT_TRUE(pump_until([&] { return facade->get_clock(bus) == other; }));
  EXPECT_GE(kind_count(sink->take(), kKovaEventUpdateClock), 1);

  // Only the high half of the master differs: still a change.
  const uint64_t master = facade->get_master(bus);
  // The low half is passed unchanged and bit 0 of the high half is flipped. For example, a high
  // half of 0xA becomes 0xB while the low half stays as it was.
  EXPECT_EQ(codes_sent_by([&] {
              facade->set_master(uint32_t(master), uint32_t(master >> 32) ^ 1);
            }),
            std::vector<DWORD>{kova::kIoctlBusMasterSet});
}

TEST_F(FacadeOperationsTest, RefusedSettersAreTracedAndLeaveTheCache) {
  open_two();
  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<int()> get;
    const char* line;
  };
  // These values are refused: an io_size of 16, op mode 4 and speaker-map position 8. Each must
  // trace its line, leave the getter's value unchanged and raise no notification.
  const Case cases[] = {
      {"io_size 16", [&] { facade->set_io_size(16); }, [&] { return facade->get_io_size(bus); },
       "io_size() exception"},
      {"op_mode 4", [&] { facade->set_op_mode(4); }, [&] { return facade->get_op_mode(bus); },
       "(set)_op_mode exception"},
      {"speaker map position 8", [&] { facade->set_speaker_map(true, 8, 1); },
       [&] { return facade->get_speaker_map(true, 0); }, "(set)_speaker_map exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.get();
    // Clears earlier trace lines so only the setter's own line is compared.
    take_trace();
    c.set();
    // Waits the whole second, so a late notification or cache change would still be seen.
    pump_until([] { return false; }, 1000);
    EXPECT_EQ(take_trace(), std::vector<std::string>{c.line});
    EXPECT_EQ(c.get(), before);
    EXPECT_TRUE(sink->take().empty());
  }
}

// A locking ASIO session of another program holds the streaming parameters: each setter the
// driver then refuses is traced with its line, sends its one request, and changes nothing.
TEST_F(FacadeOperationsTest, WhileAnAsioSessionLocksTheParametersEverySetterIsRefused) {
  open_two();
  HANDLE control = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  // Auto-reset events whose handles the session request carries as 32-bit values.
  HANDLE switch_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE reset_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  auto session = std::make_unique<ASIO_OPEN>();
  std::memset(session.get(), 0, sizeof(ASIO_OPEN));
  session->switch_event = uint32_t(reinterpret_cast<uintptr_t>(switch_event));
  session->reset_event = uint32_t(reinterpret_cast<uintptr_t>(reset_event));
  DWORD bytes = 0;
  // The same struct is both the request and the reply, so it receives the client id that the close
  // needs.
  ASSERT_TRUE(DeviceIoControl(control, kova::kIoctlAsioOpen, session.get(), sizeof(ASIO_OPEN),
                              session.get(), sizeof(ASIO_OPEN), &bytes, nullptr))
      << GetLastError();
  // Notifications and trace lines caused by the open are dropped, so each case sees only its own.
  pump_until([] { return false; }, 1000);
  sink->take();
  take_trace();

  const std::vector<LockedSetter> cases = locked_setters(bus);
  for (const LockedSetter& c : cases) {
    SCOPED_TRACE(c.line);
    const uint64_t before = c.get();
    // Each setter still sends exactly its one request code, and the refusal then comes back from
    // the driver.
    EXPECT_EQ(codes_sent_by(c.set), std::vector<DWORD>{c.code});
    pump_until([] { return false; }, 1000);
    EXPECT_EQ(take_trace(), std::vector<std::string>{c.line});
    EXPECT_EQ(c.get(), before);
    EXPECT_TRUE(sink->take().empty());
  }

  // Closes the session by the client id the open returned, then releases the control handle and
  // both events.
  ASIO_CONTROL close{0xFFFFFFFF, session->client};
  EXPECT_TRUE(DeviceIoControl(control, kova::kIoctlAsioClose, &close, sizeof close, &close,
                              sizeof close, &bytes, nullptr));
  CloseHandle(control);
  CloseHandle(switch_event);
  CloseHandle(reset_event);
}

TEST_F(FacadeOperationsTest, ASpeakerConfigurationRaisesTheMaskAndEachMappedPosition) {
  open_two();
  // 0x3F sets six mask bits, one for each of the positions 0 to 5 checked below.
  facade->set_speaker(true, 0x3F);
  ASSERT_TRUE(pump_until([&] { return facade->get_speaker(bus, true) == 0x3Fu; }));
  // After the mask arrives the wait runs on, so later speaker-map notifications are included.
  pump_until([] { return false; }, 2000);
  const auto notes = sink->take();
  EXPECT_GE(kind_count(notes, kKovaEventUpdateSpeaker), 1);
  EXPECT_GE(kind_count(notes, kKovaEventUpdateSpeakerMap), 1);
  for (uint32_t position = 0; position < 6; ++position) {
    SPEAKER_MAP map{position, 0, 1};
    // Each position's channel is read straight from the driver and compared with what the facade
    // returns.
    map = ask_driver<SPEAKER_MAP>(kova::kIoctlBusSpeakerMapGet, &map, sizeof map);
    EXPECT_EQ(facade->get_speaker_map(true, int(position)), int(map.channel)) << position;
  }
}

TEST_F(FacadeOperationsTest, ANicknameIsStoredAndReadBackAsAtMost64Characters) {
  open_two();
  void* handle = device(1);
  const std::string seventy(70, 'n');
  // 70 characters are stored, but only the first 64 come back.
  facade->set_nickname(handle, &seventy);
  char name[1024];
  // Filling with 'x' makes the std::string read depend on the facade writing a terminator.
  std::memset(name, 'x', sizeof name);
  facade->get_nickname(handle, name, sizeof name);
  EXPECT_EQ(std::string(name), std::string(64, 'n'));
  const std::string short_name = "Studio";
  facade->set_nickname(handle, &short_name);
  facade->get_nickname(handle, name, sizeof name);
  EXPECT_STREQ(name, "Studio");
  // The device's own nickname field holds the new name, not only the facade.
  sim::KovaDevice& hw = hardware(handle);
  EXPECT_EQ(hw.peek(hw.global_byte(kKovaGlobalNickname)), 0x64757453u);  // "Stud"
}

TEST_F(FacadeOperationsTest, RegistersAreWrittenAndReadBackAndBadRequestsFail) {
  open_two();
  void* handle = device(0);
  sim::KovaDevice& hw = hardware(handle);
  // The nickname field serves as writable space for four words. async_write and async_read return
  // false on success.
  const uint32_t field = hw.global_byte(kKovaGlobalNickname);
  const uint32_t written[4] = {0x41424344, 0x45464748, 0, 0};
  EXPECT_FALSE(facade->async_write(handle, field, written, 4));
  uint32_t read[4] = {};
  EXPECT_FALSE(facade->async_read(handle, field, read, 4));
  EXPECT_EQ(std::vector<uint32_t>(read, read + 4), std::vector<uint32_t>(written, written + 4));
  // The first word is also checked on the simulated device, so the write reached the hardware.
  EXPECT_EQ(hw.peek(field), written[0]);

  // A count of 0x1001 words, a count of -1 and the unmapped address 0x0FFFFFF0 are all refused
  // with true.
  std::vector<uint32_t> big(0x1001);
  EXPECT_TRUE(facade->async_read(handle, 0, big.data(), 0x1001));
  EXPECT_TRUE(facade->async_read(handle, 0, big.data(), -1));
  EXPECT_TRUE(facade->async_read(handle, 0x0FFFFFF0, read, 4)) << "unmapped";
  EXPECT_TRUE(facade->async_write(handle, 0x0FFFFFF0, written, 4)) << "unmapped";
}

// Adds a temporary folder per test, named after the test so tests do not share image files.
class FacadeFirmwareTest : public FacadeOperationsTest {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kova_facade_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Always writes image.img, so a later call replaces the earlier image.
  std::string file(const std::vector<uint8_t>& bytes) {
    const fs::path path = dir / "image.img";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }
  std::vector<sim::FirmwareOperation> operations(sim::KovaDevice& hw, uint32_t code) {
    std::vector<sim::FirmwareOperation> out;
    for (const auto& op : hw.firmware_loader().log)
      if (op.code == code) out.push_back(op);
    return out;
  }
  // Boots with a "quel" whose loader reports `vendor` and firmware 4.9.
  void open_with_vendor(uint32_t vendor) {
    // Boots with no devices, then adds one whose loader factory values are edited before it joins
    // the machine.
    boot({});
    auto model = sim::kova_preset("quel", 1);
    ASSERT_TRUE(model);
    sim::KovaDeviceOptions options = machine->options().device_options;
    options.loader.factory.vendor_id = vendor;
    options.loader.factory.firmware_version = fl_version(4, 9);
    ASSERT_NE(machine->add_device(*model, options), nullptr);
    machine->settle();
    // A fresh sink and facade are made for the new machine.
    sink.emplace();
    facade = NewKovaInterface();
    facade->open(&*sink);
    settle_and_forget();
    bus = facade->get_bus();
  }

  // Progress callback: the context is the fixture, and each percentage is appended under its lock.
  static void record_progress(void* context, uint32_t percent) {
    auto* self = static_cast<FacadeFirmwareTest*>(context);
    std::lock_guard guard(self->progress_lock);
    self->progress.push_back(percent);
  }

  fs::path dir;
  std::mutex progress_lock;
  std::vector<uint32_t> progress;
};

TEST_F(FacadeFirmwareTest, TheVendorReadsAsItsHexDigitsInDecimalAndTheVersionSplits) {
  struct Case {
    uint32_t vendor;
    int read;
  };
  // 0x123 has only decimal digits and reads as 123. 0xA0DE contains A, D and E and reads as 0.
  for (const Case c : {Case{0x123, 123}, Case{0xA0DE, 0}}) {
    SCOPED_TRACE(c.vendor);
    open_with_vendor(c.vendor);
    void* handle = device(0);
    EXPECT_EQ(facade->get_firmware_vendor(handle), c.read);
    EXPECT_EQ(facade->get_firmware_major(handle), 4);
    EXPECT_EQ(facade->get_firmware_minor(handle), 9);
    // Each case tears down fully, the facade before the sink and the process before shutdown, so
    // the next open_with_vendor boots a new machine. Shutdown must report nothing left over.
    DeleteKovaInterface(facade);
    facade = nullptr;
    sink.reset();
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
    machine.reset();
  }
}

TEST_F(FacadeFirmwareTest, NamedOperationsReportTheLoadersErrorAndTheUnpolledOneReturnsAtOnce) {
  open_two();
  void* handle = device(0);
  sim::KovaDevice& hw = hardware(handle);
  const std::string name = "boot";
  // Both named operations return false on success. The second one's three values arrive as the
  // first three parameters.
  EXPECT_FALSE(facade->firmware_op1(handle, &name));
  EXPECT_FALSE(facade->firmware_op2(handle, &name, 7, 8, 9));
  const auto values = operations(hw, FL_OP_NAMED_VALUES);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(values[0].parameters.begin(), values[0].parameters.begin() + 3),
            (std::vector<uint32_t>{7, 8, 9}));

  // Scripting error 9 for the named operation makes op1 report failure.
  auto options = hw.options();
  sim::FirmwareOpScript failing;
  failing.error = 9;
  options.loader.scripts[FL_OP_NAMED] = failing;
  hw.set_options(options);
  EXPECT_TRUE(facade->firmware_op1(handle, &name));

  // timeGetTime counts milliseconds. op5 returns in under 100 of them and is logged once.
  const uint32_t before = timeGetTime();
  facade->firmware_op5(handle);
  EXPECT_LT(timeGetTime() - before, 100u);
  EXPECT_EQ(operations(hw, FL_OP_UNPOLLED).size(), 1u);
}

TEST_F(FacadeFirmwareTest, AnUploadReportsItsProgressAndFailuresGiveZero) {
  open_two();
  void* handle = device(0);
  sim::KovaDevice& hw = hardware(handle);
  facade->set_progress_callback(handle, this, &record_progress);
  // 2476 body bytes give a 2500-byte image.
  const auto image = sim::make_firmware_image(hw.product_id(), 4, 2, 2476);
  ASSERT_EQ(image.size(), 2500u);
  const std::string path = file(image);
  // The result is the image size, and the device's staged bytes equal the file.
  EXPECT_EQ(facade->firmware_upload(handle, &path, nullptr, 0), 2500);
  EXPECT_EQ(hw.firmware_loader().staged, image);
  ASSERT_GE(progress.size(), 3u);
  // 40 and 81 are 1024 and 2048 out of 2500 bytes as whole percentages, rounded down; the last
  // report is 100.
  EXPECT_EQ(progress.front(), 40u);
  EXPECT_NE(std::find(progress.begin(), progress.end(), 81u), progress.end());
  EXPECT_EQ(progress.back(), 100u);

  const std::string missing = (dir / "missing.img").string();
  // A missing file gives 0 instead of a byte count.
  EXPECT_EQ(facade->firmware_upload(handle, &missing, nullptr, 0), 0);
  // The loader sums bytes; a 32-bit word sum does not match it.
  EXPECT_EQ(facade->firmware_upload(handle, &path, nullptr, 1), 0);
}

TEST_F(FacadeFirmwareTest, AnUnplugMidUploadGivesZeroAndTheHandleThenGivesDefaults) {
  open_two();
  void* handle = device(0);
  sim::KovaDevice& hw = hardware(handle);
  const std::string path = file(sim::make_firmware_image(hw.product_id(), 3, 14, 200'000));
  struct Upload {
    KovaInterface* facade;
    void* device;
    const std::string* path;
    // Stays -1 until the thread stores its result, so a 0 below comes from the upload.
    int result = -1;
  } upload{facade, handle, &path};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* u = static_cast<Upload*>(p);
        u->result = u->facade->firmware_upload(u->device, u->path, nullptr, 0);
        return 0;
      },
      &upload, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // 300 ms of machine time lets the upload of the 200,000-byte body begin, which the staged bytes
  // confirm.
  run_ms(300);
  ASSERT_FALSE(hw.firmware_loader().staged.empty()) << "the upload has not begun";
  unplug(hw);
  // The thread is joined only after the removal notification has arrived, and the upload must then
  // report 0.
  ASSERT_TRUE(pump_until([&] { return noted_kind(kKovaEventDeviceRemoval); }));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(upload.result, 0);
  // After the unplug, the handle reads as GUID 0 and index -1, and a register read reports
  // failure.
  EXPECT_EQ(facade->get_guid(handle), 0u);
  EXPECT_EQ(facade->get_index(handle), -1);
  uint32_t word = 0;
  EXPECT_TRUE(facade->async_read(handle, 0, &word, 1));
}

// The client's handler calls the facade while the library holds its lock: at the open on the
// opening thread, and later on the bus's notification thread.
class ReentrantSink : public RecordingSink {
 public:
  // Records the note first, then calls back into the facade from inside the handler. A getter that
  // waited on the held lock would stop the test here.
  void notify(int kind, void* object) override {
    RecordingSink::notify(kind, object);
    if (facade == nullptr) return;
    // For bus arrival and clock updates the object is taken as the bus handle; for device arrival
    // it is taken as the device handle.
    if (kind == kKovaEventBusArrival || kind == kKovaEventUpdateClock) {
      std::lock_guard guard(lock);
      clocks.push_back(facade->get_clock(object));
    }
    if (kind == kKovaEventDeviceArrival) {
      std::lock_guard guard(lock);
      guids.push_back(facade->get_guid(object));
    }
  }
  KovaInterface* facade = nullptr;
  std::mutex lock;
  std::vector<int> clocks;
  std::vector<uint64_t> guids;
};

TEST_F(FacadeOperationsTest, CallsFromInsideTheHandlerDoNotBlock) {
  boot_with_serials({1, 2});
  ReentrantSink reentrant;
  facade = NewKovaInterface();
  // The pointer is set before open, because the arrivals recorded during open must already reach
  // the facade.
  reentrant.facade = facade;
  facade->open(&reentrant);
  bus = facade->get_bus();
  ASSERT_NE(bus, nullptr);
  {
    std::lock_guard guard(reentrant.lock);
    // Both device arrivals were handled by the time open returned, serial 1 first and then serial
    // 2.
    EXPECT_EQ(reentrant.guids, (std::vector<uint64_t>{guid_of(1), guid_of(2)}));
    ASSERT_FALSE(reentrant.clocks.empty());
    // The first clock read inside the handler matches the clock after open.
    EXPECT_EQ(reentrant.clocks.front(), facade->get_clock(bus));
  }
  pump_until([] { return false; }, 3000);
  const size_t before = reentrant.clocks.size();
  const int other = facade->get_clock(bus) == 1 ? 2 : 1;
  facade->set_clock(other);
  // The clock update must reach the handler, and its get_clock must return the new value.
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard guard(reentrant.lock);
    return reentrant.clocks.size() > before && reentrant.clocks.back() == other;
  }));
  facade->close();
}

}  // namespace
