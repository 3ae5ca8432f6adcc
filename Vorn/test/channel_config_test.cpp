// The channel dialog over a facade with set speaker masks, maps and channel names, on a machine
// with DirectSound devices of no driver: what it selects and shows, what each choice sends, how
// the library's notifications redraw it, and the DirectSound configuration a layout sets.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/statbox.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channel_config_dlg.h"
#include "direct_sound_config.h"
#include "dsound/emu/Environment.h"
#include "fake_facade.h"
#include "general_panel.h"
#include "globals.h"
#include "gui_wait.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "kova_event.h"
#include "list_events.h"
#include "text.h"
#include "vorn_app.h"
#include "vorn_frame.h"
#include "window_shot.h"

namespace {

// Tests the channel dialog against SpeakerFacade, which holds a mask, an eight-entry map and
// channel names for each side and logs every setter call, inside an emulated kernel process whose
// DirectSound environment can add devices and fail chosen calls. ChannelDialogTest builds the
// frame and facade before each test. After deleting the frame it ends the process and reports each
// kernel allocation still alive as a failure. Most tests open a dialog directly, drive a list with
// select, then compare setter_calls with what the dialog selects or shows. The later tests go
// through the General page with with_open_dialog, so that app notifications reach the dialog.
// Parameterized suites cover opening masks, row routing and SetDirectSoundSpeakerConfig's call
// sequence, and each case is named by its name field.
constexpr char kOutputTitle[] = "Output Channels Configuration";
constexpr char kInputTitle[] = "Input Channels Configuration";
// kOrvaneGuid is the device whose DirectSound configuration the layouts must set; kOtherGuid
// belongs to a card that must be left as it is.
constexpr GUID kOrvaneGuid = com::guid("5A7E0001-0000-4000-8000-000000000001");
constexpr GUID kOtherGuid = com::guid("5A7E0002-0000-4000-8000-000000000002");

// Speaker state per side as the library would hold it, and every call that sets or asks a map.
class SpeakerFacade : public FakeFacade {
 public:
  // One side's state: the mask starts at 0x3 (rows 0 and 1), all eight map positions route to
  // channel 0, and channels starts empty, so the lists fill only once a test sets names.
  struct Side {
    std::uint32_t mask = 0x3;
    std::vector<int> map = std::vector<int>(8, 0);
    std::vector<std::string> channels;
  };
  Side out, in;
  // Every position passed to get_speaker_map, in order and including out-of-range ones, so tests
  // can prove the dialog never reads past position 7.
  std::vector<int> map_positions_asked;
  // Runs as a mask is set; a refusing library keeps the old mask.
  std::function<void()> on_set_speaker;
  // When true, set_speaker still logs the call and runs on_set_speaker, but the mask stays as it
  // was.
  bool refuse_speaker = false;

