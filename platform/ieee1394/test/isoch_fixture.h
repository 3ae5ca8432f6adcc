// A host isochronous client as a function driver builds one: a resource, descriptor lists over
// pool buffers, and a completion routine that records what it saw and attaches its list again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bus_fixture.h"
#include "kernel/emu/Dispatcher.h"

namespace bus_test {

// One entry per list completion, written inside the completion routine. `list` is the List's
// index, `status` is its last descriptor's status, and `irql` and `thread` say where the routine
// ran. Tests use it to check that completions come at DISPATCH_LEVEL, all on one thread that is
// not the test's own.
struct ListCompletion {
  size_t list;
  NTSTATUS status;
  KIRQL irql;
  PKTHREAD thread;
};

// Wraps one isochronous resource on one channel together with its descriptor lists. The order of
// use is: construct, add lists, attach, start, then release.
class IsochClient {
 public:
  // Lists are held through unique_ptr, so each List and its descriptor array keep their addresses
  // while more lists are added. The bus keeps descriptors.data() after attach, and the completion
  // routine receives &List as its context.
  struct List {
    IsochClient* owner;
    size_t index;
    std::vector<ISOCH_DESCRIPTOR> descriptors;
    // In a listen list buffers[d] backs descriptors[d]. In a talk list buffers[2p] backs the
    // header descriptor of pair p and buffers[2p+1] backs its data descriptor.
    std::vector<std::unique_ptr<PoolBuffer>> buffers;  // one per descriptor
  };

  // A failed allocation is only kept in status_, so tests must check status() before going on.
  IsochClient(testfn::TestFdo& fdo, bool talk, ULONG channel, ULONG max_bytes_per_frame)
      : fdo_(fdo), talk_(talk) {
    IRB i = BusFixture::irb(REQUEST_ISOCH_ALLOCATE_RESOURCES);
    ISOCH_ALLOCATE_RESOURCES& r = i.u.IsochAllocateResources;
    r.fulSpeed = SPEED_FLAGS_400;
    r.fulFlags = talk ? RESOURCE_USED_IN_TALKING | RESOURCE_VARIABLE_ISOCH_PAYLOAD
                      : RESOURCE_USED_IN_LISTENING | RESOURCE_USE_PACKET_BASED;
    r.nChannel = channel;
    r.nMaxBytesPerFrame = max_bytes_per_frame;
    r.nNumberOfBuffers = 64;
    r.nMaxBufferSize = 8192;
    status_ = testfn::send_irb(fdo, i);
    resource_ = r.hResource;
  }

  NTSTATUS status() const { return status_; }
  HANDLE resource() const { return resource_; }
  List& list(size_t i) { return *lists_.at(i); }
  size_t lists() const { return lists_.size(); }

  // A listen list: `count` descriptors of `slot` bytes, one packet each.
  List& add_listen_list(ULONG count, ULONG slot) {
    List& l = new_list();
    for (ULONG d = 0; d < count; ++d) {
      l.buffers.push_back(std::make_unique<PoolBuffer>(slot));
      ISOCH_DESCRIPTOR& x = l.descriptors.emplace_back();
      std::memset(&x, 0, sizeof x);
      x.fulFlags = DESCRIPTOR_SYNCH_ON_TAG | DESCRIPTOR_TIME_STAMP_ON_COMPLETION;
      x.Mdl = l.buffers.back()->mdl();
      x.ulLength = slot;
      x.nMaxBytesPerFrame = slot;
      // Tag 1 is the tag that DESCRIPTOR_SYNCH_ON_TAG matches, and the listen test sees it again
      // in each received header at bit 14.
      x.ulTag = 1;
    }
    // Only the last descriptor carries the callback, so the list completes once, after its last
    // packet.
    finish(l);
    return l;
  }

