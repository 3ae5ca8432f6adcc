// The kernel-side client of port-class filters (see ks/emu/PortFilter.h).
#include <algorithm>
#include <cstring>

#include "kernel/emu/Pnp.h"
#include "kernel/registry.h"
#include "ks/emu/PortFilter.h"
#include "portcls_dmus.h"

namespace ks {

// The port class's objects behind the client.
using pcl::CaptureRecord;
using pcl::EventAllocator;
using pcl::kCaptureRecords;
using pcl::PortDMus;
using pcl::property_item;
using pcl::same_name;
using pcl::Subdevice;
using pcl::visit_subdevices;

// Lets kernel-side code find DirectMusic port-class filters and drive them the way an application
// would, without the streaming dispatch. PortFilter holds a counted reference to a PortDMus found
// through the plug-and-play interface list, exposes its descriptor and miniport, opens pins and
// sends property requests to the miniport's automation tables. PortPin wraps one open pcl::Pin and
// forwards state changes, timed writes and raw event chains to the port, builds events from the
// pin's allocator and reads back what the capture sink recorded; destroying it closes the pin.
// new_stream opens a miniport stream directly, outside the port's pin table.
PortPin::~PortPin() {
  port_->close_pin(pin_);
}

NTSTATUS PortPin::set_state(KSSTATE state) {
  return port_->set_state(*pin_, state);
}

NTSTATUS PortPin::write(const std::vector<uint8_t>& bytes, REFERENCE_TIME delta) {
  return port_->write(*pin_, bytes.data(), ULONG(bytes.size()), delta);
}

// The event comes from the pin's allocator with channel group 1; bytes up to
// DMUS_KERNEL_EVENT_INLINE are stored in the event, larger payloads in a buffer from the same
// allocator. Null means an allocation failed.
PDMUS_KERNEL_EVENT PortPin::event(const std::vector<uint8_t>& bytes) {
  PDMUS_KERNEL_EVENT e = nullptr;
  if (!NT_SUCCESS(pin_->allocator->GetMessage(&e))) return nullptr;
  e->cbEvent = USHORT(bytes.size());
  e->usChannelGroup = 1;
  if (bytes.size() <= DMUS_KERNEL_EVENT_INLINE) {
    if (!bytes.empty()) std::memcpy(e->uData.abData, bytes.data(), bytes.size());
  } else {
    e->uData.pbData = pin_->allocator->GetBuffer(ULONG(bytes.size()));
    if (e->uData.pbData == nullptr) {
      // cbEvent is zeroed before the event goes back to the allocator, because it holds no buffer.
      e->cbEvent = 0;
      pin_->allocator->PutMessage(e);
      return nullptr;
    }
    std::memcpy(e->uData.pbData, bytes.data(), bytes.size());
  }
  return e;
}

NTSTATUS PortPin::put(PDMUS_KERNEL_EVENT chain) {
  return port_->put_raw(*pin_, chain);
}

std::vector<CapturedEvent> PortPin::captured() {
  std::vector<CapturedEvent> out;
  if (pin_->sink == nullptr) return out;
  // At most kCaptureRecords records are taken per call; take returns how many it filled. Render
  // pins have no sink and give an empty list.
  std::vector<CaptureRecord> records(kCaptureRecords);
  const ULONG count = pin_->sink->take(records.data(), ULONG(records.size()));
  for (ULONG i = 0; i < count; ++i) {
    const CaptureRecord& r = records[i];
    out.push_back({std::vector<uint8_t>(r.bytes, r.bytes + r.count), r.channel_group, r.flags,
                   r.time});
  }
  return out;
}

LONG PortPin::outstanding() const {
  return pin_->allocator->outstanding();
}
void PortPin::exhaust_pool(bool on) {
  pin_->allocator->exhaust(on);
}
PMXF PortPin::stream() const {
  return port_->stream_of(*pin_);
}
PALLOCATORMXF PortPin::allocator() const {
  return pin_->allocator;
}
PMXF PortPin::sink() const {
  return pin_->sink;
}

PortFilter::PortFilter(PortDMus* port, std::u16string name, PDEVICE_OBJECT pdo)
    : port_(port), name_(std::move(name)), pdo_(pdo) {}

// A copy takes its own port reference; the destructor releases one for each object that still
// holds the port.
PortFilter::PortFilter(const PortFilter& other)
    : port_(other.port_), name_(other.name_), pdo_(other.pdo_) {
  if (port_ != nullptr) port_->AddRef();
}

// A move takes the reference and leaves the source with a null port, which its destructor skips.
PortFilter::PortFilter(PortFilter&& other) noexcept
    : port_(std::exchange(other.port_, nullptr)), name_(std::move(other.name_)), pdo_(other.pdo_) {}

PortFilter::~PortFilter() {
  if (port_ != nullptr) port_->Release();
}

std::vector<PortFilter> PortFilter::of_device(PDEVICE_OBJECT pdo) {
  std::vector<PortFilter> out;
  visit_subdevices(pdo, [&](const Subdevice& subdevice) {
    PVOID queried = nullptr;
    // QueryInterface adds the reference the new PortFilter adopts; ports that are not DirectMusic
    // add none and are skipped.
    if (!NT_SUCCESS(subdevice.port->QueryInterface(IID_IPortDMus, &queried)))
      return;  // this client drives DirectMusic ports only
    auto* port = static_cast<PortDMus*>(static_cast<IPortDMus*>(queried));
    out.push_back(PortFilter(port, subdevice.name, pdo));
  });
  return out;
}

std::vector<PortFilter> PortFilter::find(const GUID& category) {
  std::vector<PortFilter> out;
  // A device may carry several subdevices; only those whose name equals the interface's reference
  // string belong to this category, and the others are destroyed, dropping their references.
  for (const kern::InterfaceInfo& info : kern::current_kernel().pnp().interfaces(&category, false)) {
    if (info.pdo == nullptr) continue;
    for (PortFilter& filter : of_device(info.pdo)) {
      if (same_name(filter.name(), info.reference)) out.push_back(std::move(filter));
    }
  }
  return out;
}

std::vector<PortFilter> PortFilter::all() {
  std::vector<PortFilter> out;
  // Each device is visited once even when it registered several audio interfaces, so each
  // subdevice appears once.
  std::vector<PDEVICE_OBJECT> seen;
  for (const kern::InterfaceInfo& info :
       kern::current_kernel().pnp().interfaces(&KSCATEGORY_AUDIO, false)) {
    if (info.pdo == nullptr || std::find(seen.begin(), seen.end(), info.pdo) != seen.end())
      continue;
    seen.push_back(info.pdo);
    for (PortFilter& filter : of_device(info.pdo)) out.push_back(std::move(filter));
  }
  return out;
}

std::u16string PortFilter::friendly_name(const GUID& category) const {
  for (const kern::InterfaceInfo& info : kern::current_kernel().pnp().interfaces(&category, false)) {
    if (info.pdo != pdo_ || !same_name(info.reference, name_)) continue;
    // Lengths are in bytes, two per UTF-16 unit, with no terminator counted.
    UNICODE_STRING link{USHORT(info.link.size() * 2), USHORT(info.link.size() * 2),
                        const_cast<char16_t*>(info.link.data())};
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key))) return {};
    // Any failed query, including a value too large for this buffer, gives an empty name.
    alignas(8) uint8_t buffer[512];
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"FriendlyName");
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer,
                                            sizeof buffer, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return {};
    const auto* partial = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // DataLength is in bytes: a stored "Synth" with its terminator is 12 bytes, 6 units, and the
    // trimming below leaves 5.
    std::u16string text(reinterpret_cast<const char16_t*>(partial->Data),
                        partial->DataLength / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
  }
  return {};
}

