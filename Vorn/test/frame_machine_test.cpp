// The frame and its dialogs with the real library on a real-time machine: device pages with the
// devices' nicknames and firmware, a rename typed into the dialog that reaches the device and the
// registry, a device unplugged while its dialog is open, a rename the device never answers, and
// the about box opened with its key. Screenshots of each go to the artefacts.
#include <wx/combobox.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "about_box.h"
#include "device_panel.h"
#include "kova/firmware_loader.h"
#include "kova/records.h"
#include "kova/registers.h"
#include "kova/vendors.h"
#include "nickname_dialog.h"
#include "panel_machine_fixture.h"
#include "run_options.h"
#include "sim/KovaModel.h"
#include "sim/RegisterFaults.h"
#include "text.h"
#include "vesk/kova_interface.h"

namespace {

// What the X server shows of the window, cut from the screen (dialogs need no title for it).
bool save_window_shot(wxWindow* window, const std::string& file) {
  window->Update();
  pump_gui();
  const wxRect r = window->GetScreenRect();
  const std::string command = "import -window root -crop " + std::to_string(r.width) + "x" +
                              std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
                              std::to_string(r.y) + " +repage '" + file + "'";
  return std::system(command.c_str()) == 0;
}

class FrameMachineTest : public PanelMachineTest {
 protected:
  // A preset with its own nickname and firmware, plugged after boot.
  sim::KovaDevice* plug_custom(const std::string& preset, const std::string& nickname,
                               std::uint32_t model, std::uint32_t firmware = fl_version(3, 12),
                               std::uint32_t vendor = kVendorIdOrvane) {
    auto made = sim::kova_preset(preset, 7);
    if (!made) return nullptr;
    made->layout.nickname = nickname;
    made->identity.model = model;
    made->identity.vendor_id = vendor;
    sim::KovaDeviceOptions options = machine().options().device_options;
    options.loader.factory.firmware_version = firmware;
    return machine().add_device(*made, options);
  }
  DevicePanel* page_titled(const std::string& title) {
    for (size_t i = 1; i < g_book->GetPageCount(); ++i)
      if (to_library(g_book->GetPageText(i)) == title) return static_cast<DevicePanel*>(g_book->GetPage(i));
    return nullptr;
  }
  std::vector<std::string> page_texts() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < g_book->GetPageCount(); ++i) out.push_back(to_library(g_book->GetPageText(i)));
    return out;
  }
  std::string field_nickname(const sim::KovaDevice& device) {
    std::string bytes;
    const std::uint32_t field = device.global_byte(kKovaGlobalNickname);
    for (std::uint32_t i = 0; i < kKovaNicknameBytes / 4; ++i) {
      const std::uint32_t q = device.peek(field + 4 * i);
      bytes.append(reinterpret_cast<const char*>(&q), 4);
    }
    return bytes.substr(0, bytes.find('\0'));
  }
  std::string registry_nickname(const sim::KovaDevice& device) {
    char name[40];
    std::snprintf(name, sizeof name, "KOVAII %016llx", static_cast<unsigned long long>(device.guid()));
    const std::u16string wide(name, name + std::strlen(name));
    const auto value = machine().kernel().registry().value(kService, wide);
    std::string text;
    if (value)
      for (size_t i = 0; i + 1 < value->data.size() && value->data[i] != 0; i += 2)
        text.push_back(char(value->data[i]));
    return text;
  }
  // The frame's image list: the application icon and the device pictures added.
  int image_count() const {
    const VornFrame* shown = frame();
    return shown != nullptr ? shown->images()->GetImageCount() : -1;
  }
  void show_frame() {
    VornFrame* shown = frame();
    ASSERT_NE(shown, nullptr);
    shown->Show();
    shown->Raise();
    ASSERT_TRUE(wait_gui([shown] { return shown->IsShownOnScreen(); }));
  }
  // Selects the page and clicks "Change Nickname"; `inside` runs in the dialog's modal loop with
  // the dialog shown and holding the keyboard. Returns when the click handler has; a dialog
  // still open after 20 s is ended with wxID_ABORT.
  void change_nickname(DevicePanel* page, const std::function<void(ChangeNicknameDialog&)>& inside) {
    g_book->SetSelection(size_t(g_book->FindPage(page)));
    wxTimer give_up;
    bool gave_up = false;
    give_up.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      gave_up = true;
      if (ChangeNicknameDialog* dialog = page->nickname_dialog()) dialog->EndModal(wxID_ABORT);
    });
    give_up.StartOnce(20'000);
    bool ran = false;
    wxTheApp->CallAfter([&] {
      ChangeNicknameDialog* dialog = page->nickname_dialog();
      if (dialog == nullptr) return;
      ran = true;
      wait_gui([&] { return dialog->IsShownOnScreen(); }, 5);
      // Without a window manager the X server gives the dialog the keyboard only when asked.
      std::system("xdotool search --sync --name '^Change Nickname$' windowfocus --sync");
      wait_gui([&] { return wxWindow::FindFocus() == dialog->text(); }, 5);
      inside(*dialog);
    });
    wxCommandEvent click(wxEVT_BUTTON, DevicePanel::kChangeNicknameId);
    click.SetEventObject(page->FindWindow(DevicePanel::kChangeNicknameId));
    page->GetEventHandler()->ProcessEvent(click);
    give_up.Stop();
    EXPECT_TRUE(ran) << "the dialog did not open";
    EXPECT_FALSE(gave_up) << "the dialog did not end";
  }
  // Replaces the field's text with `text` through the keyboard and presses Enter.
  static void type_and_enter(const std::string& text) {
    wxUIActionSimulator input;
    input.Char('a', wxMOD_CONTROL);
    input.Text(text.c_str());
    input.Char(WXK_RETURN);
  }
};