  // Picks out or in, so each override reads and writes only the side the dialog names.
  Side& side(bool output) { return output ? out : in; }
  std::uint32_t get_speaker(const void*, bool output) override { return side(output).mask; }
  // Logged with the mask in decimal, e.g. "set_speaker out 51". The hook runs before the mask is
  // stored, so it sees the state from before this call.
  void set_speaker(bool output, std::uint32_t mask) override {
    calls.push_back(std::string("set_speaker ") + (output ? "out " : "in ") + std::to_string(mask));
    if (on_set_speaker) on_set_speaker();
    if (!refuse_speaker) side(output).mask = mask;
  }
  // A position outside 0..7 reads as channel 0 instead of indexing past the map.
  int get_speaker_map(bool output, int position) override {
    map_positions_asked.push_back(position);
    return position >= 0 && position < 8 ? side(output).map[size_t(position)] : 0;
  }
  // Logged as, e.g., "set_speaker_map out 3 4"; a position past the map is logged but not stored.
  void set_speaker_map(bool output, int position, int channel) override {
    calls.push_back(std::string("set_speaker_map ") + (output ? "out " : "in ") +
                    std::to_string(position) + " " + std::to_string(channel));
    if (position >= 0 && position < 8) side(output).map[size_t(position)] = channel;
  }
  int get_channel_count(const void*, bool output) override {
    return int(side(output).channels.size());
  }
  // at throws on an index past the names, and snprintf truncates the name to the buffer size the
  // dialog passes.
  void get_channel_name(const void*, bool output, int index, char* buffer, int size) override {
    std::snprintf(buffer, size_t(size), "%s", side(output).channels.at(size_t(index)).c_str());
  }
};

// Builds count names with numbered suffixes, e.g. names(3, "In ") gives "In 0", "In 1" and "In 2".
std::vector<std::string> names(int count, const char* stem) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// With no selection this returns "(none)", so an empty list compares as a plain string.
std::string selected(const wxComboBox* list) {
  const int at = list->GetSelection();
  return at == wxNOT_FOUND ? "(none)" : list->GetString(unsigned(at)).utf8_string();
}

// Indexes of the position rows the dialog currently shows, taken from all kPositions rows.
std::set<int> shown_rows(const ChannelConfigDlg& dialog) {
  std::set<int> rows;
  for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
    if (dialog.position_row_shown(i)) rows.insert(i);
  return rows;
}

// Only the low 18 bits count, matching the dialog's rows; e.g. 0xFFFC0003 gives {0, 1}.
std::set<int> bits(std::uint32_t mask) {
  std::set<int> rows;
  for (int i = 0; i < 18; ++i)
    if (mask & (1u << i)) rows.insert(i);
  return rows;
}

class ChannelDialogTest : public ::testing::Test {
 protected:
  // g_kova points at the facade before the frame is made, so the frame and its General page use it
  // from the start. The 12 output and 10 input names make the two sides' lists differ in length.
  // "Other Card" is a DirectSound device that no layout may change.
  void SetUp() override {
    g_kova = &fake;
    frame = new VornFrame("Orvane Firewire Control Panel");
    wxTheApp->SetTopWindow(frame);
    fake.devices[1] = {0x0001000200030001ull, "Left", 0x7F};
    fake.out.channels = names(12, "Out ");
    fake.in.channels = names(10, "In ");
    environment().add_device({kOtherGuid, "Other Card", DSSPEAKER_STEREO});
  }
  // The order matters: the frame goes while the process is alive, the process scope ends before
  // the process is destroyed, and only then does kernel.teardown list what was never freed.
  void TearDown() override {
    wxTheApp->SetTopWindow(nullptr);
    delete frame;
    g_kova = nullptr;
    acting.reset();
    kernel.destroy_process(process);
    scope.reset();
    for (const auto& leak : kernel.teardown())
      ADD_FAILURE() << "leaked '" << leak.tag << "' " << leak.bytes << " bytes";
  }

  dsound::Environment& environment() { return dsound::Environment::of(kernel); }
  // Keeps only calls that start with "set_" (rfind at 0 is a prefix test) and drops anything else
  // the facade logs.
  std::vector<std::string> setter_calls() const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls)
      if (call.rfind("set_", 0) == 0) out.push_back(call);
    return out;
  }
  // A dialog that is not the General page's open one (no notification reaches it).
  std::unique_ptr<ChannelConfigDlg> open(const char* title = kOutputTitle) {
    auto dialog = std::make_unique<ChannelConfigDlg>(frame, title);
    return dialog;
  }
  // Hands the event straight to the app's handler, the way a library notification arrives,
  // carrying kind and object.
  void notify(int kind, void* object) {
    wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, object);
    wxGetApp().OnKovaEvent(event);
  }
  // Opens the General page's dialog for a side, runs `inside` within its modal loop, then closes
  // it with its Close button.
  void with_open_dialog(bool output, const std::function<void(ChannelConfigDlg&)>& inside) {
    bool ran = false;
    // The queued body runs from the event loop that the dialog's modal run pumps; by then
    // open_dialog returns the open dialog.
    wxTheApp->CallAfter([&] {
      ChannelConfigDlg* dialog = g_general->open_dialog();
      // With no dialog open, the body returns without closing anything and ran stays false, which
      // fails the check below.
      if (dialog == nullptr) return;
      ran = true;
      inside(*dialog);
      // A wxID_OK button event is the Close button; processing it ends the modal loop, so the
      // click below returns.
      wxCommandEvent close(wxEVT_BUTTON, wxID_OK);
      dialog->GetEventHandler()->ProcessEvent(close);
    });
    wxCommandEvent click(wxEVT_BUTTON, output ? GeneralPanel::kOutputId : GeneralPanel::kInputId);
    g_general->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(ran);
    // Once closed, the General page must no longer hold the dialog.
    EXPECT_EQ(g_general->open_dialog(), nullptr);
  }

  // The kernel is declared first so that it outlives everything built on it. The scopes are
  // optional so TearDown can end them in its own order, and process is created after the thread
  // scope exists.
  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "gui"};
  kern::Process& process = kernel.create_process("Vorn");
  std::optional<kern::ProcessScope> acting{std::in_place, process};
  SpeakerFacade fake;
  VornFrame* frame = nullptr;
};

