// The simulated firmware loader through the bus, on a hand-stepped clock: operations start on the
// execute bit, end after their time with results and error, uploads stage an image that the check
// installs only when it is valid for this product, and the installed firmware outlives a replug.
#include <cstring>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "kova/firmware_loader.h"
#include "sim/FirmwareImage.h"

namespace {

using device_test::DeviceFixture;

// One millisecond is 10 000 ticks of 100 ns, the unit the clock is stepped in.
constexpr int64_t kMs = 10'000;
constexpr uint32_t kOpcode = kVESK_KOVA_FL_BASE + kFlOpcode;
// The error and progress words are at bytes 8 and 12 of the loader's block.
constexpr uint32_t kError = kVESK_KOVA_FL_BASE + 8;
constexpr uint32_t kProgress = kVESK_KOVA_FL_BASE + 12;
constexpr uint32_t kData = kVESK_KOVA_FL_BASE + kFlData;

// All device options stay at their defaults except the loader's.
sim::KovaDeviceOptions with_loader(sim::FirmwareLoaderOptions loader) {
  sim::KovaDeviceOptions options;
  options.loader = std::move(loader);
  return options;
}

class LoaderTest : public DeviceFixture {
 protected:
  // The fixture plugs the "quel" preset, with the default loader unless a subclass passes scripts.
  explicit LoaderTest(sim::FirmwareLoaderOptions loader = {})
      : DeviceFixture("quel", with_loader(std::move(loader))) {}

  uint32_t get(uint32_t byte) {
    uint32_t value = 0;
    // The failing offset is reported in hex, and a failed read returns 0.
    EXPECT_TRUE(read(byte, &value).ok()) << std::hex << byte;
    return value;
  }
  // ASSERT in a void helper returns only from the helper, so the calling test goes on after the
  // failure is recorded.
  void put(uint32_t byte, uint32_t value) { ASSERT_TRUE(write(byte, value).ok()); }
  // Starts `code` with `parameters`, lets it run `run_ms` and returns its error word.
  uint32_t run(uint32_t code, const std::vector<uint32_t>& parameters = {}, int64_t run_ms = 500) {
    // Parameters go into the data area before the opcode, because writing the execute bit starts
    // the operation.
    for (size_t i = 0; i < parameters.size(); ++i) put(kData + 4 * uint32_t(i), parameters[i]);
    put(kOpcode, code | FL_OP_EXECUTE);
    // The 500 ms default is well past FIRMWARE_INFO's 15 ms, but too short for scripts that run
    // longer.
    clock.advance(run_ms * kMs);
    // A finished operation reads back without the execute bit; if the bit is still set, the
    // operation has not ended.
    EXPECT_EQ(get(kOpcode), code) << "still running";
    return get(kError);
  }
  // One chunk of `image` from `offset`.
  uint32_t upload(const std::vector<uint8_t>& image, uint32_t offset, uint32_t length) {
    // A length past the chunk size still writes only the block's data area.
    std::vector<uint32_t> p(std::min<uint32_t>(2 + (length + 3) / 4, kFlDataQuadlets), 0);
    p[0] = offset;
    p[1] = length;
    // An offset past the image leaves the data zero. The copy stops at `length`, at the image's
    // end, or at the data area, whichever comes first.
    if (offset < image.size())
      std::memcpy(p.data() + 2, image.data() + offset,
                  std::min<size_t>({length, image.size() - offset, 4 * (p.size() - 2)}));
    return run(FL_OP_UPLOAD, p);
  }
  // Sends the image in chunks of kVESK_KOVA_FL_CHUNK, the last one shorter, and returns the first
  // nonzero error, or 0 if every chunk passes.
  uint32_t upload_all(const std::vector<uint8_t>& image) {
    for (uint32_t at = 0; at < image.size(); at += kVESK_KOVA_FL_CHUNK)
      if (uint32_t e = upload(image, at,
                              std::min<uint32_t>(kVESK_KOVA_FL_CHUNK, uint32_t(image.size() - at))))
        return e;
    return 0;
  }
  // Read from the device's own state, not over the bus.
  uint32_t installed_version() { return device.firmware_loader().installed.firmware_version; }
};

TEST(LoaderBlockTest, MappedOnEveryPresetUnlessTheLayoutLeavesItOut) {
  for (const std::string& name : sim::kova_preset_names()) {
    SCOPED_TRACE(name);
    sim::RegisterSpace space = sim::build_register_space(sim::kova_preset(name)->layout);
    EXPECT_TRUE(space.mapped(kVESK_KOVA_FL_BASE, 4 * kFlRegistersQuadlets));
    // The block is exactly kFlRegistersQuadlets long; one quadlet more already reaches unmapped
    // space.
    EXPECT_FALSE(space.mapped(kVESK_KOVA_FL_BASE, 4 * kFlRegistersQuadlets + 4));
    auto layout = sim::kova_preset(name)->layout;
    layout.firmware_loader = false;
    EXPECT_FALSE(sim::build_register_space(layout).mapped(kVESK_KOVA_FL_BASE, 4));
  }
}

TEST_F(LoaderTest, AnOperationRunsItsTimeThenWritesResultsAndClearsTheExecuteBit) {
  // Nonzero starting values make the clearing at the start visible.
  put(kError, 9);
  put(kProgress, 9);
  put(kOpcode, FL_OP_FIRMWARE_INFO | FL_OP_EXECUTE);
  EXPECT_EQ(get(kOpcode), FL_OP_FIRMWARE_INFO | FL_OP_EXECUTE);
  EXPECT_EQ(get(kError), 0u);  // cleared at the start
  EXPECT_EQ(get(kProgress), 0u);
  // At 14 ms the execute bit is still set; one more millisecond ends it, so FIRMWARE_INFO takes 15
  // ms.
  clock.advance(14 * kMs);
  EXPECT_EQ(get(kOpcode), FL_OP_FIRMWARE_INFO | FL_OP_EXECUTE);
  clock.advance(1 * kMs);
  EXPECT_EQ(get(kOpcode), FL_OP_FIRMWARE_INFO);
  EXPECT_EQ(get(kError), 0u);
  FL_FIRMWARE_INFO info;
  auto* words = reinterpret_cast<uint32_t*>(&info);
  // The struct is filled quadlet by quadlet from the data area, in host order.
  for (uint32_t i = 0; i < kFlFirmwareInfoQuadlets; ++i) words[i] = get(kData + 4 * i);
  EXPECT_EQ(info.firmware_version, fl_version(3, 12));
  EXPECT_EQ(info.vendor_id, kVendorIdOrvane);
  EXPECT_EQ(info.product_id, device.product_id());
  EXPECT_STREQ(info.text1, "Kova loader");
  const auto log = device.firmware_loader().log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, FL_OP_FIRMWARE_INFO);
  EXPECT_EQ(log[0].ended - log[0].started, 15 * kMs);
}

