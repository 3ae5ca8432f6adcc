// The class drivers' buffers as the streams queue them: one staging record per buffer and stream,
// on the stream's pending and done lists (PCM and AC-3, each with its own spin lock).
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

constexpr ULONG kStagingTag = PoolTag("Wdm ");

// One block of nonpaged memory: the record, then its `length` data bytes.
struct STAGING_RECORD {
  LIST_ENTRY link;
  PVOID tag;            // the client's buffer, handed back on completion and by remove
  UCHAR* data;          // the record's sample bytes
  PVOID client_buffer;  // capture, reporting stream only: where the merged samples go
  ULONG length;         // bytes
  ULONG offset;         // bytes the engine has read or written
  UCHAR visited;        // a completion pass met it on a done list
};

// What a client's queued buffers are: render and capture records on the PCM lists of the talk
// or listen streams, AC-3 records on the talk streams' AC-3 lists.
enum class StagingKind { Render, Capture, Ac3 };

// Frees every pending and done record of the kind without completing it (PASSIVE_LEVEL; the
// lists' locks are held only to unlink).
void staging_drop_all(SystemObject& sys, StagingKind kind);

}  // namespace orvane
