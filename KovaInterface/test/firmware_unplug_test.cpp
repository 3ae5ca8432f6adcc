// Uploads while the bus changes: the device unplugged mid-upload, another one plugged in, and the
// installed firmware after a replug. The upload runs on a thread of the library's process that
// holds its own reference to the device, as the facade's callers do.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_machine_fixture.h"
#include "kova/firmware_loader.h"
#include "sim/FirmwareImage.h"

namespace {

using namespace vesk::kova;
namespace fs = std::filesystem;

class FirmwareUnplugTest : public DeviceMachineTest {
 protected:
  void SetUp() override {
    boot_two();
    dir = fs::temp_directory_path() /
          ("kova_unplug_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string image_file(uint32_t product, uint32_t major, uint32_t minor, uint32_t body) {
    const auto image = sim::make_firmware_image(product, major, minor, body);
    const fs::path path = dir / "image.img";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return path.string();
  }

  struct Upload {
    reference<RecordingDevice> device;  // the thread's own reference
    std::string path;
    uint32_t result = 0;
    std::string failure;
    HANDLE thread = nullptr;
  };
  // Starts `path` uploading to `target` on a thread of the process.
  std::unique_ptr<Upload> start_upload(RecordingDevice* target, const std::string& path) {
    auto upload = std::make_unique<Upload>();
    upload->device = target;
    upload->path = path;
    upload->thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* u = static_cast<Upload*>(p);
          try {
            u->result = u->device->firmware_upload(u->path, "", false);
          } catch (const vesk::exception::base& failure) {
            u->failure = failure.class_path() + " " + failure.where();
          }
          u->device.release();
          return 0;
        },
        upload.get(), 0, nullptr);
    EXPECT_NE(upload->thread, nullptr);
    return upload;
  }
  void finish(Upload& upload) {
    WaitForSingleObject(upload.thread, INFINITE);
    CloseHandle(upload.thread);
  }
  // The device's listen streams run (the driver's view, asked through a device object).
  bool streaming(RecordingDevice* d) {
    lock_guard guard(d);
    d->fetch(*listed(d->info().idx), kDeviceNotificationStatusChanged);
    return d->status().stream_running[0] != 0;
  }
  uint32_t installed(sim::KovaDevice& hw) {
    return hw.firmware_loader().installed.firmware_version;
  }
  // A fresh device object for the device `hw` after the bus state has been read again.
  RecordingDevice* fresh(sim::KovaDevice& hw) {
    bus->open();
    bus->refresh();
    const auto slot = slot_of(hw.guid());
    EXPECT_TRUE(slot);
    return slot ? make_device(*slot) : nullptr;
  }

  fs::path dir;
};

TEST_F(FirmwareUnplugTest, AnUploadEndsWithTheNewVersionAlsoAfterAReplugAndTheOthersStream) {
  RecordingDevice* target = make_device(0);
  RecordingDevice* other = make_device(1);
  ASSERT_TRUE(target && other);
  sim::KovaDevice& hw = sim_device(0);
  ASSERT_TRUE(streaming(other));
  auto upload = start_upload(target, image_file(hw.product_id(), 3, 13, 60'000));
  finish(*upload);
  EXPECT_EQ(upload->failure, "");
  EXPECT_EQ(upload->result, 60'024u);
  EXPECT_TRUE(streaming(other));
  EXPECT_EQ(fresh(hw)->firmware().firmware_version, fl_version(3, 13));

  machine->unplug(hw);
  machine->settle();
  run_ms(3000);
  machine->replug(hw);
  machine->settle();
  run_ms(3000);
  RecordingDevice* again = fresh(hw);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->firmware().firmware_version, fl_version(3, 13));
  EXPECT_TRUE(streaming(make_device(*slot_of(sim_device(1).guid()))));
}

TEST_F(FirmwareUnplugTest, AnUnplugMidUploadFailsItAndKeepsTheOldFirmware) {
  RecordingDevice* target = make_device(0);
  ASSERT_NE(target, nullptr);
  sim::KovaDevice& hw = sim_device(0);
  auto upload = start_upload(target, image_file(hw.product_id(), 3, 14, 200'000));
  run_ms(300);
  ASSERT_FALSE(hw.firmware_loader().staged.empty()) << "the upload has not begun";
  // The list lets go of the device as a removal would; the upload's own reference keeps it.
  devices.clear();
  machine->unplug(hw);
  finish(*upload);
  EXPECT_EQ(upload->result, 0u);
  EXPECT_EQ(upload->failure.rfind(xptn_device::kClassPath, 0), 0u) << upload->failure;
  EXPECT_EQ(installed(hw), fl_version(3, 12));
  machine->settle();
  machine->replug(hw);
  machine->settle();
  run_ms(3000);
  RecordingDevice* again = fresh(hw);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->firmware().firmware_version, fl_version(3, 12));
  EXPECT_TRUE(hw.firmware_loader().staged.empty());
}

TEST_F(FirmwareUnplugTest, ADevicePluggedInDuringAnUploadDoesNotFailIt) {
  RecordingDevice* target = make_device(1);
  ASSERT_NE(target, nullptr);
  sim::KovaDevice& hw = sim_device(1);
  auto upload = start_upload(target, image_file(hw.product_id(), 3, 15, 100'000));
  run_ms(200);
  ASSERT_FALSE(hw.firmware_loader().staged.empty()) << "the upload has not begun";
  ASSERT_NE(machine->add_device("varnisk"), nullptr);
  finish(*upload);
  EXPECT_EQ(upload->failure, "");
  EXPECT_EQ(upload->result, 100'024u);
  EXPECT_EQ(installed(hw), fl_version(3, 15));
  // The bus's thread re-opened the driver for the arrival meanwhile.
  const auto calls = bus->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open once"), calls.end());
}

}  // namespace