TEST_F(LoaderTest, AStartWhileBusyIsIgnoredAndCountedAndAnUnknownCodeFails) {
  put(kOpcode, FL_OP_UNPOLLED | FL_OP_EXECUTE);
  // This start arrives while UNPOLLED is running: it leaves the opcode alone and is only counted.
  put(kOpcode, FL_OP_VERSION_INFO | FL_OP_EXECUTE);
  EXPECT_EQ(get(kOpcode), FL_OP_UNPOLLED | FL_OP_EXECUTE);
  EXPECT_EQ(device.firmware_loader().ignored_starts, 1u);
  // 3000 ms lets UNPOLLED end under the default scripts. The log holds only the operation that
  // actually started.
  clock.advance(3000 * kMs);
  EXPECT_EQ(get(kOpcode), FL_OP_UNPOLLED);
  EXPECT_EQ(device.firmware_loader().log.size(), 1u);
  // An unknown code ends with kFlErrorUnknownCode, and the loader still runs the next operation
  // normally.
  EXPECT_EQ(run(0x7), sim::kFlErrorUnknownCode);
  EXPECT_EQ(run(FL_OP_VERSION_INFO), 0u);
}

TEST_F(LoaderTest, InformationOperationsDescribeTheInstalledFirmware) {
  ASSERT_EQ(run(FL_OP_VERSION_INFO), 0u);
  EXPECT_EQ(get(kData), device.product_id());
  char vendor[9] = {};
  // i / 4 picks the data quadlet at +4 or +8, and i % 4 picks its byte, low byte first.
  for (int i = 0; i < 8; ++i) vendor[i] = char(get(kData + 4 + 4 * (i / 4)) >> (8 * (i % 4)));
  EXPECT_STREQ(vendor, "000A5C9E");
  // 3 and 12 match the default installed version, fl_version(3, 12).
  EXPECT_EQ(get(kData + 12), 3u);
  EXPECT_EQ(get(kData + 16), 12u);
  ASSERT_EQ(run(FL_OP_IMAGE_INFO, {0}), 0u);
  EXPECT_EQ(get(kData + 4 * 10), 1u);  // info word
  EXPECT_EQ(get(kData + 4 * 11), 1u);  // base major
  EXPECT_EQ(get(kData + 4 * 12), 0u);
  EXPECT_EQ(get(kData + 4 * 14), 0x61766F4Bu);  // "Kova"
}

