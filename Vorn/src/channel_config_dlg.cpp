/*
 * Shows and edits one side of the bus's speaker setup: the output side when the title is
 * kOutputTitle, otherwise the input side. Create builds a read-only list of the kSpeakerConfigs
 * rows and one row per speaker position, each with a list of the side's channel names, then
 * selects the configuration whose mask the driver reports, shows only the rows whose bits are set
 * and selects each row's mapped channel. Selecting a configuration writes its mask through g_kova,
 * and DirectSound where a matching setting exists. Selecting a channel writes the map entry at
 * that position's index among the set bits and then reads the map back. Every read from the driver
 * stops early when get_bus returns null.
 */
#include "channel_config_dlg.h"

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "direct_sound_config.h"
#include "globals.h"
#include "list_width.h"
#include "text.h"
#include "vesk/kova_interface.h"

// Rows 6, 7 and 9 share the mask 0xFF: the driver counts it as eight channels.
const SpeakerConfigRow kSpeakerConfigs[kSpeakerConfigCount] = {
    {"direct", 0x0},         {"mono", 0x4},      {"stereo", 0x3}, {"quad", 0x33},
    {"surround", 0x107},     {"5.1", 0x3F},      {"7.1", 0xFF},   {"5.1 surround", 0xFF},
    {"7.1 surround", 0x63F}, {"7.1 wide", 0xFF},
};

// The index of each name is its bit number in the speaker mask and the index of its row in rows_
// and channels_.
const char* const ChannelConfigDlg::kPositionNames[kPositions] = {
    "front left",      "front right",      "front center",         "low frequency",
    "rear left",       "rear right",       "front left of center", "front right of center",
    "rear center",     "side left",        "side right",           "top center",
    "top front left",  "top front center", "top front right",      "top rear left",
    "top rear center", "top rear right",
};

// clang-format off
wxBEGIN_EVENT_TABLE(ChannelConfigDlg, wxDialog)
  EVT_BUTTON(wxID_OK, ChannelConfigDlg::OnClose)
  EVT_COMBOBOX(ChannelConfigDlg::kSpeakerConfigId, ChannelConfigDlg::OnSpeakerConfigSelected)
  EVT_COMBOBOX(ChannelConfigDlg::kChannelId, ChannelConfigDlg::OnChannelSelected)
  EVT_CHAR_HOOK(ChannelConfigDlg::OnCharHook)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

constexpr char kOutputTitle[] = "Output Channels Configuration";
constexpr int kLabelWidth = 120;

}  // namespace

