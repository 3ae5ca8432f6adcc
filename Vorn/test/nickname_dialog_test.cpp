// The nickname dialog over a fake facade: what each way out of it sends and shows, a failing
// rename, and devices that come and go while it is open.
#include <wx/combobox.h>

#include <stdexcept>

#include "frame_fixture.h"
#include "kova/guid64.h"
#include "kova/vendors.h"
#include "text.h"
#include "vesk/exception.h"

namespace {

// Two devices are created and each device arrival is notified before the bus arrival, so every
// test starts with pages for Left and Right.
class NicknameDialogTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    fake.devices[1] = {kova::make_guid(kVendorIdOrvane, 1, kModelTamberlo, 1), "Left", 0x7F};
    fake.devices[2] = {kova::make_guid(kVendorIdOrvane, 1, kModelQuel, 2), "Right", 0x7F};
    for (int key : {1, 2}) notify_now(kKovaEventDeviceArrival, fake.device_handle(key));
    notify_now(kKovaEventBusArrival, fake.bus());
  }
  // The entries are read back through to_library, so names compare as bytes.
  std::vector<std::string> masters() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < g_general->master_list()->GetCount(); ++i)
      out.push_back(to_library(g_general->master_list()->GetString(i)));
    return out;
  }
};

// 70 bytes, longer than the 64 the page is expected to keep.
const std::string kSeventy(70, 'n');

// renames counts the rename attempts that reach the fake; messages are the texts the recorder saw;
// code is how the dialog ended.
struct NicknameCase {
  const char* name;
  std::function<void(ChangeNicknameDialog&)> act;
  // When set, it runs inside set_nickname, and whatever it throws reaches the panel.
  std::function<void()> failure;  // inside set_nickname
  int renames;
  std::vector<std::string> messages;
  int code;
  std::string tab;  // the page's text afterwards (and its master entry)
};

void PrintTo(const NicknameCase& c, std::ostream* out) { *out << c.name; }

// Throws the library's own exception type, whose description, "Device operation timeout", is the
// message expected.
void fail_like_the_library() {
  throw vesk::kova::xptn_device_timeout(__FILE__, __LINE__, "set_nickname",
                                        vesk::kova::xptn_device_timeout::kDescription,
                                        vesk::kova::xptn_device_timeout::kClassPath);
}

// Pressing OK without an edit ends the dialog as wxID_CANCEL and sends nothing.
const NicknameCase kNicknameCases[] = {
    {"OkWithoutAnEditSendsNothing",
     [](ChangeNicknameDialog& d) { press(d, wxID_OK); }, {}, 0, {}, wxID_CANCEL, "Left"},
    {"TheSameTextRetypedIsAnEdit",
     [](ChangeNicknameDialog& d) {
       // Retyping the same text counts as an edit, so one rename is sent and the code is wxID_OK.
       edit(d, "Left");
       press(d, wxID_OK);
     },
     {}, 1, {}, wxID_OK, "Left"},
    {"CancelAfterAnEditSendsNothing",
     [](ChangeNicknameDialog& d) {
       edit(d, "Studio B");
       press(d, wxID_CANCEL);
     },
     {}, 0, {}, wxID_CANCEL, "Left"},
    {"AnEmptiedNameIsRefusedAndTheDialogStaysOpen",
     [](ChangeNicknameDialog& d) {
       // OK and Enter are each refused with the message, so it appears twice, and the dialog stays
       // open until Cancel.
       edit(d, "");
       press(d, wxID_OK);
       press_enter(d);
       EXPECT_TRUE(d.IsModal()) << "still open";
       press(d, wxID_CANCEL);
     },
     {}, 0, {"Nickname must not be zero length.", "Nickname must not be zero length."},
     wxID_CANCEL, "Left"},
    {"ANewNameWithOk",
     [](ChangeNicknameDialog& d) {
       edit(d, "Studio B");
       press(d, wxID_OK);
     },
     {}, 1, {}, wxID_OK, "Studio B"},
    {"ANewNameWithEnterInTheField",
     [](ChangeNicknameDialog& d) {
       // Enter in the field acts like OK.
       edit(d, "Studio B");
       press_enter(d);
     },
     {}, 1, {}, wxID_OK, "Studio B"},
    {"ThePageShowsWhatTheLibraryKept",
     [](ChangeNicknameDialog& d) {
       // All 70 bytes are sent; the tab and the master entry show only the first 64.
       edit(d, kSeventy);
       press(d, wxID_OK);
     },
     {}, 1, {}, wxID_OK, kSeventy.substr(0, 64)},
    {"ALibraryFailureIsShownAndTheProgramGoesOn",
     [](ChangeNicknameDialog& d) {
       // The rename is tried once and the failure is shown; the dialog still ends with OK and the
       // tab keeps "Left".
       edit(d, "Studio B");
       press(d, wxID_OK);
     },
     fail_like_the_library, 1, {"Device operation timeout"}, wxID_OK, "Left"},
    {"AStandardFailureIsShownAndTheProgramGoesOn",
     [](ChangeNicknameDialog& d) {
       edit(d, "Studio B");
       press_enter(d);
     },
     [] { throw std::runtime_error("no bus"); }, 1, {"no bus"}, wxID_OK, "Left"},
};

