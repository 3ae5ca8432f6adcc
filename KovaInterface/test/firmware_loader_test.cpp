// The firmware loader protocol against the real bus driver and the simulated device's loader, in
// virtual time: polling with its two time-outs, progress reports, uploads in chunks with the
// device's check, the information operations and their fallback, and the named operations.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "device_machine_fixture.h"
#include "kova/firmware_loader.h"
#include "sim/FirmwareImage.h"

namespace {

using namespace vesk::kova;
namespace fs = std::filesystem;

// Script times are in 100 ns units, so 10,000 of them make one millisecond.
constexpr int64_t kMs = 10'000;

// Fixture on two booted devices: `dev` is the library's object for slot 0, `hw` is its simulated
// device, and `dir` is a per-test folder for images.
class FirmwareLoaderTest : public DeviceMachineTest {
 protected:
  void SetUp() override {
    boot_two();
    dev = make_device(0);
    ASSERT_NE(dev, nullptr);
    hw = &sim_device(0);
    dir = fs::temp_directory_path() /
          ("kova_firmware_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Replaces the loader's script for one operation code. The options are read, edited and written
  // back as a whole.
  void script(uint32_t code, sim::FirmwareOpScript s) {
    auto options = hw->options();
    options.loader.scripts[code] = std::move(s);
    hw->set_options(options);
  }
  void loader_options(const std::function<void(sim::FirmwareLoaderOptions&)>& edit) {
    auto options = hw->options();
    edit(options.loader);
    hw->set_options(options);
  }
  // Writes the bytes under the given name in the test's folder and returns the path.
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }
  // Runs the machine until the loader has no operation running, for at most `limit_ms`: the next
  // case then finds it idle, without machine time spent past that.
  void run_until_loader_idle(int limit_ms) {
    // Runs in steps of 10 ms and stops as soon as the loader is idle.
    for (int waited = 0; waited < limit_ms && hw->firmware_loader().busy; waited += 10) run_ms(10);
  }
  std::vector<sim::FirmwareOperation> operations(uint32_t code) {
    std::vector<sim::FirmwareOperation> out;
    for (const auto& op : hw->firmware_loader().log)
      if (op.code == code) out.push_back(op);
    return out;
  }
  // The failure's class and condition text, or "" for none.
  template <class Fn>
  std::string failure_of(Fn&& fn) {
    try {
      fn();
    } catch (const vesk::exception::base& failure) {
      // Joins the class path and the location with one space, the same form firmware_failure
      // builds for comparison.
      return failure.class_path() + " " + failure.where();
    }
    return "";
  }
  // A fresh device object for the same slot: what creation reads now.
  uint32_t version_now() {
    RecordingDevice* fresh = make_device(dev->info().idx);
    // Gives 0 when no device object can be made for the slot.
    return fresh ? fresh->firmware().firmware_version : 0;
  }
  static std::string firmware_failure(const char* class_path, const char* function,
                                      const char* condition) {
    // Builds the class path, then vesk::kova::device:: with the function name, a colon, and the
    // condition in quotes.
    return std::string(class_path) + " vesk::kova::device::" + function + ": \"" + condition + "\"";
  }

  RecordingDevice* dev = nullptr;
  sim::KovaDevice* hw = nullptr;
  fs::path dir;
};

TEST_F(FirmwareLoaderTest, PollingEndsByTheLoaderOrByTheTimeOutThatApplies) {
  struct Case {
    const char* what;
    sim::FirmwareOpScript script;
    uint32_t end, start;
    const char* condition;  // "" for success
    uint32_t min_ms, max_ms;
    std::vector<uint32_t> reports;  // distinct percentages, in order; unchecked when empty
    bool no_reports = false;
  };
  // p1 to p3 carry 1, 2 and 3 done out of a total of 4, which the cases expect as 25, 50 and 75
  // percent.
  const uint32_t p1 = fl_progress(1, 4, 1), p2 = fl_progress(1, 4, 2), p3 = fl_progress(1, 4, 3);
  // Every case ends on its own (some long after the host gave up), so the next finds the loader
  // idle.
  const Case cases[] = {
      {"no progress, ends at 900 ms", {900 * kMs, 0, {}, false, false}, 100, 0, "", 900, 920, {}},
      {"busy at the first poll past 1000 ms",
       {1500 * kMs, 0, {}, false, false},
       100,
       0,
       "time>timeout",
       1000,
       1020,
       {}},
      {"progress every 800 ms keeps it alive",
       {2400 * kMs, 0, {{0, p1}, {800 * kMs, p2}, {1600 * kMs, p3}}, false, false},
       100,
       0,
       "",
       2400,
       2420,
       {25, 50, 75}},
      {"progress that stalls with no time of its own",
       {1500 * kMs, 0, {{0, fl_progress(0, 4, 1)}}, false, false},
       100,
       0,
       "time>progress_timeout",
       1,
       30,
       {25}},
      {"progress that stalls past its second",
       {2500 * kMs, 0, {{0, p1}}, false, false},
       100,
       0,
       "time>progress_timeout",
       1000,
       1030,
       {25}},
      {"total 0 reports the start",
       {300 * kMs, 0, {{0, fl_progress(1, 0, 7)}}, false, false},
       60,
       20,
       "",
       300,
       320,
       {20}},
      {"done past total is clamped",
       {300 * kMs, 0, {{0, fl_progress(1, 4, 9)}}, false, false},
       100,
       0,
       "",
       300,
       320,
       {100}},
      {"start = end = 0 reports nothing",
       {300 * kMs, 0, {{0, p1}}, false, false},
       0,
       0,
       "",
       300,
       320,
       {},
       true},
      {"an error", {50 * kMs, 0x33, {}, false, false}, 100, 0, "cmd.error", 50, 70, {}},
  };
  // Each script ends the operation at its first time, with its error code, after its timed
  // progress reports. The call polls with a 1000 ms limit, and end and start bound the
  // percentages. For example, the 1500 ms run fails at the first poll past 1000 ms, within 1000 to
  // 1020 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(FL_OP_NAMED, c.script);
    // Only the reports made by this case are looked at.
    const size_t reports_before = dev->progress_calls().size();
    const uint32_t start = pal::time();
    const std::string failure =
        failure_of([&] { dev->firmware_package(FL_OP_NAMED, 1000, nullptr, 0, c.end, c.start); });
    const uint32_t took = pal::time() - start;
    // A non-empty condition expects a failure. cmd.error belongs to the firmware class, and the
    // two time-outs belong to the timeout class.
    if (*c.condition) {
      const char* cls = std::string(c.condition) == "cmd.error"
                            ? xptn_device_firmware::kClassPath
                            : xptn_device_firmware_timeout::kClassPath;
      EXPECT_EQ(failure, firmware_failure(cls, "firmware_package", c.condition));
    } else {
      EXPECT_EQ(failure, "");
    }
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    const auto calls = dev->progress_calls();
    std::vector<uint32_t> seen;
    for (size_t i = reports_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].code, FL_OP_NAMED);
      // Repeated reports of the same percentage collapse into one, so only the distinct steps are
      // compared, in order.
      if (seen.empty() || seen.back() != calls[i].percent) seen.push_back(calls[i].percent);
    }
    if (c.no_reports) {
      EXPECT_TRUE(seen.empty());
    }
    if (!c.reports.empty()) {
      EXPECT_EQ(seen, c.reports);
    }
    // No report exceeds the larger of end and start; for example, the case with start 20 and end
    // 60 reports only 20.
    for (uint32_t p : seen) EXPECT_LE(p, std::max(c.end, c.start));
    // Lets a script that outlives the host's time-out finish before the next case scripts the
    // loader.
    run_until_loader_idle(3000);
    EXPECT_FALSE(hw->firmware_loader().busy);
  }
}

