// Property requests of applications on port-class filters and pins. The Pin items come from the
// filter descriptor (DATAINTERSECTION asks the miniport first, then matches ranges itself);
// Connection STATE steps one state at a time; Audio POSITION of a port that keeps the position
// itself (wave-cyclic) is the port's; every other item goes to the miniport's handler as
// a PCPROPERTY_REQUEST: a node's table when the request names a node, else the pin's, else the
// filter's. Instance bytes are those the caller sent after the property.
#include <cstring>

#include "portcls_user.h"

namespace ks::pcl {

namespace {

// A request's verb is its flags masked to these three bits; user_property accepts a request only
// when exactly one of them is set.
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// A null GUID on either side acts as a wildcard, so two ranges match when each of their three
// GUIDs is equal or null on one side.
bool guid_matches(const GUID& a, const GUID& b) {
  return a == GUID_NULL || b == GUID_NULL || a == b;
}

// Picks the caller's GUID unless it is null, otherwise the pin's; when both are null the result
// stays null.
const GUID& concrete(const GUID& a, const GUID& b) {
  return a == GUID_NULL ? b : a;
}

class PortPinFacts final : public PinFacts {
 public:
  PortPinFacts(PortControl& control, const PCFILTER_DESCRIPTOR& description)
      : control_(control), description_(description) {}
  ULONG pin_count() override { return description_.PinCount; }
  KSPIN_CINSTANCES instances(ULONG pin) override {
    return {description_.Pins[pin].MaxFilterInstanceCount, control_.instances(pin)};
  }
  KSPIN_DATAFLOW dataflow(ULONG pin) override {
    return description_.Pins[pin].KsPinDescriptor.DataFlow;
  }
  ULONG range_count(ULONG pin) override {
    return description_.Pins[pin].KsPinDescriptor.DataRangesCount;
  }
  const KSDATARANGE* range(ULONG pin, ULONG index) override {
    return description_.Pins[pin].KsPinDescriptor.DataRanges[index];
  }
  // Each of the pin's ranges that could match goes to the miniport; one it does not handle
  // itself (NOT_IMPLEMENTED) gets the class's format: the plain data format of the two ranges.
  NTSTATUS intersect(ULONG pin, const KSDATARANGE* caller, void* data, ULONG data_size,
                     ULONG* returned) override {
    for (ULONG i = 0; i < range_count(pin); ++i) {
      const KSDATARANGE* ours = range(pin, i);
      if (!guid_matches(caller->MajorFormat, ours->MajorFormat) ||
          !guid_matches(caller->SubFormat, ours->SubFormat) ||
          !guid_matches(caller->Specifier, ours->Specifier))
        continue;
      NTSTATUS status = STATUS_NOT_IMPLEMENTED;
      if (IMiniport* miniport = this->miniport()) {
        ULONG size = 0;
        status = miniport->DataRangeIntersection(pin, const_cast<PKSDATARANGE>(caller),
                                                 const_cast<PKSDATARANGE>(ours), data_size, data,
                                                 &size);
        miniport->Release();
        // The miniport's size is passed back on success and on BUFFER_OVERFLOW, which is how a
        // zero-sized buffer learns the size it needs.
        if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) *returned = size;
      }
      // NO_MATCH moves on to the pin's next range. Any status other than NOT_IMPLEMENTED ends the
      // search with the miniport's answer. NOT_IMPLEMENTED also stands when no miniport is
      // reachable.
      if (status == STATUS_NO_MATCH) continue;
      if (status != STATUS_NOT_IMPLEMENTED) return status;
      const GUID& specifier = concrete(caller->Specifier, ours->Specifier);
      if (!(specifier == KSDATAFORMAT_SPECIFIER_NONE)) continue;  // needs the miniport's answer
      *returned = sizeof(KSDATAFORMAT);
      // A zero-sized buffer is a size query, answered with sizeof(KSDATAFORMAT) and
      // BUFFER_OVERFLOW; a nonzero buffer smaller than that fails.
      if (data_size == 0) return STATUS_BUFFER_OVERFLOW;
      if (data_size < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
      KSDATAFORMAT format{};
      format.FormatSize = sizeof format;
      format.MajorFormat = concrete(caller->MajorFormat, ours->MajorFormat);
      format.SubFormat = concrete(caller->SubFormat, ours->SubFormat);
      format.Specifier = specifier;
      std::memcpy(data, &format, sizeof format);
      return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
  }

 private:
  // Asks the miniport object for IID_IMiniport, then for IID_IMiniportDMus. The interface comes
  // back referenced, and intersect releases it after its one call.
  IMiniport* miniport() {
    PUNKNOWN unknown = control_.miniport();
    PVOID queried = nullptr;
    if (unknown == nullptr) return nullptr;
    if (NT_SUCCESS(unknown->QueryInterface(IID_IMiniport, &queried)) ||
        NT_SUCCESS(unknown->QueryInterface(IID_IMiniportDMus, &queried)))
      return static_cast<IMiniport*>(queried);
    return nullptr;
  }

  // Both fields are references, so the facts live only as long as the request user_property builds
  // them for.
  PortControl& control_;
  const PCFILTER_DESCRIPTOR& description_;
};

NTSTATUS connection_state(UserPin& pin, PIRP irp, bool get, void* data, ULONG data_size) {
  if (data_size < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
  if (get) {
    const KSSTATE state = pin.state();
    std::memcpy(data, &state, sizeof state);
    irp->IoStatus.Information = sizeof state;
    return STATUS_SUCCESS;
  }
  KSSTATE target;
  std::memcpy(&target, data, sizeof target);
  if (target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  // A set walks from the current state to the target one step at a time, for example from STOP to
  // RUN through ACQUIRE and PAUSE. If a step fails, its status is returned and the pin stays at
  // the last state it reached.
  for (KSSTATE at = pin.state(); at != target;) {
    const KSSTATE next = KSSTATE(at < target ? at + 1 : at - 1);
    const NTSTATUS status = pin.set_state(next);
    if (!NT_SUCCESS(status)) return status;
    at = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS audio_position(PIRP irp, const KSAUDIO_POSITION& position, void* data, ULONG data_size) {
  // A zero-sized buffer asks for the size: Information carries sizeof(KSAUDIO_POSITION) with
  // BUFFER_OVERFLOW.
  if (data_size == 0) {
    irp->IoStatus.Information = sizeof position;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (data_size < sizeof position) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, &position, sizeof position);
  irp->IoStatus.Information = sizeof position;
  return STATUS_SUCCESS;
}

NTSTATUS automation_item(UserHandle& handle, const PCFILTER_DESCRIPTOR& description, PIRP irp,
                         const KSPROPERTY* property, ULONG property_size, void* data,
                         ULONG data_size) {
  const ULONG verb = property->Flags & kVerbs;
  ULONG node = PCFILTER_NODE;
  ULONG header = sizeof(KSPROPERTY);
  const PCPROPERTY_ITEM* item = nullptr;
  // A topology request names a node and must carry the larger KSNODEPROPERTY header; its item
  // comes only from that node's table. Other requests try the pin's table before the filter's.
  if ((property->Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
    if (property_size < sizeof(KSNODEPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
    node = reinterpret_cast<const KSNODEPROPERTY*>(property)->NodeId;
    if (node >= description.NodeCount) return STATUS_INVALID_PARAMETER;
    header = sizeof(KSNODEPROPERTY);
    item = property_item(description.Nodes[node].AutomationTable, property->Set, property->Id);
  } else {
    if (handle.pin != nullptr)
      item = property_item(description.Pins[handle.pin_id].AutomationTable, property->Set,
                           property->Id);
    if (item == nullptr)
      item = property_item(description.AutomationTable, property->Set, property->Id);
  }
  // A missing item, one with no handler, or one that does not allow this verb all answer
  // NOT_FOUND.
  if (item == nullptr || item->Handler == nullptr || (item->Flags & verb) == 0)
    return STATUS_NOT_FOUND;
  // The pin's stream is entered for the handler's call and left after it, so the pin's close waits
  // for the handler to return. A pin whose stream is gone answers DEVICE_REMOVED.
  PUNKNOWN stream = handle.pin != nullptr ? handle.pin->stream_enter() : nullptr;
  if (handle.pin != nullptr && stream == nullptr) return STATUS_DEVICE_REMOVED;
  PCPROPERTY_REQUEST request{};
  request.MajorTarget = handle.control->miniport();
  request.MinorTarget = stream;
  request.Node = node;
  request.PropertyItem = item;
  request.Verb = verb;
  // The instance is whatever follows the header: a request 8 bytes longer than its header passes
  // those 8 bytes, and with none Instance stays null.
  request.InstanceSize = property_size - header;
  request.Instance = request.InstanceSize != 0
                         ? const_cast<unsigned char*>(
                               reinterpret_cast<const unsigned char*>(property) + header)
                         : nullptr;
  request.ValueSize = data_size;
  request.Value = data;
  request.Irp = irp;
  const NTSTATUS status = item->Handler(&request);
  if (handle.pin != nullptr) handle.pin->stream_leave();
  // For get and basic support, Information is the handler's ValueSize capped at the caller's
  // buffer, except on a zero-sized query. Data size 4 with ValueSize 8 reports 4; data size 0 with
  // ValueSize 8 reports 8. A set leaves Information alone.
  if ((verb & KSPROPERTY_TYPE_SET) == 0 && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW))
    irp->IoStatus.Information = request.ValueSize < data_size || data_size == 0
                                    ? request.ValueSize
                                    : data_size;
  return status;
}

}  // namespace

const PCPROPERTY_ITEM* property_item(PPCAUTOMATION_TABLE table, const GUID& set, ULONG id) {
  if (table == nullptr || table->Properties == nullptr) return nullptr;
  // Items are stepped by the table's PropertyItemSize, so tables with larger item records still
  // land on each item's start. An item with no set never matches.
  for (ULONG i = 0; i < table->PropertyCount; ++i) {
    const auto& candidate = *reinterpret_cast<const PCPROPERTY_ITEM*>(
        reinterpret_cast<const char*>(table->Properties) + size_t(i) * table->PropertyItemSize);
    if (candidate.Set != nullptr && *candidate.Set == set && candidate.Id == id) return &candidate;
  }
  return nullptr;
}

NTSTATUS user_property(PDEVICE_OBJECT, PIRP irp, PFILE_OBJECT file, ObjectKind kind,
                       const KSPROPERTY* property, ULONG property_size, void* data,
                       ULONG data_size) {
  UserHandle& handle = *user_handle(file);
  const ULONG verb = property->Flags & kVerbs;
  if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
      verb != KSPROPERTY_TYPE_BASICSUPPORT)
    return STATUS_NOT_FOUND;  // none, or more than one
  const PCFILTER_DESCRIPTOR* description = handle.control->description();
  if (description == nullptr) return STATUS_DEVICE_REMOVED;
  // Pin set items on a filter are answered from the descriptor through PortPinFacts, not from the
  // miniport's tables.
  if (kind == ObjectKind::filter && property->Set == KSPROPSETID_Pin) {
    PortPinFacts facts(*handle.control, *description);
    return answer_pin_item(facts, irp, property, property_size, data, data_size);
  }
  // Only get and set of Connection STATE are stepped here; its basic-support query goes on to the
  // automation tables.
  if (kind == ObjectKind::pin && property->Set == KSPROPSETID_Connection &&
      property->Id == KSPROPERTY_CONNECTION_STATE && verb != KSPROPERTY_TYPE_BASICSUPPORT)
    return connection_state(*handle.pin, irp, verb == KSPROPERTY_TYPE_GET, data, data_size);
  if (kind == ObjectKind::pin && property->Set == KSPROPSETID_Audio &&
      property->Id == KSPROPERTY_AUDIO_POSITION && verb == KSPROPERTY_TYPE_GET) {
    KSAUDIO_POSITION position{};
    // When the port leaves the position to the miniport, audio_position returns false and the
    // request falls through to the automation tables.
    if (handle.pin->audio_position(&position))
      return audio_position(irp, position, data, data_size);
  }
  return automation_item(handle, *description, irp, property, property_size, data, data_size);
}

}  // namespace ks::pcl
