// A kernel class driver's render client as the audio driver runs it: on a system thread of its
// own, at PASSIVE_LEVEL, it asks the audio node for the stream's shape and opens the render stream
// with internal device-control requests, then keeps three buffers queued, waiting on a KEVENT that its
// completion callback sets. The callbacks log under a spin lock what they heard and at which IRQL.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "internal_request.h"
#include "kernel/sync.h"
#include "test_support/system_thread.h"
#include "kova/class_interface.h"
#include "kova/control_codes.h"

namespace orvane::testing {

class KernelRenderClient {
 public:
  struct Plan {
    ULONG channels = 2;  // 0: as many as the node offers
    ULONG container_bits = 24;
    ULONG frames = 441;  // per buffer
    size_t buffers = 10;  // or until `stop`
    size_t queued = 3;  // buffers kept in the driver's hands
    // Fills buffer n (frames × channels samples of the container's width).
    std::function<void(size_t n, std::vector<UCHAR>& data)> fill;
  };
  struct Heard {
    PVOID tag;
    ULONG bytes;
    KIRQL irql;
    ULONGLONG position;  // the position's bytes when the completion came
  };

  KernelRenderClient() {
    KeInitializeSpinLock(&lock_);
    KeInitializeEvent(&completed_, SynchronizationEvent, FALSE);
  }
  KernelRenderClient(const KernelRenderClient&) = delete;
  KernelRenderClient& operator=(const KernelRenderClient&) = delete;

  // Starts the client's thread on the audio node's PDO.
  NTSTATUS start(PDEVICE_OBJECT audio_pdo, Plan plan) {
    pdo_ = audio_pdo;
    plan_ = std::move(plan);
    // The callback runs at DISPATCH_LEVEL: it logs into room made now, and counts the rest.
    heard_.reserve(std::min<size_t>(plan_.buffers, 4096) + 8);
    return thread_.start(&thread_body, this);
  }
  bool finished() const { return finished_.load(); }
  // Asks the thread to stop submitting; what is queued still completes.
  void stop() { stop_ = true; }
  // Waits for the thread (the caller runs the machine's time until `finished` first).
  void join() { thread_.join(); }

  static PVOID tag(size_t n) { return reinterpret_cast<PVOID>(uintptr_t(0x2000 + n)); }
  ULONG buffer_bytes() const { return plan_.frames * plan_.channels * (plan_.container_bits / 8); }

  // What the thread saw: the statuses of its requests, and a stall if completions stopped.
  NTSTATUS info_status = STATUS_PENDING;
  NTSTATUS open_status = STATUS_PENDING;
  NTSTATUS close_status = STATUS_PENDING;
  size_t refused = 0;  // submits that returned FALSE
  bool stalled = false;
  ULONG sample_rate = 0;

  std::vector<Heard> heard() { return locked_copy(heard_); }
  // Buffers completed so far.
  size_t completions() { return locked_copy(completed_count_); }
  struct Positions {
    ULONGLONG bytes = 0;
    size_t calls = 0;
    size_t below_dispatch = 0;  // calls that came at a lower IRQL than the engines run at
  };
  Positions positions() { return locked_copy(positions_); }

 private:
  template <class T>
  T locked_copy(const T& field) {
    KSpinLockGuard guard(lock_);
    return field;
  }

  static void KOVA_CLASS_CALL on_completed(PVOID context, PVOID tag, ULONG bytes) {
    auto& c = *static_cast<KernelRenderClient*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&c.lock_, &irql);
    if (c.heard_.size() < c.heard_.capacity())
      c.heard_.push_back({tag, bytes, irql, c.positions_.bytes});
    ++c.completed_count_;
    KeReleaseSpinLock(&c.lock_, irql);
    KeSetEvent(&c.completed_, 0, FALSE);
  }
  static void KOVA_CLASS_CALL on_position(PVOID context, ULONG bytes) {
    auto& c = *static_cast<KernelRenderClient*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&c.lock_, &irql);
    c.positions_.bytes += bytes;
    ++c.positions_.calls;
    if (irql < DISPATCH_LEVEL) ++c.positions_.below_dispatch;
    KeReleaseSpinLock(&c.lock_, irql);
  }
  static void KOVA_CLASS_CALL on_rate(PVOID, ULONG) {}

  // One internal device-control request to the audio node, waited for.
  NTSTATUS call(ULONG code, void* record, ULONG in, ULONG out) {
    return internal_request(pdo_, code, record, in, out).status;
  }

  static void thread_body(PVOID context) {
    auto& c = *static_cast<KernelRenderClient*>(context);
    c.play();
    c.finished_ = true;
  }

  void play() {
    WDM_STREAM_INFO info{};
    info.rate_changed = on_rate;
    info.render = 1;
    info_status = call(kova::kIoctlWdmStreamInfoGet, &info, sizeof info, sizeof info);
    sample_rate = info.sample_rate;
    if (!NT_SUCCESS(info_status)) return;
    if (plan_.channels == 0) plan_.channels = info.channels;

    WDM_STREAM s{};
    s.completed = on_completed;
    s.position = on_position;
    s.context = this;
    s.channels = plan_.channels;
    s.container_bits = plan_.container_bits;
    s.valid_bits = 24;
    s.render = 1;
    s.sample_rate = info.sample_rate;
    open_status = call(kova::kIoctlWdmStreamOpen, &s, sizeof s, sizeof s);
    if (!NT_SUCCESS(open_status)) return;

    s.run(s.context, TRUE);
    size_t submitted = 0;
    std::vector<UCHAR> data(buffer_bytes());
    auto top_up = [&] {
      while (!stop_ && submitted < plan_.buffers && submitted < completions() + plan_.queued) {
        plan_.fill(submitted, data);
        if (!s.submit(s.context, tag(submitted), data.data(), ULONG(data.size()))) ++refused;
        ++submitted;
      }
    };
    top_up();
    // A buffer lasts about 10 ms: a second without a completion means they stopped.
    size_t quiet = 0;
    while (completions() < (stop_ ? submitted : plan_.buffers) && quiet < 10) {
      LARGE_INTEGER limit;
      limit.QuadPart = -1'000'000;  // 100 ms
      quiet = KeWaitForSingleObject(&completed_, Executive, KernelMode, FALSE, &limit) ==
                      STATUS_TIMEOUT
                  ? quiet + 1
                  : 0;
      top_up();
    }
    stalled = completions() < (stop_ ? submitted : plan_.buffers);
    // One more list so the position catches up with the last buffer.
    LARGE_INTEGER pause;
    pause.QuadPart = -200'000;  // 20 ms
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    s.run(s.context, FALSE);
    ULONG kind = kVESK_KOVA_WDM_STREAM_RENDER;
    close_status = call(kova::kIoctlWdmStreamClose, &kind, sizeof kind, sizeof kind);
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  Plan plan_;
  SystemThread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  KSPIN_LOCK lock_;
  KEVENT completed_;
  std::vector<Heard> heard_;
  Positions positions_;
  size_t completed_count_ = 0;
};

}  // namespace orvane::testing
