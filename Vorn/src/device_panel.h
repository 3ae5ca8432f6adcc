// One device's page: it holds the device's handle and shows what was read while it was valid.
#pragma once

#include <wx/panel.h>

#include <cstdint>

class DevicePanel : public wxPanel {
 public:
  DevicePanel(wxWindow* parent, void* device);

  void* device() const { return device_; }
  const wxString& nickname() const { return nickname_; }
  std::uint64_t guid() const { return guid_; }

 private:
  void* device_;
  wxString nickname_;
  std::uint64_t guid_;
};
