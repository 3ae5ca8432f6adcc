// A stand-in for OrvaneFirewire's control device, \\.\OrvaneFirewire, for the ASIO driver's unit
// tests: it answers the ASIO session codes from a script, records what it was sent, maps one page
// of shared words into the client's process as the real driver does, and lets the test play the
// driver's half of a running session (switches and resets). One session at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"
#include "kova/records.h"

namespace orvane::asio::testing {

// The words the driver shares with a session, as the fake lays them out on its page.
struct FakeSharedWords {
  uint32_t switch_count;
  uint32_t ack_count;
  uint32_t current_half;
  uint32_t sample_position;
  uint64_t time_stamp;
  uint64_t reserved;
};

class FakeControlDevice {
 public:
  // How a code is answered: the request's status and, for records with one, the status word.
  struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t word = 0;
  };
  struct Sent {
    uint32_t code;
    std::vector<uint32_t> words;  // the input, word by word
  };

  // Loads the fake driver into `kernel` (call as the kernel, outside any user process).
  explicit FakeControlDevice(kern::Kernel& kernel);
  ~FakeControlDevice();  // unloads it
  FakeControlDevice(const FakeControlDevice&) = delete;
  FakeControlDevice& operator=(const FakeControlDevice&) = delete;

  // ---- script -----------------------------------------------------------------------------------
  void answer(uint32_t code, Answer answer);
  // The next `count` opens of the device fail with `status` (busy: the driver reconfigures).
  void refuse_opens(int count, NTSTATUS status = STATUS_DEVICE_BUSY);
  // What open and info report (addresses, client and status are the fake's own).
  ASIO_OPEN& values() { return *values_; }
  ASIO_BUFFER_SIZE& sizes() { return sizes_; }

  // ---- record -----------------------------------------------------------------------------------
  std::vector<Sent> sent() const;
  std::vector<uint32_t> codes() const;
  size_t count(uint32_t code) const;
  void clear();
  int create_attempts() const;
  std::vector<uint64_t> create_times() const;  // interrupt time of each attempt, 100 ns
  int open_handles() const;
  bool session_open() const;
  // The halves the fake hands out for a channel (never touched by the fake).
  static uint32_t buffer_address(bool input, uint32_t channel);

  // ---- the driver's half of a running session ---------------------------------------------------
  FakeSharedWords& words();  // valid while a session is open
  // A period boundary: the half flips to `next_half`, the position grows by `frames`, the stamp
  // moves on, and (when `signal`) switch_count grows and the switch event is set.
  void period(uint32_t next_half, uint32_t frames, bool signal = true);
  void reset();  // sets the reset event

 private:
  static NTSTATUS dispatch_file(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
  static void unload(PDRIVER_OBJECT driver);
  NTSTATUS control(PIRP irp, uint32_t code, uint8_t* buffer, ULONG in, ULONG out);
  NTSTATUS open(PIRP irp, ASIO_OPEN& record);
  void session_close();

  kern::Kernel& kernel_;
  PDRIVER_OBJECT driver_ = nullptr;
  mutable std::mutex lock_;
  std::map<uint32_t, Answer> answers_;
  int refused_opens_ = 0;
  NTSTATUS refusal_ = STATUS_DEVICE_BUSY;
  std::unique_ptr<ASIO_OPEN> values_;
  ASIO_BUFFER_SIZE sizes_{0, 32, 32768, 256, -1};
  std::vector<Sent> sent_;
  int create_attempts_ = 0;
  std::vector<uint64_t> create_times_;
  int open_handles_ = 0;
  // The one session.
  PFILE_OBJECT session_file_ = nullptr;
  FakeSharedWords* words_ = nullptr;
  PMDL words_mdl_ = nullptr;
  PVOID words_user_ = nullptr;
  PKEVENT switch_event_ = nullptr;
  PKEVENT reset_event_ = nullptr;
};

}  // namespace orvane::asio::testing