TEST_F(FrameMachineTest, EveryDeviceHasAPageTitledWithItsNicknameShowingItsFirmware) {
  boot({"tamberlo", "quel", "varnisk"});
  ASSERT_TRUE(start());
  // In the order the library announced them.
  auto titles = page_texts();
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(titles[0], "General");
  std::sort(titles.begin() + 1, titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"General", "Quel", "Tamberlo", "Varnisk"}));
  EXPECT_EQ(g_book->GetSelection(), 0);
  for (const char* title : {"Tamberlo", "Quel", "Varnisk"}) {
    const DevicePanel* page = page_titled(title);
    ASSERT_NE(page, nullptr) << title;
    EXPECT_EQ(page->firmware_version()->GetLabel(), "3.12") << title;
    EXPECT_NE(page->image_index(), -1) << title;
  }
  EXPECT_EQ(image_count(), 4);
  show_frame();
  vorn::save_screenshot(*frame(), VORN_ARTEFACTS "/vorn-frame-three-devices.png");

  // A later device of a model the panel has no picture for, with other firmware.
  ASSERT_NE(plug_custom("tamberlo", "Model Four", 4, fl_version(4, 7)), nullptr);
  ASSERT_TRUE(wait_gui([&] { return page_titled("Model Four") != nullptr; }));
  EXPECT_EQ(g_book->GetSelection(), 0);
  EXPECT_EQ(page_titled("Model Four")->firmware_version()->GetLabel(), "4.7");
  EXPECT_EQ(page_titled("Model Four")->image_index(), -1);
  EXPECT_EQ(image_count(), 4);

  g_book->SetSelection(1);
  pump_gui();
  vorn::save_screenshot(*frame(), VORN_ARTEFACTS "/vorn-device-page.png");
}

