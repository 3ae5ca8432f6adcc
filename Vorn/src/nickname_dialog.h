// The dialog that renames a device: a text field with the current nickname, OK and Cancel. OK
// (or Enter in the field) sends an edited, non-empty name to the library.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

class ChangeNicknameDialog : public wxDialog {
 public:
  enum { kNicknameId = 10001 };

  ChangeNicknameDialog() = default;
  // Before Create.
  void SetDevice(void* device) { device_ = device; }
  bool Create(wxWindow* parent, const wxString& title);

  // The device's page has gone: the dialog ends as cancelled, and a handler still running (one
  // that showed a message box) does nothing more.
  void Abandon();
  wxTextCtrl* text() const { return text_; }

 private:
  void CreateControls();
  void OnOK(wxCommandEvent& event);
  // Ends the modal loop with `code`, or stores it and hides a dialog shown without one.
  void End(int code);
  void ShowMessage(const wxString& text);

  void* device_ = nullptr;
  wxTextCtrl* text_ = nullptr;
  bool abandoned_ = false;

  wxDECLARE_EVENT_TABLE();
};
