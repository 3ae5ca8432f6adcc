// The client's side of the library's notifications: one object of a class the client derives,
// registered with the library, called with a kind and the bus or device it concerns. The library
// never deletes it.
#pragma once

enum KovaEventKind {
  kKovaEventDeviceRemoval = 1,
  kKovaEventDeviceArrival = 2,
  kKovaEventReserved3 = 3,
  kKovaEventBusArrival = 4,
  kKovaEventBusRemoval = 5,
  kKovaEventReserved6 = 6,
  kKovaEventReserved7 = 7,
  kKovaEventUpdateClock = 8,
  kKovaEventUpdateSync = 9,
  kKovaEventUpdateIoSize = 10,
  kKovaEventUpdateMaster = 11,
  kKovaEventUpdateOpMode = 12,
  kKovaEventUpdateWdm = 13,
  kKovaEventUpdateSpeaker = 14,
  kKovaEventUpdateSpeakerMap = 15,
};

class KovaEvent {
 public:
  virtual ~KovaEvent() = default;
  // Called with the library's lock held, on the thread that opened the library or on one of the
  // library's own threads. It may call the library (the lock is the caller's already) but must
  // never wait for another thread that uses it.
  virtual void notify(int kind, void* object) = 0;
};
