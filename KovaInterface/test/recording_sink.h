// The client's callback object for tests: it logs every notification as {kind, object, thread}
// (with the GUID of a device), signals an event, and can throw for one kind or block in one
// kind's notification until told to go on.
#pragma once

#include <mutex>
#include <vector>

#include "lock.h"
#include "my_device.h"
#include "vesk/kova_event.h"
#include "win32/windows.h"

class RecordingSink : public KovaEvent {
 public:
  struct Note {
    int kind;
    void* object;
    DWORD thread;
    uint64_t guid;  // a device's, 0 for a bus
  };

  // Events of the acting process: made once the test acts for it.
  RecordingSink()
      : noted(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        blocked(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        release(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~RecordingSink() override {
    CloseHandle(noted);
    CloseHandle(blocked);
    CloseHandle(release);
  }

  void notify(int kind, void* object) override {
    const bool device = kind == kKovaEventDeviceArrival || kind == kKovaEventDeviceRemoval;
    {
      std::lock_guard guard(lock_);
      notes_.push_back({kind, object, GetCurrentThreadId(),
                        device ? static_cast<vesk::kova::myDevice*>(object)->info().guid64 : 0});
    }
    SetEvent(noted);
    if (kind == block_kind) {
      SetEvent(blocked);
      WaitForSingleObject(release, INFINITE);
    }
    if (kind == throw_kind && ++thrown_kind_seen == throw_on_nth)
      vesk::kova::raise<vesk::kova::xptn_internal>("notify", "scripted");
  }

  std::vector<Note> take() {
    std::lock_guard guard(lock_);
    return std::exchange(notes_, {});
  }
  std::vector<Note> notes() {
    std::lock_guard guard(lock_);
    return notes_;
  }

  HANDLE noted;    // auto-reset: a notification came
  HANDLE blocked;  // manual-reset: a notification of block_kind is waiting for `release`
  HANDLE release;
  // Set before the library runs: the notification of throw_kind that throws (1: the first).
  int throw_kind = 0;
  int throw_on_nth = 1;
  int block_kind = 0;

 private:
  std::mutex lock_;
  std::vector<Note> notes_;
  int thrown_kind_seen = 0;
};