// A loader that ends between the last poll inside the limit and the first one past it has ended
// well: the poll that sees it is late, not the loader.
TEST_F(FirmwareLoaderTest, AnOperationSeenEndedAfterTheLimitSucceeds) {
  // The fourth script field makes the operation never end, so the call fails and its polls can be
  // timed.
  script(FL_OP_NAMED, {{}, 0, {}, true, false});
  hw->clear_log();
  ASSERT_NE(failure_of([&] { dev->firmware_package(FL_OP_NAMED, 1000, nullptr, 0, 0, 0); }), "");
  std::vector<int64_t> polls;
  for (const auto& a : hw->log())
    if (a.kind == sim::RequestKind::kRead && a.byte_offset == kVESK_KOVA_FL_BASE + 4)
      polls.push_back(a.time);
  ASSERT_GE(polls.size(), 3u);
  const int64_t started = operations(FL_OP_NAMED).back().started;
  // Takes the midpoint between the last two polls, relative to the operation's start. For example,
  // polls at 990 and 1010 ms give 1000 ms: after the last poll inside the limit and before the one
  // past it.
  const int64_t between = (polls[polls.size() - 2] + polls.back()) / 2 - started;
  run_ms(2000);
  // The first run never ended: the device comes back idle after a replug.
  machine->unplug(*hw);
  machine->settle();
  machine->replug(*hw);
  machine->settle();
  run_ms(3000);
  bus->open();
  // Rereads the bus state into slot 0 so that slot_of finds the replugged device.
  bus->ioctl(kova::kIoctlBusStateGet, nullptr, 0, &bus->state_[0].state, sizeof(BUS_STATE));
  const auto slot = slot_of(hw->guid());
  ASSERT_TRUE(slot);
  dev = make_device(*slot);
  ASSERT_NE(dev, nullptr);
  // The script now ends the operation at that midpoint.
  script(FL_OP_NAMED, {between, 0, {}, false, false});
  const uint32_t start = pal::time();
  EXPECT_EQ(failure_of([&] { dev->firmware_package(FL_OP_NAMED, 1000, nullptr, 0, 0, 0); }), "");
  // The call takes more than 1000 ms yet succeeds, because the poll past the limit sees the
  // operation already ended.
  EXPECT_GT(pal::time() - start, 1000u);
}

