// The main frame: a book whose first page is the General page and one page per device.
#pragma once

#include <wx/frame.h>

class DevicePanel;

class VornFrame : public wxFrame {
 public:
  explicit VornFrame(const wxString& title);

  // A page for the device, titled with its nickname, after the others.
  void AddDevicePage(void* device);
  // The device's page goes; nothing when it has none.
  void RemoveDevicePage(void* device);
  // The device pages in book order.
  int device_page_count() const;
  DevicePanel* device_page(int index) const;

 private:
  void OnExit(wxCommandEvent& event);
};

// Adds the device's page to the frame (the program-wide book).
void AddDevicePage(void* device, VornFrame* frame);
void RemoveDevicePage(void* device);
