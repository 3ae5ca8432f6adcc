// A stand-in for the bus driver's control device \\.\OrvaneFirewire on the emulated kernel: each
// open attempt and each control code answers as the test scripted it, and every request is
// logged with its code, lengths, input and machine time. Like the driver, it references the six
// event handles a client registers, in the client's process.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"

namespace scripted {

struct Request {
  uint32_t code;
  uint32_t in_bytes;
  uint32_t out_bytes;
  std::vector<unsigned char> input;
  uint32_t time_ms;  // machine milliseconds
};

// One answer: the status, and the bytes written over the system buffer before it completes
// (at most the output length of them).
struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<unsigned char> bytes;
};
// Answers one request from its input; set for a code when canned replies are not enough.
using Responder = std::function<Reply(const Request& request)>;

class ControlDevice {
 public:
  // Loads the device into `kernel`; call from a kernel-mode thread (no process acting). Beside a
  // loaded bus driver it needs a device name of its own, and the bus driver's link removed.
  static ControlDevice& load(kern::Kernel& kernel,
                             PCWSTR device_name = u"\\Device\\OrvaneFirewire");
  static void unload(kern::Kernel& kernel);

  // The status of the next open attempts, in order; once used up, opens succeed.
  void script_opens(std::vector<NTSTATUS> statuses);
  // Every open from now on answers `status` (STATUS_SUCCESS ends it).
  void answer_opens(NTSTATUS status);
  // Replies for `code`, one per request in order; the last repeats. Codes never scripted succeed
  // with nothing written.
  void script(uint32_t code, std::vector<Reply> replies);
  void respond(uint32_t code, Responder responder);

  std::vector<Request> requests() const;
  std::vector<Request> requests(uint32_t code) const;
  void clear_requests();
  unsigned opens() const;
  // Registrations received, and how many event objects the device references now.
  unsigned registrations() const;
  unsigned referenced_events() const;

  // ---- the dispatch side ----
  NTSTATUS on_create();
  NTSTATUS on_control(uint32_t code, unsigned char* buffer, uint32_t in, uint32_t out,
                      KPROCESSOR_MODE mode, ULONG_PTR* information);
  void release_events();

 private:
  mutable std::mutex lock_;
  std::deque<NTSTATUS> open_script_;
  NTSTATUS open_default_ = STATUS_SUCCESS;
  unsigned opens_ = 0;
  std::map<uint32_t, std::deque<Reply>> replies_;
  std::map<uint32_t, Responder> responders_;
  std::vector<Request> log_;
  unsigned registrations_ = 0;
  std::vector<PVOID> events_;
};

// A reply of a record's bytes.
template <class Record>
Reply reply_of(const Record& record, NTSTATUS status = STATUS_SUCCESS) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  return {status, std::vector<unsigned char>(bytes, bytes + sizeof(Record))};
}
inline Reply failure(NTSTATUS status) {
  return {status, {}};
}

}  // namespace scripted
