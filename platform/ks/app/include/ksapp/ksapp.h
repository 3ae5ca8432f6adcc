// A small client of kernel-streaming filters for tests and tools, on Win32 calls only: find a
// filter by category and friendly name, open a pin, run it, and keep N buffers in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks/io.h"
#include "win32/base.h"

namespace ksapp {

// A present interface of a filter category, as SetupAPI lists it.
struct FilterInfo {
  std::string path;
  std::string friendly_name;  // its "FriendlyName" ("" when it has none)
};

class Filter {
 public:
  // Every present interface of `category`, in the order SetupAPI lists them.
  static std::vector<FilterInfo> list(const GUID& category);
  // Opens the filter for overlapped I/O; null when it cannot be opened.
  static std::unique_ptr<Filter> open(const FilterInfo& info);
  // The first present interface of `category` whose "FriendlyName" is `friendly_name` (any with
  // an empty name), opened for overlapped I/O; null when there is none or it cannot be opened.
  static std::unique_ptr<Filter> find(const GUID& category, std::string_view friendly_name);
  // The first present interface of `category` whose path ends in "\<reference>" (the
  // subdevice's name; letter case aside), opened likewise.
  static std::unique_ptr<Filter> find_reference(const GUID& category, std::string_view reference);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  HANDLE handle() const { return handle_; }
  const std::string& path() const { return path_; }
  const std::string& friendly_name() const { return friendly_name_; }

  // The first pin of direction `flow` an application can open (it has instances: a bridge pin
  // has none) with a range `wanted` accepts, as an application picks one.
  std::optional<ULONG> data_pin(KSPIN_DATAFLOW flow,
                                const std::function<bool(const KSDATARANGE&)>& wanted) const;

  // A property request on the filter; ERROR_SUCCESS or the error. `returned` gets the bytes of
  // the answer.
  DWORD property(const KSPROPERTY& property, size_t property_size, void* data, ULONG data_size,
                 ULONG* returned = nullptr) const;

 private:
  Filter(HANDLE handle, std::string path, std::string friendly_name)
      : handle_(handle), path_(std::move(path)), friendly_name_(std::move(friendly_name)) {}
  HANDLE handle_;
  std::string path_;
  std::string friendly_name_;
};

// How one buffer came back.
struct Completion {
  DWORD error = ERROR_SUCCESS;    // of the request
  ULONG data_used = 0;            // the header's DataUsed
  std::vector<uint8_t> data;      // a read's bytes (data_used of them)
  LONGLONG presentation_time = 0;  // the header's, when it came back time-valid
};

class Pin {
 public:
  // Opens pin `pin_id` of `filter` with `format` (a KSDATAFORMAT and what follows it, FormatSize
  // bytes) over the standard interface and medium; `depth` buffers may be in flight. Null with
  // `error` set when the create fails.
  static std::unique_ptr<Pin> open(const Filter& filter, ULONG pin_id,
                                   std::span<const uint8_t> format, size_t depth, DWORD* error);
  ~Pin();  // cancels what is in flight, waits for it, closes the handle
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  HANDLE handle() const { return handle_; }
  DWORD set_state(KSSTATE state);
  std::optional<KSSTATE> state();
  std::optional<KSAUDIO_POSITION> position();
  DWORD property(const KSPROPERTY& property, size_t property_size, void* data, ULONG data_size,
                 ULONG* returned = nullptr);

  // A request not back this long after it is waited for is cancelled; one still not back as long
  // after the cancel is given up (kNeverEnded): its memory stays with the pin for the life of the
  // process, as the driver may still write it, and stuck() counts it. Machine time.
  static constexpr DWORD kRequestLimitMs = 5000;
  static constexpr DWORD kNeverEnded = ERROR_SEM_TIMEOUT;

  // Sends one buffer. When `depth` are in flight, first waits for the oldest and returns how it
  // came back.
  std::optional<Completion> write(std::span<const uint8_t> data);
  std::optional<Completion> read(ULONG bytes);
  // Waits for the oldest buffer in flight (none: nullopt), at most twice kRequestLimitMs.
  std::optional<Completion> wait_oldest();
  // The oldest buffer if it has come back, without waiting (nullopt otherwise): a client that
  // keeps buffers going both ways collects each side as it comes back, so one side's wait never
  // leaves the other without buffers.
  std::optional<Completion> take_done();
  size_t in_flight() const { return flight_.size(); }
  // Whether the oldest buffer is back, waiting up to `timeout_ms` for it.
  bool oldest_done(DWORD timeout_ms);
  // The event the oldest buffer in flight signals when it is back (null when none is in flight):
  // a client with several pins waits on all of theirs at once.
  HANDLE oldest_event() const {
    return flight_.empty() ? nullptr : flight_.front()->overlapped.hEvent;
  }
  // CancelIo: the buffers in flight come back (wait_oldest), cancelled or done.
  bool cancel();
  // Requests given up because they never ended (see kRequestLimitMs).
  size_t stuck() const { return stuck_; }

 private:
  struct Slot {
    OVERLAPPED overlapped{};
    KSSTREAM_HEADER header{};
    std::vector<uint8_t> data;
    bool read = false;
  };
  Pin(HANDLE handle, size_t depth) : handle_(handle), depth_(depth == 0 ? 1 : depth) {}
  std::optional<Completion> submit(bool read, std::span<const uint8_t> data, ULONG bytes);
  // Keeps a request the driver never ended (and its memory) until the process ends.
  static void abandon(std::unique_ptr<Slot> slot);

  HANDLE handle_;
  size_t depth_;
  std::deque<std::unique_ptr<Slot>> flight_;  // oldest first; slots never move while in flight
  size_t stuck_ = 0;
};

}  // namespace ksapp
