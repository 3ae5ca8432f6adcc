#include "Staging.h"

#include <cstring>
#include <utility>

#include "SharedWord.h"
#include "WavePosition.h"
#include "kernel/wdm.h"

namespace orvane {

namespace {

void count_add(StagingList& list, LONG delta) {
  shared_store(list.count, shared_load(list.count, std::memory_order_relaxed) + delta);
}

// Unlinks the list's records under its lock into `taken`.
void list_take_all(StagingList& list, LIST_ENTRY* taken) {
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  while (!IsListEmpty(&list.records)) InsertTailList(taken, RemoveHeadList(&list.records));
  shared_store(list.count, 0);
  KeReleaseSpinLock(&list.lock, irql);
}

// Unlinks the list's records under its lock and frees them after it.
void list_drop(StagingList& list) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  list_take_all(list, &taken);
  staging_free_all(&taken);
}

// Completes the reporting records of `taken` with 0 bytes and frees them all.
void complete_empty(const WDM_CLIENT* client, LIST_ENTRY* taken) {
  const KOVA_STREAM_COMPLETED completed =
      client != nullptr ? shared_load(client->completed) : nullptr;
  while (!IsListEmpty(taken)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(taken), STAGING_RECORD, link);
    if (record->reporting && completed != nullptr) completed(client->context, record->tag, 0);
    staging_record_free(record);
  }
}

// AC-3 records a rebuild takes away count as played: the client's position moves on by the
// bytes the engine had not sent yet and each buffer completes, or a client that waits for its
// position to move before it sends more would wait for good. Frees them all.
void complete_played(const WDM_CLIENT* client, LIST_ENTRY* taken) {
  while (!IsListEmpty(taken)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(taken), STAGING_RECORD, link);
    if (record->reporting && client != nullptr && record->frame_bytes != 0) {
      const ULONGLONG sent =
          ULONGLONG(record->offset / record->frame_bytes) * record->client_frame;
      if (sent < record->client_bytes)
        wave_position_report(*client, record->client_bytes - sent);
      const KOVA_STREAM_COMPLETED completed = shared_load(client->completed);
      if (completed != nullptr) completed(client->context, record->tag, record->client_bytes);
    }
    staging_record_free(record);
  }
}

}  // namespace

STAGING_RECORD* staging_record_allocate(ULONGLONG length, ULONG frame_bytes, ULONG container) {
  if (length == 0 || length > kStagingRecordMax) return nullptr;
  const size_t size = sizeof(STAGING_RECORD) + size_t(length);
  auto* record = static_cast<STAGING_RECORD*>(ExAllocatePoolWithTag(NonPagedPool, size, kStagingTag));
  if (record == nullptr) return nullptr;
  std::memset(record, 0, size);
  record->data = reinterpret_cast<UCHAR*>(record + 1);
  record->length = ULONG(length);
  record->frame_bytes = frame_bytes;
  record->container = UCHAR(container);
  return record;
}

void staging_record_free(STAGING_RECORD* record) {
  ExFreePoolWithTag(record, kStagingTag);
}

void staging_free_all(LIST_ENTRY* taken) {
  while (!IsListEmpty(taken))
    staging_record_free(CONTAINING_RECORD(RemoveHeadList(taken), STAGING_RECORD, link));
}

bool staging_take_tag(StagingList& list, PVOID tag, LIST_ENTRY* taken) {
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  for (LIST_ENTRY* entry = list.records.Flink; entry != &list.records;) {
    auto* record = CONTAINING_RECORD(entry, STAGING_RECORD, link);
    entry = entry->Flink;
    if (record->tag != tag) continue;
    RemoveEntryList(&record->link);
    InsertTailList(taken, &record->link);
    count_add(list, -1);
    found = true;
  }
  KeReleaseSpinLock(&list.lock, irql);
  return found;
}