class NicknameCases : public NicknameDialogTest, public ::testing::WithParamInterface<NicknameCase> {};

TEST_P(NicknameCases, SendShowAndEndAsTheUserChose) {
  const NicknameCase& c = GetParam();
  // The failure is set before the dialog opens, so set_nickname finds it.
  fake.nickname_failure = c.failure;
  DevicePanel* page = page_of(1);
  fake.forget_calls();
  change_nickname(page, c.act);
  EXPECT_EQ(fake.renames, c.renames);
  EXPECT_EQ(recorder.messages, c.messages);
  EXPECT_EQ(recorder.nickname_code, c.code);
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", c.tab, "Right"}));
  EXPECT_EQ(to_library(page->nickname()), c.tab);
  // The master entries run in the reverse of page order, so device 1's name comes after "Right".
  EXPECT_EQ(masters(), (std::vector<std::string>{"Right", c.tab}));
  // The General page is refilled exactly when the dialog ended with OK.
  const bool refilled = std::find(fake.calls.begin(), fake.calls.end(), "get_bus") != fake.calls.end();
  EXPECT_EQ(refilled, c.code == wxID_OK);
  // The dialog pointer is cleared only once pending events have run.
  pump_gui();
  EXPECT_EQ(page->nickname_dialog(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, NicknameCases, ::testing::ValuesIn(kNicknameCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The ways the device's page can go while its dialog is open: its removal handled, an update
// handled while the removal still waits (the General page drops pages of devices that left), a
// removal handled while the empty-name message is up; OK pressed while the removal still waits.
enum class Leaving {
  kRemovalHandled,
  kUpdateBeforeTheRemoval,
  kUnderTheEmptyNameMessage,
  kOkWhileTheRemovalWaits
};

// Each case makes device 1 leave while its dialog is open, in one of the four ways the enum lists.
class LeavingCases : public NicknameDialogTest, public ::testing::WithParamInterface<Leaving> {
 protected:
  void leave(ChangeNicknameDialog& dialog) {
    switch (GetParam()) {
      case Leaving::kRemovalHandled:
        device_leaves(1);
        pump_gui();
        break;
      case Leaving::kUpdateBeforeTheRemoval:
        // The master update is handled at once, before the queued removal, so the General page
        // drops the page of the device that left.
        device_leaves(1);
        notify_now(kKovaEventUpdateMaster, fake.bus());
        pump_gui();
        break;
      case Leaving::kUnderTheEmptyNameMessage:
        // The hook runs while the empty-name message is up, so the removal is handled inside that
        // message's loop.
        recorder.on_message = [this] {
          device_leaves(1);
          pump_gui();
        };
        edit(dialog, "");
        press(dialog, wxID_OK);
        break;
      case Leaving::kOkWhileTheRemovalWaits:
        // The removal is only queued here, so OK is pressed while the page is still there.
        device_leaves(1);
        edit(dialog, "Studio B");
        press(dialog, wxID_OK);
        break;
    }
  }
};

TEST_P(LeavingCases, EndTheDialogAndThePageGoesOnlyAfterTheHandler) {
  DevicePanel* page = page_of(1);
  std::string trace;
  ::testing::internal::CaptureStdout();
  change_nickname(page, [&](ChangeNicknameDialog& dialog) {
    leave(dialog);
    // Were it still open, this would rename the device through its freed handle.
    if (dialog.IsModal()) {
      edit(dialog, "Studio B");
      press(dialog, wxID_OK);
    }
  });
  // The handler has returned: a removal handled in the dialog's loop has taken the tab out at
  // once (the last case's removal may still wait), but nothing has destroyed the page yet.
  const bool tab_gone = g_book->FindPage(page) == wxNOT_FOUND;
  trace = ::testing::internal::GetCapturedStdout();
  if (GetParam() != Leaving::kOkWhileTheRemovalWaits) {
    EXPECT_TRUE(tab_gone);
  }
  // The page must not be destroyed while its own button handler is still on the stack.
  EXPECT_EQ(trace.find("DevicePanel Destructor"), std::string::npos) << "not under its handler";
  // Every case ends as Cancel, the OK case included, so nothing is renamed.
  EXPECT_EQ(recorder.nickname_code, wxID_CANCEL);
  ::testing::internal::CaptureStdout();
  // Two pumps: the queued removal, then the page's deferred destruction, which must print its
  // destructor line exactly once.
  pump_gui();
  pump_gui();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DevicePanel Destructor\n");
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Right"}));
  EXPECT_EQ(masters(), std::vector<std::string>{"Right"});
  EXPECT_EQ(fake.renames, 0);
  // late_uses lists any use of the device's handle after the device left; it must stay empty.
  EXPECT_TRUE(fake.late_uses.empty()) << ::testing::PrintToString(fake.late_uses);
}

std::string leaving_name(const ::testing::TestParamInfo<Leaving>& info) {
  switch (info.param) {
    case Leaving::kRemovalHandled: return "RemovalHandled";
    case Leaving::kUpdateBeforeTheRemoval: return "UpdateBeforeTheRemoval";
    case Leaving::kUnderTheEmptyNameMessage: return "UnderTheEmptyNameMessage";
    case Leaving::kOkWhileTheRemovalWaits: return "OkWhileTheRemovalWaits";
  }
  // Reached only for a value outside the enum.
  return "?";
}

INSTANTIATE_TEST_SUITE_P(Table, LeavingCases,
                         ::testing::Values(Leaving::kRemovalHandled, Leaving::kUpdateBeforeTheRemoval,
                                           Leaving::kUnderTheEmptyNameMessage,
                                           Leaving::kOkWhileTheRemovalWaits),
                         leaving_name);

TEST_F(NicknameDialogTest, AnArrivalWhileOpenLeavesTheNameToThisPagesOwnTab) {
  fake.devices[3] = {kova::make_guid(kVendorIdOrvane, 1, kModelVarnisk, 3), "Late", 0x7F};
  change_nickname(page_of(1), [&](ChangeNicknameDialog& dialog) {
    // The arrival comes from the library while the dialog is open; it is handled by the pump
    // below.
    notify_from_library(kKovaEventDeviceArrival, fake.device_handle(3));
    pump_gui();
    EXPECT_EQ(g_book->GetSelection(), 0) << "an arrival brings the General page to the front";
    edit(dialog, "Studio B");
    press(dialog, wxID_OK);
  });
  // The new name goes to device 1's own tab even though the arrival moved the selection to the
  // General page.
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Studio B", "Right", "Late"}));
  EXPECT_EQ(masters(), (std::vector<std::string>{"Late", "Right", "Studio B"}));
}

TEST_F(NicknameDialogTest, TheButtonDoesNothingForADeviceWhoseRemovalWaits) {
  DevicePanel* page = page_of(1);
  g_book->SetSelection(1);
  void* handle = fake.device_handle(1);
  // The removal is queued but not yet handled, so the page still exists when its button is
  // clicked.
  notify_from_library(kKovaEventDeviceRemoval, handle);  // queued, not handled
  fake.forget_calls();
  wxCommandEvent click(wxEVT_BUTTON, DevicePanel::kChangeNicknameId);
  click.SetEventObject(page->FindWindow(DevicePanel::kChangeNicknameId));
  page->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(page->nickname_dialog(), nullptr);
  // wxID_NONE means no dialog ran at all, not that one was cancelled.
  EXPECT_EQ(recorder.nickname_code, wxID_NONE) << "no dialog ran";
  pump_gui();
  EXPECT_EQ(page_texts(), (std::vector<std::string>{"General", "Right"}));
}

}  // namespace
