// What a function driver sends to the 1394 bus driver: the request block (IRB) carried by an
// internal device control, its function numbers and records, and the bus-reset PnP minor.
//
// A request travels as IRP_MJ_INTERNAL_DEVICE_CONTROL with IoControlCode IOCTL_1394_CLASS and the
// IRB in Parameters.Others.Argument1. The bus driver completes every request before it returns,
// at PASSIVE_LEVEL. Quadlets that cross the wire (ROM quadlets, lock operands, data buffers) keep
// the bus's big-endian byte order; the driver converts them.
#pragma once

#include "kernel/io.h"
#include "kernel/wdm.h"

// ---- codes --------------------------------------------------------------------------------------
constexpr ULONG IOCTL_1394_CLASS =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
// Sent by the bus driver down every device stack after each bus reset (a PnP minor of its own).
constexpr UCHAR IRP_MN_BUS_RESET = 0x87;

// IRB FunctionNumber.
constexpr ULONG REQUEST_ASYNC_READ = 0;
constexpr ULONG REQUEST_ASYNC_WRITE = 1;
constexpr ULONG REQUEST_ASYNC_LOCK = 2;
constexpr ULONG REQUEST_ISOCH_ALLOCATE_BANDWIDTH = 3;
constexpr ULONG REQUEST_ISOCH_ALLOCATE_CHANNEL = 4;
constexpr ULONG REQUEST_ISOCH_ALLOCATE_RESOURCES = 5;
constexpr ULONG REQUEST_ISOCH_ATTACH_BUFFERS = 6;
constexpr ULONG REQUEST_ISOCH_DETACH_BUFFERS = 7;
constexpr ULONG REQUEST_ISOCH_FREE_BANDWIDTH = 8;
constexpr ULONG REQUEST_ISOCH_FREE_CHANNEL = 9;
constexpr ULONG REQUEST_ISOCH_FREE_RESOURCES = 10;
constexpr ULONG REQUEST_ISOCH_LISTEN = 11;
constexpr ULONG REQUEST_ISOCH_QUERY_CYCLE_TIME = 12;
constexpr ULONG REQUEST_ISOCH_STOP = 13;
constexpr ULONG REQUEST_ISOCH_TALK = 14;
constexpr ULONG REQUEST_ALLOCATE_ADDRESS_RANGE = 15;
constexpr ULONG REQUEST_FREE_ADDRESS_RANGE = 16;
constexpr ULONG REQUEST_GET_LOCAL_HOST_INFO = 17;
constexpr ULONG REQUEST_GET_ADDR_FROM_DEVICE_OBJECT = 18;
constexpr ULONG REQUEST_GET_CONFIGURATION_INFO = 19;
constexpr ULONG REQUEST_GET_GENERATION_COUNT = 20;
constexpr ULONG REQUEST_MAX_FUNCTION = 20;

// IRB Flags: none are defined; requests carry 0.

// ---- addresses ----------------------------------------------------------------------------------
// A 16-bit node ID: node number in the low 6 bits, bus number (0x3FF = the local bus) above.
struct NODE_ADDRESS {
  USHORT NA_Node_Number : 6;
  USHORT NA_Bus_Number : 10;
};
static_assert(sizeof(NODE_ADDRESS) == 2);

struct ADDRESS_OFFSET {
  USHORT Off_High;
  ULONG Off_Low;
};

struct IO_ADDRESS {
  NODE_ADDRESS IA_Destination_ID;  // ignored for requests to a device: its PDO names the node
  ADDRESS_OFFSET IA_Destination_Offset;
};

// A range of the host's own address space, as the bus driver hands it out.
struct ADDRESS_RANGE {
  USHORT AR_Off_High;
  USHORT AR_Length;
  ULONG AR_Off_Low;
};
using PADDRESS_RANGE = ADDRESS_RANGE*;
static_assert(sizeof(ADDRESS_RANGE) == 8);

// The 32-bit cycle time: seconds mod 128, cycle 0..7999, offset 0..3071 in 24.576 MHz ticks.
struct CYCLE_TIME {
  ULONG CL_CycleOffset : 12;
  ULONG CL_CycleCount : 13;
  ULONG CL_SecondCount : 7;
};
static_assert(sizeof(CYCLE_TIME) == 4);

