// The scripted audio child of the fake bus (see fake_child.h).
#include "fake_child.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane::audio_test {

namespace {

// The accept count acts as a budget. At -1 every submit is taken, and the count never reaches
// zero. At a positive value it counts down, so with accept = 2 the first two submits queue and the
// third is refused. An accepted buffer waits in its direction's queue until complete_next or
// node_remove takes it.
BOOLEAN KOVA_CLASS_CALL node_submit(PVOID context, PVOID tag, PVOID data, ULONG bytes) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  const bool accepted = child.accept != 0;
  if (child.accept > 0) --child.accept;
  if (accepted) child.queue[c->direction].push_back({tag, data, bytes});
  KeReleaseSpinLock(&child.node_lock, irql);
  // The log is written after the spin lock is released. That way the std::mutex inside log is
  // never taken at DISPATCH_LEVEL, and the recorded IRQL is the caller's own.
  child.log({FakeChild::Call::Submit, c->direction, tag, bytes, FALSE, accepted ? tag : nullptr,
             KeGetCurrentIrql()});
  return accepted ? TRUE : FALSE;
}

// A null tag takes the oldest queued buffer. Any other tag takes the first entry with that tag.
// When nothing matches, the queue is untouched and null is both logged and returned.
PVOID KOVA_CLASS_CALL node_remove(PVOID context, PVOID tag) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  PVOID removed = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  std::deque<FakeChild::Queued>& q = child.queue[c->direction];
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (tag != nullptr && it->tag != tag) continue;
    removed = it->tag;
    q.erase(it);
    break;
  }
  KeReleaseSpinLock(&child.node_lock, irql);
  child.log({FakeChild::Call::Remove, c->direction, tag, 0, FALSE, removed, KeGetCurrentIrql()});
  return removed;
}

// This only stores the flag per direction for running() to report. Queued buffers are not started
// or stopped here.
void KOVA_CLASS_CALL node_run(PVOID context, BOOLEAN run) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  child.run_flag[c->direction] = run != FALSE;
  KeReleaseSpinLock(&child.node_lock, irql);
  child.log({FakeChild::Call::Run, c->direction, nullptr, 0, run, nullptr, KeGetCurrentIrql()});
}

}  // namespace

bool FakeChild::rate_registered(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&rate_lock, &irql);
  // The callback slot is read under rate_lock because answer_script writes it under the same lock.
  const bool registered = rate_changed[render ? 1 : 0] != nullptr;
  KeReleaseSpinLock(&rate_lock, irql);
  return registered;
}

void FakeChild::rate_change(ULONG hz) {
  KIRQL irql;
  KeAcquireSpinLock(&rate_lock, &irql);
  // Callbacks are called with rate_lock held, at DISPATCH_LEVEL. A registration or withdrawal
  // arriving at the same moment waits until every callback has returned.
  for (int d = 0; d < 2; ++d)
    if (rate_changed[d] != nullptr) rate_changed[d](rate_context[d], hz);
  KeReleaseSpinLock(&rate_lock, irql);
}

NTSTATUS FakeChild::answer(ULONG code, ULONG in, ULONG out, PVOID record,
                           ULONG_PTR* information) {
  const NTSTATUS status = answer_script(code, in, out, record, information);
  // after_request runs for every request, failed ones included, and only after the script has
  // written the record.
  if (after_request) after_request(code, status);
  return status;
}

