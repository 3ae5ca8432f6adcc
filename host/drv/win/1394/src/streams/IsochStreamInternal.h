// What the stream object's source files share.
#pragma once

#include "IsochStreams.h"
#include "IsochTransfer.h"

namespace orvane {

constexpr ULONG kStreamTag = PoolTag("Wdm ");
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kStreamChannelsMax = 17;  // the name and routing tables' slots per entry
constexpr ULONG kTalkPacketsPerDescriptorMax = 6;

// Gives everything back: detaches the lists, frees the bus handles (resources, channel,
// bandwidth) through `lower` (null: the device is gone and the bus driver dropped them), then the
// memory (lists, buffers, MDLs, transfer object, rings). A list or resource the bus driver still
// holds after a few tries stops it before any memory goes: false, and the stream stays whole
// for a later try.
bool stream_release(IsochStream& stream, PDEVICE_OBJECT lower);

// The transfer object's operations.
void stream_data_completion(IsochTransfer& transfer, NTSTATUS status, IsochList& list);
void stream_start_done(IsochTransfer& transfer, NTSTATUS status);
void stream_stop_done(IsochTransfer& transfer, NTSTATUS status);
void stream_watchdog_dpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

}  // namespace orvane
