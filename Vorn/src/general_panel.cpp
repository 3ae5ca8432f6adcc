/*
 * Builds the General page and keeps it in step with the first bus. UpdateFromBus clears every
 * list, drops device pages whose device has left, and refills the master, clock source, sample
 * rate and buffer size lists from the library. The handlers send each selection back through
 * g_kova. Clock-source and sample-rate entries carry pointers into source_index_ and rate_index_,
 * so a selection yields the library's index directly. Latency mode and sample rate together decide
 * which buffer sizes are listed, and a channel dialog is exposed through open_dialog() only while
 * it runs modally.
 */
#include "general_panel.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "channel_config_dlg.h"
#include "dead_handles.h"
#include "device_panel.h"
#include "globals.h"
#include "list_width.h"
#include "text.h"
#include "vesk/kova_interface.h"
#include "vorn_frame.h"

// The sizes ascend, and the trailing 0 ends ListBufferSizes' walk, so it must stay last.
const int kBufferSizes[19] = {32,  64,  96,   128,  192,  256,  288,  384,  512, 576,
                              768, 1024, 1152, 1280, 1536, 2048, 2560, 3072, 0};

// Rate indexes 0-2 and 7 need at least 288, indexes 3, 4 and 8 need 576, and indexes 5, 6 and 9
// need 1152. Any other index, including -1, allows every size. For example, index 4 lists 576
// upward, which is 9 of the 18 sizes.
int minimum_buffer_size(int rate_index) {
  switch (rate_index) {
    case 0: case 1: case 2: case 7: return 288;
    case 3: case 4: case 8: return 576;
    case 5: case 6: case 9: return 1152;
    default: return 0;
  }
}

wxBEGIN_EVENT_TABLE(GeneralPanel, wxPanel)
  EVT_COMBOBOX(GeneralPanel::kMasterId, GeneralPanel::OnMasterSelected)
  EVT_COMBOBOX(GeneralPanel::kClockSourceId, GeneralPanel::OnClockSourceSelected)
  EVT_COMBOBOX(GeneralPanel::kSampleRateId, GeneralPanel::OnSampleRateSelected)
  EVT_COMBOBOX(GeneralPanel::kBufferSizeId, GeneralPanel::OnBufferSizeSelected)
  EVT_BUTTON(GeneralPanel::kInputId, GeneralPanel::OnInputChannels)
  EVT_BUTTON(GeneralPanel::kOutputId, GeneralPanel::OnOutputChannels)
  EVT_RADIOBOX(GeneralPanel::kSystemSoundsId, GeneralPanel::OnSystemSounds)
  EVT_RADIOBOX(GeneralPanel::kLatencyId, GeneralPanel::OnLatencyCompensation)
wxEND_EVENT_TABLE()

namespace {

// The number a buffer-size entry shows; 3072 for none or nonsense.
int size_of_text(const wxString& text) {
  // strtol stops at the first non-digit, so "512" gives 512. An empty selection gives 0 and falls
  // back to 3072, as does anything above 2^30.
  const long value = std::strtol(text.utf8_str(), nullptr, 10);
  return value <= 0 || value > 1 << 30 ? 3072 : int(value);
}

// Callers pass indexes from 1 on, and the cast takes the page there to be a DevicePanel.
DevicePanel* device_page(size_t index) { return static_cast<DevicePanel*>(g_book->GetPage(index)); }

}  // namespace

GeneralPanel::GeneralPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "panel") {
  // Identity tables: each entry holds its own index, so an entry's client-data pointer reads back
  // the library index it was appended for. They must outlive the list entries that point into
  // them.
  for (int i = 0; i < 13; ++i) source_index_[i] = i;
  for (int i = 0; i < 7; ++i) rate_index_[i] = i;
  // Registered before the controls exist. DisableAll then leaves every list empty and the buttons
  // and radio boxes disabled until UpdateFromBus runs.
  g_general = this;
  CreateControls();
  DisableAll();
}

GeneralPanel::~GeneralPanel() {
  std::cout << "GeneralPanel Destructor" << std::endl;
  // Clears the global only if it still names this panel, so another panel's registration is not
  // erased.
  if (g_general == this) g_general = nullptr;
}

