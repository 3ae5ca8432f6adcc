// A kernel-side client of wave-cyclic filters, for tests and tools: finds the wave subdevices
// of an adapter or of a category, intersects ranges, opens pins with a format, walks their
// states, writes data that completes as it plays, and reads the play position (PASSIVE_LEVEL).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ks/wavecyclic.h"

namespace ks {

namespace pcl {
class PortWaveCyclic;
struct WavePin;
}  // namespace pcl

struct WaveWriteDone {
  ULONG id;
  ULONG bytes;
  NTSTATUS status;
};

class WavePortPin {
 public:
  WavePortPin(pcl::PortWaveCyclic* port, pcl::WavePin* pin) : port_(port), pin_(pin) {}
  ~WavePortPin();
  WavePortPin(const WavePortPin&) = delete;
  WavePortPin& operator=(const WavePortPin&) = delete;

  NTSTATUS set_state(KSSTATE state);
  // Queues the bytes: STATUS_PENDING and the write's id, or a refusal.
  NTSTATUS write(const std::vector<uint8_t>& bytes, ULONG* id = nullptr);
  // The writes that completed since the last call, in order.
  std::vector<WaveWriteDone> take_done();
  // Bytes played since the open, and their time (100 ns) as the stream normalises it.
  ULONGLONG played_bytes();
  LONGLONG played_time();
  ULONG notification_bytes() const;
  ULONG silenced() const;
  PMINIPORTWAVECYCLICSTREAM stream() const;
  PDMACHANNEL dma() const;
  // Runs on the DMA channel right before the port lets go of the stream at close.
  void before_release(std::function<void(PDMACHANNEL)> hook);

 private:
  static void run_hook(PDMACHANNEL dma, PVOID context);
  pcl::PortWaveCyclic* port_;
  pcl::WavePin* pin_;
  std::function<void(PDMACHANNEL)> hook_;
};
using WavePortPinPtr = std::unique_ptr<WavePortPin>;

class WaveFilter {
 public:
  // The wave subdevices of the adapter on `pdo`'s stack, in registration order.
  static std::vector<WaveFilter> of_device(PDEVICE_OBJECT pdo);
  // The wave subdevices with an enabled interface of `category`.
  static std::vector<WaveFilter> find(const GUID& category);

  WaveFilter(const WaveFilter& other);
  WaveFilter& operator=(const WaveFilter&) = delete;
  WaveFilter(WaveFilter&& other) noexcept;
  ~WaveFilter();

  const std::u16string& name() const { return name_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  // Null once the subdevice was released.
  const PCFILTER_DESCRIPTOR* descriptor() const;
  PUNKNOWN miniport() const;
  ULONG notifications() const;

  // The pin's intersection with the caller's range (`range` holds its bytes); `result` gets
  // `output_size` bytes of room.
  NTSTATUS intersect(ULONG pin, const std::vector<uint8_t>& range, ULONG output_size,
                     std::vector<uint8_t>* result, ULONG* result_size);
  // Opens a pin with the format in `format` (its bytes as a request would carry them).
  WavePortPinPtr open_pin(ULONG pin, const std::vector<uint8_t>& format, NTSTATUS* status);

 private:
  WaveFilter(pcl::PortWaveCyclic* port, std::u16string name, PDEVICE_OBJECT pdo);
  pcl::PortWaveCyclic* port_;
  std::u16string name_;
  PDEVICE_OBJECT pdo_;
};

}  // namespace ks
