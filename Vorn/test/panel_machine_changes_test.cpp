// The panel with the real library on a real-time machine, as things change around it: devices
// with names and capabilities of their own, settings another process changes, the command line's
// timed events, events held while the machine moves on, and choices made with real input.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/radiobox.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "channel_config_dlg.h"
#include "device_panel.h"
#include "kova/registers.h"
#include "kova_event.h"
#include "panel_machine_fixture.h"
#include "run_options.h"
#include "host_options.h"
#include "scenario_player.h"
#include "sim/KovaModel.h"
#include "vesk/kova_interface.h"

namespace {

// The kinds of the notifications the application handles, in the order it handles them (the
// order they were queued in).
class HandledKinds : public wxEvtHandler {
 public:
  HandledKinds() { wxTheApp->Bind(wxEVT_DEVICE_NOTIFY, &HandledKinds::OnNotify, this); }
  ~HandledKinds() override { wxTheApp->Unbind(wxEVT_DEVICE_NOTIFY, &HandledKinds::OnNotify, this); }
  std::vector<int> kinds;
  ptrdiff_t first(int kind) const {
    const auto at = std::find(kinds.begin(), kinds.end(), kind);
    return at == kinds.end() ? -1 : at - kinds.begin();
  }

 private:
  void OnNotify(wxKovaEvent& event) {
    kinds.push_back(event.kind());
    event.Skip();  // the application's own handler runs next
  }
};

void choose(wxComboBox* list, int index) {
  list->SetSelection(index);
  wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(index);
  list->GetEventHandler()->ProcessEvent(event);
}

void choose(wxRadioBox* box, int index) {
  box->SetSelection(index);
  wxCommandEvent event(wxEVT_RADIOBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(index);
  box->GetEventHandler()->ProcessEvent(event);
}

// A preset device with its own nickname and sample rates (bits 0-6; its clock sources stay).
sim::KovaModel custom(const char* preset, const std::string& nickname, std::optional<uint32_t> rates = {}) {
  sim::KovaModel model = *sim::kova_preset(preset);
  model.layout.nickname = nickname;
  if (rates)
    model.layout.clock_caps =
        kova::clock_caps(*rates, kova::clock_caps_sources(model.layout.clock_caps));
  return model;
}

class PanelChangesTest : public PanelMachineTest {
 protected:
  // The devices are there before the panel starts, as if plugged in at boot.
  void boot_with(const std::vector<sim::KovaModel>& models) {
    boot(std::vector<std::string>{});
    for (const auto& model : models) ASSERT_NE(machine().add_device(model), nullptr);
    machine().settle();
  }
  std::vector<std::string> page_titles() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < g_book->GetPageCount(); ++i) out.push_back(to_library(g_book->GetPageText(i)));
    return out;
  }
  // The frame on the screen with the keyboard, for real input.
  VornFrame* shown_frame() {
    VornFrame* shown = frame();
    if (shown == nullptr) return nullptr;
    shown->Raise();
    if (!wait_gui([&] { return shown->IsShownOnScreen(); })) return nullptr;
    std::system("xdotool search --sync --name '^Orvane Firewire Control Panel$' windowfocus --sync");
    return shown;
  }
  // Drains the library's messages (it hears of devices there) but handles no queued panel event.
  bool drain_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      vorn_host::MessagePump::drain();
      wxMilliSleep(5);
    }
    return done();
  }
};

TEST_F(PanelChangesTest, NicknamesSetAtBootShowByteExactAsPageTitlesAndMasterEntries) {
  const std::string latin1 = "Caf\xE9 \xA7" "1";  // not UTF-8
  const std::string full(64, 'N');                  // fills the field, no zero byte
  boot_with({custom("tamberlo", latin1), custom("quel", full)});
  ASSERT_TRUE(start());
  EXPECT_EQ(page_titles(), (std::vector<std::string>{latin1, full}));
  EXPECT_EQ(entries(page()->master_list()), (std::vector<std::string>{full, latin1}));
  vorn::save_screenshot(*frame(), VORN_ARTEFACTS "/vorn-nicknames.png");
}

