// The adapter's life: a driver entry without pool, a filter built without pool, nothing left of
// an adapter after its node goes (no pool block, no rate callback at the bus driver), and the
// rate callbacks while it lives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio_fixture.h"

namespace orvane::audio_test {
namespace {

constexpr ULONG kDriverTag = PoolTag("Wdm ");

TEST_F(AudioTest, ADriverEntryWithoutPoolFailsAndStartsNothing) {
  install();
  kernel.pool().fail_tag(kDriverTag, true);
  plug();
  kernel.pool().clear_faults();
  const auto node = kernel.pnp().node(child.pdo);
  ASSERT_TRUE(node.has_value());
  EXPECT_NE(node->state, kern::PnpState::Started);
  EXPECT_EQ(node->problem, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(child.take().empty());
}

TEST_F(AudioTest, AFilterBuiltWithoutPoolOffersNoPinsAndStillStarts) {
  install();
  // The pool runs dry once the kind is known: the topology cannot be had.
  child.after_request = [this](ULONG code, NTSTATUS) {
    if (code == kova::kIoctlChildKindGet) kernel.pool().fail_tag(kDriverTag, true);
  };
  plug();
  kernel.pool().clear_faults();
  child.after_request = nullptr;
  EXPECT_EQ(kernel.pnp().node(child.pdo)->state, kern::PnpState::Started);
  ks::StreamFilter f = filter();
  EXPECT_EQ(f.header().NumberOfStreams, 0u);
  EXPECT_EQ(f.descriptor_size(), sizeof(HW_STREAM_HEADER));
  EXPECT_TRUE(kernel.pnp().interfaces(&KSCATEGORY_AUDIO, false).empty());
  EXPECT_FALSE(child.rate_registered(true));
}

TEST_F(AudioTest, ADataPinTheBusDriverCannotDescribeLeavesNoPinsAndNoRegistration) {
  install();
  int described = 0;
  // The render pin is described; the capture pin's description fails.
  child.after_request = [&](ULONG code, NTSTATUS) {
    if (code == kova::kIoctlWdmStreamInfoGet && ++described == 1)
      child.info_status = STATUS_UNSUCCESSFUL;
  };
  plug();
  child.after_request = nullptr;
  EXPECT_EQ(kernel.pnp().node(child.pdo)->state, kern::PnpState::Started);
  EXPECT_EQ(filter().header().NumberOfStreams, 0u);
  EXPECT_FALSE(child.rate_registered(true));
  EXPECT_FALSE(child.rate_registered(false));
}

TEST_F(AudioTest, NothingOfAnAdapterOutlivesItsNode) {
  install();
  plug();
  unplug();
  const size_t driver_blocks = blocks("Wdm ");
  child.take();

  plug();
  EXPECT_TRUE(child.rate_registered(true));
  EXPECT_TRUE(child.rate_registered(false));
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = stereo_format();
  NTSTATUS status = STATUS_PENDING;
  ks::StreamObjectPtr pin = filter().open_pin(0, &format.DataFormat, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(filter().close_pin(std::move(pin)), STATUS_SUCCESS);
  EXPECT_EQ(speaker_set(KSAUDIO_SPEAKER_5POINT1), STATUS_SUCCESS);
  child.take();
  unplug();

  // Both registrations are withdrawn with a record that carries no callback.
  std::vector<bool> withdrawn;
  for (const ChildRequest& request : child.take()) {
    ASSERT_EQ(request.code, kova::kIoctlWdmStreamInfoGet);
    WDM_STREAM_INFO info;
    std::memcpy(&info, request.record.data(), sizeof(info));
    EXPECT_EQ(info.rate_changed, nullptr);
    withdrawn.push_back(info.render != 0);
  }
  EXPECT_EQ(withdrawn, (std::vector<bool>{true, false}));
  EXPECT_FALSE(child.rate_registered(true));
  EXPECT_FALSE(child.rate_registered(false));
  EXPECT_EQ(blocks("Wdm "), driver_blocks);
  EXPECT_EQ(blocks("StrC"), 0u);
}

TEST_F(AudioTest, ARateChangeReachesBothDataPinsFormats) {
  start();
  ks::StreamFilter f = filter();
  child.rate_change(96000);
  for (ULONG index : {0u, 2u}) {
    const auto [status, format] = intersect(index, f.data_range(index));
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, 96000u) << "pin " << index;
    EXPECT_EQ(format.WaveFormatExt.Format.nAvgBytesPerSec,
              96000u * format.WaveFormatExt.Format.nBlockAlign)
        << "pin " << index;
  }
}

}  // namespace
}  // namespace orvane::audio_test
