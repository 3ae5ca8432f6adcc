// The bridge from the library's notifications to the GUI: one event type carrying the kind and
// the bus or device, and the callback object that raises it.
#pragma once

#include <wx/event.h>

#include <atomic>

#include "vesk/kova_event.h"

class VornApp;

class wxKovaEvent : public wxEvent {
 public:
  wxKovaEvent(wxEventType type = wxEVT_NULL, int kind = 0, void* object = nullptr)
      : wxEvent(0, type), kind_(kind), object_(object) {}
  wxEvent* Clone() const override { return new wxKovaEvent(*this); }
  int kind() const { return kind_; }
  void* object() const { return object_; }

 private:
  int kind_;
  void* object_;
  wxDECLARE_DYNAMIC_CLASS(wxKovaEvent);
};

wxDECLARE_EVENT(wxEVT_DEVICE_NOTIFY, wxKovaEvent);

typedef void (wxEvtHandler::*wxKovaEventFunction)(wxKovaEvent&);
#define wxKovaEventHandler(func) wxEVENT_HANDLER_CAST(wxKovaEventFunction, func)
#define EVT_KOVA_EVENT(id, func) wx__DECLARE_EVT1(wxEVT_DEVICE_NOTIFY, id, wxKovaEventHandler(func))

class MyKovaEvent : public KovaEvent {
 public:
  explicit MyKovaEvent(VornApp* app);
  ~MyKovaEvent() override;
  MyKovaEvent(const MyKovaEvent&) = delete;
  MyKovaEvent& operator=(const MyKovaEvent&) = delete;

  // Marks a leaving handle dead before it dies, then hands the event to the GUI thread: handled
  // at once while the panel opens the library (on the GUI thread), queued otherwise so that the
  // events keep their order and the notifying thread never waits for the GUI.
  void notify(int kind, void* object) override;
  void set_handle_at_once(bool at_once) { at_once_ = at_once; }

 private:
  VornApp* app_;
  std::atomic<bool> at_once_ = false;
};