bool ChannelConfigDlg::Create(wxWindow* parent, const wxString& title) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS | wxDIALOG_EX_CONTEXTHELP);
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxCAPTION,
                        "dialog"))
    return false;
  // Only an exact title match selects the output side; any other title, including a translated
  // one, gives the input side.
  output_ = title == kOutputTitle;
  CreateControls();
  FillSpeakerConfigs();
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void ChannelConfigDlg::CreateControls() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  // One width for all labels: the common one, or the widest text's where that is wider (GTK
  // wraps a label that is too narrow, and the line that does not fit is lost).
  std::vector<wxStaticText*> labels;
  // Every label is collected so that a single width can be applied to all of them at the end;
  // wxST_NO_AUTORESIZE keeps that width from being changed by the text.
  auto label = [this, &labels](const wxString& text) {
    labels.push_back(new wxStaticText(this, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize,
                                      wxALIGN_RIGHT | wxST_NO_AUTORESIZE));
    return labels.back();
  };
  auto list = [this](int id) {
    return new wxComboBox(this, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                          wxCB_READONLY);
  };

  auto* layout_row = new wxBoxSizer(wxHORIZONTAL);
  top->Add(layout_row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  layout_row->Add(label("MultiChannel Config:"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  speaker_configs_ = list(kSpeakerConfigId);
  layout_row->Add(speaker_configs_, 0, wxALL, 5);

  position_box_ = new wxStaticBoxSizer(
      wxVERTICAL, this, output_ ? "Speaker Location Config:" : "Microphone Location Config:");
  top->Add(position_box_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  for (int i = 0; i < kPositions; ++i) {
    rows_[i] = new wxBoxSizer(wxHORIZONTAL);
    position_box_->Add(rows_[i], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    rows_[i]->Add(label(kPositionNames[i]), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    channels_[i] = list(kChannelId);
    rows_[i]->Add(channels_[i], 0, wxALL, 5);
  }
  // Must follow the loop above, because it fills every list in channels_.
  RefillChannelNames();

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  buttons->Add(new wxButton(this, wxID_OK, "&Close"), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  int width = kLabelWidth;
  // The width is the largest of 120 and each label's best width: if the widest text needs 150,
  // every label is set to 150.
  for (wxStaticText* text : labels) width = std::max(width, text->GetBestSize().x);
  for (wxStaticText* text : labels) text->SetMinSize(wxSize(width, -1));
}

void ChannelConfigDlg::RefillChannelNames() {
  void* bus = g_kova->get_bus();
  // Without a bus the channel lists stay empty.
  if (bus == nullptr) return;
  // The side's names are read once; every position offers the same list.
  wxArrayString names;
  const int count = g_kova->get_channel_count(bus, output_);
  char name[512];
  std::memset(name, 0, sizeof name);
  for (int i = 0; i < count; ++i) {
    g_kova->get_channel_name(bus, output_, i, name, int(sizeof name));
    // Terminates the name even if the library filled all 512 bytes.
    name[sizeof name - 1] = 0;
    names.Add(from_library(name));
  }
  for (wxComboBox* list : channels_) {
    list->Clear();
    if (!names.empty()) list->Append(names);  // wx refuses an empty insertion
    fit_list_width(list);
  }
}

void ChannelConfigDlg::FillSpeakerConfigs() {
  for (const SpeakerConfigRow& row : kSpeakerConfigs)
    speaker_configs_->Append(row.name, const_cast<SpeakerConfigRow*>(&row));
  fit_list_width(speaker_configs_);
  SelectSpeakerConfig();
  RefreshMap();
}

void ChannelConfigDlg::SelectSpeakerConfig() {
  // The list stays disabled and the rows stay unchanged when there is no bus.
  speaker_configs_->Disable();
  void* bus = g_kova->get_bus();
  if (bus == nullptr) return;
  const std::uint32_t mask = g_kova->get_speaker(bus, output_);
  int found = wxNOT_FOUND;
  // The first matching row wins: mask 0xFF selects "7.1", so the two later rows with that mask are
  // never selected from the driver's value, and a mask not in the table leaves nothing selected.
  for (int i = 0; i < kSpeakerConfigCount && found == wxNOT_FOUND; ++i)
    if (kSpeakerConfigs[i].mask == mask) found = i;
  speaker_configs_->SetSelection(found);
  speaker_configs_->Enable();
  ShowRows();
}

void ChannelConfigDlg::ShowSpeakerRows() {
  ++speaker_rows_shown_;
  ShowRows();
}

void ChannelConfigDlg::ShowRows() {
  wxSizer* top = GetSizer();
  // The box is shown and every row hidden first, so rows left from an earlier mask disappear
  // before the rows for the current mask are shown.
  top->Show(position_box_, true);
  for (wxBoxSizer* row : rows_) position_box_->Show(row, false, true);
  void* bus = g_kova->get_bus();
  if (bus == nullptr) return;
  const std::uint32_t mask = g_kova->get_speaker(bus, output_);
  // Mask 0, the "direct" row, hides the whole position box.
  if (mask == 0)
    top->Show(position_box_, false);
  else
    for (int i = 0; i < kPositions; ++i)
      if (mask & (1u << i)) position_box_->Show(rows_[i], true, true);
  top->SetSizeHints(this);
  Layout();
}

void ChannelConfigDlg::RefreshSpeakerMap() {
  ++speaker_map_refreshes_;
  RefreshMap();
}

void ChannelConfigDlg::RefreshMap() {
  void* bus = g_kova->get_bus();
  if (bus == nullptr) return;
  const std::uint32_t mask = g_kova->get_speaker(bus, output_);
  int position = 0;
  for (int i = 0; i < kPositions; ++i) {
    if (!(mask & (1u << i))) continue;
    wxComboBox* list = channels_[i];
    // Positions past the library's eight have no entry: their rows show none.
    int channel = wxNOT_FOUND;
    // The map index is the count of set bits below this one: for mask 0x107 (bits 0, 1, 2 and 8),
    // rear center at bit 8 uses index 3.
    if (position < kMappedPositions) channel = g_kova->get_speaker_map(output_, position);
    // A channel that is negative or past the end of the list shows no selection instead of an
    // invalid one.
    list->SetSelection(channel >= 0 && unsigned(channel) < list->GetCount() ? channel
                                                                            : wxNOT_FOUND);
    ++position;
  }
}

bool ChannelConfigDlg::position_box_shown() const {
  return GetSizer()->IsShown(position_box_);
}

bool ChannelConfigDlg::position_row_shown(int position) const {
  // A row counts as shown only when both its sizer item and its channel list are shown.
  return position_box_->IsShown(rows_[position]) && channels_[position]->IsShown();
}

void ChannelConfigDlg::OnClose(wxCommandEvent&) {
  // Modal use ends the dialog; modeless use sets the same return code and hides the window.
  if (IsModal())
    EndModal(wxID_OK);
  else {
    SetReturnCode(wxID_OK);
    Hide();
  }
}

void ChannelConfigDlg::OnCharHook(wxKeyEvent& event) {
  // The only button closes with wxID_OK; Escape cancels.
  if (event.GetKeyCode() == WXK_ESCAPE) {
    if (IsModal())
      EndModal(wxID_CANCEL);
    else {
      SetReturnCode(wxID_CANCEL);
      Hide();
    }
    return;
  }
  event.Skip();
}

void ChannelConfigDlg::OnSpeakerConfigSelected(wxCommandEvent&) {
  const int selected = speaker_configs_->GetSelection();
  if (selected == wxNOT_FOUND) return;
  const auto* row =
      static_cast<const SpeakerConfigRow*>(speaker_configs_->GetClientData(unsigned(selected)));
  // The driver gets the mask whatever DirectSound answers.
  if (const auto config = direct_sound_config_of(row->mask)) SetDirectSoundSpeakerConfig(*config);
  g_kova->set_speaker(output_, row->mask);
}

void ChannelConfigDlg::OnChannelSelected(wxCommandEvent& event) {
  int source = -1;
  for (int i = 0; i < kPositions; ++i)
    if (channels_[i] == event.GetEventObject()) source = i;
  if (source < 0) return;
  void* bus = g_kova->get_bus();
  if (bus == nullptr) return;
  const std::uint32_t mask = g_kova->get_speaker(bus, output_);
  int position = 0;
  // Same index rule as RefreshMap: for mask 0x33 (bits 0, 1, 4 and 5), a change at position 4
  // writes map index 2.
  for (int i = 0; i < source; ++i) position += (mask >> i) & 1u;
  const int channel = channels_[source]->GetSelection();
  // Nothing is written past the mapped positions or when the list has no selection.
  if (position < kMappedPositions && channel != wxNOT_FOUND)
    g_kova->set_speaker_map(output_, position, channel);
  // Reads the whole map back, so every row shows the value the driver holds after the write.
  RefreshMap();
}
