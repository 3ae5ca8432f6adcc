// The kernel-side client of wave-cyclic filters (see ks/emu/WaveFilter.h).
#include <cstring>
#include "kernel/emu/Pnp.h"
#include "ks/emu/WaveFilter.h"
#include "portcls_wavecyclic.h"

namespace ks {

// The port class's objects behind the client.
using pcl::kMaxWrites;
using pcl::port_control;
using pcl::PortControl;
using pcl::PortWaveCyclic;
using pcl::same_name;
using pcl::Subdevice;
using pcl::visit_subdevices;
using pcl::WaveDone;
using pcl::WavePin;

// Closing goes through the port: close_pin takes the stream down to STOP, ends queued writes as
// cancelled, frees the pin record and drops the port reference that the port's open_pin took for
// this pin.
WavePortPin::~WavePortPin() {
  port_->close_pin(pin_);
}

NTSTATUS WavePortPin::set_state(KSSTATE state) {
  return port_->set_state(*pin_, state);
}

NTSTATUS WavePortPin::write(const std::vector<uint8_t>& bytes, ULONG* id) {
  // Counts that a ULONG cannot hold are refused before the size is narrowed. On acceptance the
  // port returns STATUS_PENDING and fills id, and the write's completion shows up later in
  // take_done.
  if (bytes.size() > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  return port_->write(*pin_, bytes.data(), ULONG(bytes.size()), id);
}

std::vector<WaveWriteDone> WavePortPin::take_done() {
  WaveDone done[kMaxWrites];
  // At most kMaxWrites completions are drained per call. The port's take_done also frees the
  // copies of writes that played out, which it only does at PASSIVE level.
  const ULONG count = port_->take_done(*pin_, done, kMaxWrites);
  std::vector<WaveWriteDone> out;
  for (ULONG i = 0; i < count; ++i) out.push_back({done[i].id, done[i].bytes, done[i].status});
  return out;
}

// Each call reads a fresh position. Calling played_bytes and then played_time gives two separate
// snapshots that may not agree.
ULONGLONG WavePortPin::played_bytes() {
  ULONGLONG bytes = 0;
  LONGLONG time = 0;
  port_->position(*pin_, &bytes, &time);
  return bytes;
}

LONGLONG WavePortPin::played_time() {
  ULONGLONG bytes = 0;
  LONGLONG time = 0;
  port_->position(*pin_, &bytes, &time);
  return time;
}

ULONG WavePortPin::notification_bytes() const {
  return pin_->notification_bytes;
}
// The count is read under the pin lock because the service pass raises it at DISPATCH_LEVEL while
// holding that lock.
ULONG WavePortPin::silenced() const {
  KIRQL irql;
  KeAcquireSpinLock(&pin_->lock, &irql);
  const ULONG count = pin_->silenced;
  KeReleaseSpinLock(&pin_->lock, irql);
  return count;
}
PMINIPORTWAVECYCLICSTREAM WavePortPin::stream() const {
  return pin_->stream;
}
PDMACHANNEL WavePortPin::dma() const {
  return pin_->dma;
}

// The hook lives in this object and the pin record holds only run_hook plus this pointer.
// stream_close calls it with the DMA channel before that channel is released. An empty hook clears
// the callback.
void WavePortPin::before_release(std::function<void(PDMACHANNEL)> hook) {
  hook_ = std::move(hook);
  pin_->before_release = hook_ ? run_hook : nullptr;
  pin_->before_release_context = this;
}

void WavePortPin::run_hook(PDMACHANNEL dma, PVOID context) {
  static_cast<WavePortPin*>(context)->hook_(dma);
}

WaveFilter::WaveFilter(PortWaveCyclic* port, std::u16string name, PDEVICE_OBJECT pdo)
    : port_(port), name_(std::move(name)), pdo_(pdo) {}

// A copy takes its own port reference, which pairs with the Release in the destructor.
WaveFilter::WaveFilter(const WaveFilter& other)
    : port_(other.port_), name_(other.name_), pdo_(other.pdo_) {
  if (port_ != nullptr) port_->AddRef();
}

// A move steals the reference and nulls the source, so only one object releases the port.
WaveFilter::WaveFilter(WaveFilter&& other) noexcept
    : port_(std::exchange(other.port_, nullptr)), name_(std::move(other.name_)), pdo_(other.pdo_) {}

WaveFilter::~WaveFilter() {
  if (port_ != nullptr) port_->Release();
}

// Each subdevice whose port reports the wave-cyclic port class yields one filter. The AddRef taken
// here is owned by the filter, and the temporary is moved into the vector, so no extra Release
// happens.
std::vector<WaveFilter> WaveFilter::of_device(PDEVICE_OBJECT pdo) {
  std::vector<WaveFilter> out;
  visit_subdevices(pdo, [&](const Subdevice& subdevice) {
    PortControl* control = port_control(subdevice.port);
    if (control == nullptr || !(control->port_class() == CLSID_PortWaveCyclic)) return;
    auto* port = static_cast<PortWaveCyclic*>(control);
    port->AddRef();
    out.push_back(WaveFilter(port, subdevice.name, pdo));
  });
  return out;
}

// Only filters whose name matches the interface's reference string are kept. Every other filter
// from the device is destroyed at the end of the inner loop, which releases its reference.
std::vector<WaveFilter> WaveFilter::find(const GUID& category) {
  std::vector<WaveFilter> out;
  for (const kern::InterfaceInfo& info : kern::current_kernel().pnp().interfaces(&category, false)) {
    if (info.pdo == nullptr) continue;
    for (WaveFilter& filter : of_device(info.pdo))
      if (same_name(filter.name(), info.reference)) out.push_back(std::move(filter));
  }
  return out;
}

const PCFILTER_DESCRIPTOR* WaveFilter::descriptor() const {
  // A null descriptor is returned once the port has no miniport, for example after shut_down.
  return port_->miniport() == nullptr ? nullptr : port_->description();
}

PUNKNOWN WaveFilter::miniport() const {
  return port_->miniport();
}

ULONG WaveFilter::notifications() const {
  return port_->notifications();
}

NTSTATUS WaveFilter::intersect(ULONG pin, const std::vector<uint8_t>& range, ULONG output_size,
                               std::vector<uint8_t>* result, ULONG* result_size) {
  // A range must hold at least a KSDATARANGE and at most 0xFFFF bytes. The result buffer is
  // zero-filled to output_size before the port writes into it.
  if (range.size() < sizeof(KSDATARANGE) || range.size() > 0xFFFF) return STATUS_INVALID_PARAMETER;
  result->assign(output_size, 0);
  // The range is copied to an aligned block, as the request's system buffer would be.
  std::vector<KSDATARANGE> aligned((range.size() + sizeof(KSDATARANGE) - 1) / sizeof(KSDATARANGE));
  std::memcpy(aligned.data(), range.data(), range.size());
  return port_->intersect(pin, aligned.data(), ULONG(range.size()), output_size,
                          output_size == 0 ? nullptr : result->data(), result_size);
}

WavePortPinPtr WaveFilter::open_pin(ULONG pin, const std::vector<uint8_t>& format,
                                    NTSTATUS* status) {
  NTSTATUS local = STATUS_SUCCESS;
  // out aliases the caller's status when one is given, so every path below can report through it.
  NTSTATUS& out = status != nullptr ? *status : local;
  if (format.size() < sizeof(KSDATAFORMAT) || format.size() > 0xFFFF) {
    out = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  std::vector<KSDATAFORMAT> aligned((format.size() + sizeof(KSDATAFORMAT) - 1) /
                                    sizeof(KSDATAFORMAT));
  std::memcpy(aligned.data(), format.data(), format.size());
  WavePin* opened = port_->open_pin(pin, aligned.data(), ULONG(format.size()), &out);
  // On failure the port has already set out, so it is left unchanged here.
  if (opened == nullptr) return nullptr;
  return std::make_unique<WavePortPin>(port_, opened);
}

}  // namespace ks
