#include "EventWatch.h"

namespace kovasim {

namespace {

// While InterfaceReady is known to be set it stays out of the wait (a manual-reset event would
// end every wait at once) and is looked at again at least this often.
constexpr DWORD kReadyPollMs = 10;

}  // namespace

struct EventWatch::Shared {
  std::array<HANDLE, kova::kBusNotificationEvents> events{};
  HANDLE quit = nullptr;  // manual-reset: set once to end the thread
  EventCounts counts{};   // written by the thread only; read once it has ended
};

EventWatch::EventWatch() : shared_(std::make_unique<Shared>()) {}

EventWatch::~EventWatch() {
  stop();
}

bool EventWatch::create() {
  for (uint32_t i = 0; i < kova::kBusNotificationEvents; ++i) {
    const bool ready = i == kova::kBusNotificationInterfaceReady;
    shared_->events[i] = CreateEventA(nullptr, ready, ready, nullptr);
    if (shared_->events[i] == nullptr) return false;
  }
  shared_->quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return shared_->quit != nullptr;
}

std::array<uint32_t, kova::kBusNotificationEvents> EventWatch::handle_values() const {
  std::array<uint32_t, kova::kBusNotificationEvents> values{};
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = uint32_t(reinterpret_cast<uintptr_t>(shared_->events[i]));
  return values;
}

bool EventWatch::start() {
  thread_ = CreateThread(nullptr, 0, &EventWatch::watch, shared_.get(), 0, nullptr);
  return thread_ != nullptr;
}

void EventWatch::stop() {
  if (thread_ != nullptr) {
    SetEvent(shared_->quit);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  for (HANDLE& event : shared_->events) {
    if (event != nullptr) CloseHandle(event);
    event = nullptr;
  }
  if (shared_->quit != nullptr) CloseHandle(shared_->quit);
  shared_->quit = nullptr;
}

EventCounts EventWatch::counts() const {
  return shared_->counts;
}

// The auto-reset events count once per wake. InterfaceReady is a state rather than a pulse: it
// counts once each time it is found set after having been found clear, which is once per finished
// reconfiguration (the driver clears it before queueing one and sets it when done). The thread
// starts after the registration, so the state the registration left counts as the first sighting.
// A clear is looked for after every other event (the driver clears it together with one of them)
// and every kReadyPollMs while it is set.
DWORD EventWatch::watch(LPVOID context) {
  Shared& shared = *static_cast<Shared*>(context);
  bool ready_set = false;
  for (;;) {
    std::array<HANDLE, kova::kBusNotificationEvents + 1> handles{};
    std::array<uint32_t, kova::kBusNotificationEvents + 1> index_of{};
    DWORD count = 0;
    for (uint32_t i = 0; i < kova::kBusNotificationEvents; ++i) {
      if (i == kova::kBusNotificationInterfaceReady && ready_set) continue;
      index_of[count] = i;
      handles[count++] = shared.events[i];
    }
    const DWORD quit_index = count;
    handles[count++] = shared.quit;
    const DWORD result =
        WaitForMultipleObjects(count, handles.data(), FALSE, ready_set ? kReadyPollMs : INFINITE);
    if (result == WAIT_FAILED || result == WAIT_OBJECT_0 + quit_index) return 0;
    if (result != WAIT_TIMEOUT) {
      const uint32_t index = index_of[result - WAIT_OBJECT_0];
      ++shared.counts[index];
      if (index == kova::kBusNotificationInterfaceReady) ready_set = true;
    }
    if (ready_set &&
        WaitForSingleObject(shared.events[kova::kBusNotificationInterfaceReady], 0) == WAIT_TIMEOUT)
      ready_set = false;
  }
}

}  // namespace kovasim
