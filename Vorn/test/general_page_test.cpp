// The General page over a facade with set values: what it lists, selects and enables, and what
// each control sends.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_panel.h"
#include "fake_facade.h"
#include "general_panel.h"
#include "globals.h"
#include "channel_config_dlg.h"
#include "gui_wait.h"
#include "kova_event.h"
#include "list_events.h"
#include "run_options.h"
#include "vorn_app.h"
#include <wx/timer.h>
#include <wx/uiaction.h>
#include "text.h"
#include "vorn_frame.h"

namespace {

// Collects every entry as UTF-8 so whole lists compare against the expected vectors; an empty list
// gives an empty vector.
std::vector<std::string> entries(const wxComboBox* list) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(list->GetString(i).utf8_string());
  return out;
}

// Turns wxNOT_FOUND into the marker "(none)" so that no selection can be compared as a string,
// apart from any real entry.
std::string selected(const wxComboBox* list) {
  const int at = list->GetSelection();
  return at == wxNOT_FOUND ? "(none)" : list->GetString(unsigned(at)).utf8_string();
}

// Each test gets a new frame over its own FakeFacade, so no selection or recorded call carries
// over between tests.
class GeneralPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_kova points at the fake before the frame is built, so whatever the frame's construction
    // reaches through it already sees the fake.
    g_kova = &fake;
    frame = new VornFrame("Orvane Firewire Control Panel");
    wxTheApp->SetTopWindow(frame);
    // g_general is read only after the frame exists; the tests use the page the frame's
    // construction left there.
    page = g_general;
  }
  void TearDown() override {
    // The top window is cleared before the frame is deleted, so the application never holds the
    // freed frame; g_kova is reset last.
    wxTheApp->SetTopWindow(nullptr);
    delete frame;
    g_kova = nullptr;
  }
  // Device pages for the fake's devices, in key order.
  void add_pages() {
    for (auto& [key, device] : fake.devices) frame->AddDevicePage(&device);
  }
  // rfind at position 0 is a prefix test, so only calls starting with "set_" are kept; reads such
  // as "get_bus" never count as sending.
  std::vector<std::string> setter_calls() const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls)
      if (call.rfind("set_", 0) == 0) out.push_back(call);
    return out;
  }

  FakeFacade fake;
  VornFrame* frame = nullptr;
  GeneralPanel* page = nullptr;
};

// Only construction has run here, with no UpdateFromBus yet.
TEST_F(GeneralPageTest, AfterConstructionEveryListIsEmptyAndEveryControlDisabled) {
  for (auto* list : {page->master_list(), page->clock_source_list(), page->sample_rate_list(),
                     page->buffer_size_list()})
    EXPECT_EQ(list->GetCount(), 0u);
  EXPECT_FALSE(page->input_button()->IsEnabled());
  EXPECT_FALSE(page->output_button()->IsEnabled());
  EXPECT_FALSE(page->system_sounds()->IsEnabled());
  EXPECT_FALSE(page->latency()->IsEnabled());
}

// One row of the table: a setup applied to the fake and what the page must show after one
// UpdateFromBus.
struct PageCase {
  const char* name;
  std::function<void(FakeFacade&)> given;
  std::vector<std::string> masters;  // expected entries
  std::string master;                // expected selection
  std::vector<std::string> rates;
  // first_size and last_size are "" for an empty list; size uses the "(none)" marker.
  std::string first_size, last_size, size;
  std::optional<int> latency;  // expected selection (nullopt: none)
  bool latency_enabled;
  // Exactly what UpdateFromBus prints; "" means it prints nothing.
  std::string trace;  // expected on standard output
};

// Both devices get caps 0x7F, and the master is Right's guid, so Right is expected as the selected
// master.
void two_devices(FakeFacade& fake) {
  fake.devices[1] = {0x0001000200030001ull, "Left", 0x7F};
  fake.devices[2] = {0x0001000200030002ull, "Right", 0x7F};
  fake.master = 0x0001000200030002ull;
}