TEST_F(FrameMachineTest, DevicesOfTheChipMakerAndOfAnotherVendorGetPagesPicturedOrNot) {
  boot({});
  ASSERT_TRUE(start());
  ASSERT_NE(plug_custom("quel", "Chip Board", 7, fl_version(3, 12), kVendorIdVesk), nullptr);
  ASSERT_NE(plug_custom("varnisk", "Other Maker", 0, fl_version(3, 12), 0x123456), nullptr);
  ASSERT_TRUE(wait_gui([&] {
    return page_titled("Chip Board") != nullptr && page_titled("Other Maker") != nullptr;
  }));
  EXPECT_EQ(page_titled("Chip Board")->image_index(), 1);
  EXPECT_EQ(page_titled("Other Maker")->image_index(), -1);
  EXPECT_EQ(image_count(), 2);
}

TEST_F(FrameMachineTest, ARenameTypedIntoTheDialogReachesTheDeviceAndTheRegistry) {
  boot({"quel"});
  sim::KovaDevice* device = plug_custom("tamberlo", "Studio Left", 0);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_gui([&] { return page_titled("Studio Left") != nullptr; }));
  show_frame();

  bool shot = false;
  change_nickname(page_titled("Studio Left"), [&](ChangeNicknameDialog& dialog) {
    shot = save_window_shot(&dialog, VORN_ARTEFACTS "/vorn-nickname-dialog.png");
    type_and_enter("ABCD");
  });
  EXPECT_TRUE(shot);
  EXPECT_EQ(field_nickname(*device), "ABCD");
  EXPECT_EQ(registry_nickname(*device), "ABCD");
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Quel", "ABCD"}));
  EXPECT_NE(page()->master_list()->FindString("ABCD"), wxNOT_FOUND);

  // Longer than the device's field: the page shows the 64 characters kept.
  const std::string seventy = std::string(35, 'x') + std::string(35, 'y');
  change_nickname(page_titled("ABCD"), [&](ChangeNicknameDialog&) { type_and_enter(seventy); });
  EXPECT_EQ(field_nickname(*device), seventy.substr(0, 64));
  EXPECT_EQ(registry_nickname(*device), seventy.substr(0, 64));
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Quel", seventy.substr(0, 64)}));
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(FrameMachineTest, UnplugWhileTheDialogIsOpenEndsItAndAReplugBringsThePageBack) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  show_frame();
  sim::KovaDevice& tamberlo = machine().device(0);
  change_nickname(page_titled("Tamberlo"), [&](ChangeNicknameDialog& dialog) {
    wxUIActionSimulator input;
    input.Text("Gone");  // typed, never sent
    ASSERT_TRUE(wait_gui([&] { return dialog.text()->GetValue() == "TamberloGone" ||
                                      dialog.text()->GetValue() == "Gone"; }));
    machine().unplug(tamberlo);
    // The dialog's own loop handles the removal and ends it.
  });
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Quel"}));
  ASSERT_TRUE(wait_gui([&] { return page()->master_list()->GetCount() == 1; }));
  EXPECT_EQ(field_nickname(tamberlo), "Tamberlo");

  ASSERT_TRUE(machine().replug(tamberlo));
  ASSERT_TRUE(wait_gui([&] { return page_titled("Tamberlo") != nullptr; }));
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Quel", "Tamberlo"}));
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(FrameMachineTest, ARenameTheDeviceNeverAnswersIsShownAndThePanelGoesOn) {
  boot({"tamberlo"});
  ASSERT_TRUE(start());
  show_frame();
  sim::KovaDevice& device = machine().device(0);
  sim::RegisterFault silent;
  silent.kinds = sim::kFaultWrite;
  silent.byte_offset = device.global_byte(kKovaGlobalNickname);
  silent.bytes = kKovaNicknameBytes;
  silent.count = sim::RegisterFault::kEvery;
  silent.outcome = ieee1394::Outcome::kTimeout;
  device.add_fault(silent);
  change_nickname(page_titled("Tamberlo"), [&](ChangeNicknameDialog&) { type_and_enter("Broken"); });
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Orvane Firewire Control Panel");
  EXPECT_EQ(dialogs.shown[0].text, "Device is not accessible");
  EXPECT_EQ(field_nickname(device), "Tamberlo") << "the device never took it";
  // The tab shows what the library holds.
  char held[1024] = {};
  g_kova->get_nickname(static_cast<DevicePanel*>(g_book->GetPage(1))->device(), held, sizeof held);
  EXPECT_STREQ(held, "Tamberlo") << "a rename that fails changes nothing";
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", held}));

  // The panel still works: with the device answering again, a rename goes through.
  device.clear_faults();
  DevicePanel* renamed = static_cast<DevicePanel*>(g_book->GetPage(1));
  change_nickname(renamed, [&](ChangeNicknameDialog&) { type_and_enter("Mended"); });
  EXPECT_EQ(field_nickname(device), "Mended");
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Mended"}));
}

