// The width a drop-down list needs to show its longest entry whole.
#pragma once

class wxComboBox;

// The least width of the panel's lists.
inline constexpr int kLeastListWidth = 120;

// Widens `list` (never below kLeastListWidth) to its longest entry, arrow and borders included;
// the caller lays its window out again.
void fit_list_width(wxComboBox* list);
