/*
 * Builds the main window and keeps its book of pages in step with the devices. The constructor
 * creates the menus, status bar, image list and content panel. CreateBook then puts the General
 * page at index 0, and the frame is sized to it. AddDevicePage and RemoveDevicePage add or delete
 * one page per device handle. Device pages start at book index 1, so device_page(i) is book page i
 * + 1. The shared g_content, g_sizer, g_book and g_general are set here and read elsewhere.
 */
#include "vorn_frame.h"

#include <wx/display.h>
#include <wx/icon.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <algorithm>

#include "about_box.h"
#include "device_book.h"
#include "device_icon.h"
#include "device_panel.h"
#include "general_panel.h"
#include "globals.h"
#include "images.h"
#include "vesk/kova_interface.h"

wxBEGIN_EVENT_TABLE(VornFrame, wxFrame)
  EVT_MENU(wxID_EXIT, VornFrame::OnMenuExit)
  EVT_MENU(wxID_ABOUT, VornFrame::OnMenuAbout)
wxEND_EVENT_TABLE()

VornFrame::VornFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
              "frame") {
  SetIcon(wxIcon(kAppIconXpm));

  auto* file = new wxMenu;
  file->Append(wxID_EXIT, "E&xit\tAlt-X", "Quit this program");
  auto* help = new wxMenu;
  help->Append(wxID_ABOUT, "&About...\tF1", "Show about dialog");
  auto* bar = new wxMenuBar;
  bar->Append(file, "&File");
  bar->Append(help, "&Help");
  SetMenuBar(bar);
  CreateStatusBar(2, wxSTB_SIZEGRIP | wxFULL_REPAINT_ON_RESIZE, 0, "status_line");

  g_content = nullptr;
  g_book = nullptr;
  // 32×32 pictures with a mask; the application icon takes index 0, so device pictures start at 1.
  images_ = new wxImageList(32, 32, true, 1);
  images_->Add(wxIcon(kAppIconXpm));

  g_content = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  g_sizer = new wxBoxSizer(wxVERTICAL);
  CreateBook();
  g_content->SetSizer(g_sizer);
  g_sizer->Fit(this);
  g_sizer->SetSizeHints(this);
  Centre(wxBOTH);
}

VornFrame::~VornFrame() {
  delete images_;
  // The content panel goes with the frame's children.
}

void VornFrame::CreateBook() {
  // Hidden while its first page is added, then shown through the sizer once in place.
  g_book = new DeviceBook(g_content, wxID_ANY);
  g_book->Hide();
  if (show_images_) g_book->SetImageList(images_);
  g_general = new GeneralPanel(g_book);
  g_book->AddPage(g_general, "General", false);
  g_book->SetSelection(0);
  g_sizer->Insert(0, g_book, 5, wxEXPAND | wxALL, 5);
  g_sizer->Show(g_book);
  g_sizer->Layout();
}

void VornFrame::OnMenuExit(wxCommandEvent&) { Close(true); }

void VornFrame::OnMenuAbout(wxCommandEvent&) {
  AboutBox about(this);
  about.Centre(wxBOTH);
  about.ShowModal();
}

void VornFrame::AddDevicePage(void* device) {
  auto* page = new DevicePanel(g_book, device);
  const std::uint64_t guid = page->guid();
  // Only a device whose GUID maps to a known picture gets one; the others get no image index.
  if (const char* const* picture =
          device_icon_xpm(device_icon(guid_vendor_low12(guid), guid_model_number(guid))))
    page->set_image_index(images_->Add(wxIcon(picture)));
  g_book->AddPage(page, page->nickname(), true);
  // Selection returns to the General page even though AddPage selected the new one.
  g_book->SetSelection(0);
  ShowEveryTab();
  UpdateWindowUI(wxUPDATE_UI_RECURSE);
}

// The frame was sized for the General page alone: it widens, up to the screen's width, until
// every tab's title (and picture) fits, so no tab hides behind the book's scroll arrows.
void VornFrame::ShowEveryTab() {
  constexpr int kTabPadding = 40;  // a tab's frame and spacing around its title
  int needed = 0;
  for (size_t i = 0; i < g_book->GetPageCount(); ++i) {
    needed += g_book->GetTextExtent(g_book->GetPageText(i)).x + kTabPadding;
    if (show_images_ && g_book->GetPageImage(i) >= 0) needed += 32;
  }
  // Adds the frame's width outside the book. Two titles 60 and 80 wide need 100 + 120 = 220, and
  // 20 of border around the book gives 240, then capped at the screen's width.
  needed += GetSize().x - g_book->GetSize().x;  // the frame around the book
  const int screen = wxDisplay(this).GetClientArea().width;
  const int width = std::min(needed, screen);
  if (GetSize().x < width) {
    SetSize(width, GetSize().y);
    // Moved left when the widened frame would pass the screen's right edge, never past x = 0.
    if (GetPosition().x + width > screen) Move(std::max(0, screen - width), GetPosition().y);
  }
}

void VornFrame::RemoveDevicePage(void* device) {
  // Counts down from the last device page; only the first match found from the end is deleted.
  for (int i = device_page_count(); i-- > 0;) {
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
  if (g_book == nullptr) return;
  if (auto* frame = dynamic_cast<VornFrame*>(wxGetTopLevelParent(g_book))) frame->RemoveDevicePage(device);
}