  // A talk list of (header, data) pairs with `records` packets each; `packet(pair, record,
  // cip, payload)` fills one packet (the CIP header's 8 bytes and up to `max_payload` bytes of
  // payload) and returns its payload length.
  using Fill = std::function<uint16_t(ULONG pair, ULONG record, uint8_t* cip, uint8_t* payload)>;
  List& add_talk_list(ULONG pairs, ULONG records, ULONG max_payload, const Fill& packet) {
    List& l = new_list();
    for (ULONG p = 0; p < pairs; ++p) {
      // Each header record is 12 bytes: a 16-bit header length (always 8), a 16-bit payload
      // length, then the 8-byte CIP. With records = 3 the buffer is 36 bytes and record r starts
      // at 12·r.
      l.buffers.push_back(std::make_unique<PoolBuffer>(12 * records));
      l.buffers.push_back(std::make_unique<PoolBuffer>(max_payload * records + 4));
      PoolBuffer& header = *l.buffers[l.buffers.size() - 2];
      PoolBuffer& data = *l.buffers.back();
      ULONG used = 0;
      for (ULONG r = 0; r < records; ++r) {
        uint8_t* record = header.data() + 12 * r;
        // The callback writes the CIP straight into the record at +4 and the payload at the
        // running offset `used`, so empty packets take no room in the data buffer.
        const uint16_t payload = packet(p, r, record + 4, data.data() + used);
        const uint16_t header_bytes = 8;
        std::memcpy(record, &header_bytes, 2);
        std::memcpy(record + 2, &payload, 2);
        used += payload;
      }
      ISOCH_DESCRIPTOR& h = l.descriptors.emplace_back();
      std::memset(&h, 0, sizeof h);
      h.fulFlags = DESCRIPTOR_HEADER_SCATTER_GATHER;
      h.Mdl = header.mdl();
      h.ulLength = 12 * records;
      h.nMaxBytesPerFrame = 12;
      ISOCH_DESCRIPTOR& d = l.descriptors.emplace_back();
      std::memset(&d, 0, sizeof d);
      d.fulFlags = DESCRIPTOR_TIME_STAMP_ON_COMPLETION | DESCRIPTOR_PRIORITY_TIME_DELIVERY;
      d.Mdl = data.mdl();
      // ulLength must equal the sum of the payloads. The death test shows that the bus stops the
      // machine when the two disagree.
      d.ulLength = used;
      d.nMaxBytesPerFrame = max_payload;
    }
    finish(l);
    return l;
  }

  // Hands the bus the list's own descriptor array, so descriptors must not grow or shrink while
  // the list is attached. A completed list can be attached again, which is what on_complete does.
  NTSTATUS attach(List& l) {
    IRB i = BusFixture::irb(REQUEST_ISOCH_ATTACH_BUFFERS);
    i.u.IsochAttachBuffers = {resource_, ULONG(l.descriptors.size()), l.descriptors.data()};
    return testfn::send_irb(fdo_, i);
  }
  NTSTATUS detach(List& l) {
    IRB i = BusFixture::irb(REQUEST_ISOCH_DETACH_BUFFERS);
    i.u.IsochDetachBuffers = {resource_, ULONG(l.descriptors.size()), l.descriptors.data()};
    return testfn::send_irb(fdo_, i);
  }
  // Attaches lists in creation order and stops at the first failure, leaving the earlier lists
  // attached.
  NTSTATUS attach_all() {
    for (auto& l : lists_)
      if (NTSTATUS s = attach(*l); s != STATUS_SUCCESS) return s;
    return STATUS_SUCCESS;
  }

  // A cycle_time of 0 starts on the next cycle. Any other value is a packed seconds/cycle/offset
  // word such as cycles_after returns.
  NTSTATUS start(ULONG cycle_time) {
    IRB i = BusFixture::irb(talk_ ? REQUEST_ISOCH_TALK : REQUEST_ISOCH_LISTEN);
    if (talk_) {
      i.u.IsochTalk.hResource = resource_;
      i.u.IsochTalk.StartTime = cycle_time_from(cycle_time);
    } else {
      i.u.IsochListen.hResource = resource_;
      i.u.IsochListen.StartTime = cycle_time_from(cycle_time);
    }
    return testfn::send_irb(fdo_, i);
  }
  NTSTATUS stop() {
    IRB i = BusFixture::irb(REQUEST_ISOCH_STOP);
    i.u.IsochStop.hResource = resource_;
    return testfn::send_irb(fdo_, i);
  }

