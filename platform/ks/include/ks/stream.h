// The stream class as its minidrivers see it: registration, the request block (SRB) and the
// records it carries, and the notifications a minidriver sends back. The callers' side of a
// pin is in ks/stream_pin.h.
#pragma once

#include "ks/stream_header.h"
#include "ks/types.h"

// ---- request codes -----------------------------------------------------------------------------
enum SRB_COMMAND : ULONG {
  SRB_READ_DATA = 0x01,
  SRB_WRITE_DATA = 0x02,
  SRB_GET_STREAM_STATE = 0x03,
  SRB_SET_STREAM_STATE = 0x04,
  SRB_SET_STREAM_PROPERTY = 0x05,
  SRB_GET_STREAM_PROPERTY = 0x06,
  SRB_OPEN_MASTER_CLOCK = 0x07,
  SRB_INDICATE_MASTER_CLOCK = 0x08,
  SRB_UNKNOWN_STREAM_COMMAND = 0x09,
  SRB_SET_STREAM_RATE = 0x0A,
  SRB_PROPOSE_DATA_FORMAT = 0x0B,
  SRB_CLOSE_MASTER_CLOCK = 0x0C,
  SRB_PROPOSE_STREAM_RATE = 0x0D,
  SRB_SET_DATA_FORMAT = 0x0E,
  SRB_GET_DATA_FORMAT = 0x0F,
  SRB_BEGIN_FLUSH = 0x10,
  SRB_END_FLUSH = 0x11,

  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM = 0x101,
  SRB_CLOSE_STREAM = 0x102,
  SRB_OPEN_DEVICE_INSTANCE = 0x103,
  SRB_CLOSE_DEVICE_INSTANCE = 0x104,
  SRB_GET_DEVICE_PROPERTY = 0x105,
  SRB_SET_DEVICE_PROPERTY = 0x106,
  SRB_INITIALIZE_DEVICE = 0x107,
  SRB_CHANGE_POWER_STATE = 0x108,
  SRB_UNINITIALIZE_DEVICE = 0x109,
  SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
  SRB_PAGING_OUT_DRIVER = 0x10B,
  SRB_GET_DATA_INTERSECTION = 0x10C,
  SRB_INITIALIZATION_COMPLETE = 0x10D,
  SRB_SURPRISE_REMOVAL = 0x10E,
};

// Device requests (opening and closing a stream included) are completed through the device
// notification; the others belong to a stream.
constexpr bool srb_is_device_request(const SRB_COMMAND command) {
  return command >= SRB_GET_STREAM_INFO;
}

// ---- records -----------------------------------------------------------------------------------
struct PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  PVOID HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;     // the stream class's device
  PDEVICE_OBJECT PhysicalDeviceObject;  // the device below it
  ULONG StreamDescriptorSize;           // set by the minidriver at SRB_INITIALIZE_DEVICE
  PIRP Irp;                             // the START request
  PDEVICE_OBJECT RealPhysicalDeviceObject;
};
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;

struct HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances;
  KSPIN_DATAFLOW DataFlow;
  BOOLEAN DataAccessible;
  ULONG NumberOfFormatArrayEntries;
  PKSDATAFORMAT* StreamFormatsArray;
  PVOID ClassReserved[4];
  ULONG NumStreamPropArrayEntries;
  PKSPROPERTY_SET StreamPropertiesArray;
  ULONG NumStreamEventArrayEntries;
  PKSEVENT_SET StreamEventsArray;
  const GUID* Category;
  const GUID* Name;
  ULONG MediumsCount;
  const void* Mediums;
  BOOLEAN BridgeStream;
  ULONG Reserved[2];
};
using PHW_STREAM_INFORMATION = HW_STREAM_INFORMATION*;

struct HW_STREAM_HEADER {
  ULONG NumberOfStreams;
  ULONG SizeOfHwStreamInformation;
  ULONG NumDevPropArrayEntries;
  PKSPROPERTY_SET DevicePropertiesArray;
  ULONG NumDevEventArrayEntries;
  PKSEVENT_SET DeviceEventsArray;
  PKSTOPOLOGY Topology;
};
using PHW_STREAM_HEADER = HW_STREAM_HEADER*;

// SRB_GET_STREAM_INFO fills the header and, right behind it, one information record per stream.
struct HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo;
};
using PHW_STREAM_DESCRIPTOR = HW_STREAM_DESCRIPTOR*;