TEST_F(FirmwareLoaderTest, AnImageGoesOutInChunksAndTheCheckedImageIsInstalled) {
  // 2476 body bytes plus 24 give 2500.
  const auto image = sim::make_firmware_image(hw->product_id(), 4, 2, 2476);
  ASSERT_EQ(image.size(), 2500u);
  const std::string path = file("good.img", image);
  EXPECT_EQ(dev->firmware_upload(path, "", false), 2500u);
  const auto chunks = operations(FL_OP_UPLOAD);
  ASSERT_EQ(chunks.size(), 3u);
  // Each chunk's parameters are its offset and length: 2500 bytes split as 1024, 1024 and 452.
  const std::vector<std::vector<uint32_t>> expected = {{0, 1024}, {1024, 1024}, {2048, 452}};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].parameters, expected[i]);
  const auto checks = operations(FL_OP_UPLOAD_CHECK);
  ASSERT_EQ(checks.size(), 1u);
  // The single check carries the full image size.
  EXPECT_EQ(checks[0].parameters[0], 2500u);
  EXPECT_EQ(hw->firmware_loader().staged, image);
  std::set<uint32_t> upload_reports;
  const auto calls = dev->progress_calls();
  for (const auto& call : calls)
    if (call.code == FL_OP_UPLOAD) upload_reports.insert(call.percent);
  // 40 and 81 are 1024 and 2048 out of 2500 as whole percentages, rounded down.
  EXPECT_EQ(upload_reports, (std::set<uint32_t>{40, 81}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (RecordingDevice::Progress{100, 4, 0}));
  // A fresh device object reads the new version 4.2.
  EXPECT_EQ(version_now(), fl_version(4, 2));
}

TEST_F(FirmwareLoaderTest, AWholeNumberOfChunksEndsWithAnEmptyOne) {
  // 2024 + 24 = 2048 bytes, exactly two chunks, so a third chunk at offset 2048 with length 0
  // closes the upload.
  const auto image = sim::make_firmware_image(hw->product_id(), 4, 3, 2024);
  EXPECT_EQ(dev->firmware_upload(file("even.img", image), "", false), 2048u);
  const auto chunks = operations(FL_OP_UPLOAD);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].parameters, (std::vector<uint32_t>{2048, 0}));
}

TEST_F(FirmwareLoaderTest, ChecksumsFollowTheirModeAndAMismatchNamesIt) {
  struct Case {
    const char* what;
    sim::FirmwareChecksum rule;
    bool wrong;
    bool checksum32;
    uint32_t body;  // image bytes = body + 24
    const char* condition;
  };
  const Case cases[] = {
      {"bytes", sim::FirmwareChecksum::kByteSum, false, false, 1003, ""},
      {"words, three bytes left out", sim::FirmwareChecksum::kWordSum, false, true, 1003, ""},
      {"words, one byte left out", sim::FirmwareChecksum::kWordSum, false, true, 2025, ""},
      {"bytes, device one off", sim::FirmwareChecksum::kByteSum, true, false, 1003,
       "checksum != (fl.data.parameters.upload.buffer[0] & 0xff)"},
      {"words, device one off", sim::FirmwareChecksum::kWordSum, true, true, 1003,
       "checksum32 != fl.data.parameters.upload.buffer[0]"},
  };
  uint32_t minor = 0;
  // 1003 + 24 = 1027 bytes leave 3 bytes past the last whole word, and 2025 + 24 = 2049 leave 1.
  // In the wrong cases the device's check is one off, and the failure names the comparison that
  // belongs to its mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loader_options([&](sim::FirmwareLoaderOptions& o) {
      o.checksum = c.rule;
      o.scripts[FL_OP_UPLOAD_CHECK].wrong_checksum = c.wrong;
    });
    // ++minor gives each case's image its own version: 5.1, 5.2 and so on.
    const auto image = sim::make_firmware_image(hw->product_id(), 5, ++minor, c.body);
    const std::string failure =
        failure_of([&] { dev->firmware_upload(file("sum.img", image), "", c.checksum32); });
    EXPECT_EQ(failure, *c.condition ? firmware_failure(xptn_device_firmware::kClassPath,
                                                       "firmware_upload", c.condition)
                                    : "");
  }
}