// layout is the expected selected text ("(none)" when no layout matches), rows are the rows
// expected shown, and box is whether the position box shows.
struct OpeningCase {
  const char* name;
  std::uint32_t mask;
  const char* layout;
  std::set<int> rows;
  bool box;
};

// Lets gtest print a case by its name.
void PrintTo(const OpeningCase& c, std::ostream* out) {
  *out << c.name;
}

class OpeningTest : public ChannelDialogTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(OpeningTest, TheSideMaskSelectsTheFirstLayoutWithItAndShowsTheRowsOfItsBits) {
  const OpeningCase& c = GetParam();
  for (bool output : {true, false}) {
    SCOPED_TRACE(output ? "output" : "input");
    fake.side(output).mask = c.mask;
    fake.side(!output).mask = 0x4;  // the other side's mask must not count
    auto dialog = open(output ? kOutputTitle : kInputTitle);
    EXPECT_EQ(dialog->output(), output);
    EXPECT_TRUE(dialog->speaker_config_list()->IsEnabled());
    EXPECT_EQ(selected(dialog->speaker_config_list()), c.layout);
    // All ten layouts are listed, whatever the mask.
    EXPECT_EQ(dialog->speaker_config_list()->GetCount(), 10u);
    EXPECT_EQ(dialog->position_box_shown(), c.box);
    EXPECT_EQ(shown_rows(*dialog), c.box ? c.rows : std::set<int>{});
    // Every row lists all of its side's channels, even when the row is hidden: 12 for output, 10
    // for input.
    for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
      EXPECT_EQ(dialog->channel_list(i)->GetCount(), fake.side(output).channels.size());
    EXPECT_EQ(dialog->channel_list(0)->GetString(1), output ? "Out 1" : "In 1");
  }
  // Opening only reads, so no setter may be called.
  EXPECT_TRUE(setter_calls().empty()) << ::testing::PrintToString(fake.calls);
}

