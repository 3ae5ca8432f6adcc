// Building a stream object: bus resources, buffers, descriptor lists attached to the bus driver,
// the CIP template and the timing history. Everything it obtained is released in reverse when a
// later step fails, and by destroy.
#include <cstring>

#include "Bus1394.h"
#include "IsochStreamInternal.h"
#include "orvane/format/rates.h"
#include "orvane/format/talk_packet.h"

namespace orvane {

namespace {

// A data buffer is 12 KB but only its first 8 KB are zeroed; shape refuses any geometry whose MDL
// ends past byte 8192, so every byte the data MDL covers starts zeroed.
constexpr ULONG kTalkBufferBytes = 12 * 1024;
constexpr ULONG kTalkZeroedBytes = 8 * 1024;
constexpr ULONG kTalkMdlEnd = 8192;  // a data descriptor's MDL ends within two pages
constexpr ULONG kTalkMaxBufferSize = 8192;
constexpr ULONG kIsochHeaderRecordBytes = 12;
constexpr ULONG kListenBuffersNominal = 141;  // 10 lists of 14, and one more
constexpr ULONG kTalkResourceFlags = RESOURCE_USED_IN_TALKING | RESOURCE_VARIABLE_ISOCH_PAYLOAD;
constexpr ULONG kListenResourceFlags = RESOURCE_USED_IN_LISTENING | RESOURCE_USE_PACKET_BASED;
constexpr ULONG kTalkHeaderFlags = DESCRIPTOR_HEADER_SCATTER_GATHER;
constexpr ULONG kTalkDataFlags =
    DESCRIPTOR_TIME_STAMP_ON_COMPLETION | DESCRIPTOR_PRIORITY_TIME_DELIVERY;
constexpr ULONG kListenFlags = DESCRIPTOR_SYNCH_ON_TAG | DESCRIPTOR_TIME_STAMP_ON_COMPLETION;

// Nonpaged pool, zeroed on success; the zeroing is what lets the free path treat a null pointer or
// zero count as nothing to release.
PVOID allocate(SIZE_T bytes) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kStreamTag);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

// Every request starts fully zeroed, so any field a caller does not set goes to the bus driver as
// 0.
IRB request(ULONG function) {
  IRB irb;
  std::memset(&irb, 0, sizeof irb);
  irb.FunctionNumber = function;
  return irb;
}

// The entry's widths as the device table caches them, and whether the entry exists.
bool entry_widths(const DEVICE_RECORD& record, ULONG entry, ULONG kind, ULONG* audio,
                  ULONG* midi_ports) {
  // Talk streams read the device's RX entries and listen streams its TX entries; at most four
  // entries per direction are accepted, whatever the record's count says.
  if (kind == kStreamTalk) {
    if (entry >= record.rx_count || entry >= 4) return false;
    *audio = record.rx_entries[entry].audio_channels;
    *midi_ports = record.rx_entries[entry].midi_ports;
  } else {
    if (entry >= record.tx_count || entry >= 4) return false;
    *audio = record.tx_entries[entry].audio_channels;
    *midi_ports = record.tx_entries[entry].midi_ports;
  }
  return true;
}

// Bandwidth, then channel, then resources; each handle is stored in the stream as soon as it is
// granted, so a failure partway returns with the earlier handles still there for
// stream_release_bus to give back.
NTSTATUS claim_bus_resources(IsochStream& s, PDEVICE_OBJECT lower, const SystemObject& sys) {
  IRB irb = request(REQUEST_ISOCH_ALLOCATE_BANDWIDTH);
  // The bandwidth asked for leaves out the 16 bytes ahead of the CIP header, the same size the
  // listen resource gets below.
  irb.u.IsochAllocateBandwidth.nMaxBytesPerFrameRequested = s.max_packet_bytes - 16;
  irb.u.IsochAllocateBandwidth.fulSpeed = s.speed;
  NTSTATUS status = bus_request(lower, irb);
  if (!NT_SUCCESS(status)) return status;
  s.bandwidth = irb.u.IsochAllocateBandwidth.hBandwidth;
  s.bandwidth_bytes = irb.u.IsochAllocateBandwidth.nMaxBytesPerFrameRequested;
  s.bandwidth_speed = irb.u.IsochAllocateBandwidth.SpeedSelected;

  irb = request(REQUEST_ISOCH_ALLOCATE_CHANNEL);
  irb.u.IsochAllocateChannel.nRequestedChannel = ISOCH_ANY_CHANNEL;
  status = bus_request(lower, irb);
  if (!NT_SUCCESS(status)) return status;
  s.channel = irb.u.IsochAllocateChannel.Channel;

  irb = request(REQUEST_ISOCH_ALLOCATE_RESOURCES);
  ISOCH_ALLOCATE_RESOURCES& r = irb.u.IsochAllocateResources;
  r.fulSpeed = s.speed;
  r.nChannel = s.channel;
  if (s.kind == kStreamTalk) {
    r.fulFlags = kTalkResourceFlags;
    r.nMaxBytesPerFrame = s.payload_bytes;
    // One buffer per descriptor of every talk list, plus one: e.g. 4 talk lists at block factor 6
    // give 25.
    r.nNumberOfBuffers = sys.talk_lists * sys.engine.block_factor + 1;
    r.nMaxBufferSize = kTalkMaxBufferSize;
  } else {
    // The resource's frame size leaves out the 16 bytes a receive buffer holds ahead of the CIP
    // header; the descriptors get the whole buffer.
    r.fulFlags = kListenResourceFlags;
    r.nMaxBytesPerFrame = s.max_packet_bytes - 16;
    r.nNumberOfBuffers = kListenBuffersNominal;
    r.nMaxBufferSize = s.max_packet_bytes;
  }
  status = bus_request(lower, irb);
  if (NT_SUCCESS(status)) s.resource = r.hResource;
  return status;
}

// One buffer and the MDL that describes `mdl_bytes` of it from `mdl_offset`.
NTSTATUS make_buffer(IsochStream& s, ULONG i, ULONG bytes, ULONG zeroed, ULONG mdl_offset,
                     ULONG mdl_bytes) {
  // Only `zeroed` bytes are cleared, and the MDL may start inside the buffer; on failure whatever
  // pointer is already stored stays for stream_free_memory.
  s.buffers[i] = ExAllocatePoolWithTag(NonPagedPool, bytes, kStreamTag);
  if (s.buffers[i] == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(s.buffers[i], 0, zeroed);
  s.mdls[i] = IoAllocateMdl(static_cast<PUCHAR>(s.buffers[i]) + mdl_offset, mdl_bytes, FALSE, FALSE,
                            nullptr);
  if (s.mdls[i] == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  MmBuildMdlForNonPagedPool(s.mdls[i]);
  return STATUS_SUCCESS;
}

// `descriptors` must be at least 1. Only the last descriptor carries the completion callback, so
// the bus reports each list once, with the list itself as Context2.
NTSTATUS make_list(IsochStream& s, ULONG index, ULONG descriptors, ULONG pointers) {
  IsochList& l = s.lists[index];
  l.stream = &s;
  l.index = index;
  l.count = descriptors;
  l.descriptors = static_cast<ISOCH_DESCRIPTOR*>(allocate(sizeof(ISOCH_DESCRIPTOR) * descriptors));
  l.buffers = static_cast<PUCHAR*>(allocate(sizeof(PUCHAR) * pointers));
  if (l.descriptors == nullptr || l.buffers == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ISOCH_DESCRIPTOR& last = l.descriptors[descriptors - 1];
  last.Callback = transfer_list_done;
  last.Context1 = s.transfer;
  last.Context2 = &l;
  return STATUS_SUCCESS;
}

// Talk: per list, (header, data) pairs; the header records preset to 8 and the full payload, the
// data MDL over k payloads placed so that no packet crosses a 4 KB page boundary.
NTSTATUS build_talk_lists(IsochStream& s, const SystemObject& sys) {
  const ULONG pairs = s.pairs_per_list;
  const ULONG k = s.packets_per_descriptor;
  const orvane::format::TALK_PACKET_HEADER preset = orvane::format::talk_packet_header(
      s.cip_template, 0, orvane::format::kSytNone, USHORT(s.payload_bytes));
  for (ULONG l = 0; l < s.list_count; ++l) {
    NTSTATUS status = make_list(s, l, 2 * pairs, 2 * pairs);
    if (!NT_SUCCESS(status)) return status;
    IsochList& list = s.lists[l];
    for (ULONG p = 0; p < pairs; ++p) {
      // Buffers of list l start at l times the block factor; pair p takes the header buffer at 2p
      // and its data buffer right after: block factor 6, list 2, pair 1 gives buffers 14 and 15.
      const ULONG h = l * sys.engine.block_factor + 2 * p;
      status = make_buffer(s, h, k * kIsochHeaderRecordBytes, k * kIsochHeaderRecordBytes, 0,
                           k * kIsochHeaderRecordBytes);
      if (NT_SUCCESS(status))
        status = make_buffer(s, h + 1, kTalkBufferBytes, kTalkZeroedBytes, s.data_offset,
                             k * s.payload_bytes);
      if (!NT_SUCCESS(status)) return status;
      auto* records = static_cast<PUCHAR>(s.buffers[h]);
      // Each of the k header records starts as the same preset, no SYT and a full payload.
      for (ULONG r = 0; r < k; ++r)
        std::memcpy(records + r * kIsochHeaderRecordBytes, &preset, sizeof preset);
      ISOCH_DESCRIPTOR& header = list.descriptors[2 * p];
      header.fulFlags = kTalkHeaderFlags;
      header.Mdl = s.mdls[h];
      header.ulLength = k * kIsochHeaderRecordBytes;
      // The header descriptor takes 12 bytes per packet and the data descriptor one payload per
      // packet, so both describe the same k packets.
      header.nMaxBytesPerFrame = kIsochHeaderRecordBytes;
      ISOCH_DESCRIPTOR& data = list.descriptors[2 * p + 1];
      data.fulFlags = kTalkDataFlags;
      data.Mdl = s.mdls[h + 1];
      data.ulLength = k * s.payload_bytes;
      data.nMaxBytesPerFrame = s.payload_bytes;
      list.buffers[2 * p] = records;
      // The engines get the payload start past data_offset, the same place the data MDL begins.
      list.buffers[2 * p + 1] = static_cast<PUCHAR>(s.buffers[h + 1]) + s.data_offset;
    }
  }
  return STATUS_SUCCESS;
}

// Listen: one descriptor per packet, each over a receive buffer of the largest packet.
NTSTATUS build_listen_lists(IsochStream& s, const SystemObject& sys) {
  const ULONG per_list = sys.listen_packets_per_list;
  for (ULONG l = 0; l < s.list_count; ++l) {
    NTSTATUS status = make_list(s, l, per_list, per_list);
    if (!NT_SUCCESS(status)) return status;
    IsochList& list = s.lists[l];
    for (ULONG d = 0; d < per_list; ++d) {
      // Buffers run list by list, per_list each: list 2 of 14 packets starts at buffer 28.
      const ULONG b = l * per_list + d;
      // Each receive buffer is twice the largest packet and fully zeroed, while its MDL and
      // descriptor cover only the first max_packet_bytes.
      status =
          make_buffer(s, b, 2 * s.max_packet_bytes, 2 * s.max_packet_bytes, 0, s.max_packet_bytes);
      if (!NT_SUCCESS(status)) return status;
      ISOCH_DESCRIPTOR& x = list.descriptors[d];
      x.fulFlags = kListenFlags;
      x.Mdl = s.mdls[b];
      x.ulLength = s.max_packet_bytes;
      x.nMaxBytesPerFrame = s.max_packet_bytes;
      // With DESCRIPTOR_SYNCH_ON_TAG in kListenFlags, the descriptor synchronizes on tag value 1.
      x.ulTag = 1;
      list.buffers[d] = static_cast<PUCHAR>(s.buffers[b]);
    }
  }
  return STATUS_SUCCESS;
}

// list_count and buffer_count are set before the arrays are allocated and kept when an allocation
// fails; stream_free_memory checks each array for null before walking it.
NTSTATUS build_lists(IsochStream& s, const SystemObject& sys) {
  const bool talk = s.kind == kStreamTalk;
  s.list_count = talk ? sys.talk_lists : sys.listen_lists;
  s.buffer_count = s.list_count * (talk ? sys.engine.block_factor : sys.listen_packets_per_list);
  s.buffers = static_cast<PVOID*>(allocate(sizeof(PVOID) * s.buffer_count));
  s.mdls = static_cast<PMDL*>(allocate(sizeof(PMDL) * s.buffer_count));
  s.lists = static_cast<IsochList*>(allocate(sizeof(IsochList) * s.list_count));
  if (s.buffers == nullptr || s.mdls == nullptr || s.lists == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  return talk ? build_talk_lists(s, sys) : build_listen_lists(s, sys);
}

// Steps 3 to 5: the stream's shape, refused when the device's widths or the geometry cannot make
// a stream the host can carry.
NTSTATUS shape(IsochStream& s, const SystemObject& sys, const DEVICE_RECORD& record) {
  if (!entry_widths(record, s.entry, s.kind, &s.audio_channels, &s.midi_ports))
    return STATUS_INVALID_PARAMETER;
  // The name and routing tables hold 17 channels per entry; one MIDI quadlet carries 8 ports.
  if (s.audio_channels == 0 || s.audio_channels > kStreamChannelsMax || s.midi_ports > kMidiPorts)
    return STATUS_INVALID_PARAMETER;
  if (!record.host_caps[0] || !record.host_caps[1]) return STATUS_NOT_SUPPORTED;
  const ULONG hz = sys.sample_rate_hz;
  s.rate_hz = hz;
  s.midi = s.midi_ports != 0 ? 1 : 0;
  // F is one quadlet per audio channel plus one for MIDI when the entry has any port: 10 channels
  // with MIDI give 11.
  s.frame_quadlets = s.audio_channels + s.midi;
  s.frames_per_packet = orvane::format::syt_interval_ceil(hz);
  s.blocks_per_cycle = orvane::format::blocks_per_cycle(hz);
  s.syt_interval = orvane::format::syt_interval(hz);
  // A rate outside the table gives 0 frames per packet, so the stream is refused before its format
  // is looked up.
  if (s.frames_per_packet == 0) return STATUS_INVALID_PARAMETER;  // no rate: nothing to size
  const orvane::format::StreamFormat f =
      orvane::format::stream_format(hz, s.audio_channels, s.midi != 0);
  s.dbs = f.dbs;
  s.payload_bytes = f.full_payload_bytes;
  s.max_packet_bytes = f.max_packet_bytes;
  s.cip_template = orvane::format::cip_template(f, record.host_node);
  if (s.kind == kStreamTalk) {
    const ULONG bf = sys.engine.block_factor;
    // Each talk list holds block factor / 2 header and data pairs, so only factors 2 and 6 are
    // accepted, giving 1 or 3 pairs.
    if (sys.talk_lists == 0 || (bf != 2 && bf != 6)) return STATUS_INVALID_DEVICE_STATE;
    s.pairs_per_list = bf / 2;
    s.packets_per_descriptor = sys.packets_per_talk_descriptor;
    // The payload start is the page size modulo the payload, rounded down to a quadlet, so later
    // payload boundaries fall on the page boundary: with 4096-byte pages and a 392-byte payload,
    // 4096 % 392 = 176, and 176 + 10 × 392 = 4096.
    s.data_offset = (kPageBytes % s.payload_bytes) & ~3u;
    // k comes from the widest entry on the bus; it must fit this stream's buffer too.
    const ULONGLONG end = s.data_offset + ULONGLONG(s.packets_per_descriptor) * s.payload_bytes;
    // With offset 176 and 392-byte payloads, k = 20 ends at 8016 and is kept; k = 21 ends at 8408
    // and is refused.
    if (s.packets_per_descriptor == 0 || end > kTalkMdlEnd) return STATUS_INVALID_PARAMETER;
  } else if (sys.listen_lists == 0 || sys.listen_packets_per_list == 0) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  return STATUS_SUCCESS;
}

// Shape runs first, so a refused shape claims nothing on the bus; the transfer is created with the
// resource handle, and its callbacks are set before any list is attached.
NTSTATUS make_stream(SystemObject& sys, IsochStream& s, const DEVICE_RECORD& record) {
  NTSTATUS status = shape(s, sys, record);
  if (!NT_SUCCESS(status)) return status;
  KeInitializeEvent(&s.start_done, SynchronizationEvent, FALSE);
  KeInitializeEvent(&s.stop_done, SynchronizationEvent, FALSE);
  status = claim_bus_resources(s, record.target, sys);
  if (!NT_SUCCESS(status)) return status;
  for (StagingList* list : {&s.pcm_pending, &s.pcm_done, &s.ac3_pending, &s.ac3_done}) {
    InitializeListHead(&list->records);
    KeInitializeSpinLock(&list->lock);
  }
  KeInitializeSpinLock(&s.midi_lock);
  const ULONG lists = s.kind == kStreamTalk ? sys.talk_lists : sys.listen_lists;
  s.transfer = transfer_create(record.target, s.resource, sys, s, lists);
  if (s.transfer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  s.transfer->data_completion = stream_data_completion;
  s.transfer->start_done = stream_start_done;
  s.transfer->stop_done = stream_stop_done;
  status = build_lists(s, sys);
  // Attaching stops at the first failure; lists already attached are detached by stream_release
  // through transfer_detach_all.
  for (ULONG l = 0; l < s.list_count && NT_SUCCESS(status); ++l)
    status = transfer_attach(*s.transfer, s.lists[l]);
  if (!NT_SUCCESS(status)) return status;

  s.started = 0;
  s.scratch = static_cast<ULONG*>(allocate(2 * s.frame_quadlets * sizeof(ULONG)));
  s.history_blocks = static_cast<ULONG*>(allocate(kStreamHistory * sizeof(ULONG)));
  s.history_syts = static_cast<USHORT*>(allocate(kStreamHistory * sizeof(USHORT)));
  if (s.scratch == nullptr || s.history_blocks == nullptr || s.history_syts == nullptr)
    return STATUS_INSUFFICIENT_RESOURCES;
  s.history_capacity = kStreamHistory;
  // The history starts empty and unplaced, with a resync due and the drift countdown at a full
  // history's length.
  s.history_write = -1;
  s.history_read = -1;
  s.resync = 1;
  s.packet_counter = 0;
  s.drift_countdown = kStreamHistory;
  s.drift_done = 0;
  s.drift_correction = 0;
  return STATUS_SUCCESS;
}

}  // namespace

namespace {

// Works on any state a failed build leaves, checking each array and element for null;
// stream_release calls it only after the lists are detached and the bus handles returned.
void stream_free_memory(IsochStream& s) {
  for (ULONG l = 0; s.lists != nullptr && l < s.list_count; ++l) {
    if (s.lists[l].descriptors != nullptr) ExFreePool(s.lists[l].descriptors);
    if (s.lists[l].buffers != nullptr) ExFreePool(s.lists[l].buffers);
  }
  if (s.lists != nullptr) ExFreePool(s.lists);
  // Entries past what was built are null, since the arrays came zeroed from allocate.
  for (ULONG b = 0; b < s.buffer_count; ++b) {
    if (s.mdls != nullptr && s.mdls[b] != nullptr) IoFreeMdl(s.mdls[b]);
    if (s.buffers != nullptr && s.buffers[b] != nullptr) ExFreePool(s.buffers[b]);
  }
  if (s.mdls != nullptr) ExFreePool(s.mdls);
  if (s.buffers != nullptr) ExFreePool(s.buffers);
  transfer_delete(s.transfer);
  s.transfer = nullptr;
  if (s.history_blocks != nullptr) ExFreePool(s.history_blocks);
  if (s.history_syts != nullptr) ExFreePool(s.history_syts);
  if (s.scratch != nullptr) ExFreePool(s.scratch);
}

// One bus request, tried again when refused; its last status.
NTSTATUS bus_request_retried(PDEVICE_OBJECT lower, const IRB& request) {
  // Each try sends a fresh copy of the request; the status starts unsuccessful, so with
  // kTransferAttempts of 0 nothing is sent and STATUS_UNSUCCESSFUL comes back.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG attempt = 0; attempt < kTransferAttempts && !NT_SUCCESS(status); ++attempt) {
    IRB irb = request;
    status = bus_request(lower, irb);
  }
  return status;
}

// The bus handles go back in reverse: resources, channel, bandwidth. A handle the bus driver
// refuses to take back is kept, so a later release can try again.
bool stream_release_bus(IsochStream& s, PDEVICE_OBJECT lower) {
  // Without a lower device the handles are dropped and no request is sent.
  if (lower == nullptr) {
    s.resource = nullptr;
    s.channel = kIsochChannelNone;
    s.bandwidth = nullptr;
    return true;
  }
  if (s.resource != nullptr) {
    IRB irb = request(REQUEST_ISOCH_FREE_RESOURCES);
    irb.u.IsochFreeResources.hResource = s.resource;
    // A refused resource release returns at once, leaving the channel and bandwidth held; those
    // two are each tried even when the other is refused.
    if (!NT_SUCCESS(bus_request_retried(lower, irb))) return false;
    s.resource = nullptr;
  }
  bool all = true;
  if (s.channel != kIsochChannelNone) {
    IRB irb = request(REQUEST_ISOCH_FREE_CHANNEL);
    irb.u.IsochFreeChannel.nChannel = s.channel;
    if (NT_SUCCESS(bus_request_retried(lower, irb)))
      s.channel = kIsochChannelNone;
    else
      all = false;
  }
  if (s.bandwidth != nullptr) {
    IRB irb = request(REQUEST_ISOCH_FREE_BANDWIDTH);
    irb.u.IsochFreeBandwidth.hBandwidth = s.bandwidth;
    if (NT_SUCCESS(bus_request_retried(lower, irb)))
      s.bandwidth = nullptr;
    else
      all = false;
  }
  return all;
}

}  // namespace

// Detach the lists, return the bus handles, then free the memory; a refusal returns false with the
// memory kept, so a later call can start again where this one stopped.
bool stream_release(IsochStream& s, PDEVICE_OBJECT lower) {
  if (lower != nullptr && s.transfer != nullptr && !transfer_detach_all(*s.transfer)) return false;
  if (!stream_release_bus(s, lower)) return false;
  stream_free_memory(s);
  return true;
}

NTSTATUS isoch_stream_create(SystemObject& sys, ULONG slot, ULONG entry, ULONG index, ULONG kind) {
  if (slot >= kDevices) return STATUS_INVALID_PARAMETER;
  const DEVICE_RECORD& record = sys.devices[slot];
  // An inactive device makes no stream and is no error.
  if (!device_active(record)) return STATUS_SUCCESS;
  if ((kind != kStreamTalk && kind != kStreamListen) || index >= kStreams)
    return STATUS_INVALID_PARAMETER;
  IsochStream*& entry_slot = (kind == kStreamTalk ? sys.talk() : sys.listen())[index];
  if (entry_slot != nullptr) return STATUS_INVALID_DEVICE_STATE;  // never over a live stream
  auto* s = static_cast<IsochStream*>(allocate(sizeof(IsochStream)));
  if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The stream sits in its entry before it is built, so one whose release is refused stays
  // reachable for a later destroy.
  entry_slot = s;
  s->slot = slot;
  s->entry = entry;
  s->kind = kind;
  s->speed = kSpeedS400;
  // The zeroed allocation would leave channel 0 and DBC 0, both real values, so the "none" markers
  // are set here.
  s->channel = kIsochChannelNone;
  s->expected_dbc = kExpectedDbcNone;
  KeInitializeTimer(&s->watchdog);
  // The watchdog timer and DPC are set up before make_stream, so every path that keeps the stream
  // has them initialized.
  KeInitializeDpc(&s->watchdog_dpc, stream_watchdog_dpc, s);
  const NTSTATUS status = make_stream(sys, *s, record);
  // What the bus driver would not give back keeps the stream in its entry for the next destroy.
  if (!NT_SUCCESS(status) && stream_release(*s, record.target)) {
    entry_slot = nullptr;
    ExFreePool(s);
  }
  // A failure status is returned even when the stream stays in its entry.
  return status;
}

// The largest k whose payloads, placed from the page offset as shape places them, end within 8192
// bytes, capped at kTalkPacketsPerDescriptorMax; 0 when the entry has no channels and no ports.
ULONG talk_packets_per_descriptor(ULONG rate_hz, ULONG audio_channels, ULONG midi_ports) {
  const ULONG m = orvane::format::syt_interval_ceil(rate_hz);
  // Above kHighRateFloorHz, b counts m / 2 blocks of (2 × channels + ports) quadlets, otherwise m
  // blocks of (channels + ports) quadlets, 4 bytes each.
  const ULONGLONG b = rate_hz > orvane::format::kHighRateFloorHz
                          ? ULONGLONG(midi_ports + 2 * audio_channels) * (m / 2) * 4
                          : ULONGLONG(audio_channels + midi_ports) * m * 4;
  if (b == 0) return 0;
  // With 4096-byte pages, 8 channels and 2 ports at m = 8 give b = 320, 4096 % 320 = 256, and
  // (8192 − 256) / 320 = 24.
  const ULONGLONG k = (kTalkMdlEnd - kPageBytes % b) / b;
  return ULONG(k < kTalkPacketsPerDescriptorMax ? k : kTalkPacketsPerDescriptorMax);
}

}  // namespace orvane
