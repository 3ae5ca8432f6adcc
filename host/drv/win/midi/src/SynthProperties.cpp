// The synthesizer properties: caps, port parameters, channel groups and the latency clock.
// Value buffers are the caller's choice of size and are checked before use; so is the instance
// data of a port-parameter request.
#include "SynthProperties.h"

#include <cstring>
#include <string_view>

#include "MidiMiniport.h"
#include "MidiStream.h"

namespace orvane::midi {

namespace {

// The usual size dialogue: size 0 asks for the size, a short or missing buffer is refused.
NTSTATUS value_check(PPCPROPERTY_REQUEST request, ULONG needed) {
  // A zero size is a size probe: it reports the needed size with STATUS_BUFFER_OVERFLOW.
  if (request->ValueSize == 0) {
    request->ValueSize = needed;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->Value == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->ValueSize < needed) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

// The downcast relies on MajorTarget's IMiniportDMus being a MidiMiniport's own base.
MidiMiniport* miniport_of(PPCPROPERTY_REQUEST request) {
  PVOID queried = nullptr;
  if (request->MajorTarget == nullptr ||
      !NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniportDMus, &queried)))
    return nullptr;
  auto* miniport = static_cast<MidiMiniport*>(static_cast<IMiniportDMus*>(queried));
  // The reference QueryInterface added is dropped at once; the request's own hold keeps the
  // miniport alive for the handler.
  miniport->Release();  // the request holds it
  return miniport;
}

// MinorTarget is set only for stream requests; stream-only properties refuse a null one.
MidiStream* stream_of(PPCPROPERTY_REQUEST request) {
  return request->MinorTarget == nullptr
             ? nullptr
             : static_cast<MidiStream*>(static_cast<IMXF*>(request->MinorTarget));
}

NTSTATUS basic_support(PPCPROPERTY_REQUEST request, ULONG flags) {
  const NTSTATUS status = value_check(request, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  *static_cast<ULONG*>(request->Value) = KSPROPERTY_TYPE_BASICSUPPORT | flags;
  request->ValueSize = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS caps(PPCPROPERTY_REQUEST request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return basic_support(request, KSPROPERTY_TYPE_GET);
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  MidiMiniport* miniport = miniport_of(request);
  if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = value_check(request, sizeof(SYNTHCAPS));
  if (!NT_SUCCESS(status)) return status;
  SYNTHCAPS value{};
  // The render node reports the UART render class id, the capture node the capture one.
  value.Guid = miniport->output() ? CLSID_MiniportDriverDMusUART
                                  : CLSID_MiniportDriverDMusUARTCapture;
  value.Flags = SYNTH_PC_EXTERNAL;
  value.MemorySize = 0;
  value.MaxChannelGroups = 1;
  value.MaxVoices = 0xFFFFFFFF;
  value.MaxAudioChannels = 0xFFFFFFFF;
  value.EffectFlags = 0;
  // Each ASCII character is widened to a WCHAR. Because value was zeroed, the rest of Description
  // stays zero and ends the string.
  const std::string_view text =
      miniport->output() ? "DMusic KovaMIDI Out [000]" : "DMusic KovaMIDI In [000]";
  for (size_t i = 0; i < text.size(); ++i) value.Description[i] = WCHAR(text[i]);
  std::memcpy(request->Value, &value, sizeof(value));
  request->ValueSize = sizeof(value);
  return STATUS_SUCCESS;
}

NTSTATUS port_parameters(PPCPROPERTY_REQUEST request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (stream_of(request) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return basic_support(request, KSPROPERTY_TYPE_GET);
  }
  if (!(request->Verb & KSPROPERTY_TYPE_GET) || stream_of(request) == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = value_check(request, sizeof(SYNTH_PORTPARAMS));
  if (!NT_SUCCESS(status)) return status;
  // The instance data is the caller's: too short a record is refused, not read past.
  if (request->Instance == nullptr || request->InstanceSize < sizeof(SYNTH_PORTPARAMS))
    return STATUS_INVALID_PARAMETER;
  SYNTH_PORTPARAMS value;
  std::memcpy(&value, request->Instance, sizeof(value));
  // Only the channel-groups flag is kept and ChannelGroups is forced to 1. Example: a request for
  // 16 groups with other flags set comes back with only that flag and 1 group.
  if (value.ValidParams & ~SYNTH_PORTPARAMS_CHANNELGROUPS)
    value.ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
  value.ChannelGroups = 1;
  std::memcpy(request->Value, &value, sizeof(value));
  request->ValueSize = sizeof(value);
  return STATUS_SUCCESS;
}

NTSTATUS channel_groups(PPCPROPERTY_REQUEST request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return basic_support(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
  // GET and SET both answer 1 in Value; a set value is not stored.
  if (!(request->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)))
    return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = value_check(request, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  *static_cast<ULONG*>(request->Value) = 1;
  request->ValueSize = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS latency_clock(PPCPROPERTY_REQUEST request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return basic_support(request, KSPROPERTY_TYPE_GET);
  MidiStream* stream = stream_of(request);
  // The latency clock needs a stream that has a master clock, and it reports that clock's current
  // time.
  if (!(request->Verb & KSPROPERTY_TYPE_GET) || stream == nullptr ||
      stream->master_clock() == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = value_check(request, sizeof(ULONGLONG));
  if (!NT_SUCCESS(status)) return status;
  REFERENCE_TIME now = 0;
  stream->master_clock()->GetTime(&now);
  std::memcpy(request->Value, &now, sizeof(now));
  request->ValueSize = sizeof(now);
  return STATUS_SUCCESS;
}

// Every item takes get and basic support; channel groups also takes set.
constexpr ULONG kGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

const PCPROPERTY_ITEM synth_items[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, kGet, caps},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS, kGet, port_parameters},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS, kGet | KSPROPERTY_TYPE_SET,
     channel_groups},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK, kGet, latency_clock},
};

}  // namespace

// Properties only: the event and method fields of the table are zero or null.
const PCAUTOMATION_TABLE synth_automation = {
    sizeof(PCPROPERTY_ITEM), ULONG(std::size(synth_items)), synth_items, 0, 0, nullptr, 0, 0,
    nullptr, 0};

}  // namespace orvane::midi
