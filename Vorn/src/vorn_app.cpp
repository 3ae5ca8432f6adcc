#include "vorn_app.h"

#include <wx/dynlib.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include <exception>
#include <iostream>
#include <new>

#include "channel_config_dlg.h"
#include "dead_handles.h"
#include "general_panel.h"
#include "globals.h"
#include "kova_event.h"
#include "run_options.h"
#include "vesk/kova_interface.h"
#include "vorn_frame.h"

wxBEGIN_EVENT_TABLE(VornApp, wxApp)
  EVT_KOVA_EVENT(wxID_ANY, VornApp::OnKovaEvent)
wxEND_EVENT_TABLE()

namespace {

wxString exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return wxString::FromUTF8(e.what());
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool VornApp::OnInit() {
  // wx's own log goes to the standard error stream: the panel's dialogs are the only ones.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  vorn::apply_run_options_at_start();

  checker_ = new wxSingleInstanceChecker(wxString::Format("OrvaneFireWireVorn-%s", wxGetUserId()));
  if (checker_->IsAnotherRunning()) {
    wxMessageBox("The Orvane Firewire Control Panel is already running.",
                 "Orvane Firewire Control Panel", wxOK | wxCENTRE, nullptr);
    delete std::exchange(checker_, nullptr);  // OnExit does not run after a false start
    return false;
  }

  frame_ = new VornFrame("Orvane Firewire Control Panel");
  SetTopWindow(frame_);
  frame_->Show(true);

  library_ = new wxDynamicLibrary;
  if (!library_->Load("KovaInterface")) {
    critical_error("Unable to load shared library KovaInterface");
    delete std::exchange(library_, nullptr);
    delete std::exchange(checker_, nullptr);
    return false;
  }
  auto make = reinterpret_cast<NewKovaInterfaceFunction>(library_->GetSymbol("NewKovaInterface"));
  if (make == nullptr) {
    critical_error("Unable to get handle to KovaInterface Constructor");
    library_->Unload();
    delete std::exchange(library_, nullptr);
    delete std::exchange(checker_, nullptr);
    return false;
  }
  try {
    g_kova = make();
    sink_ = new MyKovaEvent(this);
    sink_->set_handle_at_once(true);
    opening_ = true;
    g_kova->open(sink_);
    opening_ = false;
    sink_->set_handle_at_once(false);
  } catch (...) {
    // Without this the program would end without its exit sequence, the library's threads
    // still running.
    opening_ = false;
    if (sink_ != nullptr) sink_->set_handle_at_once(false);
    critical_error(exception_text());
    release_library();
    delete std::exchange(checker_, nullptr);
    return false;
  }
  vorn::apply_run_options_after_start(*frame_);
  return true;
}

void VornApp::critical_error(const wxString& text) {
  wxMessageDialog dialog(frame_, text, "Critical Error!", wxOK | wxICON_ERROR);
  dialog.ShowModal();
}

void VornApp::release_library() {
  auto destroy = library_ != nullptr && library_->IsLoaded()
                     ? reinterpret_cast<DeleteKovaInterfaceFunction>(
                           library_->GetSymbol("DeleteKovaInterface"))
                     : nullptr;
  if (g_kova != nullptr) g_kova->close();  // from here the library calls no callback
  if (destroy == nullptr && g_kova != nullptr) {
    // The facade cannot be destroyed, so its threads may still run: the callback object and
    // the library stay.
    std::cerr << "Vorn: the library has no DeleteKovaInterface; it stays loaded" << std::endl;
    delete std::exchange(library_, nullptr);  // the object only: its destructor does not unload
    return;
  }
  if (destroy != nullptr) destroy(g_kova);
  g_kova = nullptr;
  delete std::exchange(sink_, nullptr);
  if (library_ != nullptr && library_->IsLoaded()) library_->Unload();
  delete std::exchange(library_, nullptr);
}

int VornApp::OnExit() {
  release_library();
  delete std::exchange(checker_, nullptr);
  return 0;
}

void VornApp::OnKovaEvent(wxKovaEvent& event) {
  // An exception leaving a handler would end the main loop.
  try {
    react(event.kind(), event.object());
  } catch (...) {
    std::cerr << "Vorn: notification " << event.kind() << ": " << exception_text().utf8_string()
              << std::endl;
  }
}

void VornApp::react(int kind, void* object) {
  auto* frame = dynamic_cast<VornFrame*>(GetTopWindow());
  if (g_kova == nullptr || frame == nullptr || g_general == nullptr) return;
  // The bus is taken from the library when it is needed: the one that came with a queued event
  // may be gone. While the library opens it lists no bus yet, and the event is handled as it is
  // raised, so the bus that came with it is the live one.
  auto current_bus = [this, kind, object]() -> void* {
    void* bus = g_kova->get_bus();
    if (bus == nullptr && opening_ && kind != kKovaEventDeviceRemoval &&
        kind != kKovaEventDeviceArrival)
      bus = object;
    return bus;
  };
  auto update_from_current_bus = [&current_bus] {
    if (void* bus = current_bus()) g_general->UpdateFromBus(bus);
  };
  switch (kind) {
    case kKovaEventDeviceRemoval:
      frame->RemoveDevicePage(object);
      update_from_current_bus();
      break;
    case kKovaEventDeviceArrival:
      if (dead_handles().dead(object)) break;  // it left while this waited
      frame->AddDevicePage(object);
      // A later arrival changes no stored setting, so no update kind follows: the page must
      // learn of the new device here.
      update_from_current_bus();
      break;
    case kKovaEventBusArrival:
    case kKovaEventUpdateClock:
    case kKovaEventUpdateMaster:
      update_from_current_bus();
      break;
    case kKovaEventBusRemoval:
      g_general->DisableAll();
      break;
    case kKovaEventUpdateIoSize:
      if (void* bus = current_bus()) g_general->FillBufferSizes(bus);
      break;
    case kKovaEventUpdateSpeaker:
      if (ChannelConfigDlg* dialog = g_general->open_dialog()) {
        dialog->ShowSpeakerRows();
        dialog->RefreshSpeakerMap();
      }
      break;
    case kKovaEventUpdateSpeakerMap:
      if (ChannelConfigDlg* dialog = g_general->open_dialog()) dialog->RefreshSpeakerMap();
      break;
    default:
      break;
  }
  // A device that comes or goes changes the side's channel list, which no notification covers:
  // an open channel dialog would otherwise show and send indexes into the old one.
  if (kind == kKovaEventDeviceArrival || kind == kKovaEventDeviceRemoval)
    if (ChannelConfigDlg* dialog = g_general->open_dialog()) {
      dialog->RefillChannelNames();
      dialog->RefreshSpeakerMap();
    }
}