void GeneralPanel::CreateControls() {
  // The labels keep their right-aligned text; sizer alignment flags that wx rejects along a
  // box's own direction are left out (they never moved anything). The given sizes are the least
  // a control takes: the labels share the width of the widest text, so every text shows whole
  // and the lists stay in one column.
  const wxSize size(kLeastListWidth, 25);
  std::vector<wxStaticText*> labels;
  // Each label is collected so all of them can be given one width after every row is built.
  auto label = [this, &labels](const char* text) {
    labels.push_back(new wxStaticText(this, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize,
                                      wxALIGN_RIGHT | wxST_NO_AUTORESIZE));
    return labels.back();
  };
  auto list = [this, size](int id) {
    return new wxComboBox(this, id, "", wxDefaultPosition, size, 0, nullptr, wxCB_READONLY);
  };
  // One row: the right-aligned label, then its list, added to the given box.
  auto row = [&](wxSizer* box, const char* text, wxComboBox* control) {
    auto* line = new wxBoxSizer(wxHORIZONTAL);
    line->Add(label(text), 0, wxALL, 5);
    line->Add(control, 0, wxALL, 5);
    box->Add(line, 0, wxALL, 5);
  };

  auto* page = new wxBoxSizer(wxVERTICAL);
  auto* clock = new wxStaticBoxSizer(wxVERTICAL, this, "Clock Master Setting:");
  master_ = list(kMasterId);
  clock_source_ = list(kClockSourceId);
  sample_rate_ = list(kSampleRateId);
  row(clock, "Master Device:", master_);
  row(clock, "Master's Clock Source:", clock_source_);
  row(clock, "Sampling Rate:", sample_rate_);
  page->Add(clock, 0, wxALL, 5);

  auto* buffer = new wxStaticBoxSizer(wxVERTICAL, this, "Buffer Setting:");
  buffer_size_ = list(kBufferSizeId);
  row(buffer, "Buffer Size in Samples:", buffer_size_);
  page->Add(buffer, 0, wxALL, 5);

  auto* sounds = new wxBoxSizer(wxHORIZONTAL);
  const wxString sound_choices[] = {"enable", "disable"};
  system_sounds_ = new wxRadioBox(this, kSystemSoundsId, "System Sounds", wxDefaultPosition,
                                  wxDefaultSize, 2, sound_choices, 1, wxRA_SPECIFY_COLS);
  sounds->Add(system_sounds_, 0, wxALL, 5);
  auto* configuration =
      new wxStaticBoxSizer(wxHORIZONTAL, this, "System Sounds Configuration:");
  input_ = new wxButton(this, kInputId, "Input");
  output_ = new wxButton(this, kOutputId, "Output");
  configuration->Add(input_, 0, wxALL, 5);
  configuration->Add(output_, 0, wxALL, 5);
  sounds->Add(configuration, 0, wxALL, 5);
  page->Add(sounds, 0, wxALL, 5);

  const wxString latency_title = "Latency Compensation (L/M/H restrict buffer sizes)";
  const wxString latency_choices[] = {"None", "Low", "Medium", "High"};
  latency_ = new wxRadioBox(this, kLatencyId, latency_title, wxDefaultPosition, wxDefaultSize, 4,
                            latency_choices, 1, wxRA_SPECIFY_ROWS);
  // The box's frame does not count its title in the size it asks for.
  const wxSize latency_best = latency_->GetBestSize();
  // Example: a best width of 250 with a title 300 pixels wide gives max(288, 250, 330) = 330, and
  // the height is at least 45.
  latency_->SetMinSize(wxSize(std::max({288, latency_best.x, GetTextExtent(latency_title).x + 30}),
                              std::max(45, latency_best.y)));
  page->Add(latency_, 0, wxALL, 5);

  // The floor is the lists' least width, so with short texts every label is kLeastListWidth wide.
  int widest = size.x;
  for (const wxStaticText* text : labels) widest = std::max(widest, text->GetBestSize().x);
  for (wxStaticText* text : labels) text->SetMinSize(wxSize(widest, size.y));
  SetSizer(page);
}

void GeneralPanel::DisableAll() {
  // Clearing also drops the entries' client-data pointers. The combo boxes are only emptied here,
  // not disabled.
  master_->Clear();
  clock_source_->Clear();
  sample_rate_->Clear();
  buffer_size_->Clear();
  input_->Disable();
  output_->Disable();
  system_sounds_->Disable();
  latency_->Disable();
}

void GeneralPanel::DropLeftDevicePages() {
  // Walks backwards from the last page down to index 1, so deleting page i does not shift the
  // pages still to be checked; index 0 is never touched.
  for (size_t i = g_book->GetPageCount(); i-- > 1;) {
    void* device = device_page(i)->device();
    // The || short-circuits, so a handle already marked dead is never passed to get_index.
    if (dead_handles().dead(device) || g_kova->get_index(device) < 0) g_book->DeletePage(i);
  }
}

