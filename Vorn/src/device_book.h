// The frame's book. A device page whose nickname dialog is running is never destroyed under the
// dialog's handler: deleting it takes its tab out at once, ends the dialog as cancelled and leaves
// the page to destroy itself once the handler has returned.
#pragma once

#include <wx/notebook.h>

class DeviceBook : public wxNotebook {
 public:
  DeviceBook(wxWindow* parent, wxWindowID id);

  bool DeletePage(size_t index) override;
};