// gtest prints a failing parameter through this overload, which shows only the case name.
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kAllRates = {"32kHz", "44.1kHz", "48kHz", "88.2kHz", "96kHz", "176.4kHz", "192kHz"};

const PageCase kPageCases[] = {
    // A GTK radio box always has one choice on: "None" from construction stays.
    {"NoDevicePage", [](FakeFacade&) {}, {}, "(none)", {}, "", "", "(none)", 0, false, ""},
    {"TwoDevicesReversePageOrderMasterSelected", two_devices, {"Right", "Left"}, "Right",
     kAllRates, "32", "3072", "512", 0, true, ""},
    {"DisjointRateCapabilitiesListNoRate",
     [](FakeFacade& f) {
       // 0x0F & 0x70 is 0, so no rate is common to both devices; the rate list is expected empty
       // while the sizes are still filled.
       two_devices(f);
       f.devices[1].caps = 0x0F;
       f.devices[2].caps = 0x70;
     },
     {"Right", "Left"}, "Right", {}, "32", "3072", "512", 0, true, ""},
    {"SizeNotInTheTableIsAppendedAndSelected",
     [](FakeFacade& f) {
       two_devices(f);
       // 300 is not in the size table, so the case expects it appended as the last entry and
       // selected.
       f.io_size = 300;
     },
     {"Right", "Left"}, "Right", kAllRates, "32", "300", "300", 0, true, ""},
    {"MediumAt96kHzStartsAt576",
     [](FakeFacade& f) {
       two_devices(f);
       // Clock 4 is kAllRates[4], "96kHz"; with mode 2 the case expects the sizes to start at 576
       // and latency choice 2, with 1024 selected.
       f.op_mode = 2;
       f.clock = 4;
       f.io_size = 1024;
     },
     {"Right", "Left"}, "Right", kAllRates, "576", "3072", "1024", 2, true, ""},
    {"MasterMatchingNoPageSelectsTheFirstEntry",
     [](FakeFacade& f) {
       two_devices(f);
       // 0x1234 matches neither guid, so no page is the master and the first entry, Right, is
       // selected.
       f.master = 0x1234;
     },
     {"Right", "Left"}, "Right", kAllRates, "32", "3072", "512", 0, true, ""},
    {"MasterReadThrowsSelectsTheFirstEntry",
     [](FakeFacade& f) {
       two_devices(f);
       // Left's guid would be chosen if the read succeeded; because it throws, the first entry,
       // Right, is selected and one line is printed.
       f.master = 0x0001000200030001ull;
       f.master_throws = true;
     },
     {"Right", "Left"}, "Right", kAllRates, "32", "3072", "512", 0, true,
     "exception getting Master\n"},
    // Selecting it would fail a wx check at every update; the choice shown stays.
    {"StoredModeThePageDoesNotOfferLeavesTheChoiceAlone",
     [](FakeFacade& f) {
       two_devices(f);
       // Mode 5 is not one of the latency choices, so choice 0 from construction stays; clock 2
       // gives sizes starting at 288.
       f.op_mode = 5;
       f.clock = 2;
     },
     {"Right", "Left"}, "Right", kAllRates, "288", "3072", "512", 0, true, ""},
};