// ---- asynchronous transactions ------------------------------------------------------------------
// fulFlags of the async records: none are defined; requests carry 0.
struct ASYNC_READ {
  IO_ADDRESS DestinationAddress;
  ULONG nNumberOfBytesToRead;  // whole quadlets
  ULONG nBlockSize;            // 0 = the bus driver splits as it likes
  ULONG fulFlags;
  PMDL Mdl;            // receives the bytes as they came off the wire
  ULONG ulGeneration;  // must equal the bus's current generation
  UCHAR chPriority;
  UCHAR nSpeed;
  UCHAR tCode;
  UCHAR Reserved;
  ULONG ElapsedTime;  // out: 100 ns units the transaction took
};

struct ASYNC_WRITE {
  IO_ADDRESS DestinationAddress;
  ULONG nNumberOfBytesToWrite;
  ULONG nBlockSize;
  ULONG fulFlags;
  PMDL Mdl;  // bytes to send, in wire order
  ULONG ulGeneration;
  UCHAR chPriority;
  UCHAR nSpeed;
  UCHAR tCode;
  UCHAR Reserved;
  ULONG ElapsedTime;
};

// Lock transaction types (fulTransactionType).
constexpr ULONG LOCK_TRANSACTION_MASK_SWAP = 1;
constexpr ULONG LOCK_TRANSACTION_COMPARE_SWAP = 2;
constexpr ULONG LOCK_TRANSACTION_FETCH_ADD = 3;
constexpr ULONG LOCK_TRANSACTION_LITTLE_ADD = 4;
constexpr ULONG LOCK_TRANSACTION_BOUNDED_ADD = 5;
constexpr ULONG LOCK_TRANSACTION_WRAP_ADD = 6;

// Compare-swap of 4 or 8 bytes: the destination is replaced by DataValues when it equals
// Arguments; pBuffer receives the old destination value either way. Operands in wire order.
struct ASYNC_LOCK {
  IO_ADDRESS DestinationAddress;
  ULONG nNumberOfArgBytes;   // compare value bytes: 4 or 8
  ULONG nNumberOfDataBytes;  // swap value bytes: same as the argument
  ULONG fulTransactionType;
  ULONG fulFlags;
  ULONG Arguments[2];   // compare value
  ULONG DataValues[2];  // swap value
  PVOID pBuffer;        // out: old value, nNumberOfDataBytes bytes
  ULONG ulGeneration;
  UCHAR chPriority;
  UCHAR nSpeed;
  UCHAR tCode;
  UCHAR Reserved;
  ULONG ElapsedTime;
};

// ---- address ranges in the host's address space -------------------------------------------------
// fulAccessType.
constexpr ULONG ACCESS_FLAGS_TYPE_READ = 0x1;
constexpr ULONG ACCESS_FLAGS_TYPE_WRITE = 0x2;
constexpr ULONG ACCESS_FLAGS_TYPE_LOCK = 0x4;
constexpr ULONG ACCESS_FLAGS_TYPE_BROADCAST = 0x8;
// fulNotificationOptions, and the kind of access a notification reports.
constexpr ULONG NOTIFY_FLAGS_NEVER = 0x0;
constexpr ULONG NOTIFY_FLAGS_AFTER_READ = 0x1;
constexpr ULONG NOTIFY_FLAGS_AFTER_WRITE = 0x2;
constexpr ULONG NOTIFY_FLAGS_AFTER_LOCK = 0x4;

// What the notification callback receives. The bus driver has already stored a written value in
// the range's buffer (Mdl) at ulOffset, or read the returned value from there.
struct NOTIFICATION_INFO {
  PMDL Mdl;                      // the range's buffer
  ULONG ulOffset;                // byte offset of the access within the range
  ULONG nLength;                 // bytes accessed
  ULONG fulNotificationOptions;  // the kind: NOTIFY_FLAGS_AFTER_READ or NOTIFY_FLAGS_AFTER_WRITE
  PVOID Context;                 // as passed at allocation
  NODE_ADDRESS SourceID;         // the node that made the access
};
using PNOTIFICATION_INFO = NOTIFICATION_INFO*;

// Runs at DISPATCH_LEVEL once per access by a device, never after the range has been freed.
using PBUS_NOTIFICATION_ROUTINE = void (*)(PNOTIFICATION_INFO info);

