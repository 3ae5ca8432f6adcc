// The General page: the bus-wide settings (clock master, its clock source, sample rate, buffer
// size, system sounds, latency compensation) read from the first bus and changed through the
// facade, and the channel dialogs for either direction.
#pragma once

#include <wx/panel.h>

class wxComboBox;
class wxButton;
class wxRadioBox;
class ChannelConfigDlg;

// Buffer sizes in samples, ended by 0.
extern const int kBufferSizes[19];
// The smallest buffer size latency compensation allows at a sample-rate index; 0 for none.
int minimum_buffer_size(int rate_index);

class GeneralPanel : public wxPanel {
 public:
  enum {
    kMasterId = 5999,
    kClockSourceId = 6000,
    kSampleRateId = 6001,
    kBufferSizeId = 6002,
    kInputId = 6004,
    kOutputId = 6005,
    kSystemSoundsId = 6006,
    kLatencyId = 6007,
  };

  explicit GeneralPanel(wxWindow* parent);
  ~GeneralPanel() override;

  void UpdateFromBus(void* bus);
  void DisableAll();
  void FillBufferSizes(void* bus);
  ChannelConfigDlg* open_dialog() const { return open_dialog_; }

  wxComboBox* master_list() const { return master_; }
  wxComboBox* clock_source_list() const { return clock_source_; }
  wxComboBox* sample_rate_list() const { return sample_rate_; }
  wxComboBox* buffer_size_list() const { return buffer_size_; }
  wxButton* input_button() const { return input_; }
  wxButton* output_button() const { return output_; }
  wxRadioBox* system_sounds() const { return system_sounds_; }
  wxRadioBox* latency() const { return latency_; }

 private:
  void CreateControls();
  int FindMasterIndex(void* bus);
  void FitLists();
  void FillClockSources(void* bus);
  void FillSampleRates(void* bus);
  // The table's sizes from `minimum` on.
  void ListBufferSizes(int minimum);
  // Device pages whose device the library no longer lists go (a removal may still be queued).
  void DropLeftDevicePages();

  void OnMasterSelected(wxCommandEvent& event);
  void OnClockSourceSelected(wxCommandEvent& event);
  void OnSampleRateSelected(wxCommandEvent& event);
  void OnBufferSizeSelected(wxCommandEvent& event);
  void OnInputChannels(wxCommandEvent& event);
  void OnOutputChannels(wxCommandEvent& event);
  void OnSystemSounds(wxCommandEvent& event);
  void OnLatencyCompensation(wxCommandEvent& event);
  void ShowChannelDialog(const wxString& title);

  ChannelConfigDlg* open_dialog_ = nullptr;
  wxComboBox* master_ = nullptr;
  wxComboBox* clock_source_ = nullptr;
  wxComboBox* sample_rate_ = nullptr;
  wxComboBox* buffer_size_ = nullptr;
  wxButton* input_ = nullptr;
  wxButton* output_ = nullptr;
  wxRadioBox* system_sounds_ = nullptr;
  wxRadioBox* latency_ = nullptr;
  int source_index_[13];
  int rate_index_[7];

  wxDECLARE_EVENT_TABLE();
};
