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
  ULONG frame_bytes;    // one frame of the record: the samples the engine moves at once
  ULONG client_bytes;   // reporting record: the buffer's bytes in the client's layout
  ULONG client_frame;   // reporting record: one frame's bytes in the client's layout
  UCHAR container;      // bytes per sample (1..4)
  UCHAR reporting;      // completion, position and remove(NULL) follow this record only
  UCHAR visited;        // a completion pass met it on a done list
};

// Records larger than this are refused at submit: no buffer of a class driver comes near it, and
// every size computed from it fits 32 bits.
constexpr ULONGLONG kStagingRecordMax = 64ull << 20;

// A zeroed record of `length` data bytes (1..kStagingRecordMax), or null.
STAGING_RECORD* staging_record_allocate(ULONGLONG length, ULONG frame_bytes, ULONG container);
void staging_record_free(STAGING_RECORD* record);

// One buffer's records, at most one per stream (null where the buffer has none there).
using StagingRecords = STAGING_RECORD* [kStreams];
// Frees the records made so far and nulls them: a submit that cannot finish queues nothing.
void staging_records_free(StagingRecords& records);
// Queues each record, tagged with the buffer, on its stream's `list` (under the list's lock).
void staging_records_queue(StagingRecords& records, PVOID tag, IsochStream** streams,
                           StagingList IsochStream::*list);

// What a client's queued buffers are: render and capture records on the PCM lists of the talk
// or listen streams, AC-3 records on the talk streams' AC-3 lists.
enum class StagingKind { Render, Capture, Ac3 };

// Frees every pending and done record of the kind without completing it (PASSIVE_LEVEL; the
// lists' locks are held only to unlink).
void staging_drop_all(SystemObject& sys, StagingKind kind);

// Every queued PCM buffer of both directions completes with 0 bytes (its reporting record calls
// the client back); every queued AC-3 buffer counts as played (position and completion); every
// record is freed. PASSIVE_LEVEL.
void staging_complete_all(SystemObject& sys);

// A stream about to be freed: whatever it still holds goes without completion.
void staging_stream_free(IsochStream& stream);

// Unlinks every record with `tag` from the list (under its lock) into `taken`; true if any.
bool staging_take_tag(StagingList& list, PVOID tag, LIST_ENTRY* taken);
// The tag of the list's first reporting record, or null.
PVOID staging_first_reporting(StagingList& list);
void staging_free_all(LIST_ENTRY* taken);

// Takes back a queued PCM buffer (its records on every stream of the table, pending or done)
// without completing it; a null tag takes the oldest one. Its tag, or null. Spin locks only.
PVOID staging_take_back(IsochStream** table, PVOID tag);

}  // namespace orvane
