// The channel-configuration dialog for one direction, chosen by its title. For now it shows its
// title and a Close button and counts the refreshes it is asked for.
#pragma once

#include <wx/dialog.h>

class ChannelConfigDlg : public wxDialog {
 public:
  ChannelConfigDlg(wxWindow* parent, const wxString& title);

  void ShowSpeakerRows() { ++speaker_rows_shown_; }
  void RefreshSpeakerMap() { ++speaker_map_refreshes_; }
  int speaker_rows_shown() const { return speaker_rows_shown_; }
  int speaker_map_refreshes() const { return speaker_map_refreshes_; }

 private:
  int speaker_rows_shown_ = 0;
  int speaker_map_refreshes_ = 0;
};