TEST_F(PanelChangesTest, DevicesWithoutACommonRateListNoRateAndALatencyChangeAppliesNoMinimum) {
  boot_with({custom("tamberlo", "Low", 0x07), custom("quel", "High", 0x18)});
  ASSERT_TRUE(start());
  ASSERT_EQ(page()->master_list()->GetCount(), 2u);
  EXPECT_TRUE(entries(page()->sample_rate_list()).empty());
  const std::string size = selected(page()->buffer_size_list());
  ASSERT_NE(size, "(none)");
  choose(page()->latency(), 3);
  EXPECT_EQ(entries(page()->buffer_size_list()).front(), "32");
  EXPECT_EQ(selected(page()->buffer_size_list()), size);
  EXPECT_TRUE(wait_gui([&] { return stored(u"Operation Mode") == 3u; }));
}

// The library failing to start for want of a resource of the platform.
struct OpenFailure {
  const char* name;
  std::function<void(win32::Environment&)> plan;
};

void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class OpenFailures : public PanelChangesTest, public ::testing::WithParamInterface<OpenFailure> {};

// The facade's open passes no failure of the library on: the panel runs without a bus, its page
// as after construction.
TEST_P(OpenFailures, LeaveThePanelRunningWithoutABus) {
  boot({"tamberlo"});
  debug_output();
  GetParam().plan(win32::Environment::of(machine().kernel()));
  ASSERT_TRUE(start());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(lines(debug_output(), "static_create error"), 1);
  pump_gui();
  EXPECT_EQ(g_book->GetPageCount(), 1u);
  EXPECT_EQ(page()->master_list()->GetCount(), 0u);
  EXPECT_FALSE(page()->input_button()->IsEnabled());
  EXPECT_FALSE(page()->latency()->IsEnabled());
  // The fixture's shutdown then finds no handle, thread or pool block left.
}

const OpenFailure kOpenFailures[] = {
    {"DeviceNotification",
     [](win32::Environment& env) { env.fail_next_call("RegisterDeviceNotificationA", ERROR_NOT_ENOUGH_MEMORY); }},
    {"Event", [](win32::Environment& env) { env.fail_event_creation(1, ERROR_NOT_ENOUGH_MEMORY); }},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenFailures, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& test) { return std::string(test.param.name); });

// The library ends a side's speaker map at the first position the driver refuses, so a stored
// mask with more positions than the map holds no longer stops the panel from starting.
TEST_F(PanelChangesTest, AStoredSpeakerMaskWithPositionsTheDriverRefusesStillStarts) {
  boot({"tamberlo"}, [](sim::Machine& m) {
    m.kernel().registry().set_dword(kService, u"Out Speaker Config", 0x63F);
  });
  ASSERT_TRUE(start());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(page()->master_list()->GetCount(), 1u);
  EXPECT_EQ(selected(page()->sample_rate_list()), "48kHz");
  EXPECT_EQ(stored(u"Out Speaker Config"), 0x63Fu);
}

class SettingsOfAnotherProcess;

struct OtherProcessCase {
  const char* name;
  std::function<kovasim::Options::Setter(SettingsOfAnotherProcess&)> setter;
  std::function<bool(SettingsOfAnotherProcess&)> shown;
};

void PrintTo(const OtherProcessCase& c, std::ostream* out) { *out << c.name; }

class SettingsOfAnotherProcess : public PanelChangesTest,
                                 public ::testing::WithParamInterface<OtherProcessCase> {
 public:
  using PanelChangesTest::machine;
  using PanelChangesTest::page;
  using PanelChangesTest::stored_master;
  uint64_t master_before = 0;
};

// A second user process opens the control device and sends a setter, as any program may.
TEST_P(SettingsOfAnotherProcess, ShowOnThePage) {
  const OtherProcessCase& c = GetParam();
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  kovasim::UserClient other(machine());
  ASSERT_TRUE(wait_gui([&] { return other.try_open(); }));
  other.send(c.setter(*this));
  other.close();
  for (const auto& error : other.report().errors) ADD_FAILURE() << error.what << ": " << error.error;
  EXPECT_TRUE(wait_gui([&] { return c.shown(*this); })) << vorn::describe_panel();
}

using Setter = kovasim::Options::Setter;

