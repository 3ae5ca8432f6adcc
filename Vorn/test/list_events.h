// A choice in a list or radio box as the user's would arrive: the selection, then its event.
#pragma once

#include <wx/combobox.h>
#include <wx/radiobox.h>

inline void select(wxComboBox* list, int index) {
  list->SetSelection(index);
  wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(index);
  list->GetEventHandler()->ProcessEvent(event);
}

inline void select(wxRadioBox* box, int index) {
  box->SetSelection(index);
  wxCommandEvent event(wxEVT_RADIOBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(index);
  box->GetEventHandler()->ProcessEvent(event);
}