struct HW_STREAM_REQUEST_BLOCK;
using PHW_STREAM_REQUEST_BLOCK = HW_STREAM_REQUEST_BLOCK*;
using PHW_RECEIVE_STREAM_DATA_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK);
using PHW_RECEIVE_STREAM_CONTROL_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK);

struct HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket;
  ULONG StreamNumber;
  PVOID HwStreamExtension;  // PerStreamExtensionSize zeroed bytes
  PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
  PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
  PVOID HwClockFunction;
  ULONG ClockSupportFlags;
  BOOLEAN Dma;
  BOOLEAN Pio;
  PVOID HwDeviceExtension;
  ULONG StreamHeaderMediaSpecific;
  ULONG StreamHeaderWorkspace;
  BOOLEAN Allocator;
};
using PHW_STREAM_OBJECT = HW_STREAM_OBJECT*;

struct STREAM_PROPERTY_DESCRIPTOR {
  PKSPROPERTY Property;  // the caller's property (at least MinProperty bytes)
  ULONG PropertySetID;   // index into the property-set table
  PVOID PropertyInfo;    // the data buffer
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
};
using PSTREAM_PROPERTY_DESCRIPTOR = STREAM_PROPERTY_DESCRIPTOR*;

struct STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  PKSDATARANGE DataRange;
  PVOID DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
};
using PSTREAM_DATA_INTERSECT_INFO = STREAM_DATA_INTERSECT_INFO*;

struct HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;  // null for a device request
  PVOID HwDeviceExtension;
  PVOID SRBExtension;
  union {
    PHW_STREAM_DESCRIPTOR StreamBuffer;
    KSSTATE StreamState;
    PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;
    PKSDATAFORMAT OpenFormat;
    PPORT_CONFIGURATION_INFORMATION ConfigInfo;
    HANDLE MasterClockHandle;
    DEVICE_POWER_STATE DeviceState;
    PSTREAM_DATA_INTERSECT_INFO IntersectInfo;
    PKSSTREAM_HEADER DataBufferArray;  // data requests: NumberOfBuffers headers
  } CommandData;
  ULONG NumberOfBuffers;
  ULONG TimeoutCounter;
  ULONG TimeoutOriginal;
  PIRP Irp;
  ULONG Flags;
  PVOID HwInstanceExtension;
  ULONG NumberOfBytesToTransfer;
  ULONG ActualBytesTransferred;
};

// ---- registration ------------------------------------------------------------------------------
using PHW_RECEIVE_DEVICE_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK);
using PHW_CANCEL_SRB = void (*)(PHW_STREAM_REQUEST_BLOCK);
using PHW_REQUEST_TIMEOUT_HANDLER = void (*)(PHW_STREAM_REQUEST_BLOCK);
using PHW_INTERRUPT = BOOLEAN (*)(PVOID device_extension);

struct HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;
  PHW_INTERRUPT HwInterrupt;
  PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
  PHW_CANCEL_SRB HwCancelPacket;
  PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
  ULONG DeviceExtensionSize;
  ULONG PerRequestExtensionSize;
  ULONG PerStreamExtensionSize;
  ULONG FilterInstanceExtensionSize;
  BOOLEAN BusMasterDMA;
  BOOLEAN Dma24BitAddresses;
  ULONG BufferAlignment;
  BOOLEAN TurnOffSynchronization;
  ULONG DmaBufferSize;
  ULONG NumNameExtensions;
  PWCHAR* NameExtensionArray;
};
using PHW_INITIALIZATION_DATA = HW_INITIALIZATION_DATA*;

// Keeps the minidriver's registration and takes over the driver object's AddDevice, PnP, power
// and create/close dispatch (the unload routine stays the driver's). PASSIVE_LEVEL.
NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData);

enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE : ULONG {
  ReadyForNextDeviceRequest,
  DeviceRequestComplete,
};
enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE : ULONG {
  ReadyForNextStreamDataRequest,
  ReadyForNextStreamControlRequest,
  StreamRequestComplete,
};

// ≤ DISPATCH_LEVEL. DeviceRequestComplete takes the request; a request completed twice is a
// verifier stop.
void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, PHW_STREAM_REQUEST_BLOCK Srb = nullptr);
void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject,
                                   PHW_STREAM_REQUEST_BLOCK Srb = nullptr);
