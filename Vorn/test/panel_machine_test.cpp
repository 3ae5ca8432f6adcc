// The panel with the real library on a real-time machine: start-up, what the General page shows
// of the devices, devices that come and go, and choices that reach the driver.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/radiobox.h>
#include <wx/uiaction.h>

#include <algorithm>

#include "device_panel.h"
#include "kova/registers.h"
#include "UserClient.h"
#include "kova_event.h"
#include "run_options.h"
#include "panel_machine_fixture.h"
#include "text.h"
#include "vesk/kova_interface.h"

namespace {

TEST_F(PanelMachineTest, TwoDevicesAtBootGiveTheirPagesAndAFilledGeneralPageBeforeAnyInput) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  EXPECT_TRUE(dialogs.shown.empty());
  // Nothing pumped yet: all of it came while the library opened.
  ASSERT_EQ(g_book->GetPageCount(), 3u);
  EXPECT_EQ(g_book->GetPageText(0), "General");
  const auto masters = entries(page()->master_list());
  ASSERT_EQ(masters.size(), 2u);
  // Last page first.
  EXPECT_EQ(masters[0], to_library(g_book->GetPageText(2)));
  EXPECT_EQ(masters[1], to_library(g_book->GetPageText(1)));
  EXPECT_NE(page()->master_list()->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(selected(page()->clock_source_list()), "Internal");
  EXPECT_FALSE(entries(page()->clock_source_list()).empty());
  EXPECT_EQ(selected(page()->sample_rate_list()), "48kHz");
  EXPECT_EQ(selected(page()->buffer_size_list()), "512");
  EXPECT_TRUE(page()->latency()->IsEnabled());
  EXPECT_TRUE(page()->input_button()->IsEnabled());
}

TEST_F(PanelMachineTest, DevicesPluggedLaterReachThePagesAndLeaveThem) {
  boot({});
  ASSERT_TRUE(start());
  EXPECT_EQ(g_book->GetPageCount(), 1u);
  EXPECT_EQ(page()->master_list()->GetCount(), 0u);
  EXPECT_FALSE(page()->latency()->IsEnabled());

  // Only the message pump brings the arrival to the panel.
  plug("tamberlo");
  ASSERT_TRUE(wait_gui([&] { return g_book->GetPageCount() == 2 && page()->master_list()->GetCount() == 1; }));
  EXPECT_FALSE(entries(page()->sample_rate_list()).empty());
  EXPECT_TRUE(page()->latency()->IsEnabled());

  plug("quel");
  ASSERT_TRUE(wait_gui([&] { return page()->master_list()->GetCount() == 2; }));
  EXPECT_EQ(g_book->GetPageCount(), 3u);

  for (const auto& device : machine().devices()) machine().unplug(*device);
  ASSERT_TRUE(wait_gui([&] { return g_book->GetPageCount() == 1; }));
  ASSERT_TRUE(wait_gui([&] { return page()->master_list()->GetCount() == 0; }));
  EXPECT_FALSE(page()->latency()->IsEnabled());
  EXPECT_EQ(page()->sample_rate_list()->GetCount(), 0u);
}

TEST_F(PanelMachineTest, HeldEventsTouchNoFreedHandleAndThePagesEndAsTheMachineIs) {
  boot({"tamberlo"});
  ASSERT_TRUE(start());
  debug_output();
  // The library's messages are pumped, the panel's events are not: a plug and an unplug of a
  // second device, and the unplug of the first, all wait in the GUI queue.
  plug("quel");
  ASSERT_TRUE(wait_gui([&] { return g_book->GetPageCount() == 3; }));
  auto drain_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      vorn_host::MessagePump::drain();
      wxMilliSleep(5);
    }
    return done();
  };
  std::string trace;
  machine().unplug(*machine().devices().back());
  ASSERT_TRUE(drain_until([&] {
    trace += debug_output();
    return lines(trace, "myDevice Destructor") >= 1;
  })) << "the library lets go of the device while its removal waits";
  EXPECT_EQ(g_book->GetPageCount(), 3u) << "the page is still there";
  // Picking the master entry of the device that has left sends nothing for it.
  const int gone = page()->master_list()->FindString(g_book->GetPageText(2));
  ASSERT_NE(gone, wxNOT_FOUND);
  page()->master_list()->SetSelection(gone);
  wxCommandEvent pick(wxEVT_COMBOBOX, GeneralPanel::kMasterId);
  pick.SetEventObject(page()->master_list());
  page()->GetEventHandler()->ProcessEvent(pick);

  pump_gui();
  ASSERT_TRUE(wait_gui([&] { return g_book->GetPageCount() == 2; }));
  EXPECT_EQ(page()->master_list()->GetCount(), 1u);
  EXPECT_FALSE(entries(page()->sample_rate_list()).empty());
}

TEST_F(PanelMachineTest, ARateChosenOnThePageReachesTheDriverAndComesBack) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  wxComboBox* rates = page()->sample_rate_list();
  const int at = rates->FindString("96kHz");
  ASSERT_NE(at, wxNOT_FOUND);
  rates->SetSelection(at);
  wxCommandEvent choose(wxEVT_COMBOBOX, GeneralPanel::kSampleRateId);
  choose.SetEventObject(rates);
  page()->GetEventHandler()->ProcessEvent(choose);
  ASSERT_TRUE(wait_gui([&] { return stored(u"Sampling Rate Index") == 4u; }));
  // The update that comes back refills the page; 96 kHz stays chosen.
  ASSERT_TRUE(wait_gui([&] {
    const sim::KovaDevice& device = *machine().devices().front();
    return device.peek(device.global_byte(kKovaGlobalSampleRate)) == 96000u;
  }));
  ASSERT_TRUE(wait_gui([&] { return selected(page()->sample_rate_list()) == "96kHz"; }));
  pump_gui();
  EXPECT_EQ(selected(page()->sample_rate_list()), "96kHz");
}