struct ALLOCATE_ADDRESS_RANGE {
  PMDL Mdl;              // backing store, nLength bytes of nonpaged memory
  ULONG fulFlags;        // none defined
  ULONG nLength;         // bytes (whole quadlets)
  ULONG MaxSegmentSize;  // 0
  ULONG fulAccessType;
  ULONG fulNotificationOptions;
  PBUS_NOTIFICATION_ROUTINE Callback;
  PVOID Context;
  ADDRESS_OFFSET Required1394Offset;  // 0:0 = the bus driver chooses
  ULONG AddressesReturned;            // out
  PADDRESS_RANGE p1394AddressRange;   // out: caller's array, one entry is enough here
  HANDLE hAddressRange;               // out
  PVOID DeviceExtension;              // the caller's, kept for its own use
};

struct FREE_ADDRESS_RANGE {
  ULONG nAddressesToFree;
  PADDRESS_RANGE p1394AddressRange;
  PHANDLE pAddressRange;
  PVOID DeviceExtension;
};

// ---- bus and host information -------------------------------------------------------------------
struct GET_GENERATION_COUNT {
  ULONG GenerationCount;  // out
};

// The start of a device's configuration ROM: the bus-information block and the root directory
// header, each quadlet as read from the wire (big-endian).
struct CONFIG_ROM {
  ULONG CR_Info;       // info length, CRC length, CRC
  ULONG CR_Signiture;  // "1394"
  ULONG CR_BusInfoBlockCaps;
  ULONG CR_Node_UniqueID[2];  // guid64, high quadlet first
  ULONG CR_Root_Info;         // root directory length and CRC
};
using PCONFIG_ROM = CONFIG_ROM*;
static_assert(sizeof(CONFIG_ROM) == 24);

// A textual descriptor leaf: header quadlet, two quadlets of descriptor type and language, text.
struct TEXTUAL_LEAF {
  USHORT TL_CRC;
  USHORT TL_Length;  // quadlets after the header
  ULONG TL_Spec_Id;  // descriptor type (0) and specifier id
  ULONG TL_Language_Id;
  UCHAR TL_Data[1];  // ASCII, zero padded to a whole quadlet
};
using PTEXTUAL_LEAF = TEXTUAL_LEAF*;

// Fills ConfigRom. For each leaf buffer: null asks for the size (returned in *BufferSize); a
// buffer that is too small fails the request with STATUS_BUFFER_TOO_SMALL and the size needed.
struct GET_CONFIGURATION_INFO {
  PCONFIG_ROM ConfigRom;  // caller's buffer
  ULONG UnitDirectoryBufferSize;
  PVOID UnitDirectory;               // unit directory quadlets (wire order), header included
  IO_ADDRESS UnitDirectoryLocation;  // out
  ULONG VendorLeafBufferSize;
  PTEXTUAL_LEAF VendorLeaf;
  ULONG ModelLeafBufferSize;
  PTEXTUAL_LEAF ModelLeaf;
};

// fulFlags of GET_ADDR_FROM_DEVICE_OBJECT.
constexpr ULONG USE_LOCAL_NODE = 1;

struct GET_ADDR_FROM_DEVICE_OBJECT {
  ULONG fulFlags;            // USE_LOCAL_NODE: the host's own node, else the device's
  NODE_ADDRESS NodeAddress;  // out
};

// nLevel of GET_LOCAL_HOST_INFO and the records each level fills.
constexpr ULONG GET_HOST_UNIQUE_ID = 1;
constexpr ULONG GET_HOST_CAPABILITIES = 2;

struct GET_LOCAL_HOST_INFO1 {
  LARGE_INTEGER UniqueId;
};
// HostCapabilities flags.
constexpr ULONG HOST_INFO_PACKET_BASED = 0x01;
constexpr ULONG HOST_INFO_STREAM_BASED = 0x02;
constexpr ULONG HOST_INFO_SUPPORTS_ISOCH_STRIPPING = 0x04;
constexpr ULONG HOST_INFO_SUPPORTS_START_ON_CYCLE = 0x08;
constexpr ULONG HOST_INFO_SUPPORTS_RETURNING_ISO_HDR = 0x10;
constexpr ULONG HOST_INFO_SUPPORTS_ISO_HDR_INSERTION = 0x20;

struct GET_LOCAL_HOST_INFO2 {
  ULONG HostCapabilities;
  ULONG MaxAsyncReadRequest;   // bytes
  ULONG MaxAsyncWriteRequest;  // bytes
};

