// A kernel-side client of a port-class filter, for tests and tools: lists an adapter's
// subdevices and their descriptors, opens and closes pins (PASSIVE_LEVEL; limits and stream type
// from the descriptor; capture pins get a recording sink), sets their state, writes events
// through the port's sequencer or hands raw chains to the stream at DISPATCH_LEVEL, runs property
// requests with any verb and sizes, and can call the miniport's NewStream directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ks/portcls.h"

namespace ks {

namespace pcl {
class PortDMus;
struct Pin;
}  // namespace pcl

struct CapturedEvent {
  std::vector<uint8_t> bytes;
  USHORT channel_group;
  USHORT flags;
  REFERENCE_TIME time;
};

class PortPin {
 public:
  PortPin(pcl::PortDMus* port, pcl::Pin* pin) : port_(port), pin_(pin) {}
  ~PortPin();
  PortPin(const PortPin&) = delete;
  PortPin& operator=(const PortPin&) = delete;

  NTSTATUS set_state(KSSTATE state);
  // One event of `bytes`, due `delta` (100 ns) after the previous one, or after RUN.
  NTSTATUS write(const std::vector<uint8_t>& bytes, REFERENCE_TIME delta = 0);
  // An event from the pin's pool, filled with `bytes` (inline or through a pool buffer); null
  // when the pool is empty.
  PDMUS_KERNEL_EVENT event(const std::vector<uint8_t>& bytes);
  // Hands `chain` to the stream's PutMessage at DISPATCH_LEVEL.
  NTSTATUS put(PDMUS_KERNEL_EVENT chain);
  // What the capture sink received since the last call.
  std::vector<CapturedEvent> captured();
  // Events of the pool not given back; the pool's refusal switch.
  LONG outstanding() const;
  void exhaust_pool(bool on);
  PMXF stream() const;
  PALLOCATORMXF allocator() const;
  PMXF sink() const;

 private:
  friend class PortFilter;
  pcl::PortDMus* port_;
  pcl::Pin* pin_;
};
using PortPinPtr = std::unique_ptr<PortPin>;

class PortFilter {
 public:
  // The subdevices of the adapter on `pdo`'s stack, in registration order.
  static std::vector<PortFilter> of_device(PDEVICE_OBJECT pdo);
  // The subdevices with an enabled interface of `category`.
  static std::vector<PortFilter> find(const GUID& category);

  PortFilter(const PortFilter& other);
  PortFilter& operator=(const PortFilter&) = delete;
  PortFilter(PortFilter&& other) noexcept;
  ~PortFilter();

  const std::u16string& name() const { return name_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  // Null once the subdevice was released (stop or removal).
  const PCFILTER_DESCRIPTOR* descriptor() const;
  PUNKNOWN miniport() const;
  // How often the miniport has called the port's Notify.
  ULONG notifications() const;

  PortPinPtr open_pin(ULONG pin, NTSTATUS* status);

  // Calls the miniport's NewStream directly (PASSIVE_LEVEL), past the pin checks, with a fresh
  // event pool (or none) and the port's clock. The caller releases the stream and, if it asked
  // for them, the group and the pool.
  NTSTATUS new_stream(ULONG pin, DMUS_STREAM_TYPE type, bool with_allocator, PMXF* stream,
                      PSERVICEGROUP* group, PALLOCATORMXF* allocator = nullptr);
  // Events a pool made by the port class has given out and not taken back.
  static LONG outstanding(PALLOCATORMXF allocator);

  // A property request on `node` (PCFILTER_NODE: the filter), for the stream of `pin` if given.
  // `value_size` in: the buffer's size; out: what the handler set.
  NTSTATUS property(ULONG node, const GUID& set, ULONG id, ULONG verb, PortPin* pin,
                    void* instance, ULONG instance_size, void* value, ULONG* value_size);

 private:
  PortFilter(pcl::PortDMus* port, std::u16string name, PDEVICE_OBJECT pdo);
  pcl::PortDMus* port_;
  std::u16string name_;
  PDEVICE_OBJECT pdo_;
};

}  // namespace ks
