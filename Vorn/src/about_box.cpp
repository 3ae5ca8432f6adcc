#include "about_box.h"

#include <wx/bitmap.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/event.h>

#include "images.h"

AboutBox::AboutBox(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  picture_ = new wxStaticBitmap(this, wxID_STATIC, wxBitmap(kAboutPictureXpm));
  sizer->Add(picture_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 20);
  title_ = new wxStaticText(this, wxID_STATIC, "Orvane Firewire Control Panel");
  sizer->Add(title_, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 25);
  version_ = new wxStaticText(this, wxID_STATIC, wxString("Version ") + kVornVersion);
  sizer->Add(version_, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 25);
  copyright_ = new wxStaticText(this, wxID_STATIC, "Copyright (c) Orvane. All rights reserved.");
  sizer->Add(copyright_, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 25);
  // Sets the sizer and resizes the dialog to the smallest size that fits the stacked controls.
  SetSizerAndFit(sizer);
  // The box has no button: Escape closes it, as it does any dialog.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& key) {
    // When the dialog is not modal, Escape and every other key are passed on through Skip.
    if (key.GetKeyCode() == WXK_ESCAPE && IsModal())
      EndModal(wxID_CANCEL);
    else
      key.Skip();
  });
}

// The four controls are deleted here, before the wxDialog destructor runs.
AboutBox::~AboutBox() {
  delete picture_;
  delete title_;
  delete version_;
  delete copyright_;
}
