// The control panel's application: one instance per user, the library loaded by name, its
// notifications turned into GUI events that refresh the frame's pages.
#pragma once

#include <wx/app.h>

#include <memory>

class wxDynamicLibrary;
class wxSingleInstanceChecker;
class MyKovaEvent;
class VornFrame;
class wxKovaEvent;

class VornApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
  void OnKovaEvent(wxKovaEvent& event);

  VornFrame* frame() const { return frame_; }

 private:
  // Shows a "Critical Error!" dialog over the frame.
  void critical_error(const wxString& text);
  // What exit does, also when start-up fails once the library is loaded.
  void release_library();
  void react(int kind, void* object);

  MyKovaEvent* sink_ = nullptr;
  wxDynamicLibrary* library_ = nullptr;
  VornFrame* frame_ = nullptr;
  wxSingleInstanceChecker* checker_ = nullptr;
  bool opening_ = false;  // inside the library's open, where events are handled as raised

  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(VornApp);
