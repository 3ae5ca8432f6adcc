// The port class as an adapter driver and its miniports see it: adapter registration, ports,
// subdevices, service groups and the DirectMusic port's interfaces. Interfaces are abstract
// classes; QueryInterface answers an NTSTATUS. Objects delete themselves on their last Release.
#pragma once

#include <cstdint>

#include "kernel/wdm.h"
#include "ks/music.h"
#include "ks/types.h"

using REFGUID = const GUID&;
using REFCLSID = const GUID&;

namespace pc {

// The kernel's IUnknown (not the user-mode COM one): a status, not an HRESULT.
struct IUnknown {
  virtual NTSTATUS QueryInterface(REFGUID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

}  // namespace pc

using PUNKNOWN = pc::IUnknown*;

// ---- identifiers -------------------------------------------------------------------------------
inline constexpr GUID CLSID_PortDMus = {
    0xB7902FE9, 0xFB0A, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID CLSID_PortWaveCyclic = {
    0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPort = {
    0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortDMus = {
    0xC096DF9C, 0xFB09, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID IID_IPortWaveCyclic = {
    0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport = {
    0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportDMus = {
    0xC096DF9D, 0xFB09, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID IID_IMXF = {
    0xC096DF9E, 0xFB09, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID IID_IAllocatorMXF = {
    0xA5F0D62C, 0xB30F, 0x11D2, {0xB7, 0xA3, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID IID_IMasterClock = {
    0xC096DFA0, 0xFB09, 0x11D1, {0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1}};
inline constexpr GUID IID_IMusicTechnology = {
    0x80396C3C, 0xCBCB, 0x409B, {0x9F, 0x65, 0x4F, 0x1E, 0x74, 0x67, 0xCD, 0xAF}};
inline constexpr GUID IID_IPowerNotify = {
    0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IServiceSink = {
    0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {
    0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// ---- automation and descriptors ----------------------------------------------------------------
inline constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;

enum KSPIN_COMMUNICATION : ULONG {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST request);

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;  // KSPROPERTY_TYPE_GET | SET | BASICSUPPORT
  PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = const PCPROPERTY_ITEM*;

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const void* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const void* Events;
  ULONG Reserved;
};
using PPCAUTOMATION_TABLE = const PCAUTOMATION_TABLE*;

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const void* Interfaces;
  ULONG MediumsCount;
  const void* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  ULONG ConstrainedDataRangesCount;
  const PKSDATARANGE* ConstrainedDataRanges;
};

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  PPCAUTOMATION_TABLE AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  PPCAUTOMATION_TABLE AutomationTable;
  const GUID* Type;
  const GUID* Name;
};

using PCCONNECTION_DESCRIPTOR = KSTOPOLOGY_CONNECTION;

struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  PPCAUTOMATION_TABLE AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// A property request as a handler sees it: the miniport, the stream of the pin (if the request
// names one), the node, and the caller's instance and value buffers (sizes in bytes).
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  PPCPROPERTY_ITEM PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};

// ---- interfaces --------------------------------------------------------------------------------
using PRESOURCELIST = PUNKNOWN;

struct IServiceSink : pc::IUnknown {
  virtual void RequestService() = 0;

 protected:
  ~IServiceSink() = default;
};
using PSERVICESINK = IServiceSink*;

struct IServiceGroup : IServiceSink {
  virtual NTSTATUS AddMember(PSERVICESINK sink) = 0;
  virtual void RemoveMember(PSERVICESINK sink) = 0;

 protected:
  ~IServiceGroup() = default;
};
using PSERVICEGROUP = IServiceGroup*;

struct IPort : pc::IUnknown {
  // Binds the miniport: queries its interface, calls its Init and reads its description.
  virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                        PRESOURCELIST resources) = 0;

 protected:
  ~IPort() = default;
};
using PPORT = IPort*;

struct IPortDMus : IPort {
  // Asks for a service pass (capture drain) of the group's streams; IRQL <= DISPATCH_LEVEL.
  virtual void Notify(PSERVICEGROUP group) = 0;
  virtual void RegisterServiceGroup(PSERVICEGROUP group) = 0;

 protected:
  ~IPortDMus() = default;
};
using PPORTDMUS = IPortDMus*;

struct IMiniport : pc::IUnknown {
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  virtual NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching,
                                         ULONG output_size, PVOID format,
                                         PULONG result_size) = 0;

 protected:
  ~IMiniport() = default;
};

struct IMXF : pc::IUnknown {
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS PutMessage(PDMUS_KERNEL_EVENT events) = 0;
  virtual NTSTATUS ConnectOutput(IMXF* sink) = 0;
  virtual NTSTATUS DisconnectOutput(IMXF* sink) = 0;

 protected:
  ~IMXF() = default;
};
using PMXF = IMXF*;

// The port's event pool. GetMessage gives a zeroed event or NULL when none is left; PutMessage
// takes a chain back, package contents and long-message buffers included.
struct IAllocatorMXF : IMXF {
  virtual NTSTATUS GetMessage(PDMUS_KERNEL_EVENT* event) = 0;
  // A buffer for a message longer than the inline bytes; it goes back with its event.
  virtual PUCHAR GetBuffer(ULONG bytes) = 0;

 protected:
  ~IAllocatorMXF() = default;
};
using PALLOCATORMXF = IAllocatorMXF*;

// The port's clock in 100 ns units; callable at DISPATCH_LEVEL.
struct IMasterClock : pc::IUnknown {
  virtual NTSTATUS GetTime(REFERENCE_TIME* time) = 0;

 protected:
  ~IMasterClock() = default;
};
using PMASTERCLOCK = IMasterClock*;

struct IMiniportDMus : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTDMUS port,
                        PSERVICEGROUP* service_group) = 0;
  virtual void Service() = 0;
  virtual NTSTATUS NewStream(PMXF* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                             DMUS_STREAM_TYPE type, PKSDATAFORMAT format,
                             PSERVICEGROUP* service_group, PALLOCATORMXF allocator,
                             PMASTERCLOCK clock, ULONGLONG* schedule_prefetch) = 0;

 protected:
  ~IMiniportDMus() = default;
};
using PMINIPORTDMUS = IMiniportDMus*;

struct IMusicTechnology : pc::IUnknown {
  virtual NTSTATUS SetTechnology(const GUID* technology) = 0;

 protected:
  ~IMusicTechnology() = default;
};

struct IPowerNotify : pc::IUnknown {
  virtual void PowerChangeNotify(POWER_STATE state) = 0;

 protected:
  ~IPowerNotify() = default;
};

// ---- functions ---------------------------------------------------------------------------------
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

// Takes over the driver's dispatch table; AddDevice is the adapter's. PASSIVE_LEVEL.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                   PDRIVER_ADD_DEVICE add_device);
// Creates and attaches the adapter's device; START is passed down first, then `start` runs.
// At most `max_objects` subdevices may be registered.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start,
                            ULONG max_objects, ULONG device_extension_size);
NTSTATUS PcNewPort(PPORT* port, REFCLSID port_class);
// No built-in miniports are emulated: STATUS_NOT_SUPPORTED.
NTSTATUS PcNewMiniport(PUNKNOWN* miniport, REFCLSID miniport_class);
// Registers the port under `name` and enables one interface per filter category, with the name
// as reference string. Past the adapter's maximum: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* group, PUNKNOWN outer);