struct GET_LOCAL_HOST_INFORMATION {
  ULONG nLevel;
  PVOID Information;  // the level's record, the caller's
};

// ---- isochronous requests -----------------------------------------------------------------------
// Bandwidth is budgeted in bytes per cycle at S400. A resource talks or listens on one channel
// through descriptor lists attached to it; a list's completion routine (on its last descriptor)
// runs at DISPATCH_LEVEL once the list is done, with the descriptors' status set. TALK and LISTEN
// start on the first cycle whose register reads StartTime (seconds mod 128 and cycle; all zero:
// the next cycle); STOP returns once no completion of the resource can run any more.
// Speeds (fulSpeed, SpeedSelected).
constexpr ULONG SPEED_FLAGS_100 = 0x01;
constexpr ULONG SPEED_FLAGS_200 = 0x02;
constexpr ULONG SPEED_FLAGS_400 = 0x04;
constexpr ULONG SPEED_FLAGS_FASTEST = 0x80000000;

// ISOCH_ALLOCATE_RESOURCES fulFlags.
constexpr ULONG RESOURCE_USED_IN_LISTENING = 0x01;
constexpr ULONG RESOURCE_USED_IN_TALKING = 0x02;
constexpr ULONG RESOURCE_BUFFERS_CIRCULAR = 0x04;
constexpr ULONG RESOURCE_STRIP_ADDITIONAL_QUADLETS = 0x08;
constexpr ULONG RESOURCE_TIME_STAMP_ON_COMPLETION = 0x10;
constexpr ULONG RESOURCE_SYNCH_ON_TIME = 0x20;
constexpr ULONG RESOURCE_USE_PACKET_BASED = 0x40;
constexpr ULONG RESOURCE_VARIABLE_ISOCH_PAYLOAD = 0x80;

// ISOCH_DESCRIPTOR fulFlags.
constexpr ULONG DESCRIPTOR_SYNCH_ON_SY = 0x01;
constexpr ULONG DESCRIPTOR_SYNCH_ON_TAG = 0x02;
constexpr ULONG DESCRIPTOR_SYNCH_ON_TIME = 0x04;
constexpr ULONG DESCRIPTOR_USE_SY_TAG_IN_FIRST = 0x08;
constexpr ULONG DESCRIPTOR_TIME_STAMP_ON_COMPLETION = 0x10;
constexpr ULONG DESCRIPTOR_PRIORITY_TIME_DELIVERY = 0x20;
constexpr ULONG DESCRIPTOR_HEADER_SCATTER_GATHER = 0x40;

// Channel ANY for ISOCH_ALLOCATE_CHANNEL.
constexpr ULONG ISOCH_ANY_CHANNEL = 0xFFFFFFFF;

struct ISOCH_DESCRIPTOR;
using PISOCH_DESCRIPTOR = ISOCH_DESCRIPTOR*;
// Runs at DISPATCH_LEVEL when a descriptor has completed.
using PISOCH_CALLBACK = void (*)(PVOID context1, PVOID context2);

struct ISOCH_DESCRIPTOR {
  ULONG fulFlags;
  PMDL Mdl;
  ULONG ulLength;           // bytes of the buffer used
  ULONG nMaxBytesPerFrame;  // bytes per packet
  ULONG ulSynch;
  ULONG ulTag;
  CYCLE_TIME CycleTime;  // start cycle, or the completion stamp
  PISOCH_CALLBACK Callback;
  PVOID Context1;
  PVOID Context2;
  NTSTATUS status;  // out
  ULONG_PTR DeviceReserved[8];
  ULONG_PTR BusReserved[8];
  ULONG_PTR PortReserved[16];
};

struct ISOCH_ALLOCATE_BANDWIDTH {
  ULONG nMaxBytesPerFrameRequested;
  ULONG fulSpeed;
  HANDLE hBandwidth;              // out
  ULONG BytesPerFrameAvailable;   // out
  ULONG SpeedSelected;            // out
  ULONG nBandwidthUnitsRequired;  // out
};

struct ISOCH_ALLOCATE_CHANNEL {
  ULONG nRequestedChannel;          // 0..63 or ISOCH_ANY_CHANNEL
  ULONG Channel;                    // out
  LARGE_INTEGER ChannelsAvailable;  // out: bit n = channel n free
};