TEST_F(LoaderTest, NamedOperationsAreLoggedWithTheirParameters) {
  ASSERT_EQ(run(FL_OP_NAMED_VALUES, {7, 8, 9, 0x61626364}), 0u);
  const auto log = device.firmware_loader().log;
  ASSERT_EQ(log.size(), 1u);
  // The log keeps 28 parameter quadlets however many were written; only the first four are
  // checked.
  EXPECT_EQ(log[0].parameters.size(), 28u);
  EXPECT_EQ(std::vector<uint32_t>(log[0].parameters.begin(), log[0].parameters.begin() + 4),
            (std::vector<uint32_t>{7, 8, 9, 0x61626364}));
}

struct ProgressLoaderTest : LoaderTest {
  static sim::FirmwareLoaderOptions options() {
    sim::FirmwareLoaderOptions o;
    // NAMED runs 400 ms and sets progress at 100 and 300 ms. UNPOLLED never ends, and VERSION_INFO
    // ends with error 0x55.
    o.scripts[FL_OP_NAMED] = {
        400 * kMs, 0, {{100 * kMs, fl_progress(1, 4, 1)}, {300 * kMs, fl_progress(1, 4, 3)}}};
    o.scripts[FL_OP_UNPOLLED].never_ends = true;
    o.scripts[FL_OP_VERSION_INFO].error = 0x55;
    return o;
  }
  ProgressLoaderTest() : LoaderTest(options()) {}
};

TEST_F(ProgressLoaderTest, ScriptsSetProgressAtTheirTimesNeverEndOrFail) {
  put(kOpcode, FL_OP_NAMED | FL_OP_EXECUTE);
  // Progress stays 0 until the first step at 100 ms.
  clock.advance(99 * kMs);
  EXPECT_EQ(get(kProgress), 0u);
  clock.advance(1 * kMs);
  EXPECT_EQ(get(kProgress), fl_progress(1, 4, 1));
  clock.advance(200 * kMs);
  EXPECT_EQ(get(kProgress), fl_progress(1, 4, 3));
  clock.advance(100 * kMs);
  EXPECT_EQ(get(kOpcode), FL_OP_NAMED);
  EXPECT_EQ(run(FL_OP_VERSION_INFO), 0x55u);
  put(kOpcode, FL_OP_UNPOLLED | FL_OP_EXECUTE);
  // Even after 100 seconds the execute bit stays set.
  clock.advance(100'000 * kMs);
  EXPECT_EQ(get(kOpcode), FL_OP_UNPOLLED | FL_OP_EXECUTE);
}

TEST_F(LoaderTest, AValidImageInstallsItsVersionAndKeepsItAcrossAReplug) {
  const auto image = sim::make_firmware_image(device.product_id(), 4, 2, 2476);
  // The helper adds 24 bytes to the payload: 2476 + 24 = 2500.
  ASSERT_EQ(image.size(), 2500u);
  ASSERT_EQ(upload_all(image), 0u);
  EXPECT_EQ(device.firmware_loader().staged, image);
  // The check is given the full size and writes the byte sum of the staged image to the first data
  // word.
  ASSERT_EQ(run(FL_OP_UPLOAD_CHECK, {2500}), 0u);
  uint32_t sum = 0;
  for (uint8_t b : image) sum += b;
  EXPECT_EQ(get(kData), sum);
  EXPECT_EQ(installed_version(), fl_version(4, 2));
  // Installed firmware outlives the replug; the staged image does not.
  bus.unplug(device);
  bus.add(device);
  EXPECT_EQ(installed_version(), fl_version(4, 2));
  EXPECT_TRUE(device.firmware_loader().staged.empty());
  ASSERT_EQ(run(FL_OP_FIRMWARE_INFO), 0u);
  EXPECT_EQ(get(kData + 4), fl_version(4, 2));
}

struct WordSumLoaderTest : LoaderTest {
  static sim::FirmwareLoaderOptions options() {
    sim::FirmwareLoaderOptions o;
    o.checksum = sim::FirmwareChecksum::kWordSum;
    return o;
  }
  WordSumLoaderTest() : LoaderTest(options()) {}
};

TEST_F(WordSumLoaderTest, TheWordRuleSumsWholeLittleEndianWordsOnly) {
  // 1003 + 24 = 1027 bytes: 256 whole words, with the last 3 bytes left out of the sum.
  const auto image = sim::make_firmware_image(device.product_id(), 4, 3, 1003);  // 1027 bytes
  ASSERT_EQ(upload_all(image), 0u);
  ASSERT_EQ(run(FL_OP_UPLOAD_CHECK, {uint32_t(image.size())}), 0u);
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= image.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, &image[i], 4);
    sum += word;
  }
  EXPECT_EQ(get(kData), sum);
}