class GeneralPageCases : public GeneralPageTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(GeneralPageCases, UpdateListsSelectsAndEnables) {
  const PageCase& c = GetParam();
  // The setup runs before the pages are added, so the pages reflect the configured devices.
  c.given(fake);
  add_pages();
  // Calls recorded while pages were added are dropped, so the setter check below sees only what
  // UpdateFromBus sent.
  fake.forget_calls();
  ::testing::internal::CaptureStdout();
  page->UpdateFromBus(fake.bus());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.trace);

  EXPECT_EQ(entries(page->master_list()), c.masters);
  EXPECT_EQ(selected(page->master_list()), c.master);
  EXPECT_EQ(entries(page->sample_rate_list()), c.rates);
  const auto sizes = entries(page->buffer_size_list());
  EXPECT_EQ(sizes.empty() ? "" : sizes.front(), c.first_size);
  EXPECT_EQ(sizes.empty() ? "" : sizes.back(), c.last_size);
  EXPECT_EQ(selected(page->buffer_size_list()), c.size);
  // The clock sources and system sounds are filled only when there are devices; with the fake's
  // values the case expects "Source 0" and "Source 12", with 12 selected.
  if (!c.masters.empty()) {
    EXPECT_EQ(entries(page->clock_source_list()), (std::vector<std::string>{"Source 0", "Source 12"}));
    EXPECT_EQ(selected(page->clock_source_list()), "Source 12");
    EXPECT_EQ(page->system_sounds()->GetSelection(), 0);
  }
  const int latency = page->latency()->GetSelection();
  EXPECT_EQ(latency == wxNOT_FOUND ? std::nullopt : std::optional<int>(latency), c.latency);
  // The two buttons and the system sounds box are expected enabled in every case, NoDevicePage
  // included; only the latency box depends on the case.
  EXPECT_TRUE(page->input_button()->IsEnabled());
  EXPECT_TRUE(page->output_button()->IsEnabled());
  EXPECT_TRUE(page->system_sounds()->IsEnabled());
  EXPECT_EQ(page->latency()->IsEnabled(), c.latency_enabled);
  EXPECT_TRUE(setter_calls().empty()) << "filling the lists sends nothing";
}

