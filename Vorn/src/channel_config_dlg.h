// The channel-configuration dialog for one direction, chosen by its title: the speaker layout the
// system-sounds device presents and, for each speaker position of it, the device channel it is
// routed to. The library's speaker notifications redraw it while it is open.
#pragma once

#include <wx/dialog.h>

#include <cstdint>

class wxComboBox;
class wxBoxSizer;
class wxStaticBoxSizer;

struct SpeakerConfigRow {
  const char* name;
  std::uint32_t mask;  // speaker-position bits
};
inline constexpr int kSpeakerConfigCount = 10;
extern const SpeakerConfigRow kSpeakerConfigs[kSpeakerConfigCount];

class ChannelConfigDlg : public wxDialog {
 public:
  enum { kSpeakerConfigId = 5999, kChannelId = 6000 };
  // Speaker positions, one row each, row i standing for mask bit i.
  static constexpr int kPositions = 18;
  // The library keeps a map entry for the first eight positions of a side only.
  static constexpr int kMappedPositions = 8;
  static const char* const kPositionNames[kPositions];

  ChannelConfigDlg() = default;
  ChannelConfigDlg(wxWindow* parent, const wxString& title) { Create(parent, title); }
  bool Create(wxWindow* parent, const wxString& title);

  // Called by the application on the library's notifications while the dialog is open; counted.
  void ShowSpeakerRows();
  void RefreshSpeakerMap();
  // The side's channel list changes with the devices present.
  void RefillChannelNames();
  int speaker_rows_shown() const { return speaker_rows_shown_; }
  int speaker_map_refreshes() const { return speaker_map_refreshes_; }

  bool output() const { return output_; }
  wxComboBox* speaker_config_list() const { return speaker_configs_; }
  wxComboBox* channel_list(int position) const { return channels_[position]; }
  bool position_box_shown() const;
  bool position_row_shown(int position) const;

 private:
  void CreateControls();
  void FillSpeakerConfigs();
  void SelectSpeakerConfig();
  void ShowRows();
  void RefreshMap();

  void OnClose(wxCommandEvent& event);
  void OnSpeakerConfigSelected(wxCommandEvent& event);
  void OnChannelSelected(wxCommandEvent& event);
  void OnCharHook(wxKeyEvent& event);

  bool output_ = false;
  wxComboBox* speaker_configs_ = nullptr;
  wxStaticBoxSizer* position_box_ = nullptr;
  wxBoxSizer* rows_[kPositions] = {};
  wxComboBox* channels_[kPositions] = {};
  int speaker_rows_shown_ = 0;
  int speaker_map_refreshes_ = 0;

  wxDECLARE_EVENT_TABLE();
};
