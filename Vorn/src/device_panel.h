// One device's page: the device's handle, the "Change Nickname" button and the firmware version.
// What it shows is read while the handle is valid (the library lets go of a handle with its
// removal notification).
#pragma once

#include <wx/panel.h>

#include <cstdint>

class ChangeNicknameDialog;
class wxNotebook;
class wxStaticText;

class DevicePanel : public wxPanel {
 public:
  enum { kChangeNicknameId = 5999 };

  DevicePanel(wxNotebook* book, void* device);
  ~DevicePanel() override;

  void* device() const { return device_; }
  // As last read from the library.
  const wxString& nickname() const { return nickname_; }
  std::uint64_t guid() const { return guid_; }
  // What AddDevicePage added to the frame's image list for this device; -1 for nothing.
  int image_index() const { return image_index_; }
  void set_image_index(int index) { image_index_ = index; }
  const wxStaticText* firmware_version() const { return firmware_version_; }

  void ShowFirmwareVersion();

  // While the nickname dialog runs, the page must outlive it.
  bool nickname_dialog_open() const { return dialog_ != nullptr; }
  // The page has left the book: the dialog ends as cancelled and the page destroys itself once
  // the click handler has returned.
  void leave_after_dialog();
  ChangeNicknameDialog* nickname_dialog() const { return dialog_; }

 private:
  void CreateControls();
  void OnChangeNickname(wxCommandEvent& event);

  wxStaticText* firmware_version_ = nullptr;
  wxNotebook* book_;
  void* device_;
  int image_index_ = -1;
  wxString nickname_;
  std::uint64_t guid_;
  ChangeNicknameDialog* dialog_ = nullptr;
  bool leaving_ = false;

  wxDECLARE_EVENT_TABLE();
};