  // Stops, takes every list back and frees the resource.
  NTSTATUS release() {
    // The stop and detach results are dropped, so a list that is not attached (which detach
    // refuses) does not make release fail. Only the free request's status is returned.
    stop();
    for (auto& l : lists_) detach(*l);
    IRB i = BusFixture::irb(REQUEST_ISOCH_FREE_RESOURCES);
    i.u.IsochFreeResources.hResource = resource_;
    return testfn::send_irb(fdo_, i);
  }

  // Copies under the lock, because on_complete appends from the bus's completion context.
  std::vector<ListCompletion> completions() const {
    std::lock_guard guard(lock_);
    return completions_;
  }
  size_t completion_count() const { return completions().size(); }

  // The completion routine attaches each list again (true by default).
  std::atomic<bool> reattach{true};

 private:
  // `index` is the list's position in lists_, and it is what ListCompletion::list reports.
  List& new_list() {
    lists_.push_back(std::make_unique<List>());
    lists_.back()->owner = this;
    lists_.back()->index = lists_.size() - 1;
    return *lists_.back();
  }
  void finish(List& l) {
    ISOCH_DESCRIPTOR& last = l.descriptors.back();
    last.Callback = &IsochClient::on_complete;
    last.Context1 = this;
    last.Context2 = &l;
  }

  // The record is appended under lock_ before the list is attached again, so a test that sees the
  // new count also sees its entry. A list that completed with a failing status is left detached,
  // which takes it out of the rotation.
  static void on_complete(PVOID context1, PVOID context2) {
    auto* self = static_cast<IsochClient*>(context1);
    auto* l = static_cast<List*>(context2);
    {
      std::lock_guard guard(self->lock_);
      self->completions_.push_back(
          {l->index, l->descriptors.back().status, KeGetCurrentIrql(), KeGetCurrentThread()});
    }
    if (self->reattach && l->descriptors.back().status == STATUS_SUCCESS) self->attach(*l);
  }

  testfn::TestFdo& fdo_;
  bool talk_;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
  HANDLE resource_ = nullptr;
  std::vector<std::unique_ptr<List>> lists_;
  mutable std::mutex lock_;
  std::vector<ListCompletion> completions_;
};

// The u32 words the bus driver writes ahead of each received packet.
inline uint32_t host_word(const PoolBuffer& buffer, size_t i) {
  uint32_t v;
  // Word i is bytes 4i to 4i+3 in host order. For received packets, word 0 is the cycle stamp and
  // the upper half of word 1 is the data length.
  std::memcpy(&v, const_cast<PoolBuffer&>(buffer).data() + 4 * i, 4);
  return v;
}

// A cycle as the receive stamp packs it: seconds mod 8 << 13 | cycle.
inline uint32_t packed_cycle(uint32_t cycle_time) {
  // Example: 5<<25 | 1234<<12 | 100 gives (5&7)<<13 | 1234 = 42194, and the offset is dropped.
  return ((cycle_time >> 25) & 7) << 13 | ((cycle_time >> 12) & 0x1FFF);
}

// `cycles` after `cycle_time`, offset cleared.
inline uint32_t cycles_after(uint32_t cycle_time, uint32_t cycles) {
  // Converts to a cycle count at 8000 per second, adds `cycles`, then splits it back, wrapping
  // seconds at 128. Example: seconds 127, cycle 7999, plus 1 gives 1024000, which becomes seconds
  // 0, cycle 0.
  const uint64_t count = uint64_t(cycle_time >> 25) * 8000 + ((cycle_time >> 12) & 0x1FFF) + cycles;
  return uint32_t(count / 8000 % 128) << 25 | uint32_t(count % 8000) << 12;
}

}  // namespace bus_test