void GeneralPanel::UpdateFromBus(void* bus) {
  // Lists are cleared and stale pages dropped before the master list is filled from the pages that
  // remain.
  DisableAll();
  DropLeftDevicePages();
  input_->Enable();
  output_->Enable();
  system_sounds_->Enable();
  latency_->Enable();
  const size_t pages = g_book->GetPageCount();
  // Pages are read from last to first, so the master list holds devices in reverse tab order, each
  // entry carrying its device handle as client data.
  for (size_t i = pages; i-- > 1;) {
    char name[1024] = {};
    void* device = device_page(i)->device();
    g_kova->get_nickname(device, name, sizeof name);
    master_->Append(from_library(name), device);
  }
  // With only the General page left, the lists stay empty, latency is disabled and nothing more is
  // read from the bus. The Input and Output buttons and the system-sounds box stay enabled.
  latency_->Enable(pages > 1);
  if (pages <= 1) return;
  // FindMasterIndex returns 0 on a miss or failure, so the first listed device is selected then.
  master_->SetSelection(FindMasterIndex(bus));
  FillClockSources(bus);
  FillSampleRates(bus);
  FillBufferSizes(bus);
  FitLists();
  // Radio item 0 is "enable" and item 1 is "disable".
  system_sounds_->SetSelection(g_kova->get_wdm(bus) ? 0 : 1);
  // The stored mode is read as it stands; one the page does not offer selects nothing.
  const int mode = g_kova->get_op_mode(bus);
  // For example, a stored mode of 5 leaves whatever the radio box already showed.
  if (mode >= 0 && mode < 4) latency_->SetSelection(mode);
}

// Each list as wide as its longest entry (at least the least width), the page laid out again.
void GeneralPanel::FitLists() {
  for (wxComboBox* list : {master_, clock_source_, sample_rate_, buffer_size_}) fit_list_width(list);
  // The parent is laid out too, since wider lists can change this page's best size.
  Layout();
  if (GetParent() != nullptr) GetParent()->Layout();
}

int GeneralPanel::FindMasterIndex(void* bus) {
  std::uint64_t master = 0;
  try {
    // A failure reading the master is logged and treated as no match, which selects entry 0.
    master = g_kova->get_master(bus);
  } catch (...) {
    std::cout << "exception getting Master" << std::endl;
    return 0;
  }
  // Each entry's device guid is compared with the master's, searching from the last entry down.
  for (unsigned i = master_->GetCount(); i-- > 0;) {
    if (g_kova->get_guid(master_->GetClientData(i)) == master) return int(i);
  }
  return 0;
}

void GeneralPanel::FillClockSources(void* bus) {
  // Bit i of the capability mask offers source i for i from 0 to 12. For example, mask 0x5 lists
  // sources 0 and 2, whose entries carry &source_index_[0] and &source_index_[2].
  const std::uint32_t mask = g_kova->get_sync_caps(bus);
  char name[512] = {};
  for (int i = 0; i <= 12; ++i) {
    if ((mask >> i & 1) == 0) continue;
    g_kova->get_sync_name(bus, i, name, sizeof name);
    clock_source_->Append(from_library(name), &source_index_[i]);
  }
  const int current = g_kova->get_sync(bus);
  // If the current source is not offered, entry 0 is selected; an empty list gets no selection.
  int selected = 0;
  for (unsigned i = clock_source_->GetCount(); i-- > 0;) {
    if (*static_cast<int*>(clock_source_->GetClientData(i)) == current) {
      selected = int(i);
      break;
    }
  }
  if (clock_source_->GetCount() > 0) clock_source_->SetSelection(selected);
}

void GeneralPanel::FillSampleRates(void* bus) {
  // Starts all-ones and ANDs in each device's caps, so only rates every device supports are
  // offered. For example, caps 0x7 and 0x5 leave 0x5, which offers rates 0 and 2.
  std::uint32_t mask = ~0u;
  for (size_t i = g_book->GetPageCount(); i-- > 1;)
    mask &= g_kova->get_device_caps(device_page(i)->device());
  char name[512] = {};
  // Only bits 0 to 6 are read, matching rate_index_'s seven entries.
  for (int i = 0; i <= 6; ++i) {
    if ((mask >> i & 1) == 0) continue;
    g_kova->get_clock_name(bus, i, name, sizeof name);
    sample_rate_->Append(from_library(name), &rate_index_[i]);
  }
  const int current = g_kova->get_clock(bus);
  int selected = 0;
  for (unsigned i = sample_rate_->GetCount(); i-- > 0;) {
    if (*static_cast<int*>(sample_rate_->GetClientData(i)) == current) {
      selected = int(i);
      break;
    }
  }
  if (sample_rate_->GetCount() > 0) sample_rate_->SetSelection(selected);
}

