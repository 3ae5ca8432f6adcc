// The frame's device pages over a fake facade: pages in arrival order behind the General page,
// removal of exactly one page, the device picture chosen, the firmware version, the menus' help
// in the status bar and the about box.
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "about_box.h"
#include "device_icon.h"
#include "frame_fixture.h"
#include "kova/guid64.h"
#include "kova/vendors.h"

namespace {

// Builds an identity under kVendorIdOrvane with 1 as make_guid's second argument, so tests vary
// only the model and the serial.
constexpr std::uint64_t orvane_guid(std::uint32_t model, std::uint32_t serial) {
  return kova::make_guid(kVendorIdOrvane, 1, model, serial);
}

// Fixture on FrameTest that adds a helper for filling the fake's device map.
class DevicePageTest : public FrameTest {
 protected:
  // Fills keys 1, 2 and 3 with three models and distinct serials; nothing is announced yet, so the
  // order of pages comes only from the order the test notifies.
  void three_devices() {
    fake.devices[1] = {orvane_guid(kModelTamberlo, 1), "Left", 0x7F};
    fake.devices[2] = {orvane_guid(kModelQuel, 2), "Middle", 0x7F};
    fake.devices[3] = {orvane_guid(kModelVarnisk, 3), "Right", 0x7F};
  }
};

// notify_now calls the app's handler synchronously, so each page exists before the next line
// checks; General stays selected at index 0 throughout.
TEST_F(DevicePageTest, ArrivalsAddPagesInOrderBehindTheGeneralPageAndARemovalTakesExactlyOne) {
  three_devices();
  for (int key : {1, 2, 3}) notify_now(kKovaEventDeviceArrival, fake.device_handle(key));
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Left", "Middle", "Right"}));
  EXPECT_EQ(g_book->GetSelection(), 0);

  ::testing::internal::CaptureStdout();
  // Kept in a variable so the same address can be removed a second time below.
  void* middle = fake.device_handle(2);
  notify_now(kKovaEventDeviceRemoval, middle);
  // One destructor line in the captured output means exactly one panel was destroyed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DevicePanel Destructor\n");
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Left", "Right"}));
  // device_page counts device pages only, without General, so after the middle removal index 1
  // holds key 3's device.
  EXPECT_EQ(frame->device_page(0)->device(), fake.device_handle(1));
  EXPECT_EQ(frame->device_page(1)->device(), fake.device_handle(3));

  // A handle no page holds (the removed one again, and one never seen).
  int stranger = 0;
  ::testing::internal::CaptureStdout();
  // The middle entry is still in the fake's map, so the handle is valid but held by no page; both
  // this and the address of a local int must print nothing and leave the pages as they were.
  notify_now(kKovaEventDeviceRemoval, middle);
  notify_now(kKovaEventDeviceRemoval, &stranger);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Left", "Right"}));
}

// One table row: a vendor/model pair and the expected picture; name also becomes the instance's
// test name.
struct IconCase {
  const char* name;
  std::uint32_t vendor;
  std::uint32_t model;
  DeviceIcon icon;
};

// gtest prints a parameter through PrintTo when a case fails; printing only the name avoids a raw
// byte dump.
void PrintTo(const IconCase& c, std::ostream* out) { *out << c.name; }

// Orvane models 0, 1 and 2 get the three pictures, model 3 shares the third, model 4 gets none;
// for kVendorIdVesk the model is ignored. The last row replaces everything above the low 12 bits
// with 0xF00000 and still matches.
const IconCase kIconCases[] = {
    {"ChipMakerAnyModel", kVendorIdVesk, 7, DeviceIcon::kChipMaker},
    {"Tamberlo", kVendorIdOrvane, 0, DeviceIcon::kFirstModel},
    {"Quel", kVendorIdOrvane, 1, DeviceIcon::kSecondModel},
    {"Varnisk", kVendorIdOrvane, 2, DeviceIcon::kThirdModel},
    {"MakerModel3", kVendorIdOrvane, 3, DeviceIcon::kThirdModel},
    {"MakerModel4", kVendorIdOrvane, 4, DeviceIcon::kNone},
    {"ForeignVendor", 0x123456, 0, DeviceIcon::kNone},
    // Only the low 12 bits of the company identifier count.
    {"MakersLow12BitsUnderAnotherPrefix", 0xF00000 | (kVendorIdOrvane & 0xFFF), 1,
     DeviceIcon::kSecondModel},
};

// Parameterised over kIconCases on the DevicePageTest fixture, so each row gets a fresh frame.
class DeviceIcons : public DevicePageTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(DeviceIcons, AreChosenFromTheGuidAndAddedToTheImageListOnlyWhenThereIsOne) {
  const IconCase& c = GetParam();
  // Serial 5 is fixed; splitting the guid back with guid_vendor_low12 and guid_model_number checks
  // the round trip through make_guid as well as device_icon.
  const std::uint64_t guid = kova::make_guid(c.vendor, 1, c.model, 5);
  EXPECT_EQ(device_icon(guid_vendor_low12(guid), guid_model_number(guid)), c.icon);