const PCFILTER_DESCRIPTOR* PortFilter::descriptor() const {
  // Null once the port's miniport is gone, as after shut_down, so callers see the filter as
  // removed.
  return port_->miniport() == nullptr ? nullptr : port_->description();
}

ULONG PortFilter::notifications() const {
  return port_->notifications();
}

PUNKNOWN PortFilter::miniport() const {
  return port_->miniport();
}

PortPinPtr PortFilter::open_pin(ULONG pin, NTSTATUS* status) {
  NTSTATUS local = STATUS_SUCCESS;
  // When status is null the port writes to a local instead.
  pcl::Pin* opened = port_->open_pin(pin, status != nullptr ? status : &local);
  if (opened == nullptr) return nullptr;
  // The PortPin owns the opened pin and closes it on destruction, which also drops the port
  // reference open_pin took.
  return std::make_unique<PortPin>(port_, opened);
}

NTSTATUS PortFilter::new_stream(ULONG pin, DMUS_STREAM_TYPE type, bool with_allocator,
                                PMXF* stream, PSERVICEGROUP* group, PALLOCATORMXF* allocator) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("port class: NewStream above PASSIVE_LEVEL");
  *stream = nullptr;
  if (allocator != nullptr) *allocator = nullptr;
  PVOID queried = nullptr;
  PUNKNOWN miniport = port_->miniport();
  if (miniport == nullptr || !NT_SUCCESS(miniport->QueryInterface(IID_IMiniportDMus, &queried)))
    return STATUS_DEVICE_REMOVED;
  auto* dmus = static_cast<PMINIPORTDMUS>(queried);
  // An allocator is made only on request; if it can't be made the miniport reference is dropped
  // and nothing is opened.
  EventAllocator* pool = with_allocator ? EventAllocator::create() : nullptr;
  if (with_allocator && pool == nullptr) {
    dmus->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KSDATAFORMAT format{};
  format.FormatSize = sizeof(format);
  format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  PSERVICEGROUP local_group = nullptr;
  ULONGLONG prefetch = 0;
  // The stream is created straight on the miniport, with this port as its master clock and a MIDI
  // format; no pin slot or instance count of the port is used.
  const NTSTATUS status =
      dmus->NewStream(stream, nullptr, NonPagedPool, pin, type, &format,
                      group != nullptr ? group : &local_group, pool,
                      static_cast<IMasterClock*>(port_), &prefetch);
  // The service group is released when the caller didn't ask for it; when asked for, it goes to
  // the caller with its reference.
  if (local_group != nullptr) local_group->Release();
  dmus->Release();
  // The pool goes to the caller, with its reference, whatever NewStream returned; without an
  // out-parameter it is released here.
  if (pool != nullptr) {
    if (allocator != nullptr)
      *allocator = pool;
    else
      pool->Release();
  }
  return status;
}

