#include "channel_config_dlg.h"

#include <wx/button.h>
#include <wx/sizer.h>

ChannelConfigDlg::ChannelConfigDlg(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxButton(this, wxID_CANCEL, "Close"), 0, wxALL, 5);
  SetSizerAndFit(sizer);
  SetEscapeId(wxID_CANCEL);
}