  fake.devices[1] = {guid, "Unit", 0x7F};
  const int before = frame->images()->GetImageCount();
  EXPECT_EQ(before, 1) << "the application icon only";
  frame->AddDevicePage(fake.device_handle(1));
  ASSERT_EQ(frame->device_page_count(), 1) << "every device gets its page";
  const bool has_icon = c.icon != DeviceIcon::kNone;
  // With a picture the count goes from 1 to 2 and the page keeps index 1, the old count; without
  // one the count stays 1 and the page's index is -1.
  EXPECT_EQ(frame->images()->GetImageCount(), before + (has_icon ? 1 : 0));
  EXPECT_EQ(frame->device_page(0)->image_index(), has_icon ? before : -1);
  // Book page 1 is this device's page, page 0 being General; its tab image is -1 even when the
  // list holds its picture.
  EXPECT_EQ(g_book->GetPageImage(1), -1) << "pages are shown without pictures";
}

// Names each instance after its row, so a failure reads as .../Quel rather than a numeric index.
INSTANTIATE_TEST_SUITE_P(Table, DeviceIcons, ::testing::ValuesIn(kIconCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The fake reads firmware_major and firmware_minor at call time. Changing them between the two
// additions shows each page keeps the version it read when added. 3/12 against 12/3 tells major
// from minor and shows no padding.
TEST_F(DevicePageTest, ThePageShowsTheFirmwareVersionAsMajorDotMinor) {
  fake.devices[1] = {orvane_guid(kModelTamberlo, 1), "Left", 0x7F};
  fake.devices[2] = {orvane_guid(kModelQuel, 2), "Right", 0x7F};
  fake.firmware_major = 3;
  fake.firmware_minor = 12;
  frame->AddDevicePage(fake.device_handle(1));
  fake.firmware_major = 12;
  fake.firmware_minor = 3;
  frame->AddDevicePage(fake.device_handle(2));
  EXPECT_EQ(frame->device_page(0)->firmware_version()->GetLabel(), "3.12");
  EXPECT_EQ(frame->device_page(1)->firmware_version()->GetLabel(), "12.3");
}

// Sends wxEVT_MENU_HIGHLIGHT straight to the frame's handler and reads field 0 of the two-field
// status bar, where each item's help must appear.
TEST_F(DevicePageTest, AHighlightedMenuItemShowsItsHelpInTheStatusBar) {
  wxStatusBar* status = frame->GetStatusBar();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->GetFieldsCount(), 2);
  for (const auto& [id, help] : {std::pair{wxID_EXIT, "Quit this program"},
                                 std::pair{wxID_ABOUT, "Show about dialog"}}) {
    wxMenuEvent highlight(wxEVT_MENU_HIGHLIGHT, id);
    highlight.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(highlight);
    EXPECT_EQ(status->GetStatusText(0), help);
  }
  wxMenuBar* bar = frame->GetMenuBar();
  EXPECT_EQ(bar->GetMenuLabel(0), "&File");
  EXPECT_EQ(bar->GetMenuLabel(1), "&Help");
  // Labels keep the mnemonic ampersand and the accelerator after a tab, so they compare in exactly
  // that form.
  EXPECT_EQ(bar->FindItem(wxID_EXIT)->GetItemLabel(), "E&xit\tAlt-X");
  EXPECT_EQ(bar->FindItem(wxID_ABOUT)->GetItemLabel(), "&About...\tF1");
}

TEST_F(DevicePageTest, TheAboutCommandShowsTheVersionAndTheDialogGoesAfterwards) {
  // Seen inside its modal loop, then ended as the user's close box would.
  std::string title, version, copyright;
  bool seen = false;
  // CallAfter runs the lambda only once an event loop runs, which is the about box's modal loop
  // started by ProcessEvent below; capturing by reference holds because ProcessEvent returns only
  // after that loop ends.
  wxTheApp->CallAfter([&] {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* about = dynamic_cast<AboutBox*>(window);
      if (about == nullptr || !about->IsModal()) continue;
      seen = true;
      title = about->title_text()->GetLabel().utf8_string();
      version = about->version_text()->GetLabel().utf8_string();
      copyright = about->copyright_text()->GetLabel().utf8_string();
      // Ends the modal loop, so ProcessEvent below can return.
      about->EndModal(wxID_CANCEL);
    }
  });
  wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
  about.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(about);
  // seen stays false if the lambda never found a modal AboutBox.
  ASSERT_TRUE(seen);
  EXPECT_EQ(title, "Orvane Firewire Control Panel");
  EXPECT_EQ(version, "Version 3.3.3.3355");
  EXPECT_FALSE(copyright.empty());
  // The box may go away only once pending events run, so the GUI is pumped before checking that no
  // AboutBox is left among the top-level windows.
  pump_gui();
  for (wxWindow* window : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<AboutBox*>(window), nullptr);
}

}  // namespace