LONG PortFilter::outstanding(PALLOCATORMXF allocator) {
  // The allocator must be one made by EventAllocator::create, as new_stream's are.
  return static_cast<EventAllocator*>(allocator)->outstanding();
}

NTSTATUS PortFilter::property(ULONG node, const GUID& set, ULONG id, ULONG verb, PortPin* pin,
                              void* instance, ULONG instance_size, void* value,
                              ULONG* value_size) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("port class: property request above PASSIVE_LEVEL");
  const PCFILTER_DESCRIPTOR* description = descriptor();
  if (description == nullptr) return STATUS_DEVICE_REMOVED;
  // PCFILTER_NODE addresses the filter's own table; any other node must be below NodeCount and
  // uses that node's table.
  PPCAUTOMATION_TABLE table = description->AutomationTable;
  if (node != PCFILTER_NODE) {
    if (node >= description->NodeCount) return STATUS_INVALID_PARAMETER;
    table = description->Nodes[node].AutomationTable;
  }
  if (table == nullptr) return STATUS_NOT_FOUND;
  const PCPROPERTY_ITEM* item = property_item(table, set, id);
  if (item == nullptr || item->Handler == nullptr) return STATUS_NOT_FOUND;
  // The verb must share a bit with the item's flags, so a request the item doesn't support is
  // STATUS_NOT_FOUND.
  if ((verb & item->Flags) == 0) return STATUS_NOT_FOUND;
  PCPROPERTY_REQUEST request{};
  request.MajorTarget = port_->miniport();
  // For a pin request the stream is entered, which keeps its close from releasing it until
  // stream_leave below; a closed pin gives STATUS_DEVICE_REMOVED.
  PMXF stream = pin != nullptr ? pin->port_->stream_enter(*pin->pin_) : nullptr;
  if (pin != nullptr && stream == nullptr) return STATUS_DEVICE_REMOVED;
  request.MinorTarget = stream;
  request.Node = node;
  request.PropertyItem = item;
  request.Verb = verb;
  request.InstanceSize = instance_size;
  request.Instance = instance;
  // value_size is in and out: it supplies the buffer size and receives whatever size the handler
  // leaves in the request.
  request.ValueSize = value_size != nullptr ? *value_size : 0;
  request.Value = value;
  const NTSTATUS status = item->Handler(&request);
  if (pin != nullptr) pin->port_->stream_leave(*pin->pin_);
  if (value_size != nullptr) *value_size = request.ValueSize;
  return status;
}

}  // namespace ks
