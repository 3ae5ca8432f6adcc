// A fake bus driver with one audio child PDO, for the audio driver's tests: the child answers
// the class-driver codes as its script says and records every request (code, lengths, record).
// The child's identifiers are those of the bus driver's audio node, so the PnP manager loads the
// audio driver on it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/wdm.h"
#include "kova/class_interface.h"
#include "kova/version.h"
#include "test_support/fake_bus.h"

namespace orvane::audio_test {

using orvane::testing::ChildRequest;
using orvane::testing::fake_bus_entry;

struct FakeChild : orvane::testing::FakeBusChild {
  FakeChild() : FakeBusChild(PoolTag("FkCh")) {}
  std::u16string_view device_id() const override { return u"OrvaneFirewire\\CompatibleAudio"; }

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

  // ---- what happened (and `take()`) ----
  // The rate callbacks registered now, by direction (0 capture, 1 render).
  bool rate_registered(bool render);
  // Calls every registered rate callback as the bus driver does: DISPATCH_LEVEL, under a lock.
  void rate_change(ULONG hz);

  // ---- the node's data path, per direction (0 capture, 1 render) ----
  enum class Call { Submit, Remove, Run };
  struct NodeCall {
    Call call;
    int direction;
    PVOID tag;     // submitted or asked for (Remove: null = the oldest)
    ULONG bytes;   // Submit
    BOOLEAN run;   // Run
    PVOID result;  // Remove: what it gave back; Submit: non-null when accepted
    KIRQL irql;
  };
  struct Queued {
    PVOID tag;
    PVOID data;
    ULONG bytes;
  };
  // Submits accepted from now on: all (−1) or this many more, then refused.
  int accept = -1;
  volatile UCHAR reconfiguring = 0;
  volatile UCHAR rebuilding = 0;
  std::vector<NodeCall> take_calls();
  size_t queued(bool render);
  // Completes the oldest queued buffer as the bus driver does: at DISPATCH_LEVEL under the
  // node's lock, with `bytes` (~0: all it asked for); a capture buffer is first filled with
  // `fill`. False when none is queued.
  bool complete_next(bool render, ULONG bytes = ~0u, UCHAR fill = 0x7E);
  // Reports `bytes` moved through the stream's position callback (DISPATCH_LEVEL).
  void position(bool render, ULONG bytes);
  bool running(bool render);

  // ---- used by the fake bus ----
  NTSTATUS answer(ULONG code, ULONG in, ULONG out, PVOID record,
                  ULONG_PTR* information) override;
  NTSTATUS answer_script(ULONG code, ULONG in, ULONG out, PVOID record, ULONG_PTR* information);
  KSPIN_LOCK rate_lock{};
  KOVA_RATE_CHANGED rate_changed[2] = {};
  PVOID rate_context[2] = {};
  struct Context {
    FakeChild* child;
    int direction;
  } contexts[2] = {{this, 0}, {this, 1}};
  KSPIN_LOCK node_lock{};
  WDM_STREAM opened[2] = {};  // the stream's callbacks while open
  std::deque<Queued> queue[2];
  bool run_flag[2] = {};
  std::vector<NodeCall> node_calls;
  void log(const NodeCall& call);
};

// The child the next fake bus creates; set before the bus's root device is added.
void fake_child_use(FakeChild* child);

}  // namespace orvane::audio_test
