// What a child tells the PnP manager about itself: identifiers, device texts, bus information and
// its target relation. Every buffer comes from paged pool and belongs to the caller.
#include <cstdio>
#include <cstring>

#include "Children.h"
#include "DriverPoolTag.h"
#include "Interface.h"
#include "kernel/pnp.h"

namespace orvane {

namespace {

// Appears as the two-digit adapter number, e.g. "Adapter01", in the audio device ID and in the
// location text.
constexpr unsigned kAdapterNumber = 1;
// Size of every ID and text buffer built here; snprintf truncates anything longer to 63 characters
// plus the ending zero.
constexpr size_t kChildIdChars = 64;

// The text as UTF-16 in paged pool, ended by one zero character or, for ID lists, two.
PWSTR pool_text(const char* text, bool list) {
  // Each byte is widened on its own to one UTF-16 unit, so the text is only carried over as
  // written when it is ASCII. A list gets one more zero than a single string, e.g.
  // "OrvaneFirewire\MidiIn" (21 chars) takes 23 WCHARs.
  const size_t n = std::strlen(text);
  const size_t chars = n + (list ? 2 : 1);
  auto* out =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kDriverTag));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) out[i] = WCHAR(UCHAR(text[i]));
  for (size_t i = n; i < chars; ++i) out[i] = 0;
  return out;
}

// On success the pool buffer's address goes into IoStatus.Information for the PnP manager to free;
// on failure Information is left as it was.
NTSTATUS answer(PIRP irp, const char* text, bool list) {
  PWSTR buffer = pool_text(text, list);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
  return STATUS_SUCCESS;
}

// The array reference fixes the buffer size at kChildIdChars, so the size passed on cannot
// disagree with the buffer.
void hardware_id(const CHILD_EXTENSION& child, char (&out)[kChildIdChars]) {
  child_device_id(child, out, sizeof(out));
}

const char* compatible_id(const CHILD_EXTENSION& child) {
  return child.type == kChildTypeAudio ? "OrvaneFirewire\\CompatibleAudio"
                                       : "OrvaneFirewire\\CompatibleMidi";
}

// MIDI in gives "MI" and MIDI out "MO"; audio capture gives "AI", audio render "AO", and any other
// audio kind "A".
const char* instance_prefix(const CHILD_EXTENSION& child) {
  if (child.type == kChildTypeMidi) return child.kind == kChildMidiIn ? "MI" : "MO";
  switch (child.kind) {
    case kChildAudioCapture:
      return "AI";
    case kChildAudioRender:
      return "AO";
    default:
      return "A";
  }
}

}  // namespace

void child_device_id(const CHILD_EXTENSION& child, char* out, size_t size) {
  if (child.type == kChildTypeAudio)
    std::snprintf(out, size, "OrvaneFirewire\\Audio&Adapter%02u", kAdapterNumber);
  else if (child.kind == kChildMidiIn)
    std::snprintf(out, size, "OrvaneFirewire\\MidiIn");
  else
    std::snprintf(out, size, "OrvaneFirewire\\MidiOut");
}

// The prefix followed by guid64 as 16 zero-padded hex digits, e.g. MIDI in with guid64 0x1A gives
// "MI000000000000001a", 18 characters.
void child_instance_id(const CHILD_EXTENSION& child, char* out, size_t size) {
  std::snprintf(out, size, "%s%016llx", instance_prefix(child),
                static_cast<unsigned long long>(child.guid64));
}

// Both the device ID and the hardware IDs are answered with the one hardware ID string. ID types
// not handled here return the status already in the IRP and leave Information untouched.
NTSTATUS child_ids(const CHILD_EXTENSION& child, PIRP irp) {
  char text[kChildIdChars];
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
      hardware_id(child, text);
      return answer(irp, text, true);
    case BusQueryCompatibleIDs:
      return answer(irp, compatible_id(child), true);
    case BusQueryInstanceID:
      child_instance_id(child, text, sizeof(text));
      return answer(irp, text, false);
    default:
      return irp->IoStatus.Status;
  }
}

NTSTATUS child_text(const CHILD_EXTENSION&, PIRP irp) {
  if (irp->IoStatus.Information != 0) return STATUS_SUCCESS;  // a filter above answered already
  char text[kChildIdChars];
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription:
      // DirectSound finds the audio device by this name: every child gives it.
      return answer(irp, "Orvane Firewire", false);
    case DeviceTextLocationInformation:
      std::snprintf(text, sizeof(text), "Adapter%02u", kAdapterNumber);
      return answer(irp, text, false);
    default:
      return irp->IoStatus.Status;
  }
}

// The bus type GUID is the same GUID the devices register their interface under, with PNPBus and
// bus number 0.
NTSTATUS child_bus_information(PIRP irp) {
  auto* info = static_cast<PPNP_BUS_INFORMATION>(
      ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kDriverTag));
  if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  info->BusTypeGuid = device_interface_guid();
  info->LegacyBusType = PNPBus;
  info->BusNumber = 0;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
  return STATUS_SUCCESS;
}

NTSTATUS child_target_relation(const CHILD_EXTENSION& child, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
      TargetDeviceRelation)
    return irp->IoStatus.Status;
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kDriverTag));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The PnP manager releases one reference for each object in the relations, so one is taken here
  // before handing the PDO out.
  ObReferenceObject(child.pdo);
  relations->Count = 1;
  relations->Objects[0] = child.pdo;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

}  // namespace orvane