TEST_F(FrameMachineTest, F1OpensTheAboutBoxWithTheProgramsVersion) {
  boot({"tamberlo"});
  ASSERT_TRUE(start());
  show_frame();
  std::system("xdotool search --sync --name '^Orvane Firewire Control Panel$' windowfocus --sync");
  std::string version;
  bool shot = false;
  // Looks for the box every 50 ms (timers run inside its modal loop too), reads it, photographs
  // it and closes it; after 20 s it stops looking.
  wxTimer look, rescue;
  int looks = 0;
  bool escape_failed = false;
  look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* about = dynamic_cast<AboutBox*>(window);
      if (about == nullptr || !about->IsModal() || !about->IsShownOnScreen()) continue;
      look.Stop();
      version = about->version_text()->GetLabel().utf8_string();
      shot = save_window_shot(about, VORN_ARTEFACTS "/vorn-about-box.png");
      // The box has no button: Escape closes it. Should it not, the box is ended after 10 s
      // so that the test fails rather than hangs.
      wxUIActionSimulator().Char(WXK_ESCAPE);
      rescue.StartOnce(10000);
      return;
    }
    if (++looks > 400) look.Stop();
  });
  rescue.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* about = dynamic_cast<AboutBox*>(window); about != nullptr && about->IsModal()) {
        escape_failed = true;
        about->EndModal(wxID_OK);
      }
  });
  look.Start(50);
  wxUIActionSimulator input;
  input.Char(WXK_F1);
  const auto about_gone = [] {
    return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                        [](wxWindow* w) { return dynamic_cast<AboutBox*>(w) != nullptr; });
  };
  EXPECT_TRUE(wait_gui([&] { return !version.empty() && about_gone(); }, 30));
  look.Stop();
  rescue.Stop();
  EXPECT_EQ(version, "Version 3.3.3.3355");
  EXPECT_TRUE(shot);
  EXPECT_FALSE(escape_failed);
}

// Five devices: the frame, sized at start for the General page, grows so that every device's
// tab shows without the book's scroll arrows (the screen is wide enough for them).
TEST_F(FrameMachineTest, FiveDevicesShowEveryTab) {
  boot({"tamberlo", "quel", "varnisk", "tamberlo", "quel"});
  ASSERT_TRUE(start());
  show_frame();
  ASSERT_TRUE(wait_gui([] { return g_book->GetPageCount() == 6; }, 60));
  // Each tab is hit somewhere along the tab row within the book's visible width. The toolkit
  // applies a new frame size in its own time: the row is looked at until it settles.
  std::set<int> hit;
  int width = 0;
  const std::set<int> every{0, 1, 2, 3, 4, 5};
  wait_gui([&] {
    hit.clear();
    width = g_book->GetClientSize().x;
    for (int x = 1; x < width; x += 3)
      for (int y : {10, 16, 22}) {
        long flags = 0;
        const int page = g_book->HitTest(wxPoint(x, y), &flags);
        if (page != wxNOT_FOUND) hit.insert(page);
      }
    return hit == every;
  });
  EXPECT_EQ(hit, every) << "book width " << width;
  EXPECT_LE(frame()->GetSize().x, wxDisplay(frame()).GetClientArea().width);
  EXPECT_TRUE(vorn::save_screenshot(*frame(), VORN_ARTEFACTS "/vorn-five-devices.png"));
}

}  // namespace