// 0xFF is the mask of both "7.1" and "7.1 wide" (list row 9), and the earlier row wins. 0x60F
// matches no layout, yet its bits still show rows 0-3, 9 and 10. A mask of 0 selects "direct" and
// hides the box.
INSTANTIATE_TEST_SUITE_P(
    Masks, OpeningTest,
    ::testing::Values(
        OpeningCase{"FivePointOne", 0x3F, "5.1", {0, 1, 2, 3, 4, 5}, true},
        OpeningCase{"SharedMaskIsSevenPointOne", 0xFF, "7.1", bits(0xFF), true},
        OpeningCase{
            "SevenPointOneSurround", 0x63F, "7.1 surround", {0, 1, 2, 3, 4, 5, 9, 10}, true},
        OpeningCase{"UnlistedMaskKeepsItsRows", 0x60F, "(none)", {0, 1, 2, 3, 9, 10}, true},
        OpeningCase{"HighBitsIgnored", 0xFFFC0003, "(none)", {0, 1}, true},
        OpeningCase{"DirectHidesTheBox", 0x0, "direct", {}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ChannelDialogTest, WithoutABusTheLayoutListIsDisabledAndAllRowsStayEmptyAndShown) {
  fake.bus_listed = false;
  for (const char* title : {kOutputTitle, kInputTitle}) {
    auto dialog = open(title);
    EXPECT_FALSE(dialog->speaker_config_list()->IsEnabled());
    EXPECT_EQ(selected(dialog->speaker_config_list()), "(none)");
    EXPECT_TRUE(dialog->position_box_shown());
    EXPECT_EQ(shown_rows(*dialog).size(), 18u);
    for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
      EXPECT_EQ(dialog->channel_list(i)->GetCount(), 0u);
    // A choice without a bus sends nothing.
    dialog->channel_list(0)->Append("stray");
    // Appending "stray" gives row 0 something to choose, since without a bus every list is empty.
    select(dialog->channel_list(0), 0);
  }
  EXPECT_TRUE(setter_calls().empty()) << ::testing::PrintToString(fake.calls);
  // Without a bus the map is never read either.
  EXPECT_TRUE(fake.map_positions_asked.empty());
}

TEST_F(ChannelDialogTest, TheBoxLabelAndTheSideFollowTheTitle) {
  auto output = open(kOutputTitle);
  auto input = open(kInputTitle);
  // Any title other than the exact output title gives an input dialog.
  auto other = open("Anything Else");
  EXPECT_TRUE(output->output());
  EXPECT_FALSE(input->output());
  EXPECT_FALSE(other->output());
  // Returns the label of the first static box among the dialog's direct children, or "(no box)".
  auto label = [](ChannelConfigDlg& d) {
    for (wxWindow* child : d.GetChildren())
      if (auto* box = dynamic_cast<wxStaticBox*>(child)) return box->GetLabel().utf8_string();
    return std::string("(no box)");
  };
  EXPECT_EQ(label(*output), "Speaker Location Config:");
  EXPECT_EQ(label(*input), "Microphone Location Config:");
  EXPECT_EQ(output->GetTitle(), kOutputTitle);
}

// sent is the exact setter log expected after choosing channel in row; it is empty when nothing
// may be sent.
struct RoutingCase {
  const char* name;
  std::uint32_t mask;
  int row;
  int channel;
  std::vector<std::string> sent;
};

void PrintTo(const RoutingCase& c, std::ostream* out) {
  *out << c.name;
}

class RoutingTest : public ChannelDialogTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, AChannelChosenInARowIsSentForThatRowsPlaceAmongTheMasksBits) {
  const RoutingCase& c = GetParam();
  fake.out.mask = c.mask;
  // 18 names make every chosen index up to 17 a valid channel.
  fake.out.channels = names(18, "Out ");
  auto dialog = open();
  // Drops the calls made while opening, so only the choice's calls are compared.
  fake.forget_calls();
  select(dialog->channel_list(c.row), c.channel);
  EXPECT_EQ(setter_calls(), c.sent);
  // The row then shows what the library holds.
  EXPECT_EQ(dialog->channel_list(c.row)->GetSelection(), c.sent.empty() ? wxNOT_FOUND : c.channel);
  // Whatever row is chosen, the dialog must never read the map past position 7.
  for (int position : fake.map_positions_asked) EXPECT_LT(position, 8);
}

// A row's map position is its rank among the mask's set bits. For 0x107 the bits are 0, 1, 2 and
// 8, so row 8 is the fourth and maps to position 3. With all 18 bits set, rank equals index: row 7
// maps to 7, while rows 8 and 17 would fall past the eight-entry map and send nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, RoutingTest,
    ::testing::Values(
        RoutingCase{"LowFrequencyOfFivePointOne", 0x3F, 3, 4, {"set_speaker_map out 3 4"}},
        RoutingCase{"RearCenterOfSurround", 0x107, 8, 2, {"set_speaker_map out 3 2"}},
        RoutingCase{"FrontLeft", 0x3F, 0, 11, {"set_speaker_map out 0 11"}},
        RoutingCase{"EighthPositionOfAllBits", 0x3FFFF, 7, 5, {"set_speaker_map out 7 5"}},
        RoutingCase{"NinthPositionIsNotMapped", 0x3FFFF, 8, 5, {}},
        RoutingCase{"LastRowOfAllBitsSendsNothing", 0x3FFFF, 17, 1, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ChannelDialogTest, RoutedIndexesOutsideTheListAndPositionsPastEightShowNoSelection) {
  fake.out.mask = 0x3FFFF;
  fake.out.channels = names(6, "Out ");
  // With six channels, 6, -1 and 1000 are all outside the list, so rows 1, 2 and 5 show no
  // selection. Rows 8-17 have no map position and also show none.
  fake.out.map = {5, 6, -1, 0, 2, 1000, 3, 4};
  auto dialog = open();
  const std::vector<int> expected = {5, wxNOT_FOUND, wxNOT_FOUND, 0, 2, wxNOT_FOUND, 3, 4};
  for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
    EXPECT_EQ(dialog->channel_list(i)->GetSelection(), i < 8 ? expected[size_t(i)] : wxNOT_FOUND)
        << "row " << i;
  // Each of positions 0-7 is read, and none beyond.
  EXPECT_EQ(std::set<int>(fake.map_positions_asked.begin(), fake.map_positions_asked.end()),
            (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(setter_calls().empty()) << ::testing::PrintToString(fake.calls);
}

TEST_F(ChannelDialogTest, ALayoutSetsTheDirectSoundConfigurationAndThenTheMaskOfEitherSide) {
  // The description differs in case from the name the dialog looks for and still matches.
  environment().add_device({kOrvaneGuid, "ORVANE FIREWIRE", DSSPEAKER_STEREO});
  // Entry i is the DirectSound configuration for kSpeakerConfigs[i]; three rows share
  // DSSPEAKER_7POINT1.
  const DWORD expected[kSpeakerConfigCount] = {
      DSSPEAKER_DIRECTOUT,        DSSPEAKER_MONO,    DSSPEAKER_STEREO,  DSSPEAKER_QUAD,
      DSSPEAKER_SURROUND,         DSSPEAKER_5POINT1, DSSPEAKER_7POINT1, DSSPEAKER_7POINT1,
      DSSPEAKER_7POINT1_SURROUND, DSSPEAKER_7POINT1};
  for (bool output : {true, false}) {
    auto dialog = open(output ? kOutputTitle : kInputTitle);
    for (int row = 0; row < kSpeakerConfigCount; ++row) {
      SCOPED_TRACE(kSpeakerConfigs[row].name);
      // Checks the mapping itself before the dialog uses it.
      EXPECT_EQ(direct_sound_config_of(kSpeakerConfigs[row].mask), expected[row]);
      fake.forget_calls();
      select(dialog->speaker_config_list(), row);
      EXPECT_EQ(environment().fake_speaker_config(kOrvaneGuid), expected[row]);
      // Each choice makes exactly one setter call: the chosen row's mask for the dialog's side.
      EXPECT_EQ(setter_calls(),
                std::vector<std::string>{std::string("set_speaker ") + (output ? "out " : "in ") +
                                         std::to_string(kSpeakerConfigs[row].mask)});
    }
  }
  // A mask with no listed layout has no DirectSound configuration.
  EXPECT_EQ(direct_sound_config_of(0x60F), std::nullopt);
  // The other card is never touched.
  EXPECT_EQ(environment().fake_speaker_config(kOtherGuid), DSSPEAKER_STEREO);
}

TEST_F(ChannelDialogTest, TheMaskIsSentWhenDirectSoundHasNoSuchDeviceOrFails) {
  environment().fail(dsound::Call::Enumerate, DSERR_GENERIC);
  auto dialog = open();
  select(dialog->speaker_config_list(), 3);
  // S_OK clears the failure, so the enumeration succeeds but finds only "Other Card".
  environment().fail(dsound::Call::Enumerate, S_OK);
  select(dialog->speaker_config_list(), 5);  // only "Other Card": no device matches
  // 51 is 0x33, the mask of list row 3, and 63 is 0x3F, the mask of row 5; both are sent although
  // DirectSound set nothing.
  EXPECT_EQ(setter_calls(), (std::vector<std::string>{"set_speaker out 51", "set_speaker out 63"}));
  // No device object is created in either case.
  for (const std::string& call : environment().calls())
    EXPECT_EQ(call.rfind("DirectSoundCreate", 0), std::string::npos) << call;
}

TEST_F(ChannelDialogTest, DirectSoundIsSetFirstAndKeptWhenTheDriverRefusesTheInputMask) {
  environment().add_device({kOrvaneGuid, "Orvane Firewire", DSSPEAKER_STEREO});
  fake.in.mask = 0x3;
  fake.refuse_speaker = true;  // as under a parameter lock
  std::optional<DWORD> at_set;
  // Records the DirectSound configuration at the moment the mask is sent, which proves DirectSound
  // was set first.
  fake.on_set_speaker = [&] { at_set = environment().fake_speaker_config(kOrvaneGuid); };
  auto dialog = open(kInputTitle);
  select(dialog->speaker_config_list(), 3);
  EXPECT_EQ(at_set, DSSPEAKER_QUAD);
  EXPECT_EQ(environment().fake_speaker_config(kOrvaneGuid), DSSPEAKER_QUAD);
  // The refused mask stays 0x3, while DirectSound keeps QUAD rather than being set back.
  EXPECT_EQ(fake.in.mask, 0x3u);
  EXPECT_EQ(setter_calls(), std::vector<std::string>{"set_speaker in 51"});
}

// failure, when present, makes that DirectSound call return the given code; result is what
// SetDirectSoundSpeakerConfig must return for wanted.
struct DirectSoundCase {
  const char* name;
  std::vector<dsound::FakeDevice> devices;
  std::optional<std::pair<dsound::Call, HRESULT>> failure;
  DWORD wanted;
  HRESULT result;
  std::vector<std::string> calls;  // after the enumeration
  DWORD config_after;              // of the first device
};

void PrintTo(const DirectSoundCase& c, std::ostream* out) {
  *out << c.name;
}

class DirectSoundConfigTest : public ChannelDialogTest,
                              public ::testing::WithParamInterface<DirectSoundCase> {
 protected:
  // This replaces the fixture's SetUp entirely, so no frame is made, g_kova is not set, and the
  // environment holds only the case's devices.
  void SetUp() override {}  // no other device
};

// The log entry expected when the matching device is created by its GUID.
const std::string kCreate = "DirectSoundCreate " + com::to_string(kOrvaneGuid);

TEST_P(DirectSoundConfigTest, TheOrvaneDeviceIsFoundByItsDescriptionAndSetOnlyWhenItDiffers) {
  const DirectSoundCase& c = GetParam();
  for (const dsound::FakeDevice& device : c.devices) environment().add_device(device);
  if (c.failure) environment().fail(c.failure->first, c.failure->second);
  EXPECT_EQ(SetDirectSoundSpeakerConfig(c.wanted), c.result);
  std::vector<std::string> calls = environment().calls();
  ASSERT_FALSE(calls.empty());
  // Enumeration is the first call every case checks, failing ones included, so it is checked and
  // then dropped before the rest are compared.
  EXPECT_EQ(calls.front(), "DirectSoundEnumerateA");
  calls.erase(calls.begin());
  EXPECT_EQ(calls, c.calls);
  // With no devices there is no configuration to check.
  if (!c.devices.empty()) {
    EXPECT_EQ(environment().fake_speaker_config(c.devices.front().guid), c.config_after);
  }
}

// "SameLayoutWithGeometryIsLeft" keeps 0x00050003 because only the low part, 3, is compared with
// the wanted 3, so nothing is set. A description must match whole, ignoring case, and only the
// first match is created. A failed Get or Set still ends in Release, a failed create has nothing
// to release, and each failing code is returned as is.
INSTANTIATE_TEST_SUITE_P(
    Devices, DirectSoundConfigTest,
    ::testing::Values(
        DirectSoundCase{"DifferentLayoutIsSet",
                        {{kOrvaneGuid, "ORVANE FIREWIRE", 4}},
                        {},
                        3,
                        DS_OK,
                        {kCreate, "GetSpeakerConfig", "SetSpeakerConfig 0x00000003", "Release"},
                        3},
        DirectSoundCase{"SameLayoutWithGeometryIsLeft",
                        {{kOrvaneGuid, "Orvane Firewire", 0x00050003}},
                        {},
                        3,
                        DS_OK,
                        {kCreate, "GetSpeakerConfig", "Release"},
                        0x00050003},
        DirectSoundCase{"NoMatchingDevice",
                        {{kOtherGuid, "Orvane Firewire Audio", 4}},
                        {},
                        3,
                        DSERR_NODRIVER,
                        {},
                        4},
        DirectSoundCase{"NoDeviceAtAll", {}, {}, 3, DSERR_NODRIVER, {}, 0},
        DirectSoundCase{"FirstMatchWins",
                        {{kOrvaneGuid, "orvane firewire", 4}, {kOtherGuid, "Orvane Firewire", 4}},
                        {},
                        6,
                        DS_OK,
                        {kCreate, "GetSpeakerConfig", "SetSpeakerConfig 0x00000006", "Release"},
                        6},
        DirectSoundCase{"EnumerationFails",
                        {{kOrvaneGuid, "Orvane Firewire", 4}},
                        std::pair{dsound::Call::Enumerate, HRESULT(0x88780078)},
                        3,
                        HRESULT(0x88780078),
                        {},
                        4},
        DirectSoundCase{"CreateFails",
                        {{kOrvaneGuid, "Orvane Firewire", 4}},
                        std::pair{dsound::Call::Create, E_OUTOFMEMORY},
                        3,
                        E_OUTOFMEMORY,
                        {kCreate},
                        4},
        DirectSoundCase{"GetFailsAndTheObjectIsReleased",
                        {{kOrvaneGuid, "Orvane Firewire", 4}},
                        std::pair{dsound::Call::GetSpeakerConfig, DSERR_GENERIC},
                        3,
                        DSERR_GENERIC,
                        {kCreate, "GetSpeakerConfig", "Release"},
                        4},
        DirectSoundCase{"SetFailsWithItsCode",
                        {{kOrvaneGuid, "Orvane Firewire", 4}},
                        std::pair{dsound::Call::SetSpeakerConfig, DSERR_GENERIC},
                        3,
                        DSERR_GENERIC,
                        {kCreate, "GetSpeakerConfig", "SetSpeakerConfig 0x00000003", "Release"},
                        4}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- while the General page has it open --------------------------------------------------------

TEST_F(ChannelDialogTest,
       DirectHidesTheBoxOnlyAfterTheSpeakerNotificationAndTheListKeepsTheChoice) {
  fake.out.mask = 0xFF;
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.speaker_config_list()), "7.1");
    select(dialog.speaker_config_list(), 9);  // "7.1 wide": the same mask
    // The facade's bus is the notification's object.
    notify(kKovaEventUpdateSpeaker, fake.bus());
    // After the notification the list keeps "7.1 wide" rather than going back to "7.1", the first
    // row for 0xFF.
    EXPECT_EQ(selected(dialog.speaker_config_list()), "7.1 wide");
    EXPECT_EQ(shown_rows(dialog), bits(0xFF));

    // Choosing "direct" sends mask 0, but the box stays shown until the notification reports the
    // new mask.
    select(dialog.speaker_config_list(), 0);
    EXPECT_TRUE(dialog.position_box_shown());
    notify(kKovaEventUpdateSpeaker, fake.bus());
    EXPECT_FALSE(dialog.position_box_shown());

    select(dialog.speaker_config_list(), 5);
    notify(kKovaEventUpdateSpeaker, fake.bus());
    EXPECT_TRUE(dialog.position_box_shown());
    EXPECT_EQ(shown_rows(dialog), bits(0x3F));
  });
  // Opened again, the shared mask selects its first row.
  fake.out.mask = 0xFF;
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.speaker_config_list()), "7.1");
  });
}

