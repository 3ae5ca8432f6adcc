// What the stream object's source files share.
#pragma once

#include "IsochStreams.h"
#include "IsochTransfer.h"

namespace orvane {

constexpr ULONG kStreamTag = PoolTag("Wdm ");
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kStreamChannelsMax = 17;  // the name and routing tables' slots per entry
constexpr ULONG kTalkPacketsPerDescriptorMax = 6;

// Frees what the object holds in memory (lists, buffers, MDLs, transfer object, rings), detaching
// whatever lists are still attached; then the bus handles: resources, channel, bandwidth.
void stream_release(IsochStream& stream);
void stream_release_bus(IsochStream& stream, PDEVICE_OBJECT lower);

// The transfer object's operations.
void stream_data_completion(IsochTransfer& transfer, NTSTATUS status, IsochList& list);
void stream_start_done(IsochTransfer& transfer, NTSTATUS status);
void stream_stop_done(IsochTransfer& transfer, NTSTATUS status);
void stream_watchdog_dpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

}  // namespace orvane
