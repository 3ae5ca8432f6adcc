// The capture work item: a buffer is merged only when every listen stream it spans has handed
// back the record of that very buffer; until then it waits for the next run. All done locks are
// held (in index order) from the look at the records through their unlinking, so a remove either
// takes a buffer whole before the merge or finds it gone; the client hears of it after them.
#include <cstring>

#include "CapturePath.h"
#include "IsochStreams.h"
#include "SharedWord.h"
#include "Staging.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

STAGING_RECORD* first_of(StagingList& list) {
  if (IsListEmpty(&list.records)) return nullptr;
  return CONTAINING_RECORD(list.records.Flink, STAGING_RECORD, link);
}

// With the done locks held: merges the oldest buffer into the client's memory and moves its
// records to `taken`. The reporting record, or null when the buffer is not whole yet.
STAGING_RECORD* merge_oldest(SystemObject& sys, ULONG streams, LIST_ENTRY* taken) {
  IsochStream** table = sys.listen();
  STAGING_RECORD* first[kStreams] = {};
  STAGING_RECORD* report = nullptr;
  for (ULONG i = 0; i < streams; ++i) {
    first[i] = first_of(table[i]->pcm_done);
    if (report == nullptr && first[i] != nullptr && first[i]->reporting) report = first[i];
  }
  if (report == nullptr) return nullptr;
  const WDM_CLIENT& client = *sys.wdm_capture;
  const ULONG container = report->container;
  const ULONG channels = client.channels;
  if (container != client.container_bits / 8 || channels == 0 || channels > kChannels)
    return nullptr;
  const ULONGLONG frames = report->client_bytes / (ULONGLONG(container) * channels);
  for (ULONG j = 0; j < channels; ++j) {
    const ROUTE_ENTRY& route = sys.capture_routes[j];
    if (route.stream >= streams || route.channel >= table[route.stream]->audio_channels) continue;
    const STAGING_RECORD* record = first[route.stream];
    if (record == nullptr || record->tag != report->tag) return nullptr;
  }

  auto* to = static_cast<UCHAR*>(report->client_buffer);
  std::memset(to, 0, size_t(frames) * channels * container);
  for (ULONG j = 0; j < channels; ++j) {
    const ROUTE_ENTRY& route = sys.capture_routes[j];
    if (route.stream >= streams || route.channel >= table[route.stream]->audio_channels) continue;
    const STAGING_RECORD& record = *first[route.stream];
    const ULONGLONG have = record.frame_bytes == 0 ? 0 : record.length / record.frame_bytes;
    const ULONGLONG n = have < frames ? have : frames;
    for (ULONGLONG i = 0; i < n; ++i)
      std::memcpy(to + (i * channels + j) * container,
                  record.data + i * record.frame_bytes + ULONGLONG(route.channel) * container,
                  container);
  }
  for (ULONG i = 0; i < streams; ++i) {
    if (first[i] == nullptr || first[i]->tag != report->tag) continue;
    StagingList& done = table[i]->pcm_done;
    RemoveEntryList(&first[i]->link);
    shared_store(done.count, shared_load(done.count, std::memory_order_relaxed) - 1);
    InsertTailList(taken, &first[i]->link);
  }
  return report;
}

}  // namespace

void capture_merge_all(SystemObject& sys) {
  // The mutex keeps the streams while the item runs; it is recursive, so the completion callback
  // may submit the next buffer.
  kit::MutexGuard config(*sys.config_mutex);
  IsochStream** table = sys.listen();
  ULONG streams = 0;
  while (streams < kStreams && table[streams] != nullptr) ++streams;
  for (;;) {
    if (shared_load(sys.reconfiguring) != 0 || sys.wdm_openers[kWdmCapture] == nullptr) return;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql[kStreams];
    for (ULONG i = 0; i < streams; ++i) KeAcquireSpinLock(&table[i]->pcm_done.lock, &irql[i]);
    STAGING_RECORD* report = merge_oldest(sys, streams, &taken);
    for (ULONG i = streams; i > 0; --i) KeReleaseSpinLock(&table[i - 1]->pcm_done.lock, irql[i - 1]);
    if (report == nullptr) return;
    const KOVA_STREAM_COMPLETED completed = shared_load(sys.wdm_capture->completed);
    if (completed != nullptr) completed(sys.wdm_capture->context, report->tag, report->client_bytes);
    staging_free_all(&taken);
  }
}

}  // namespace orvane