struct ISOCH_ALLOCATE_RESOURCES {
  ULONG fulSpeed;
  ULONG fulFlags;
  ULONG nChannel;
  ULONG nMaxBytesPerFrame;
  ULONG nNumberOfBuffers;
  ULONG nMaxBufferSize;
  ULONG nQuadletsToStrip;
  HANDLE hResource;  // out
};

struct ISOCH_ATTACH_BUFFERS {
  HANDLE hResource;
  ULONG nNumberOfDescriptors;
  PISOCH_DESCRIPTOR pIsochDescriptor;
};

struct ISOCH_DETACH_BUFFERS {
  HANDLE hResource;
  ULONG nNumberOfDescriptors;
  PISOCH_DESCRIPTOR pIsochDescriptor;
};

struct ISOCH_LISTEN {
  HANDLE hResource;
  ULONG fulFlags;
  CYCLE_TIME StartTime;  // start on this cycle when the resource synchronises on time
};

struct ISOCH_TALK {
  HANDLE hResource;
  ULONG fulFlags;
  CYCLE_TIME StartTime;
};

struct ISOCH_STOP {
  HANDLE hResource;
  ULONG fulFlags;
};

struct ISOCH_FREE_RESOURCES {
  HANDLE hResource;
};

struct ISOCH_FREE_CHANNEL {
  ULONG nChannel;
};

struct ISOCH_FREE_BANDWIDTH {
  HANDLE hBandwidth;
};

struct ISOCH_QUERY_CYCLE_TIME {
  CYCLE_TIME CycleTime;  // out
};

// ---- the request block --------------------------------------------------------------------------
constexpr ULONG IRB_BUS_RESERVED_SZ = 8;
constexpr ULONG IRB_PORT_RESERVED_SZ = 8;

struct IRB {
  ULONG FunctionNumber;
  ULONG Flags;
  ULONG_PTR BusReserved[IRB_BUS_RESERVED_SZ];
  ULONG_PTR PortReserved[IRB_PORT_RESERVED_SZ];
  union {
    ASYNC_READ AsyncRead;
    ASYNC_WRITE AsyncWrite;
    ASYNC_LOCK AsyncLock;
    ALLOCATE_ADDRESS_RANGE AllocateAddressRange;
    FREE_ADDRESS_RANGE FreeAddressRange;
    GET_GENERATION_COUNT GetGenerationCount;
    GET_CONFIGURATION_INFO GetConfigurationInformation;
    GET_ADDR_FROM_DEVICE_OBJECT Get1394AddressFromDeviceObject;
    GET_LOCAL_HOST_INFORMATION GetLocalHostInformation;
    ISOCH_QUERY_CYCLE_TIME IsochQueryCycleTime;
    ISOCH_ALLOCATE_BANDWIDTH IsochAllocateBandwidth;
    ISOCH_ALLOCATE_CHANNEL IsochAllocateChannel;
    ISOCH_ALLOCATE_RESOURCES IsochAllocateResources;
    ISOCH_ATTACH_BUFFERS IsochAttachBuffers;
    ISOCH_DETACH_BUFFERS IsochDetachBuffers;
    ISOCH_LISTEN IsochListen;
    ISOCH_TALK IsochTalk;
    ISOCH_STOP IsochStop;
    ISOCH_FREE_RESOURCES IsochFreeResources;
    ISOCH_FREE_CHANNEL IsochFreeChannel;
    ISOCH_FREE_BANDWIDTH IsochFreeBandwidth;
  } u;
};
using PIRB = IRB*;

// The 32-bit register form of a cycle time and back.
constexpr ULONG cycle_time_value(CYCLE_TIME t) {
  return ULONG(t.CL_SecondCount) << 25 | ULONG(t.CL_CycleCount) << 12 | t.CL_CycleOffset;
}
constexpr CYCLE_TIME cycle_time_from(ULONG v) {
  CYCLE_TIME t{};
  t.CL_CycleOffset = v & 0xFFF;
  t.CL_CycleCount = (v >> 12) & 0x1FFF;
  t.CL_SecondCount = (v >> 25) & 0x7F;
  return t;
}
constexpr USHORT node_address_value(NODE_ADDRESS a) {
  return USHORT(a.NA_Bus_Number << 6 | a.NA_Node_Number);
}
constexpr NODE_ADDRESS node_address_from(USHORT id) {
  NODE_ADDRESS a{};
  a.NA_Node_Number = id & 0x3F;
  a.NA_Bus_Number = (id >> 6) & 0x3FF;
  return a;
}