TEST_F(FirmwareLoaderTest, RefusedImagesFailWithTheLoadersErrorAndKeepTheOldFirmware) {
  auto bad_crc = sim::make_firmware_image(hw->product_id(), 6, 0, 3000);
  // Flipping one bit at byte 2000 breaks the image. The second image is built for another product
  // id.
  bad_crc[2000] ^= 0x40;
  const std::vector<uint8_t> images[] = {
      bad_crc, sim::make_firmware_image(hw->product_id() + 1, 6, 0, 3000)};
  for (const auto& image : images) {
    EXPECT_EQ(failure_of([&] { dev->firmware_upload(file("bad.img", image), "", false); }),
              firmware_failure(xptn_device_firmware::kClassPath, "firmware_package", "cmd.error"));
    // The installed version stays 3.12 after each refusal.
    EXPECT_EQ(version_now(), fl_version(3, 12));
  }
}

TEST_F(FirmwareLoaderTest, UploadsThatCannotStartSendNothing) {
  // A zero-byte file, refused by the same size check as a directory.
  const std::string empty = file("empty.img", {});
  struct Case {
    const char* what;
    std::string path;
    bool busy;
    std::string failure;
  };
  const Case cases[] = {
      {"busy loader", (dir / "missing.img").string(), true,
       firmware_failure(xptn_device_firmware::kClassPath, "firmware_upload",
                        "fl.opcode & FL_OP_EXECUTE")},
      {"missing file", (dir / "missing.img").string(), false,
       firmware_failure(xptn_resource_file::kClassPath, "firmware_upload", "!fws")},
      {"empty file", empty, false,
       firmware_failure(xptn_resource_file::kClassPath, "firmware_upload",
                        "size==0||size>0xFFFFFFFF")},
      {"a directory", dir.string(), false,
       firmware_failure(xptn_resource_file::kClassPath, "firmware_upload",
                        "size==0||size>0xFFFFFFFF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An unpolled operation with 5000 leaves the loader busy. The missing path still gives the
    // busy failure, so that check comes before the file is opened.
    if (c.busy) dev->firmware_package(FL_OP_UNPOLLED, 5000, nullptr, 0, 0, 0);
    EXPECT_EQ(failure_of([&] { dev->firmware_upload(c.path, "", false); }), c.failure);
    // No case sends an upload chunk.
    EXPECT_TRUE(operations(FL_OP_UPLOAD).empty());
    // Waits for the busy case's operation to end before the next case runs.
    run_until_loader_idle(4000);
  }
}

TEST_F(FirmwareLoaderTest, NamedOperationsSendTheirParametersThenReport) {
  // A 19-character name, of which only the first four words are compared below.
  dev->firmware_op1("ABCDEFGHIJKLMNOPQRS");
  dev->firmware_op2("wxyz", 7, 8, 9);
  std::vector<sim::FirmwareOperation> ops = operations(FL_OP_NAMED);
  const auto op2s = operations(FL_OP_NAMED_VALUES);
  ops.insert(ops.end(), op2s.begin(), op2s.end());
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(ops[0].parameters.begin(), ops[0].parameters.begin() + 4),
            (std::vector<uint32_t>{0x44434241, 0x48474645, 0x4C4B4A49, 0x504F4E4D}));
  // 28 parameter words: the three values, one word holding the four-character name, then zeros.
  std::vector<uint32_t> op2(28, 0);
  op2[0] = 7, op2[1] = 8, op2[2] = 9, op2[3] = 0x7A797877;
  EXPECT_EQ(ops[1].parameters, op2);
  // Each ends with its own report, after the operation's reports (code 1, then code 2).
  std::vector<uint32_t> codes;
  // Consecutive reports with the same code collapse into one entry.
  for (const auto& call : dev->progress_calls())
    if (codes.empty() || codes.back() != call.code) codes.push_back(call.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{1, 2}));
  const auto calls = dev->progress_calls();
  const auto last_op1 =
      std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.code == 1; });
  ASSERT_NE(last_op1, calls.rend());
  EXPECT_EQ(last_op1->percent, 100u);
  EXPECT_EQ(dev->progress_calls().back(), (RecordingDevice::Progress{100, 2, 0}));
}

