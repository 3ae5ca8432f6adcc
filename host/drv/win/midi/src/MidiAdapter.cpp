// The adapter: driver entry, AddDevice and the start of a MIDI node, which asks the bus driver
// who it is and which ports it has, then installs one DirectMusic subdevice per port with its
// interfaces and their friendly names, and names the node.
#include <cstdio>
#include <cstring>

#include "class_common/bus_request.h"
#include "Ac3Miniport.h"
#include "FriendlyNames.h"
#include "MidiMiniport.h"
#include "kova/version.h"
#include "midi/OrvaneFirewireMidi.h"

namespace orvane::midi {

using class_common::BusAnswer;
using class_common::bus_request;

namespace {

// One DirectMusic subdevice per MIDI port (at most 16) and one for AC-3 pass-through.
constexpr ULONG kMaxSubdevices = kVESK_KOVA_MIDI_PORTS + 1;

using MiniportCreator = NTSTATUS (*)(PUNKNOWN* miniport, PDEVICE_OBJECT lower);

// Non-null, so install_subdevice builds the AC-3 miniport with this creator rather than the port
// class's default miniport.
constexpr MiniportCreator kAc3MiniportCreator = create_ac3_miniport;

// "D<model>_OUT<i+1>_Orvane" or "..._IN...", in nonpaged pool; null without pool.
WCHAR* reference_string(ULONG model, bool output, ULONG position) {
  char text[48];
  std::snprintf(text, sizeof text, "D%lu%s%lu_%s", static_cast<unsigned long>(model),
                output ? "_OUT" : "_IN", static_cast<unsigned long>(position) + 1, "Orvane");
  const size_t chars = std::strlen(text);
  auto* out = static_cast<WCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), kPoolTag));
  if (out == nullptr) return nullptr;
  // Copied together with its terminator (i <= chars). Model 2, output, position 0 gives "D2_OUT1_"
  // plus the fixed suffix. The string is nonpaged because the miniport keeps it and frees it.
  for (size_t i = 0; i <= chars; ++i) out[i] = WCHAR(text[i]);
  return out;
}

// Registers the interface of `category` under the subdevice's reference string and names it;
// the registration's status.
NTSTATUS interface_name(PDEVICE_OBJECT pdo, const GUID& category, WCHAR* reference,
                        const MidiPortBinding& binding, ULONG position) {
  UNICODE_STRING ref;
  RtlInitUnicodeString(&ref, reference);
  UNICODE_STRING link{0, 0, nullptr};
  const NTSTATUS status = IoRegisterDeviceInterface(pdo, &category, &ref, &link);
  if (NT_SUCCESS(status))
    set_interface_friendly_name(&link, binding.model_instance, binding.model, position);
  // The link is freed whenever the registration filled it, whether or not it succeeded; names are
  // written only after a successful registration.
  if (link.Buffer != nullptr) RtlFreeUnicodeString(&link);
  return status;
}

// One port: port, reference string, miniport, Init, registration, two interfaces with names.
// Every exit releases what this iteration took. `last_interface` is the second interface's
// registration status.
NTSTATUS install_midi_port(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources,
                           const MidiPortBinding& binding, ULONG position,
                           NTSTATUS* last_interface) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortDMus);
  if (!NT_SUCCESS(status)) return status;
  WCHAR* reference = reference_string(binding.model, binding.output, position);
  if (reference == nullptr) {
    port->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PUNKNOWN miniport = nullptr;
  status = create_midi_miniport(&miniport, nullptr, NonPagedPool, binding, reference);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(reference, kPoolTag);
    port->Release();
    return status;
  }
  // The miniport owns the reference string from here on; it outlives this call.
  status = port->Init(fdo, irp, miniport, nullptr, resources);
  // Registration follows only a successful Init; the reference string names the subdevice and then
  // both of its interfaces.
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, reference, port);
  if (NT_SUCCESS(status)) {
    // The audio-category status is dropped; only the render or capture registration status reaches
    // the caller.
    interface_name(binding.lower, KSCATEGORY_AUDIO, reference, binding, position);
    *last_interface =
        interface_name(binding.lower, binding.output ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE,
                       reference, binding, position);
  }
  // This call's own references are dropped on every path, success or failure.
  miniport->Release();
  port->Release();
  return status;
}

// Generic subdevice: builds the port, a miniport from `creator` or else from the port class, inits
// the port through `port_interface` and registers it under `name`. A failed step skips the rest
// but still releases what was taken.
NTSTATUS install_subdevice(PDEVICE_OBJECT fdo, PIRP irp, PDEVICE_OBJECT lower, PCWSTR name,
                           REFCLSID port_class, MiniportCreator creator, REFGUID port_interface) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, port_class);
  if (!NT_SUCCESS(status)) return status;
  PUNKNOWN miniport = nullptr;
  status = creator != nullptr ? creator(&miniport, lower) : PcNewMiniport(&miniport, port_class);
  if (NT_SUCCESS(status)) {
    PVOID typed = nullptr;
    status = port->QueryInterface(port_interface, &typed);
    if (NT_SUCCESS(status)) {
      // Init goes through the interface that was asked for; that extra reference is dropped at
      // once.
      status = static_cast<PPORT>(typed)->Init(fdo, irp, miniport, nullptr, nullptr);
      static_cast<PPORT>(typed)->Release();
    }
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, name, port);
    miniport->Release();
  }
  port->Release();
  return status;
}

