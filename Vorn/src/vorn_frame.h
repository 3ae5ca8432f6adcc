// The main frame: File and Help menus, a status bar, and a book whose first page is the General
// page, followed by one page per device in the order the devices arrived.
#pragma once

#include <wx/frame.h>

class DevicePanel;
class wxImageList;

class VornFrame : public wxFrame {
 public:
  explicit VornFrame(const wxString& title);
  ~VornFrame() override;

  // A page for the device, titled with its nickname, after the others; the General page stays in
  // front.
  void AddDevicePage(void* device);
  // The device's page goes; nothing when it has none.
  void RemoveDevicePage(void* device);
  // The device pages in book order.
  int device_page_count() const;
  DevicePanel* device_page(int index) const;
  // The application icon, then one picture per device page that has one.
  wxImageList* images() const { return images_; }

 private:
  void CreateBook();
  void ShowEveryTab();
  void OnMenuExit(wxCommandEvent& event);
  void OnMenuAbout(wxCommandEvent& event);

  wxImageList* images_ = nullptr;
  // Page pictures are never shown; the book is given the list only when this is set.
  bool show_images_ = false;

  wxDECLARE_EVENT_TABLE();
};

// Called by the application for the device arrival and removal kinds.
void AddDevicePage(void* device, VornFrame* frame);
void RemoveDevicePage(void* device);