PVOID staging_first_reporting(StagingList& list) {
  PVOID tag = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  for (LIST_ENTRY* entry = list.records.Flink; entry != &list.records; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, STAGING_RECORD, link);
    if (!record->reporting) continue;
    tag = record->tag;
    break;
  }
  KeReleaseSpinLock(&list.lock, irql);
  return tag;
}

PVOID staging_take_back(IsochStream** table, PVOID tag) {
  if (tag == nullptr) {
    // The oldest buffer is the reporting stream's first record, sent or not.
    for (bool done : {true, false}) {
      for (ULONG i = 0; tag == nullptr && i < kStreams && table[i] != nullptr; ++i)
        tag = staging_first_reporting(done ? table[i]->pcm_done : table[i]->pcm_pending);
      if (tag != nullptr) break;
    }
    if (tag == nullptr) return nullptr;
  }
  // Every record of the buffer goes, sent or not, so none completes later. Pending lists
  // first: a done lock is never held while a pending one is taken.
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  bool found = false;
  for (ULONG i = 0; i < kStreams && table[i] != nullptr; ++i) {
    found |= staging_take_tag(table[i]->pcm_pending, tag, &taken);
    found |= staging_take_tag(table[i]->pcm_done, tag, &taken);
  }
  staging_free_all(&taken);
  return found ? tag : nullptr;
}

void staging_records_free(StagingRecords& records) {
  for (STAGING_RECORD*& record : records)
    if (record != nullptr) staging_record_free(std::exchange(record, nullptr));
}

void staging_records_queue(StagingRecords& records, PVOID tag, IsochStream** streams,
                           StagingList IsochStream::*list) {
  for (ULONG i = 0; i < kStreams; ++i) {
    if (records[i] == nullptr) continue;
    records[i]->tag = tag;
    StagingList& pending = streams[i]->*list;
    KIRQL irql;
    KeAcquireSpinLock(&pending.lock, &irql);
    InsertTailList(&pending.records, &records[i]->link);
    shared_store(pending.count, shared_load(pending.count, std::memory_order_relaxed) + 1);
    KeReleaseSpinLock(&pending.lock, irql);
  }
}

void staging_drop_all(SystemObject& sys, StagingKind kind) {
  IsochStream** table = kind == StagingKind::Capture ? sys.listen() : sys.talk();
  for (ULONG i = 0; i < kStreams && table[i] != nullptr; ++i) {
    IsochStream& stream = *table[i];
    if (kind == StagingKind::Ac3) {
      list_drop(stream.ac3_pending);
      list_drop(stream.ac3_done);
    } else {
      list_drop(stream.pcm_pending);
      list_drop(stream.pcm_done);
    }
  }
}

void staging_complete_all(SystemObject& sys) {
  for (const bool listen : {true, false}) {
    IsochStream** table = listen ? sys.listen() : sys.talk();
    const WDM_CLIENT* client = listen ? sys.wdm_capture : sys.wdm_render;
    for (ULONG i = 0; i < kStreams && table[i] != nullptr; ++i) {
      LIST_ENTRY taken;
      InitializeListHead(&taken);
      // Done records are older than pending ones: the buffers complete in their order.
      list_take_all(table[i]->pcm_done, &taken);
      list_take_all(table[i]->pcm_pending, &taken);
      complete_empty(client, &taken);
    }
  }
  IsochStream** talk = sys.talk();
  for (ULONG i = 0; i < kStreams && talk[i] != nullptr; ++i) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    list_take_all(talk[i]->ac3_done, &taken);
    list_take_all(talk[i]->ac3_pending, &taken);
    complete_played(sys.wdm_ac3, &taken);
  }
}

void staging_stream_free(IsochStream& stream) {
  for (StagingList* list :
       {&stream.pcm_pending, &stream.pcm_done, &stream.ac3_pending, &stream.ac3_done}) {
    if (list->records.Flink == nullptr) continue;  // never set up
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    while (!IsListEmpty(&list->records)) InsertTailList(&taken, RemoveHeadList(&list->records));
    list->count = 0;
    staging_free_all(&taken);
  }
}

}  // namespace orvane
