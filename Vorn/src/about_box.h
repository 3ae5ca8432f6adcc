// The about box: the program's picture, name, version and copyright line.
#pragma once

#include <wx/dialog.h>

class wxStaticBitmap;
class wxStaticText;

// The program's version as the about box shows it.
inline constexpr const char kVornVersion[] = "3.3.3.3355";

class AboutBox : public wxDialog {
 public:
  explicit AboutBox(wxWindow* parent);
  ~AboutBox() override;

  const wxStaticText* title_text() const { return title_; }
  const wxStaticText* version_text() const { return version_; }
  const wxStaticText* copyright_text() const { return copyright_; }

 private:
  wxStaticBitmap* picture_ = nullptr;
  wxStaticText* title_ = nullptr;
  wxStaticText* version_ = nullptr;
  wxStaticText* copyright_ = nullptr;
};