TEST_F(PanelMachineTest, ARateChosenWithRealInputIsStoredAndStaysChosen) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  VornFrame* shown = frame();
  ASSERT_NE(shown, nullptr);
  shown->Raise();
  ASSERT_TRUE(wait_gui([&] { return shown->IsShownOnScreen(); }));
  wxComboBox* rates = page()->sample_rate_list();
  rates->SetFocus();
  ASSERT_TRUE(wait_gui([&] { return wxWindow::FindFocus() == rates; }));
  // Down, one key at a time, each awaited: the simulator's own Select checks the selection after
  // a single yield, which a loaded machine has not yet answered.
  wxUIActionSimulator input;
  for (unsigned presses = 0; rates->GetStringSelection() != "96kHz"; ++presses) {
    ASSERT_LT(presses, rates->GetCount()) << "96kHz is not below the selection";
    const int before = rates->GetSelection();
    ASSERT_TRUE(input.Char(WXK_DOWN));
    ASSERT_TRUE(wait_gui([&] { return rates->GetSelection() != before; }));
  }
  ASSERT_TRUE(wait_gui([&] { return stored(u"Sampling Rate Index") == 4u; }));
  ASSERT_TRUE(wait_gui([&] { return selected(page()->sample_rate_list()) == "96kHz"; }));
  vorn::save_screenshot(*shown, VORN_ARTEFACTS "/vorn-96kHz.png");
}

// A Varnisk master on Word Clock: each list is as wide as its longest entry, at least 120
// pixels, so "Word Clock" shows whole.
TEST_F(PanelMachineTest, TheListsAreAsWideAsTheirLongestEntry) {
  boot({"varnisk"}, [](sim::Machine& m) {
    m.kernel().registry().set_dword(kService, u"Clock Source", 7);  // Word Clock
  });
  ASSERT_TRUE(start());
  VornFrame* shown = frame();
  ASSERT_NE(shown, nullptr);
  shown->Raise();
  ASSERT_TRUE(wait_gui([&] { return shown->IsShownOnScreen(); }));
  ASSERT_TRUE(wait_gui([&] { return selected(page()->clock_source_list()) == "Word Clock"; }, 30))
      << selected(page()->clock_source_list());
  pump_gui();
  for (wxComboBox* list : {page()->master_list(), page()->clock_source_list(),
                           page()->sample_rate_list(), page()->buffer_size_list()}) {
    int longest = 0;
    for (const std::string& entry : entries(list))
      longest = std::max(longest, list->GetTextExtent(wxString::FromUTF8(entry)).x);
    SCOPED_TRACE(selected(list));
    EXPECT_GE(list->GetSize().x, 120);
    EXPECT_GE(list->GetSize().x, list->GetSizeFromTextSize(longest).x);
  }
  vorn::save_screenshot(*shown, VORN_ARTEFACTS "/vorn-word-clock.png");
}

TEST_F(PanelMachineTest, ARateChangedByAnotherProcessShowsOnThePage) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  ASSERT_EQ(selected(page()->sample_rate_list()), "48kHz");
  kovasim::UserClient other(machine());
  ASSERT_TRUE(wait_gui([&] { return other.try_open(); }));
  using Setter = kovasim::Options::Setter;
  other.send(Setter{Setter::Kind::kRate, 1, "", 0, "44.1 kHz"});
  other.close();
  for (const auto& error : other.report().errors) ADD_FAILURE() << error.what << ": " << error.error;
  EXPECT_TRUE(wait_gui([&] { return selected(page()->sample_rate_list()) == "44.1kHz"; }));
}

TEST_F(PanelMachineTest, AMasterChosenOnThePageIsStoredAndSelectedWhenItComesBack) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  wxComboBox* masters = page()->master_list();
  const int other = masters->GetSelection() == 0 ? 1 : 0;
  const auto* device = static_cast<DevicePanel*>(g_book->GetPage(size_t(masters->GetCount()) - size_t(other)));
  masters->SetSelection(other);
  wxCommandEvent choose(wxEVT_COMBOBOX, GeneralPanel::kMasterId);
  choose.SetEventObject(masters);
  page()->GetEventHandler()->ProcessEvent(choose);
  ASSERT_TRUE(wait_gui([&] { return g_kova->get_master(g_kova->get_bus()) == device->guid(); }));
  ASSERT_TRUE(wait_gui([&] { return masters->GetSelection() == other; }));
  EXPECT_EQ(to_library(masters->GetString(unsigned(other))), to_library(device->nickname()));
}

TEST_F(PanelMachineTest, NotificationsWithoutAReactionChangeNothing) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  pump_gui();
  const std::string before = vorn::describe_panel();
  for (int kind : {0, 3, 6, 7, 9, 12, 13, 14, 15, 16}) {
    wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, g_kova->get_bus());
    app->ProcessEvent(event);
  }
  EXPECT_EQ(vorn::describe_panel(), before);
}

}  // namespace