void GeneralPanel::ListBufferSizes(int minimum) {
  buffer_size_->Clear();
  for (const int* size = kBufferSizes; *size != 0; ++size)
    if (*size >= minimum) buffer_size_->Append(wxString::Format("%d", *size));
}

void GeneralPanel::FillBufferSizes(void* bus) {
  // When the stored mode is above 0, the minimum follows the current clock index; otherwise every
  // size is listed.
  const int minimum = g_kova->get_op_mode(bus) > 0 ? minimum_buffer_size(g_kova->get_clock(bus)) : 0;
  ListBufferSizes(minimum);
  const wxString current = wxString::Format("%d", g_kova->get_io_size(bus));
  const int found = buffer_size_->FindString(current, true);
  if (found != wxNOT_FOUND) {
    buffer_size_->SetSelection(found);
  } else {
    // A current size missing from the list, such as 100 or one below the minimum, is appended
    // after the table's sizes and selected, so the bus's value is always shown.
    buffer_size_->SetSelection(int(buffer_size_->Append(current)));
  }
}

void GeneralPanel::OnMasterSelected(wxCommandEvent&) {
  const int selected = master_->GetSelection();
  if (selected == wxNOT_FOUND) return;
  void* device = master_->GetClientData(unsigned(selected));
  // A device that left since the list was filled has no GUID to send.
  if (dead_handles().dead(device)) return;
  const std::uint64_t guid = g_kova->get_guid(device);
  // A zero guid is not sent.
  if (guid == 0) return;
  // The 64-bit guid goes as its low 32 bits, then its high 32 bits.
  g_kova->set_master(std::uint32_t(guid), std::uint32_t(guid >> 32));
}

void GeneralPanel::OnClockSourceSelected(wxCommandEvent&) {
  const int selected = clock_source_->GetSelection();
  if (selected == wxNOT_FOUND) return;
  // The client data points into source_index_, so this sends the library's source index rather
  // than the list position.
  g_kova->set_sync(*static_cast<int*>(clock_source_->GetClientData(unsigned(selected))));
}

void GeneralPanel::OnSampleRateSelected(wxCommandEvent&) {
  const int selected = sample_rate_->GetSelection();
  if (selected == wxNOT_FOUND) return;
  g_kova->set_clock(*static_cast<int*>(sample_rate_->GetClientData(unsigned(selected))));
}

void GeneralPanel::OnBufferSizeSelected(wxCommandEvent&) {
  // An empty or unparsable selection sends 3072.
  g_kova->set_io_size(size_of_text(buffer_size_->GetStringSelection()));
}

void GeneralPanel::ShowChannelDialog(const wxString& title) {
  auto* dialog = new ChannelConfigDlg(this, title);
  // open_dialog_ names the dialog only while ShowModal runs. It is cleared before Destroy, so it
  // never points at a destroyed dialog.
  open_dialog_ = dialog;
  dialog->ShowModal();
  open_dialog_ = nullptr;
  dialog->Destroy();
}

void GeneralPanel::OnInputChannels(wxCommandEvent&) {
  ShowChannelDialog("Input Channels Configuration");
}

void GeneralPanel::OnOutputChannels(wxCommandEvent&) {
  ShowChannelDialog("Output Channels Configuration");
}

void GeneralPanel::OnSystemSounds(wxCommandEvent&) {
  // Selection 0 enables system sounds, and 1 disables them.
  g_kova->set_wdm(system_sounds_->GetSelection() == 0);
}

void GeneralPanel::OnLatencyCompensation(wxCommandEvent&) {
  // Mode 0 lists every size, and any other mode uses the selected rate's minimum. For example, a
  // nonzero mode at rate index 5 keeps 1152 and up.
  const int mode = latency_->GetSelection();
  int minimum = 0;
  const int rate = sample_rate_->GetSelection();
  if (mode != 0 && rate != wxNOT_FOUND)
    minimum = minimum_buffer_size(*static_cast<int*>(sample_rate_->GetClientData(unsigned(rate))));
  // Read before the list is rebuilt. If that size is still listed it is reselected; otherwise
  // nothing is selected. An empty selection reads as 3072, which every minimum keeps.
  const int current = size_of_text(buffer_size_->GetStringSelection());
  ListBufferSizes(minimum);
  const int found = buffer_size_->FindString(wxString::Format("%d", current), true);
  if (found != wxNOT_FOUND) buffer_size_->SetSelection(found);
  // The radio position is sent as the library's mode, the same numbering UpdateFromBus reads back.
  g_kova->set_op_mode(mode);
}
