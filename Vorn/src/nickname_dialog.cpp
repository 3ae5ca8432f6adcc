/*
 * Builds the rename dialog and sends its name to the library. Create lays out the controls and
 * fills the field from the library's current nickname. OnOK runs for the OK button or for Enter in
 * the field. It checks that the text was edited, is not empty and that the device still lives,
 * then sets the nickname. Abandon and End share the abandoned_ flag: a dialog whose page went away
 * closes as cancelled, modal or not, and an OnOK paused in a message box stops there.
 */
#include "nickname_dialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <exception>
#include <string>

#include "dead_handles.h"
#include "globals.h"
#include "text.h"
#include "vesk/exception.h"
#include "vesk/kova_interface.h"

wxBEGIN_EVENT_TABLE(ChangeNicknameDialog, wxDialog)
  EVT_BUTTON(wxID_OK, ChangeNicknameDialog::OnOK)
  EVT_TEXT_ENTER(ChangeNicknameDialog::kNicknameId, ChangeNicknameDialog::OnOK)
wxEND_EVENT_TABLE()

bool ChangeNicknameDialog::Create(wxWindow* parent, const wxString& title) {
  // wxWS_EX_BLOCK_EVENTS keeps the dialog's command events from rising to its parent; extra styles
  // must be set before the window is created.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS | wxDIALOG_EX_CONTEXTHELP);
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxCAPTION,
                        "dialog"))
    return false;
  CreateControls();
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void ChangeNicknameDialog::CreateControls() {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  outer->Add(inner, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  inner->Add(new wxStaticText(this, wxID_STATIC, "Nickname:"), 0, wxALL, 5);
  // GTK cannot draw a field 20 pixels high: its own height, the width as designed.
  text_ = new wxTextCtrl(this, kNicknameId, "", wxDefaultPosition, wxSize(250, -1),
                         wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
  // Zero-filled, so the text stays terminated even if the library writes nothing into it.
  char name[1024] = {};
  g_kova->get_nickname(device_, name, sizeof name);
  text_->ChangeValue(from_library(name));  // not an edit
  inner->Add(text_, 0, wxEXPAND | wxALL, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, "&OK"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  inner->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  SetSizer(outer);
}

void ChangeNicknameDialog::Abandon() {
  // Only the first call ends the dialog; later ones return at once.
  if (abandoned_) return;
  abandoned_ = true;
  End(wxID_CANCEL);
}

void ChangeNicknameDialog::End(int code) {
  if (IsModal()) {
    EndModal(code);
  } else {
    SetReturnCode(code);
    Hide();
  }
}

void ChangeNicknameDialog::ShowMessage(const wxString& text) {
  wxMessageBox(text, "Orvane Firewire Control Panel", wxOK | wxCENTRE, nullptr);
}

void ChangeNicknameDialog::OnOK(wxCommandEvent&) {
  if (abandoned_) return;
  // Text set by ChangeValue alone is not marked modified, so an untouched field closes as
  // cancelled and sends nothing.
  if (!text_->IsModified()) {
    End(wxID_CANCEL);
    return;
  }
  const wxString name = text_->GetValue();
  if (name.empty()) {
    ShowMessage("Nickname must not be zero length.");
    return;
  }
  // Removed while this waited for the user: the handle may no longer be passed on.
  if (dead_handles().dead(device_)) {
    End(wxID_CANCEL);
    return;
  }
  // A failure is shown, and the page then shows whatever the library holds.
  try {
    const std::string bytes = to_library(name);
    g_kova->set_nickname(device_, &bytes);
  } catch (const vesk::exception::base& failure) {
    ShowMessage(from_library(failure.description().c_str()));
  } catch (const std::exception& failure) {
    ShowMessage(from_library(failure.what()));
  }
  if (abandoned_) return;  // the device left while the message was shown
  End(wxID_OK);
}
