#include "device_panel.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "globals.h"
#include "text.h"
#include "vesk/kova_interface.h"

DevicePanel::DevicePanel(wxWindow* parent, void* device)
    : wxPanel(parent, wxID_ANY), device_(device), guid_(g_kova->get_guid(device)) {
  char name[1024] = {};
  g_kova->get_nickname(device, name, sizeof name);
  nickname_ = from_library(name);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_STATIC,
                              wxString::Format("Unique ID: %016llX",
                                               static_cast<unsigned long long>(guid_))),
             0, wxALL, 5);
  SetSizer(sizer);
}