const OtherProcessCase kOtherProcessCases[] = {
    {"BufferSize",
     [](SettingsOfAnotherProcess&) { return Setter{Setter::Kind::kBufferSize, 1024, "", 0, "1024"}; },
     [](SettingsOfAnotherProcess& t) { return selected(t.page()->buffer_size_list()) == "1024"; }},
    {"Master",
     [](SettingsOfAnotherProcess& t) {
       // The device in the other slot than the master running now.
       t.master_before = g_kova->get_master(g_kova->get_bus());
       const uint32_t slot = kovasim::device_in_slot(t.machine(), 0)->guid() == t.master_before ? 1 : 0;
       return Setter{Setter::Kind::kMaster, slot, "", 0, "master"};
     },
     [](SettingsOfAnotherProcess& t) {
       wxComboBox* masters = t.page()->master_list();
       const int at = masters->GetSelection();
       const uint64_t shown = at == wxNOT_FOUND ? 0 : g_kova->get_guid(masters->GetClientData(unsigned(at)));
       return shown != t.master_before && shown == t.stored_master();
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SettingsOfAnotherProcess, ::testing::ValuesIn(kOtherProcessCases),
                         [](const auto& test) { return std::string(test.param.name); });


TEST_F(PanelChangesTest, HeldEventsOfARateChangeAndTheLastDeviceLeavingEndAsTheMachineIs) {
  boot({"tamberlo"});
  ASSERT_TRUE(start());
  pump_gui();
  HandledKinds handled;
  debug_output();
  // From here the panel's queued events wait; the library's messages are still drained.
  wxComboBox* rates = page()->sample_rate_list();
  choose(rates, rates->FindString("96kHz"));
  std::string trace;
  ASSERT_TRUE(drain_until([&] {
    trace += debug_output();
    return lines(trace, "update_clock") >= 1;
  })) << trace;
  machine().unplug(*machine().devices().front());
  ASSERT_TRUE(drain_until([&] {
    trace += debug_output();
    return lines(trace, "myDevice Destructor") >= 1 && lines(trace, "myBus Destructor") >= 1;
  })) << "the library lets go of the device and the bus while their events wait\n" << trace;
  EXPECT_EQ(g_book->GetPageCount(), 2u) << "nothing handled yet";

  pump_gui();
  ASSERT_TRUE(wait_gui([&] { return g_book->GetPageCount() == 1; }));
  const ptrdiff_t clock = handled.first(kKovaEventUpdateClock);
  ASSERT_GE(clock, 0) << ::testing::PrintToString(handled.kinds);
  EXPECT_LT(clock, handled.first(kKovaEventDeviceRemoval)) << ::testing::PrintToString(handled.kinds);
  EXPECT_LT(clock, handled.first(kKovaEventBusRemoval)) << ::testing::PrintToString(handled.kinds);
  for (auto* list : {page()->master_list(), page()->clock_source_list(), page()->sample_rate_list(),
                     page()->buffer_size_list()})
    EXPECT_EQ(list->GetCount(), 0u);
  EXPECT_FALSE(page()->latency()->IsEnabled());
  EXPECT_FALSE(page()->input_button()->IsEnabled());
}

class PanelScreenshots : public PanelChangesTest, public ::testing::WithParamInterface<int> {};

// Kept as artefacts to be looked at: every label whole, the lists as filled.
TEST_P(PanelScreenshots, ShowThePageWithTheDevices) {
  const std::vector<std::string> models = {"tamberlo", "quel", "varnisk"};
  boot(std::vector<std::string>(models.begin(), models.begin() + GetParam()));
  ASSERT_TRUE(start());
  VornFrame* shown = shown_frame();
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(g_book->GetPageCount(), size_t(GetParam()) + 1);
  EXPECT_EQ(page()->master_list()->GetCount(), unsigned(GetParam()));
  const std::filesystem::path file =
      std::string(VORN_ARTEFACTS) + "/vorn-" + std::to_string(GetParam()) + "-devices.png";
  std::filesystem::remove(file);
  ASSERT_TRUE(vorn::save_screenshot(*shown, file.string()));
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Devices, PanelScreenshots, ::testing::Values(0, 1, 3));

TEST_F(PanelChangesTest, TheInputDialogIsKnownOnlyInsideItsModalLoopAndEscapeEndsIt) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  ASSERT_NE(shown_frame(), nullptr);
  EXPECT_EQ(page()->open_dialog(), nullptr);
  std::string title;
  int rows = -1, refreshes = -1;
  bool escaped = false;
  // Looks for the dialog from inside its modal loop; gives up after 10 s.
  wxTimer inside;
  int ticks = 0;
  inside.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    ChannelConfigDlg* dialog = page()->open_dialog();
    if (++ticks > 500) {
      inside.Stop();
      if (dialog != nullptr) dialog->EndModal(wxID_ABORT);
      return;
    }
    if (dialog == nullptr || escaped || !dialog->IsShownOnScreen()) return;
    inside.Stop();
    title = dialog->GetTitle().utf8_string();
    for (int kind : {kKovaEventUpdateSpeaker, kKovaEventUpdateSpeakerMap}) {
      wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, g_kova->get_bus());
      app->ProcessEvent(event);
    }
    rows = dialog->speaker_rows_shown();
    refreshes = dialog->speaker_map_refreshes();
    // Without a window manager the X server gives the dialog the keyboard only when asked.
    std::system("xdotool search --sync --name '^Input Channels Configuration$' windowfocus --sync");
    wxUIActionSimulator().Char(WXK_ESCAPE);
    escaped = true;
  });
  inside.Start(20);
  wxButton* input = page()->input_button();
  wxUIActionSimulator click;
  click.MouseMove(input->GetScreenPosition() + input->GetSize() / 2);
  click.MouseClick();
  ASSERT_TRUE(wait_gui([&] { return escaped && page()->open_dialog() == nullptr; }))
      << "ticks " << ticks << ", title " << title;
  inside.Stop();
  EXPECT_EQ(title, "Input Channels Configuration");
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(refreshes, 2);
  EXPECT_LT(ticks, 500) << "Escape did not end the dialog";
  // A later speaker update finds no dialog.
  wxKovaEvent later(wxEVT_DEVICE_NOTIFY, kKovaEventUpdateSpeaker, g_kova->get_bus());
  app->ProcessEvent(later);
  EXPECT_EQ(page()->open_dialog(), nullptr);
}