// The case name becomes the test name, for example Table/GeneralPageCases.NoDevicePage.
INSTANTIATE_TEST_SUITE_P(Table, GeneralPageCases, ::testing::ValuesIn(kPageCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The steps run in order on one page, and the calls are cleared before each, so each action must
// send exactly one setter.
TEST_F(GeneralPageTest, EachControlSendsItsCallWithTheChosenValue) {
  two_devices(fake);
  add_pages();
  page->UpdateFromBus(fake.bus());
  struct Step {
    std::function<void()> act;
    std::string call;
  };
  // Index 1 of the master list is Left, guid 0x0001000200030001, expected as its low 32 bits then
  // its high 32 bits: "00030001 00010002".
  const Step steps[] = {
      {[&] { select(page->master_list(), 1); }, "set_master 00030001 00010002"},
      {[&] { select(page->clock_source_list(), 0); }, "set_sync 0"},
      {[&] { select(page->sample_rate_list(), 4); }, "set_clock 4"},
      {[&] { select(page->buffer_size_list(), int(page->buffer_size_list()->FindString("512"))); },
       "set_io_size 512"},
      {[&] { select(page->system_sounds(), 1); }, "set_wdm false"},
      {[&] { select(page->system_sounds(), 0); }, "set_wdm true"},
      {[&] { select(page->latency(), 1); }, "set_op_mode 1"},
  };
  // The system sounds box is set to 1 and then back to 0, so its two calls send false and then
  // true.
  for (const auto& step : steps) {
    fake.forget_calls();
    step.act();
    EXPECT_EQ(setter_calls(), std::vector<std::string>{step.call});
  }
}

// 128 is selected first; latency choice 3 raises the first size to 288, so 128 drops out and
// nothing is selected, yet only the mode is sent, with no size.
TEST_F(GeneralPageTest, HighAt48kHzWith128SamplesListsFrom288SelectsNothingAndStillSendsTheMode) {
  two_devices(fake);
  fake.io_size = 128;
  add_pages();
  page->UpdateFromBus(fake.bus());
  ASSERT_EQ(selected(page->buffer_size_list()), "128");
  fake.forget_calls();
  select(page->latency(), 3);
  EXPECT_EQ(entries(page->buffer_size_list()).front(), "288");
  EXPECT_EQ(page->buffer_size_list()->GetSelection(), wxNOT_FOUND);
  EXPECT_EQ(setter_calls(), std::vector<std::string>{"set_op_mode 3"});
}

// The caps share no bit, so there is no common rate; latency 3 then keeps 32 as the first size,
// and 64 stays selected.
TEST_F(GeneralPageTest, WithoutACommonRateALatencyChangeAppliesNoMinimum) {
  two_devices(fake);
  fake.devices[1].caps = 0x0F;
  fake.devices[2].caps = 0x70;
  fake.io_size = 64;
  add_pages();
  page->UpdateFromBus(fake.bus());
  select(page->latency(), 3);
  EXPECT_EQ(entries(page->buffer_size_list()).front(), "32");
  EXPECT_EQ(selected(page->buffer_size_list()), "64");
}

TEST_F(GeneralPageTest, ABufferSizeUpdateRefillsOnlyTheSizes) {
  two_devices(fake);
  add_pages();
  page->UpdateFromBus(fake.bus());
  // Only the fake's size changes before FillBufferSizes; the master selection set by the earlier
  // update must survive it.
  fake.io_size = 2048;
  page->FillBufferSizes(fake.bus());
  EXPECT_EQ(selected(page->buffer_size_list()), "2048");
  EXPECT_EQ(selected(page->master_list()), "Right");
}

TEST_F(GeneralPageTest, ANicknameThatIsNotUtf8ShowsAndRoundTripsByteExact) {
  two_devices(fake);
  // The bytes are not valid UTF-8, and the page must still show a non-empty entry.
  fake.devices[1].nickname = "Caf\xE9 \xFF";
  add_pages();
  page->UpdateFromBus(fake.bus());
  ASSERT_EQ(page->master_list()->GetCount(), 2u);
  EXPECT_FALSE(page->master_list()->GetString(1).empty());
  // Entry 1 is Left because Right comes first; to_library must give back the original bytes, and
  // so must the device page's nickname.
  EXPECT_EQ(to_library(page->master_list()->GetString(1)), "Caf\xE9 \xFF");
  EXPECT_EQ(to_library(frame->device_page(0)->nickname()), "Caf\xE9 \xFF");
}

TEST_F(GeneralPageTest, EveryLabelAndBoxTitleShowsWholeInTheFramesFirstSize) {
  two_devices(fake);
  add_pages();
  page->UpdateFromBus(fake.bus());
  frame->Show();
  ASSERT_TRUE(wait_gui([&] { return page->IsShownOnScreen(); }));
  const wxRect area = page->GetClientRect();
  int checked = 0;
  // Only the page's direct children are checked, each against the page's client area.
  for (const wxWindow* child : page->GetChildren()) {
    const std::string text = child->GetLabel().utf8_string();
    EXPECT_TRUE(area.Contains(child->GetRect())) << "\"" << text << "\" is cut by the frame";
    // Static texts, box and radio box titles: the whole text fits.
    const bool label = dynamic_cast<const wxStaticText*>(child) != nullptr;
    const bool box = dynamic_cast<const wxStaticBox*>(child) != nullptr ||
                     dynamic_cast<const wxRadioBox*>(child) != nullptr;
    if (!label && !box) continue;
    ++checked;
    // A label or title counts as whole when the control is at least as wide as its text extent.
    EXPECT_GE(child->GetSize().x, child->GetTextExtent(child->GetLabel()).x)
        << "\"" << text << "\" is clipped";
  }
  // A count other than 9 means a control was added, removed or changed type, not that one was
  // clipped.
  EXPECT_EQ(checked, 9) << "four labels, three boxes and two radio boxes";
}

TEST_F(GeneralPageTest, PagesOfDevicesTheLibraryNoLongerListsGoAtTheNextUpdate) {
  two_devices(fake);
  add_pages();
  // The device is gone from the fake while its page remains, and the next update must drop that
  // page and its master entry.
  fake.devices.erase(1);  // deleted without a removal notification
  page->UpdateFromBus(fake.bus());
  EXPECT_EQ(frame->device_page_count(), 1);
  EXPECT_EQ(entries(page->master_list()), std::vector<std::string>{"Right"});
}

}  // namespace

namespace {

// The application's reactions over the fake facade (the frame is the application's top window).
class BridgeTest : public GeneralPageTest {
 protected:
  // The event goes straight to the application's handler and is not queued, so its reaction is
  // complete when notify returns.
  void notify(int kind, void* object) {
    wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, object);
    wxGetApp().OnKovaEvent(event);
  }
};

TEST_F(BridgeTest, KindsWithoutAReactionChangeNothingAndCallNothing) {
  two_devices(fake);
  add_pages();
  page->UpdateFromBus(fake.bus());
  const std::string before = vorn::describe_panel();
  fake.forget_calls();
  // -1 lies outside any kind and must be ignored like the listed kinds; the panel description must
  // stay the same.
  for (int kind : {0, 3, 6, 7, 9, 12, 13, 16, -1}) notify(kind, fake.bus());
  EXPECT_TRUE(fake.calls.empty()) << ::testing::PrintToString(fake.calls);
  EXPECT_EQ(vorn::describe_panel(), before);
  // Speaker kinds without an open dialog: nothing either.
  notify(kKovaEventUpdateSpeaker, fake.bus());
  notify(kKovaEventUpdateSpeakerMap, fake.bus());
  EXPECT_TRUE(fake.calls.empty()) << ::testing::PrintToString(fake.calls);
}

TEST_F(BridgeTest, SpeakerKindsReachTheChannelDialogOnlyWhileItIsOpenAndEscapeClosesIt) {
  two_devices(fake);
  add_pages();
  page->UpdateFromBus(fake.bus());
  frame->Show();
  ASSERT_TRUE(wait_gui([&] { return frame->IsShownOnScreen(); }));
  int rows = -1, refreshes = -1;
  std::string title;
  bool escaped = false;
  // Runs inside the dialog's modal loop; a real Escape ends it, a timer gives up after 10 s.
  wxTimer give_up;
  bool gave_up = false;
  give_up.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    gave_up = true;
    if (ChannelConfigDlg* dialog = page->open_dialog()) dialog->EndModal(wxID_ABORT);
  });
  // This is queued before the click; it runs from the dialog's modal loop, when open_dialog is
  // set. If there is no dialog, it returns and the title check fails.
  wxTheApp->CallAfter([&] {
    ChannelConfigDlg* dialog = page->open_dialog();
    if (dialog == nullptr) return;
    title = dialog->GetTitle().utf8_string();
    notify(kKovaEventUpdateSpeaker, fake.bus());
    notify(kKovaEventUpdateSpeakerMap, fake.bus());
    // Read right after the two notifications, while the dialog is still open: one speaker row and
    // two map refreshes are expected.
    rows = dialog->speaker_rows_shown();
    refreshes = dialog->speaker_map_refreshes();
    give_up.StartOnce(10'000);
    // Without a window manager the X server gives the dialog the keyboard only when asked.
    wait_gui([&] { return dialog->IsShownOnScreen(); }, 5);
    std::system("xdotool search --sync --name '^Output Channels Configuration$' windowfocus --sync");
    wxUIActionSimulator input;
    input.Char(WXK_ESCAPE);
    escaped = true;
  });
  // The click is sent through the page's handler, which opens the output dialog with the id
  // kOutputId.
  wxCommandEvent click(wxEVT_BUTTON, GeneralPanel::kOutputId);
  click.SetEventObject(page->output_button());
  page->GetEventHandler()->ProcessEvent(click);  // returns when the modal loop has ended
  give_up.Stop();
  EXPECT_TRUE(escaped);
  EXPECT_FALSE(gave_up) << "Escape did not end the dialog";
  EXPECT_EQ(title, "Output Channels Configuration");
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(page->open_dialog(), nullptr);
  // After the modal loop the dialog is forgotten, so a speaker update finds nothing.
  notify(kKovaEventUpdateSpeaker, fake.bus());  // finds no dialog
  EXPECT_EQ(page->open_dialog(), nullptr);
}

}  // namespace