NTSTATUS start_device(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
  // The start request went down first: the location below ours still names the child node.
  PDEVICE_OBJECT lower = IoGetNextIrpStackLocation(irp)->DeviceObject;
  // A start with no device below has nothing to ask and is refused.
  if (lower == nullptr) return STATUS_NO_SUCH_DEVICE;

  ULONG version = 0;
  // Version first: an unreachable or incompatible bus driver refuses the node before anything else
  // is asked of it.
  BusAnswer answer = bus_request(lower, kova::kIoctlVersionGet, &version, 0, sizeof(version));
  if (!NT_SUCCESS(answer.status) || !kova_version_compatible(version))
    return STATUS_NO_SUCH_DEVICE;

  CHILD_KIND kind{};
  answer = bus_request(lower, kova::kIoctlChildKindGet, &kind, sizeof(kind), sizeof(kind));
  if (!NT_SUCCESS(answer.status)) return answer.status;
  // Only MIDI-out and MIDI-in nodes are served; any other kind refuses the start.
  const bool output = kind.kind == kVESK_KOVA_NODE_MIDI_OUT;
  if (!output && kind.kind != kVESK_KOVA_NODE_MIDI_IN) return STATUS_NO_SUCH_DEVICE;

  NTSTATUS status = STATUS_SUCCESS;
  CHILD_FEATURES features{};
  bool midi = true;
  // Only output nodes are asked for features; an input node always gets its MIDI ports, and its
  // features stay zeroed, so it gets no AC-3 either.
  if (output) {
    answer = bus_request(lower, kova::kIoctlChildFeaturesGet, &features, sizeof(features),
                         sizeof(features));
    if (!NT_SUCCESS(answer.status)) return answer.status;
    status = answer.status;
    midi = features.midi_out != 0;
  }
  if (midi) {
    auto* ports =
        static_cast<MIDI_PORTS*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MIDI_PORTS), kPoolTag));
    if (ports == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed before the request, so fields the answer leaves untouched read as zero.
    std::memset(ports, 0, sizeof(*ports));
    answer = bus_request(lower, kova::kIoctlMidiPortsGet, ports, sizeof(*ports), sizeof(*ports));
    status = answer.status;
    // Checked before the loop, which indexes ports->ports up to count.
    if (NT_SUCCESS(status) && ports->count > kVESK_KOVA_MIDI_PORTS)
      status = STATUS_DEVICE_DATA_ERROR;  // the table holds 16 at most
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(ports, kPoolTag);
      return status;
    }
    // One binding serves all ports of the node; only `entry` changes per port, and each miniport
    // keeps its own copy.
    MidiPortBinding binding{fdo,
                            lower,
                            output,
                            {},
                            ports->transmit,
                            ports->port_enable,
                            ports->device_slot,
                            ports->model,
                            ports->bus_context,
                            ports->serial,
                            ports->model_instance};
    for (ULONG i = 0; i < ports->count; ++i) {
      binding.entry = ports->ports[i];
      NTSTATUS last_interface = STATUS_SUCCESS;
      const NTSTATUS installed = install_midi_port(fdo, irp, resources, binding, i, &last_interface);
      // One failed port stops the whole start with that port's status; ports installed before it
      // are not undone here.
      if (!NT_SUCCESS(installed)) {
        ExFreePoolWithTag(ports, kPoolTag);
        return installed;
      }
      // With ports, the start's result becomes the last port's render or capture registration
      // status; with none, the port query's success stands.
      status = last_interface;
    }
    // The name goes on the node below, after all ports, using the serial the bus driver reported.
    set_device_friendly_name(lower, ports->serial, output);
    ExFreePoolWithTag(ports, kPoolTag);
  }
  if (output && features.ac3_out != 0) {
    DbgPrint("Installaing AC3 subdevice\n");
    // AC-3 comes last, and its status replaces the MIDI result.
    status = install_subdevice(fdo, irp, lower, u"OrvaneFirewireAc3", CLSID_PortWaveCyclic,
                               kAc3MiniportCreator, IID_IPortWaveCyclic);
  }
  return status;
}

// Hands the node to the port class with start_device as its start handler and room for
// kMaxSubdevices; the attached-device lookups around it only feed debug output, and each reference
// they take is dropped.
NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  DbgPrint("AddDevice: PDO = %p\n", static_cast<void*>(pdo));
  PDEVICE_OBJECT attached = IoGetAttachedDeviceReference(pdo);
  if (attached != nullptr) {
    if (attached != pdo)
      DbgPrint("AddDevice: AttachedDevice before PcAddAdapterDevice = %p\n",
               static_cast<void*>(attached));
    ObDereferenceObject(attached);
  }
  const NTSTATUS status = PcAddAdapterDevice(driver, pdo, start_device, kMaxSubdevices, 0);
  attached = IoGetAttachedDeviceReference(pdo);
  if (attached != nullptr) {
    if (attached != pdo)
      DbgPrint("AddDevice: AttachedDevice afer PcAddAdapterDevice = %p\n",
               static_cast<void*>(attached));
    ObDereferenceObject(attached);
  }
  return status;
}

}  // namespace

NTSTATUS OrvaneFirewireMidiDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return PcInitializeAdapterDriver(driver, registry_path, add_device);
}

}  // namespace orvane::midi
