/*
 * Registers the device-notify event type and turns each library notification into one. Removals
 * mark their handle dead and arrivals revive it before the GUI sees the event, so a queued handler
 * can check whether its handle still lives.
 */
#include "kova_event.h"

#include <iostream>

#include "dead_handles.h"
#include "vorn_app.h"

wxIMPLEMENT_DYNAMIC_CLASS(wxKovaEvent, wxEvent);
wxDEFINE_EVENT(wxEVT_DEVICE_NOTIFY, wxKovaEvent);

// A function-local static, built on its first use.
DeadHandles& dead_handles() {
  static DeadHandles handles;
  return handles;
}

MyKovaEvent::MyKovaEvent(VornApp* app) : app_(app) {
  std::cout << "KovaEvent Constructor" << std::endl;
}

MyKovaEvent::~MyKovaEvent() { std::cout << "KovaEvent Destructor" << std::endl; }

void MyKovaEvent::notify(int kind, void* object) {
  if (kind == kKovaEventDeviceRemoval || kind == kKovaEventBusRemoval)
    dead_handles().mark(object);
  else if (kind == kKovaEventDeviceArrival || kind == kKovaEventBusArrival)
    dead_handles().revive(object);
  wxKovaEvent event(wxEVT_DEVICE_NOTIFY, kind, object);
  if (at_once_ && wxThread::IsMain())
    app_->ProcessEvent(event);
  else
    app_->QueueEvent(event.Clone());
}