TEST_F(ChannelDialogTest, TheMapNotificationReselectsTheRoutedChannels) {
  // 0x33 has bits 0, 1, 4 and 5, so rows 0, 1, 4 and 5 take positions 0-3; row 5 reads position 3,
  // which is "In 3".
  fake.in.mask = 0x33;
  fake.in.map = {0, 1, 2, 3, 0, 0, 0, 0};
  with_open_dialog(false, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.channel_list(5)), "In 3");
    // Only the facade changes here; the dialog learns of it through the notification alone.
    fake.in.map = {9, 8, 7, 6, 0, 0, 0, 0};
    notify(kKovaEventUpdateSpeakerMap, fake.bus());
    EXPECT_EQ(selected(dialog.channel_list(0)), "In 9");
    EXPECT_EQ(selected(dialog.channel_list(1)), "In 8");
    EXPECT_EQ(selected(dialog.channel_list(4)), "In 7");
    EXPECT_EQ(selected(dialog.channel_list(5)), "In 6");
    // A row outside the mask keeps what it showed.
    EXPECT_EQ(selected(dialog.channel_list(2)), "(none)");
  });
  EXPECT_TRUE(setter_calls().empty()) << ::testing::PrintToString(fake.calls);
}

TEST_F(ChannelDialogTest, ADeviceThatComesOrGoesWhileOpenRefillsTheListsBeforeTheyAreUsed) {
  fake.out.mask = 0x3;
  fake.out.channels = names(4, "Old ");
  fake.out.map = {1, 3, 0, 0, 0, 0, 0, 0};
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.channel_list(1)), "Old 3");
    // A second device brings its channels in front of the first one's.
    fake.devices[2] = {0x0001000200030002ull, "Right", 0x7F};
    fake.out.channels = {"New 0", "New 1", "Old 0", "Old 1", "Old 2", "Old 3"};
    // The new map indexes the six-name list: row 0 gets 3 ("Old 1") and row 1 gets 5 ("Old 3"),
    // the same channel row 1 showed before.
    fake.out.map = {3, 5, 0, 0, 0, 0, 0, 0};
    notify(kKovaEventDeviceArrival, fake.device_handle(2));
    EXPECT_EQ(dialog.channel_list(1)->GetCount(), 6u);
    EXPECT_EQ(selected(dialog.channel_list(0)), "Old 1");
    EXPECT_EQ(selected(dialog.channel_list(1)), "Old 3");
    fake.forget_calls();
    // Index 4 of the refilled list ("Old 2") is what gets sent, so choices use the new list's
    // indexes.
    select(dialog.channel_list(0), 4);
    EXPECT_EQ(setter_calls(), std::vector<std::string>{"set_speaker_map out 0 4"});

    // It leaves again.
    fake.out.channels = names(4, "Old ");
    fake.out.map = {2, 3, 0, 0, 0, 0, 0, 0};
    notify(kKovaEventDeviceRemoval, fake.device_handle(2));
    // Even row 17, hidden under mask 0x3, is refilled.
    EXPECT_EQ(dialog.channel_list(17)->GetCount(), 4u);
    EXPECT_EQ(selected(dialog.channel_list(0)), "Old 2");
  });
}

