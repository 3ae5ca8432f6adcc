#include "list_width.h"

#include <wx/combobox.h>

#include <algorithm>

void fit_list_width(wxComboBox* list) {
  int widest = 0;
  for (unsigned i = 0; i < list->GetCount(); ++i)
    widest = std::max(widest, list->GetTextExtent(list->GetString(i)).x);
  // The size the control asks for around text of that width (the arrow and the frame).
  const int width = std::max(kLeastListWidth, list->GetSizeFromTextSize(widest).x);
  const wxSize least = list->GetMinSize();
  if (least.x != width) {
    list->SetMinSize(wxSize(width, least.y));
    list->InvalidateBestSize();
  }
}
