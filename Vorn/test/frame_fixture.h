// The main frame over a fake facade that also keeps nicknames and firmware versions, frees a
// device's object when the library lets it go, can fail a rename, and records every call that
// passes a handle the library no longer holds. Modal dialogs run for real; message boxes are
// answered and recorded, and the nickname dialog's result is kept.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dead_handles.h"
#include "device_panel.h"
#include "fake_facade.h"
#include "general_panel.h"
#include "globals.h"
#include "gui_wait.h"
#include "kova_event.h"
#include "nickname_dialog.h"
#include "vorn_app.h"
#include "vorn_frame.h"

class DeviceFake : public FakeFacade {
 public:
  int firmware_major = 3;
  int firmware_minor = 12;
  // Runs inside set_nickname before anything is stored (a test throws from it).
  std::function<void()> nickname_failure;
  int renames = 0;
  // Calls that passed a handle after the library let go of it.
  std::vector<std::string> late_uses;

  // The library lets go of the device: its object is freed.
  void free_device(int key) {
    removed_.insert(&devices.at(key));
    devices.erase(key);
  }

  void get_nickname(const void* device, char* buffer, int size) override {
    check(device, "get_nickname");
    FakeFacade::get_nickname(device, buffer, size);
  }
  void set_nickname(void* device, const std::string* name) override {
    check(device, "set_nickname");
    FakeFacade::set_nickname(device, name);
    ++renames;
    if (nickname_failure) nickname_failure();
    // As the device's field: at most 64 bytes.
    for (auto& [key, d] : devices)
      if (&d == device) d.nickname = name->substr(0, 64);
  }
  std::uint64_t get_guid(const void* device) override {
    check(device, "get_guid");
    return FakeFacade::get_guid(device);
  }
  std::uint32_t get_device_caps(const void* device) override {
    check(device, "get_device_caps");
    return FakeFacade::get_device_caps(device);
  }
  int get_firmware_major(const void* device) override {
    check(device, "get_firmware_major");
    return firmware_major;
  }
  int get_firmware_minor(const void* device) override {
    check(device, "get_firmware_minor");
    return firmware_minor;
  }

 private:
  void check(const void* device, const char* call) {
    if (removed_.contains(device)) late_uses.push_back(call);
  }
  std::set<const void*> removed_;
};

// Answers message boxes (recording their texts, running `on_message` first) and keeps the code
// the nickname dialog ended with.
class DialogRecorder : public wxModalDialogHook {
 public:
  std::vector<std::string> messages;
  std::function<void()> on_message;
  int nickname_code = wxID_NONE;

 protected:
  int Enter(wxDialog* dialog) override {
    auto* message = dynamic_cast<wxMessageDialogBase*>(dialog);
    if (message == nullptr) return wxID_NONE;
    messages.push_back(message->GetMessage().utf8_string());
    if (on_message) on_message();
    return wxID_OK;
  }
  void Exit(wxDialog* dialog) override {
    if (dynamic_cast<ChangeNicknameDialog*>(dialog) != nullptr)
      nickname_code = dialog->GetReturnCode();
  }
};

// What a user does in the nickname dialog, as the events its controls raise.
inline void edit(ChangeNicknameDialog& dialog, const std::string& text) {
  dialog.text()->SetValue(wxString::From8BitData(text.c_str()));
  dialog.text()->MarkDirty();
}
inline void press(ChangeNicknameDialog& dialog, int id) {
  wxWindow* button = dialog.FindWindow(id);
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}
inline void press_enter(ChangeNicknameDialog& dialog) {
  wxCommandEvent event(wxEVT_TEXT_ENTER, ChangeNicknameDialog::kNicknameId);
  event.SetEventObject(dialog.text());
  dialog.text()->GetEventHandler()->ProcessEvent(event);
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_kova = &fake;
    frame = new VornFrame("Orvane Firewire Control Panel");
    wxTheApp->SetTopWindow(frame);
    recorder.Register();
  }
  void TearDown() override {
    recorder.Unregister();
    wxTheApp->SetTopWindow(nullptr);
    delete frame;
    pump_gui();
    g_kova = nullptr;
    // Handles are addresses, and a later test may get the same one.
    for (void* handle : marked) dead_handles().revive(handle);
  }

  // The library reports, as its own threads do: marked dead (for a removal) and queued.
  void notify_from_library(int kind, void* object) {
    if (kind == kKovaEventDeviceRemoval) marked.push_back(object);
    MyKovaEvent sink(&wxGetApp());
    std::thread([&] { sink.notify(kind, object); }).join();
  }
  // Handled at once, as while the library opens.
  void notify_now(int kind, void* object) {
    wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, object);
    wxGetApp().OnKovaEvent(event);
  }
  // The device `key` leaves: the mark and the queued removal, then its object is freed (the
  // library deletes it once the notification has returned).
  void device_leaves(int key) {
    notify_from_library(kKovaEventDeviceRemoval, fake.device_handle(key));
    fake.free_device(key);
  }

  DevicePanel* page_of(int key) {
    for (int i = 0; i < frame->device_page_count(); ++i)
      if (frame->device_page(i)->device() == fake.device_handle(key)) return frame->device_page(i);
    return nullptr;
  }
  std::vector<std::string> page_texts() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < g_book->GetPageCount(); ++i) out.push_back(g_book->GetPageText(i).utf8_string());
    return out;
  }

  // Selects the page, clicks "Change Nickname" and runs `inside` within the dialog's modal loop.
  // Returns when the click handler has; a dialog still open after 10 s is ended with wxID_ABORT.
  void change_nickname(DevicePanel* page, const std::function<void(ChangeNicknameDialog&)>& inside) {
    g_book->SetSelection(size_t(g_book->FindPage(page)));
    recorder.nickname_code = wxID_NONE;
    wxTimer give_up;
    give_up.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      ADD_FAILURE() << "the nickname dialog was still open";
      if (ChangeNicknameDialog* dialog = page->nickname_dialog()) dialog->EndModal(wxID_ABORT);
    });
    give_up.StartOnce(10'000);
    bool ran = false;
    wxTheApp->CallAfter([&] {
      ChangeNicknameDialog* dialog = page->nickname_dialog();
      if (dialog == nullptr) return;
      ran = true;
      inside(*dialog);
    });
    wxCommandEvent click(wxEVT_BUTTON, DevicePanel::kChangeNicknameId);
    click.SetEventObject(page->FindWindow(DevicePanel::kChangeNicknameId));
    page->GetEventHandler()->ProcessEvent(click);
    give_up.Stop();
    EXPECT_TRUE(ran) << "the dialog did not open";
  }

  DeviceFake fake;
  VornFrame* frame = nullptr;
  DialogRecorder recorder;
  std::vector<void*> marked;
};
