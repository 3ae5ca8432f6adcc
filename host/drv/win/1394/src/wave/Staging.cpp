#include "Staging.h"

#include "kernel/wdm.h"

namespace orvane {

namespace {

// Unlinks the list's records under its lock and frees them after it.
void list_drop(StagingList& list) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  while (!IsListEmpty(&list.records)) InsertTailList(&taken, RemoveHeadList(&list.records));
  KeReleaseSpinLock(&list.lock, irql);
  while (!IsListEmpty(&taken))
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&taken), STAGING_RECORD, link), kStagingTag);
}

}  // namespace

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

}  // namespace orvane
