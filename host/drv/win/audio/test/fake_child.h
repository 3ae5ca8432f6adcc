// A fake bus driver with one audio child PDO, for the audio driver's tests: the child answers
// the class-driver codes as its script says and records every request (code, lengths, record).
// The child's identifiers are those of the bus driver's audio node, so the PnP manager loads the
// audio driver on it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "kernel/wdm.h"
#include "kova/class_interface.h"
#include "kova/version.h"

namespace orvane::audio_test {

struct ChildRequest {
  ULONG code;
  ULONG in;
  ULONG out;
  std::vector<uint8_t> record;  // the record as it arrived
};

struct FakeChild {
  // ---- script ----
  NTSTATUS version_status = STATUS_SUCCESS;
  uint32_t version = kVESK_KOVA_VERSION32;
  NTSTATUS kind_status = STATUS_SUCCESS;
  CHILD_KIND kind{kVESK_KOVA_NODE_AUDIO, 3};
  NTSTATUS info_status = STATUS_SUCCESS;  // of registrations; a withdrawal always succeeds
  WDM_STREAM_INFO render_info{nullptr, nullptr, 8, 48000, 32, 3000, 4, 84, 1};
  WDM_STREAM_INFO capture_info{nullptr, nullptr, 6, 48000, 24, 1750, 10, 84, 0};
  NTSTATUS open_status = STATUS_SUCCESS;
  NTSTATUS close_status = STATUS_SUCCESS;
  NTSTATUS speaker_status = STATUS_SUCCESS;
  // Runs inside a speaker set, before it is answered (PASSIVE_LEVEL).
  std::function<void(uint32_t mask)> on_speaker_set;
  // Runs after any request has been answered, with its code and status.
  std::function<void(ULONG code, NTSTATUS status)> after_request;

  // ---- what happened ----
  std::vector<ChildRequest> take();
  // The rate callbacks registered now, by direction (0 capture, 1 render).
  bool rate_registered(bool render);
  // Calls every registered rate callback as the bus driver does: DISPATCH_LEVEL, under a lock.
  void rate_change(ULONG hz);

  PDEVICE_OBJECT pdo = nullptr;

  // ---- used by the fake bus ----
  NTSTATUS answer(ULONG code, ULONG in, ULONG out, PVOID record, ULONG_PTR* information);
  NTSTATUS answer_script(ULONG code, ULONG in, ULONG out, PVOID record, ULONG_PTR* information);
  std::mutex lock;
  std::vector<ChildRequest> requests;
  KSPIN_LOCK rate_lock{};
  KOVA_RATE_CHANGED rate_changed[2] = {};
  PVOID rate_context[2] = {};
};

// The child the next fake bus creates; set before the bus's root device is added.
void fake_child_use(FakeChild* child);
NTSTATUS fake_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace orvane::audio_test