// There is no shared boot or folder; each case builds its own machine with an edited loader
// through with().
class OldLoaderTest : public FirmwareLoaderTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}
  // Builds a new machine, adds a "varnisk" device whose loader options the caller edits, and boots
  // the library on it.
  RecordingDevice* with(const std::function<void(sim::FirmwareLoaderOptions&)>& edit) {
    sim::KovaModel model = *sim::kova_preset("varnisk");
    sim::KovaDeviceOptions options;
    options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
    edit(options.loader);
    machine.emplace(options_with({"quel"}));
    sim::KovaDevice* added = machine->add_device(model, options);
    return boot_existing(added);
  }
  RecordingDevice* boot_existing(sim::KovaDevice* added);
};

// Returns the library's device object for the added device's slot, or null when the bus lists no
// such GUID.
RecordingDevice* OldLoaderTest::boot_existing(sim::KovaDevice* added) {
  // The machine is up; install the driver and make the bus as boot() does.
  const std::u16string hardware_id(orvane::kHardwareId,
                                   orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
  EXPECT_TRUE(NT_SUCCESS(machine->kernel().pnp().install_driver(
      kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})));
  machine->settle();
  process = &machine->create_process("library");
  acting.emplace(*process);
  bus = new RecordingBus;
  bus_root = bus;
  bus->create(nullptr, "OrvaneFirewire");
  bus->open();
  bus->refresh();
  const auto slot = slot_of(added->guid());
  EXPECT_TRUE(slot);
  return slot ? make_device(*slot) : nullptr;
}

TEST_F(OldLoaderTest, AnOldLoaderFallsBackToVersionAndImageInformation) {
  struct Case {
    const char* what;
    std::optional<std::string> vendor_text;
    uint32_t firmware_version;
    uint32_t vendor;
  };
  const Case cases[] = {
      {"major 3, minor 12", std::nullopt, fl_version(3, 12), kVendorIdOrvane},
      {"vendor of zero digits", "00000000", fl_version(3, 12), kVendorIdOrvane},
      {"vendor of another maker", "00ABCDEF", fl_version(2, 1), 0xABCDEF},
      // Eight digits and no zero byte, then a major word whose low byte is a digit: the vendor is
      // the eight characters alone.
      {"unterminated vendor text", "0000ABCD", 0x31u << 24, 0xABCD},
  };
  // A vendor text that is absent or all zero digits gives the Orvane vendor, while "00ABCDEF"
  // gives 0xABCDEF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice* d = with([&](sim::FirmwareLoaderOptions& o) {
      o.old_loader = true;
      o.factory.vendor_text = c.vendor_text;
      o.factory.firmware_version = c.firmware_version;
      o.factory.base_version = fl_version(1, 5);
      o.factory.info_word = 0x77;
    });
    ASSERT_NE(d, nullptr);
    const FL_FIRMWARE_INFO& fw = d->firmware();
    // Versions whose top four bits are nonzero are not compared. For example, 0x31u << 24 is
    // 0x31000000, whose top nibble is 3.
    if (c.firmware_version >> 28 == 0) {
      EXPECT_EQ(fw.firmware_version, c.firmware_version);
    }
    EXPECT_EQ(fw.vendor_id, c.vendor);
    EXPECT_EQ(fw.product_id, machine->devices().back()->product_id());
    EXPECT_EQ(fw.base_version, fl_version(1, 5));
    EXPECT_EQ(fw.info_word, 0x77u);
    EXPECT_STREQ(fw.text1, "Kova loader");
    EXPECT_STREQ(fw.text2, "Kova firmware");
    // Tears the case down so the next with() starts a new machine; shutdown must report nothing
    // left over.
    devices.clear();
    bus_root.release();
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
    machine.reset();
  }
}

TEST_F(OldLoaderTest, ALoaderThatNeverAnswersLeavesVersionZeroAndTheDeviceUsable) {
  RecordingDevice* d = with([](sim::FirmwareLoaderOptions& o) {
    // Neither information operation ever ends, so the device object is made with version 0 and
    // vendor 0.
    o.scripts[FL_OP_FIRMWARE_INFO].never_ends = true;
    o.scripts[FL_OP_VERSION_INFO].never_ends = true;
  });
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->firmware().firmware_version, 0u);
  EXPECT_EQ(d->firmware().vendor_id, 0u);
  // The device still reports its four receive streams.
  EXPECT_EQ(d->stream_count(stream_side::rx), 4u);
}

}  // namespace
