// Render and AC-3 buffers leaving the talk streams: completed after the reporting stream sent
// them, or taken back by the class driver.
#include "RenderPath.h"

#include "IsochStreams.h"
#include "SharedWord.h"
#include "Staging.h"

namespace orvane {

namespace {

// Frees the done records a completion pass met before; the reporting ones call the client back
// with their bytes in its layout.
void staging_done_complete(StagingList& done, const WDM_CLIENT& client) {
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

  const KOVA_STREAM_COMPLETED completed = shared_load(client.completed);
  while (!IsListEmpty(&finished)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(&finished), STAGING_RECORD, link);
    if (record->reporting && completed != nullptr)
      completed(shared_load(client.context), record->tag, record->client_bytes);
    staging_record_free(record);
  }
}

}  // namespace

PVOID render_take_back(SystemObject& sys, PVOID tag) {
  return staging_take_back(sys.talk(), tag);
}

void render_done_complete(SystemObject& sys, IsochStream& stream) {
  staging_done_complete(stream.pcm_done, *sys.wdm_render);
}

void ac3_done_complete(SystemObject& sys, IsochStream& stream) {
  staging_done_complete(stream.ac3_done, *sys.wdm_ac3);
}

}  // namespace orvane
