#include "device_panel.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include <iostream>

#include "dead_handles.h"
#include "general_panel.h"
#include "globals.h"
#include "nickname_dialog.h"
#include "text.h"
#include "vesk/kova_interface.h"

wxBEGIN_EVENT_TABLE(DevicePanel, wxPanel)
  EVT_BUTTON(DevicePanel::kChangeNicknameId, DevicePanel::OnChangeNickname)
wxEND_EVENT_TABLE()

DevicePanel::DevicePanel(wxNotebook* book, void* device)
    : wxPanel(book, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "panel"),
      book_(book),
      device_(device),
      guid_(g_kova->get_guid(device)) {
  char name[1024] = {};
  g_kova->get_nickname(device, name, sizeof name);
  nickname_ = from_library(name);
  CreateControls();
  ShowFirmwareVersion();
}

DevicePanel::~DevicePanel() { std::cout << "DevicePanel Destructor" << std::endl; }

void DevicePanel::CreateControls() {
  // The bottom row's alignment flags go: a vertical box cannot align its items vertically, nor a
  // horizontal one horizontally (wx checks this now; it never had an effect).
  auto* page = new wxBoxSizer(wxVERTICAL);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kChangeNicknameId, "Change Nickname"), 0, wxALL, 5);
  page->Add(buttons, 0, wxALL, 5);
  auto* version = new wxBoxSizer(wxHORIZONTAL);
  version->Add(new wxStaticText(this, wxID_STATIC, "firmware version:"), 0, wxALL, 5);
  firmware_version_ = new wxStaticText(this, wxID_STATIC, _("none"), wxDefaultPosition,
                                       wxSize(80, -1));
  version->Add(firmware_version_, 0, wxALL, 5);
  page->Add(version, 0, wxALL, 5);
  SetSizer(page);
}

void DevicePanel::ShowFirmwareVersion() {
  const int major = g_kova->get_firmware_major(device_);
  const int minor = g_kova->get_firmware_minor(device_);
  firmware_version_->SetLabel(wxString::Format("%d.%d", major, minor));
}

void DevicePanel::leave_after_dialog() {
  leaving_ = true;
  if (dialog_ != nullptr) dialog_->Abandon();
}

void DevicePanel::OnChangeNickname(wxCommandEvent&) {
  if (book_ == nullptr || book_->GetSelection() <= 0 || dialog_ != nullptr) return;
  if (dead_handles().dead(device_)) return;  // its removal still waits in the queue
  bool renamed = false;
  {
    ChangeNicknameDialog dialog;
    dialog.SetDevice(device_);
    if (!dialog.Create(this, "Change Nickname")) return;
    dialog_ = &dialog;
    const int result = dialog.ShowModal();
    dialog_ = nullptr;
    // Events handled inside the modal loop may have taken the device away.
    renamed = result == wxID_OK && !leaving_ && !dead_handles().dead(device_);
    if (renamed) {
      char name[1024] = {};
      g_kova->get_nickname(device_, name, sizeof name);
      nickname_ = from_library(name);
      // This page's own tab: an arrival meanwhile has selected the General page.
      const int at = book_->FindPage(this);
      if (at != wxNOT_FOUND) book_->SetPageText(size_t(at), nickname_);
    }
  }
  if (renamed && g_general != nullptr) {
    if (void* bus = g_kova->get_bus()) g_general->UpdateFromBus(bus);
  }
  if (leaving_) {
    // Not before this handler has returned: the loop runs queued calls only then.
    wxWeakRef<DevicePanel> self(this);
    wxTheApp->CallAfter([self] {
      if (self) delete self.get();
    });
  }
}