NTSTATUS FakeChild::answer_script(ULONG code, ULONG in, ULONG out, PVOID record,
                                  ULONG_PTR* information) {
  // The byte count here only decides how much of the record record_request keeps. The request is
  // recorded before the null-record check, so even a request that is refused shows up. Unknown
  // codes record nothing and are refused.
  size_t bytes = 0;
  switch (code) {
    case kova::kIoctlVersionGet: bytes = sizeof(uint32_t); break;
    case kova::kIoctlChildKindGet: bytes = sizeof(CHILD_KIND); break;
    case kova::kIoctlWdmStreamInfoGet: bytes = sizeof(WDM_STREAM_INFO); break;
    case kova::kIoctlWdmStreamOpen: bytes = sizeof(WDM_STREAM); break;
    case kova::kIoctlWdmStreamClose:
    case kova::kIoctlWdmSpeakerConfigSet: bytes = sizeof(uint32_t); break;
    default: break;
  }
  record_request(code, in, out, record, bytes);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  *information = 0;
  switch (code) {
    case kova::kIoctlVersionGet:
      // On a scripted failure the record is left as it was, but the information still reports the
      // version's size.
      if (NT_SUCCESS(version_status)) std::memcpy(record, &version, sizeof(version));
      *information = sizeof(version);
      return version_status;
    case kova::kIoctlChildKindGet:
      if (NT_SUCCESS(kind_status)) std::memcpy(record, &kind, sizeof(kind));
      *information = out;
      return kind_status;
    case kova::kIoctlWdmStreamInfoGet: {
      WDM_STREAM_INFO info;
      std::memcpy(&info, record, sizeof(info));
      // A withdrawal (no callback) is always served, as the bus driver does.
      if (!NT_SUCCESS(info_status) && info.rate_changed != nullptr) return info_status;
      const int direction = info.render != 0 ? 1 : 0;
      KIRQL irql;
      KeAcquireSpinLock(&rate_lock, &irql);
      rate_changed[direction] = info.rate_changed;
      rate_context[direction] = info.context;
      KeReleaseSpinLock(&rate_lock, irql);
      // The answer is the scripted info for this direction, with the caller's callback, context
      // and direction echoed back unchanged.
      WDM_STREAM_INFO answer = direction == 1 ? render_info : capture_info;
      answer.rate_changed = info.rate_changed;
      answer.context = info.context;
      answer.render = info.render;
      std::memcpy(record, &answer, sizeof(answer));
      *information = out;
      return STATUS_SUCCESS;
    }
    case kova::kIoctlWdmStreamOpen: {
      *information = out;
      // A scripted failure returns before anything is stored, so any stream opened earlier stays
      // as it was.
      if (!NT_SUCCESS(open_status)) return open_status;
      WDM_STREAM stream;
      std::memcpy(&stream, record, sizeof(stream));
      const int direction = stream.render != 0 ? 1 : 0;
      KIRQL irql;
      KeAcquireSpinLock(&node_lock, &irql);
      // The caller's stream is kept, and with it the completed and position callbacks and context
      // that complete_next and position call later. The queue is emptied on every open.
      opened[direction] = stream;
      queue[direction].clear();
      KeReleaseSpinLock(&node_lock, irql);
      stream.submit = node_submit;
      stream.remove = node_remove;
      stream.run = node_run;
      // Each direction gets its own Context. That is how node_submit, node_remove and node_run
      // know which queue and flag to use.
      stream.context = &contexts[direction];
      stream.reconfiguring = &reconfiguring;
      stream.rebuilding = &rebuilding;
      std::memcpy(record, &stream, sizeof(stream));
      return open_status;
    }
    case kova::kIoctlWdmStreamClose: {
      uint32_t direction = 0;
      std::memcpy(&direction, record, sizeof(direction));
      // A direction above 1 changes nothing but still returns close_status. Closing clears only
      // the saved stream, not the queue.
      if (direction <= 1) {
        KIRQL irql;
        KeAcquireSpinLock(&node_lock, &irql);
        opened[direction] = {};
        KeReleaseSpinLock(&node_lock, irql);
      }
      return close_status;
    }
    case kova::kIoctlWdmSpeakerConfigSet: {
      uint32_t mask = 0;
      std::memcpy(&mask, record, sizeof(mask));
      if (on_speaker_set) on_speaker_set(mask);
      return speaker_status;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

void fake_child_use(FakeChild* child) {
  orvane::testing::fake_bus_use(child);
  if (child != nullptr) {
    // The spin locks are initialised here rather than in the constructor. This has to run before
    // the child handles any request.
    KeInitializeSpinLock(&child->rate_lock);
    KeInitializeSpinLock(&child->node_lock);
  }
}

void FakeChild::log(const NodeCall& call) {
  std::lock_guard guard(lock);
  node_calls.push_back(call);
}

std::vector<FakeChild::NodeCall> FakeChild::take_calls() {
  std::lock_guard guard(lock);
  return std::exchange(node_calls, {});
}

size_t FakeChild::queued(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  const size_t n = queue[render ? 1 : 0].size();
  KeReleaseSpinLock(&node_lock, irql);
  return n;
}

bool FakeChild::running(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  const bool on = run_flag[render ? 1 : 0];
  KeReleaseSpinLock(&node_lock, irql);
  return on;
}

bool FakeChild::complete_next(bool render, ULONG bytes, UCHAR fill) {
  const int d = render ? 1 : 0;
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  // With no stream open, completed is null, so nothing is popped and the buffer stays queued.
  if (queue[d].empty() || opened[d].completed == nullptr) {
    KeReleaseSpinLock(&node_lock, irql);
    return false;
  }
  const Queued next = queue[d].front();
  queue[d].pop_front();
  const ULONG moved = bytes == ~0u ? next.bytes : bytes;
  // The fill is capped at the buffer's own size. For example, with next.bytes = 1920 and bytes =
  // 4000, 1920 bytes are filled while 4000 are reported as moved.
  if (!render && next.data != nullptr) std::memset(next.data, fill, std::min(moved, next.bytes));
  // completed runs with node_lock held, at DISPATCH_LEVEL. If it submits or removes on this child,
  // it spins on the same lock.
  opened[d].completed(opened[d].context, next.tag, moved);
  KeReleaseSpinLock(&node_lock, irql);
  return true;
}

void FakeChild::position(bool render, ULONG bytes) {
  const int d = render ? 1 : 0;
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  // Nothing happens unless a stream is open with a position callback. The callback runs under
  // node_lock, as completions do.
  if (opened[d].position != nullptr) opened[d].position(opened[d].context, bytes);
  KeReleaseSpinLock(&node_lock, irql);
}

}  // namespace orvane::audio_test
