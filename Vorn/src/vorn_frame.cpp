#include "vorn_frame.h"

#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "device_panel.h"
#include "general_panel.h"
#include "globals.h"

VornFrame::VornFrame(const wxString& title) : wxFrame(nullptr, wxID_ANY, title) {
  auto* file = new wxMenu;
  file->Append(wxID_EXIT, "E&xit\tAlt-X");
  auto* bar = new wxMenuBar;
  bar->Append(file, "&File");
  SetMenuBar(bar);
  Bind(wxEVT_MENU, &VornFrame::OnExit, this, wxID_EXIT);

  g_content = new wxPanel(this);
  g_sizer = new wxBoxSizer(wxVERTICAL);
  g_book = new wxNotebook(g_content, wxID_ANY);
  g_general = new GeneralPanel(g_book);
  g_book->AddPage(g_general, "General");
  g_sizer->Add(g_book, 1, wxEXPAND | wxALL, 5);
  g_content->SetSizer(g_sizer);
  SetClientSize(g_content->GetBestSize());
}

void VornFrame::OnExit(wxCommandEvent&) { Close(true); }

void VornFrame::AddDevicePage(void* device) {
  auto* page = new DevicePanel(g_book, device);
  g_book->AddPage(page, page->nickname());
}

void VornFrame::RemoveDevicePage(void* device) {
  for (int i = 0; i < device_page_count(); ++i) {
    if (device_page(i)->device() == device) {
      g_book->DeletePage(size_t(i) + 1);
      return;
    }
  }
}

int VornFrame::device_page_count() const { return int(g_book->GetPageCount()) - 1; }

DevicePanel* VornFrame::device_page(int index) const {
  return static_cast<DevicePanel*>(g_book->GetPage(size_t(index) + 1));
}

void AddDevicePage(void* device, VornFrame* frame) { frame->AddDevicePage(device); }
void RemoveDevicePage(void* device) {
  if (auto* frame = dynamic_cast<VornFrame*>(g_book->GetParent()->GetParent()))
    frame->RemoveDevicePage(device);
}