TEST_F(LoaderTest, RefusedChunksAndImagesKeepTheOldFirmware) {
  auto image = sim::make_firmware_image(device.product_id(), 5, 0, 3000);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t check_size;  // 0: the image's size
    uint32_t error;
  };
  auto bad_crc = image;
  // Flipping one bit at byte 100 is enough to break the image's CRC.
  bad_crc[100] ^= 1;
  const Case cases[] = {
      {"bad CRC", bad_crc, 0, sim::kFlErrorImage},
      {"another product", sim::make_firmware_image(device.product_id() + 1, 5, 0, 3000), 0,
       sim::kFlErrorImage},
      {"size differs", image, 3023, sim::kFlErrorSize},
      {"no header", std::vector<uint8_t>(10, 0x11), 0, sim::kFlErrorImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case re-uploads from offset 0 before the check.
    ASSERT_EQ(upload_all(c.image), 0u);
    EXPECT_EQ(run(FL_OP_UPLOAD_CHECK, {c.check_size ? c.check_size : uint32_t(c.image.size())}),
              c.error);
    // Every refusal leaves the default 3.12 installed.
    EXPECT_EQ(installed_version(), fl_version(3, 12));
  }
  // 1025 bytes is one too many for a chunk, while 1024 is accepted.
  EXPECT_EQ(upload(image, 0, 1025), sim::kFlErrorChunkTooLong);
  EXPECT_EQ(upload(image, 0, 1024), 0u);
  // After the chunk at offset 0, only 1024 bytes are staged, so offset 2048 leaves a gap and is
  // refused. A chunk at offset 0 therefore restarts staging, which is why only 1024 bytes remain.
  EXPECT_EQ(upload(image, 2048, 1024), sim::kFlErrorOffset);
  EXPECT_EQ(device.firmware_loader().staged.size(), 1024u);
}

struct SmallLoaderTest : LoaderTest {
  static sim::FirmwareLoaderOptions options() {
    sim::FirmwareLoaderOptions o;
    o.staging_capacity = 2000;
    // The check then reports a sum one higher than the true one.
    o.scripts[FL_OP_UPLOAD_CHECK].wrong_checksum = true;
    return o;
  }
  SmallLoaderTest() : LoaderTest(options()) {}
};

TEST_F(SmallLoaderTest, CapacityIsEnforcedAndAWrongChecksumIsReported) {
  const auto big = sim::make_firmware_image(device.product_id(), 5, 0, 3000);
  EXPECT_EQ(upload(big, 0, 1024), 0u);
  // A second 1024-byte chunk would need 2048 bytes of staging, more than the 2000 allowed.
  EXPECT_EQ(upload(big, 1024, 1024), sim::kFlErrorCapacity);
  const auto image = sim::make_firmware_image(device.product_id(), 5, 0, 1000);
  ASSERT_EQ(upload_all(image), 0u);
  // 1000 + 24 = 1024 bytes fits within the capacity.
  ASSERT_EQ(run(FL_OP_UPLOAD_CHECK, {uint32_t(image.size())}), 0u);
  uint32_t sum = 0;
  for (uint8_t b : image) sum += b;
  EXPECT_EQ(get(kData), sum + 1);
}

TEST(FirmwareImageTest, TheHelperWritesAValidImageOnlyForItsProduct) {
  const auto image = sim::make_firmware_image(0x10001, 3, 13, 100);
  // 100 bytes of payload plus the helper's 24 gives 124.
  EXPECT_EQ(image.size(), 124u);
  // The fault text is empty for the product the image was built for, and non-empty for any other.
  EXPECT_EQ(sim::firmware_image_fault(image, kVendorIdOrvane, 0x10001), "");
  EXPECT_NE(sim::firmware_image_fault(image, kVendorIdOrvane, 0x10002), "");
  EXPECT_EQ(sim::make_firmware_image(0x10001, 3, 13, 100), image);  // the same every time
  // One known input and output pair pins the CRC-32 variant the helper uses.
  EXPECT_EQ(sim::crc32(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
            0xCBF43926u);
}

}  // namespace