// The dialog as the user sees it, in four states; and the Close button and Escape, really pressed.
TEST_F(ChannelDialogTest, ScreenshotsAndRealKeys) {
  struct Shot {
    const char* file;
    std::function<void()> setup;
  };
  // The setups build on each other: the 7.1 and direct shots keep the 5.1 map, and the no-bus
  // shot's change is undone after the loop.
  const Shot shots[] = {
      {"channel-dialog-5.1.png",
       [&] {
         fake.out.mask = 0x3F;
         fake.out.map = {0, 1, 2, 3, 4, 5, 0, 0};
       }},
      {"channel-dialog-7.1.png", [&] { fake.out.mask = 0xFF; }},
      {"channel-dialog-direct.png", [&] { fake.out.mask = 0; }},
      {"channel-dialog-no-bus.png", [&] { fake.bus_listed = false; }},
  };
  for (const Shot& shot : shots) {
    shot.setup();
    auto dialog = open();
    dialog->Show();
    ASSERT_TRUE(wait_gui([&] { return dialog->IsShownOnScreen(); }));
    // A predicate that never holds just spends 0.3 s in the event loop, so the dialog has painted
    // before the shot is saved.
    wait_gui([] { return false; }, 0.3);
    EXPECT_TRUE(save_window_shot(*dialog, std::string(VORN_ARTEFACTS "/") + shot.file));
    dialog->Hide();
  }
  // Restores the bus the last shot removed, for the key tests below.
  fake.bus_listed = true;

  for (bool escape : {true, false}) {
    auto dialog = open();
    // If the key or click is lost, the timer ends the modal loop after ten seconds with
    // wxID_ABORT, which fails the check instead of hanging the test.
    wxTimer give_up;
    give_up.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog->EndModal(wxID_ABORT); });
    // Runs from within ShowModal below, once its loop is pumping events.
    wxTheApp->CallAfter([&] {
      give_up.StartOnce(10'000);
      wait_gui([&] { return dialog->IsShownOnScreen(); }, 5);
      // xdotool focuses the window whose title is exactly the output title (the pattern is
      // anchored), and --sync waits until it has focus, so the simulated input reaches the dialog.
      std::system((std::string("xdotool search --onlyvisible --sync --name '^") + kOutputTitle +
                   "$' windowfocus --sync")
                      .c_str());
      wxUIActionSimulator input;
      if (escape) {
        input.Char(WXK_ESCAPE);
      } else {
        // The Close button, clicked where it is on the screen.
        wxWindow* close = dialog->FindWindow(wxID_OK);
        // Aims 5 pixels inside the button's top-left corner so the click lands on it.
        input.MouseMove(close->GetScreenRect().GetPosition() + wxPoint(5, 5));
        input.MouseClick();
      }
    });
    const int code = dialog->ShowModal();
    give_up.Stop();
    // Escape ends the dialog with wxID_CANCEL and the Close button with wxID_OK.
    EXPECT_EQ(code, escape ? wxID_CANCEL : wxID_OK);
  }
}

}  // namespace
