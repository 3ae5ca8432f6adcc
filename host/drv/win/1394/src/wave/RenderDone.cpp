// Render buffers leaving the talk streams: completed after the reporting stream sent them, or
// taken back by the class driver.
#include "RenderPath.h"

#include "IsochStreams.h"
#include "SharedWord.h"
#include "Staging.h"

namespace orvane {

PVOID render_take_back(SystemObject& sys, PVOID tag) {
  IsochStream** table = sys.talk();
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

void render_done_complete(SystemObject& sys, IsochStream& stream) {
  StagingList& done = stream.pcm_done;
  LIST_ENTRY finished;
  InitializeListHead(&finished);
  KIRQL irql;
  KeAcquireSpinLock(&done.lock, &irql);
  for (LIST_ENTRY* entry = done.records.Flink; entry != &done.records;) {
    auto* record = CONTAINING_RECORD(entry, STAGING_RECORD, link);
    entry = entry->Flink;
    // The first pass only marks it: the list that sent its last samples is still on the wire.
    if (!record->visited) {
      record->visited = 1;
      continue;
    }
    RemoveEntryList(&record->link);
    InsertTailList(&finished, &record->link);
    shared_store(done.count, shared_load(done.count, std::memory_order_relaxed) - 1);
  }
  KeReleaseSpinLock(&done.lock, irql);

  const WDM_CLIENT& client = *sys.wdm_render;
  const KOVA_STREAM_COMPLETED completed = shared_load(client.completed);
  while (!IsListEmpty(&finished)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(&finished), STAGING_RECORD, link);
    if (record->reporting && completed != nullptr)
      completed(client.context, record->tag, record->client_bytes);
    staging_record_free(record);
  }
}

}  // namespace orvane
