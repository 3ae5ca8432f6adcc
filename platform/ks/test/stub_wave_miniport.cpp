// The stub wave-cyclic miniport and its adapter (see stub_wave_miniport.h).
#include "stub_wave_miniport.h"

#include <cstring>

#include "stub_plumbing.h"

namespace ks_test {

namespace {

// Set by stub_wave_use before the adapter starts; every function here dereferences it without a
// check.
WaveScript* script = nullptr;
constexpr ULONG kTag = PoolTag("StWv");

KSDATARANGE_AUDIO pcm_range = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                               2, 16, 16, 48000, 48000};
KSDATARANGE bridge_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                            KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};
// Points at the DataRange member at the start of pcm_range, whose FormatSize covers the whole
// KSDATARANGE_AUDIO, so the channel, bit and rate limits follow it in memory.
const PKSDATARANGE pcm_ranges[] = {&pcm_range.DataRange};
const PKSDATARANGE bridge_ranges[] = {&bridge_range};
const PCPIN_DESCRIPTOR pins[] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, pcm_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, bridge_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER, nullptr, 0, nullptr}},
};
// Two pins, no nodes, no connections and no categories.
PCFILTER_DESCRIPTOR filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, pins,
                              sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 0, nullptr};

// One object serves as both the stream and its DMA channel, with a single reference count starting
// at 1. If the buffer allocation fails, size_ stays 0, so every size query answers 0.
class StubWaveStream final : public IMiniportWaveCyclicStream, public IDmaChannel {
 public:
  StubWaveStream() {
    ++script->streams_alive;
    buffer_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, script->buffer_size, kTag));
    size_ = buffer_ == nullptr ? 0 : script->buffer_size;
  }
  ~StubWaveStream() {
    if (buffer_ != nullptr) ExFreePoolWithTag(buffer_, kTag);
    --script->streams_alive;
  }
  // IUnknown maps to the stream interface; each successful answer adds one reference to the shared
  // count.
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override {
    if (iid == IID_IDmaChannel) {
      *object = static_cast<IDmaChannel*>(this);
    } else if (iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream) {
      *object = static_cast<IMiniportWaveCyclicStream*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
  }
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override { return release_tagged(this, references_, kTag); }
  NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  // Records the interval, hands back the scripted framing and accepts the interval unchanged.
  ULONG SetNotificationFreq(ULONG interval, PULONG framing) override {
    std::lock_guard guard(script->lock);
    script->intervals.push_back(interval);
    *framing = script->framing;
    return interval;
  }
  NTSTATUS SetState(KSSTATE state) override {
    record(script->lock, script->states, state);
    return STATUS_SUCCESS;
  }
  // Reads the atomic without the lock, so the test may move the position at any time.
  NTSTATUS GetPosition(PULONG position) override {
    *position = script->position.load();
    return STATUS_SUCCESS;
  }
  // Turns bytes into 100 ns units at 192000 bytes per second (48000 Hz × 2 channels × 2 bytes);
  // 1920 bytes gives 1920 × 10,000,000 / 192000 = 100,000, which is 10 ms. Multiplying first keeps
  // the precision.
  NTSTATUS NormalizePhysicalPosition(LONGLONG* position) override {
    *position = *position * 10'000'000 / 192000;
    return STATUS_SUCCESS;
  }
  // Records the offset from the start of buffer_, with empty bytes and the current IRQL; the byte
  // count goes in silence_sizes at the same index.
  void Silence(PVOID buffer, ULONG bytes) override {
    std::memset(buffer, 0, bytes);
    std::lock_guard guard(script->lock);
    script->silences.push_back({ULONG(static_cast<UCHAR*>(buffer) - buffer_), {}, KeGetCurrentIrql()});
    script->silence_sizes.push_back(bytes);
  }
  // The buffer already exists from the constructor, so allocation and sizing are no-ops, and every
  // size query answers size_.
  NTSTATUS AllocateBuffer(ULONG, PHYSICAL_ADDRESS*) override { return STATUS_SUCCESS; }
  void FreeBuffer() override {}
  ULONG TransferCount() override { return size_; }
  ULONG MaximumBufferSize() override { return size_; }
  ULONG AllocatedBufferSize() override { return size_; }
  ULONG BufferSize() override { return size_; }
  void SetBufferSize(ULONG) override {}
  PVOID SystemAddress() override { return buffer_; }
  PHYSICAL_ADDRESS PhysicalAddress() override { return {0}; }
  PVOID GetAdapterObject() override { return nullptr; }
  // Copies first, then records the destination offset within buffer_ and its own copy of the
  // source bytes.
  void CopyTo(PVOID destination, PVOID source, ULONG bytes) override {
    std::memcpy(destination, source, bytes);
    const auto* begin = static_cast<const uint8_t*>(source);
    record(script->lock, script->copies,
           WaveCopy{ULONG(static_cast<UCHAR*>(destination) - buffer_),
                    std::vector<uint8_t>(begin, begin + bytes), KeGetCurrentIrql()});
  }
  void CopyFrom(PVOID, PVOID, ULONG) override {}

 private:
  std::atomic<LONG> references_{1};
  UCHAR* buffer_ = nullptr;
  ULONG size_ = 0;
};

class StubWaveMiniport final
    : public StubMiniportBase<StubWaveMiniport, IMiniportWaveCyclic, PPORTWAVECYCLIC> {
 public:
  StubWaveMiniport() : StubMiniportBase(IID_IMiniportWaveCyclic, kTag, &filter) {
    ++script->miniports_alive;
  }
  ~StubWaveMiniport() { --script->miniports_alive; }
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
    const NTSTATUS status = keep_port(port);
    if (!NT_SUCCESS(status)) return status;
    script->port = port;
    script->group = group_;
    return STATUS_SUCCESS;
  }
  // Every pin gets the same kind of stream, and the format and other arguments are ignored. The
  // extra AddRef gives the object two references, one for *stream and one for *dma; the group gets
  // its own reference for *group.
  NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                     PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override {
    StubWaveStream* created = tagged_new<StubWaveStream>(kTag, NonPagedPool);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    created->AddRef();
    *stream = created;
    *dma = created;
    group_->AddRef();
    *group = group_;
    return STATUS_SUCCESS;
  }
};

// Builds one port and one miniport, registering "Wave0" only if Init succeeded; both local
// references are dropped on every path, and the first failure is the one returned.
NTSTATUS start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status)) return status;
  StubWaveMiniport* miniport = tagged_new<StubWaveMiniport>(kTag, NonPagedPool);
  if (miniport == nullptr) {
    port->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = port->Init(device, irp, miniport, nullptr, nullptr);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, u"Wave0", port);
  miniport->Release();
  port->Release();
  return status;
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // At most one object, and no device extension.
  return PcAddAdapterDevice(driver, pdo, start_device, 1, 0);
}

}  // namespace

void stub_wave_use(WaveScript* s) {
  script = s;
}

NTSTATUS stub_wave_adapter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return PcInitializeAdapterDriver(driver, registry_path, add_device);
}

}  // namespace ks_test