TEST_F(PanelChangesTest, TheOtherDeviceChosenAsMasterWithRealKeysIsStoredAndSelectedByTheUpdate) {
  boot({"tamberlo", "quel"});
  ASSERT_TRUE(start());
  ASSERT_NE(shown_frame(), nullptr);
  wxComboBox* masters = page()->master_list();
  ASSERT_EQ(masters->GetCount(), 2u);
  const int from = masters->GetSelection();
  ASSERT_NE(from, wxNOT_FOUND);
  const int to = 1 - from;
  const uint64_t guid = g_kova->get_guid(masters->GetClientData(unsigned(to)));
  ASSERT_NE(stored_master(), guid);
  pump_gui();
  HandledKinds handled;
  masters->SetFocus();
  ASSERT_TRUE(wait_gui([&] { return wxWindow::FindFocus() == masters; }));
  ASSERT_TRUE(wxUIActionSimulator().Char(to > from ? WXK_DOWN : WXK_UP));
  ASSERT_TRUE(wait_gui([&] { return stored_master() == guid; }));
  ASSERT_TRUE(wait_gui([&] { return handled.first(kKovaEventUpdateMaster) >= 0; }))
      << ::testing::PrintToString(handled.kinds);
  pump_gui();
  EXPECT_EQ(masters->GetSelection(), to);
  EXPECT_EQ(g_kova->get_master(g_kova->get_bus()), guid);
}

TEST_F(PanelChangesTest, TheCommandLinesTimedEventsPlayWhileThePanelRuns) {
  const char* argv[] = {"Vorn",          "--devices", "1",        "--plug", "quel@0.5",
                        "--buffer-size", "1024@1.5",  "--unplug", "0@3"};
  std::string error;
  bool help = false;
  const auto options = vorn_host::parse_host_options(int(std::size(argv)), const_cast<char**>(argv), &error, &help);
  ASSERT_TRUE(options) << error;
  boot_options(options->machine);
  ASSERT_TRUE(start());
  ASSERT_EQ(page()->master_list()->GetCount(), 1u);
  // A loaded machine may bring several of the events to the panel in one turn of its loop: the
  // notifications handled tell what happened, in order.
  HandledKinds handled;
  vorn_host::ScenarioPlayer player(machine(), options->machine, machine().now());
  // The library learns of devices once the driver has settled, so the plug and the unplug may
  // come in one scan.
  ASSERT_TRUE(wait_gui([&] {
    return handled.first(kKovaEventDeviceArrival) >= 0 &&
           handled.first(kKovaEventDeviceRemoval) >= 0 && g_book->GetPageCount() == 2;
  }, 30)) << "plugged at 0.5 s, unplugged at 3 s: " << ::testing::PrintToString(handled.kinds);
  EXPECT_EQ(to_library(g_book->GetPageText(1)), "Quel");
  EXPECT_EQ(entries(page()->master_list()), std::vector<std::string>{"Quel"});
  EXPECT_GE(handled.first(kKovaEventUpdateIoSize), 0) << "the size set by another process at 1.5 s";
  EXPECT_EQ(selected(page()->buffer_size_list()), "1024");
  EXPECT_EQ(player.stop(), "") << "the driver refused nothing";
}

}  // namespace
