// The stub miniport and its adapter (see stub_miniport.h).
#include "stub_miniport.h"

#include <atomic>
#include <cstring>
#include <string>

#include "stub_plumbing.h"

namespace ks_test {

namespace {

// The script every function and stub object here reads and writes; it is dereferenced without a
// check, so stub_miniport_use must set it before the adapter starts a device.
MiniportScript* script = nullptr;

// Sets blocked_in before waiting, so the test learns the thread has arrived before it opens gate;
// the wait has no time-out, so the thread stays inside the call until the test sets gate.
void maybe_block(bool on) {
  if (!on) return;
  KeSetEvent(&script->blocked_in, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&script->gate, Executive, KernelMode, FALSE, nullptr);
}
constexpr ULONG kTag = PoolTag("StMp");

KSDATARANGE midi_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                          KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE};
KSDATARANGE bridge_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                            KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE midi_ranges[] = {&midi_range};
const PKSDATARANGE bridge_ranges[] = {&bridge_range};

// Copies the whole request under the script's lock and answers success with a fixed marker in the
// first ULONG of the value; a value buffer smaller than a ULONG is left untouched but still
// succeeds.
NTSTATUS record_request(PPCPROPERTY_REQUEST request) {
  std::lock_guard guard(script->lock);
  script->last_request = *request;
  if (request->ValueSize >= sizeof(ULONG)) *static_cast<ULONG*>(request->Value) = 0x5EED;
  return STATUS_SUCCESS;
}
const PCPROPERTY_ITEM node_items[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET, record_request}};
// One property item of sizeof(PCPROPERTY_ITEM), with no events and no methods.
const PCAUTOMATION_TABLE node_table = {sizeof(PCPROPERTY_ITEM), 1, node_items, 0, 0, nullptr,
                                       0, 0, nullptr, 0};

const PCPIN_DESCRIPTOR pins[] = {
    {2, 2, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, midi_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, bridge_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
    {2, 2, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, midi_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
};
const PCNODE_DESCRIPTOR nodes[] = {{0, &node_table, &KSNODETYPE_SYNTHESIZER, nullptr}};
const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
// Pins, one node, no connections and two categories; non-const because GetDescription hands out a
// non-const pointer to it.
PCFILTER_DESCRIPTOR filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, pins,
                              sizeof(PCNODE_DESCRIPTOR), 1, nodes, 0, nullptr, 2, categories};

// The reference count starts at 1, and that reference is the one NewStream hands out; the stream
// keeps a reference on the allocator for its whole life.
class StubStream final : public IMXF {
 public:
  StubStream(bool capture, PALLOCATORMXF allocator) : capture_(capture), allocator_(allocator) {
    allocator_->AddRef();
    ++script->streams_alive;
  }
  ~StubStream() {
    allocator_->Release();
    --script->streams_alive;
  }
  // Refuses every interface, IUnknown included, so the stream is reachable only through the
  // pointer NewStream returned.
  NTSTATUS QueryInterface(REFGUID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override { return release_tagged(this, references_, kTag); }
  // Blocks before recording, so a test holding the gate sees no new state in the record until it
  // lets the call go on.
  NTSTATUS SetState(KSSTATE state) override {
    maybe_block(script->block_set_state);
    record(script->lock, script->states, state);
    return STATUS_SUCCESS;
  }
  // Render path: logs each event of the chain, reading inline bytes when cbEvent fits in
  // DMUS_KERNEL_EVENT_INLINE and pbData otherwise, then returns the whole chain to the allocator
  // with that call's status.
  NTSTATUS PutMessage(PDMUS_KERNEL_EVENT events) override {
    if (!capture_) {
      {
        std::lock_guard guard(script->lock);
        for (PDMUS_KERNEL_EVENT e = events; e != nullptr; e = e->pNextEvt) {
          const UCHAR* data = e->cbEvent <= DMUS_KERNEL_EVENT_INLINE ? e->uData.abData
                                                                     : e->uData.pbData;
          script->heard.push_back(
              {std::vector<uint8_t>(data, data + e->cbEvent), e->ullPresTime100ns,
               KeGetCurrentIrql()});
        }
      }
      return allocator_->PutMessage(events);
    }
    // Capture path: the events argument is ignored; the swap empties capture_bytes under the lock,
    // so each scripted byte is handed out at most once.
    std::vector<uint8_t> bytes;
    {
      std::lock_guard guard(script->lock);
      script->service_irql.push_back(KeGetCurrentIrql());
      bytes.swap(script->capture_bytes);
    }
    // A tail pointer keeps byte order, so bytes {A, B} become events A then B, each one inline
    // byte stamped with the interrupt time; if GetMessage fails, the bytes not yet built are
    // dropped and those already built are still sent.
    PDMUS_KERNEL_EVENT chain = nullptr;
    PDMUS_KERNEL_EVENT* tail = &chain;
    for (uint8_t b : bytes) {
      PDMUS_KERNEL_EVENT e = nullptr;
      if (!NT_SUCCESS(allocator_->GetMessage(&e))) break;
      e->cbEvent = 1;
      e->uData.abData[0] = b;
      e->ullPresTime100ns = REFERENCE_TIME(KeQueryInterruptTime());
      *tail = e;
      tail = &e->pNextEvt;
    }
    // An empty pass sends nothing; otherwise the chain goes to the sink last set by ConnectOutput
    // or DisconnectOutput.
    return chain == nullptr ? STATUS_SUCCESS : sink_->PutMessage(chain);
  }
  // Only capture streams take a sink; render streams and a null sink are refused.
  NTSTATUS ConnectOutput(PMXF sink) override {
    if (!capture_ || sink == nullptr) return STATUS_UNSUCCESSFUL;
    sink_ = sink;
    return STATUS_SUCCESS;
  }
  // Falls back to the allocator, so later capture events go back to it instead of to a sink.
  NTSTATUS DisconnectOutput(PMXF) override {
    sink_ = allocator_;
    return STATUS_SUCCESS;
  }

 private:
  std::atomic<LONG> references_{1};
  bool capture_;
  PALLOCATORMXF allocator_;
  PMXF sink_ = nullptr;
};

class StubMiniport final
    : public StubMiniportBase<StubMiniport, IMiniportDMus, PPORTDMUS> {
 public:
  StubMiniport() : StubMiniportBase(IID_IMiniportDMus, kTag, &filter) {
    ++script->miniports_alive;
  }
  ~StubMiniport() { --script->miniports_alive; }
  // A scripted failure returns before any group is made; the extra AddRef is the reference given
  // out through *group, and the script's copies of port and group take no reference of their own.
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTDMUS port, PSERVICEGROUP* group) override {
    if (!NT_SUCCESS(script->init_status)) return script->init_status;
    const NTSTATUS status = keep_port(port);
    if (!NT_SUCCESS(status)) return status;
    group_->AddRef();
    *group = group_;
    port->RegisterServiceGroup(group_);
    std::lock_guard guard(script->lock);
    script->port = port_;
    script->group = group_;
    return STATUS_SUCCESS;
  }
  void Service() override {}
  // Records the type and the allocator/clock check before blocking or failing, so refused calls
  // are logged too; the flag only ever goes from true to false.
  NTSTATUS NewStream(PMXF* stream, PUNKNOWN, POOL_TYPE pool, ULONG, DMUS_STREAM_TYPE type,
                     PKSDATAFORMAT, PSERVICEGROUP* group, PALLOCATORMXF allocator,
                     PMASTERCLOCK clock, ULONGLONG* prefetch) override {
    {
      std::lock_guard guard(script->lock);
      script->stream_types.push_back(type);
      if (allocator == nullptr || clock == nullptr)
        script->new_stream_had_allocator_and_clock = false;
    }
    // prefetch and group are cleared after the block and before any failure return, so every exit
    // leaves them set.
    maybe_block(script->block_new_stream);
    *prefetch = 0;
    *group = nullptr;
    if (!NT_SUCCESS(script->new_stream_status)) return script->new_stream_status;
    StubStream* created =
        tagged_new<StubStream>(kTag, pool, type == DMUS_STREAM_MIDI_CAPTURE, allocator);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *stream = created;
    // Only capture streams get the miniport's group, with a reference of their own; render streams
    // get null.
    if (type == DMUS_STREAM_MIDI_CAPTURE) {
      group_->AddRef();
      *group = group_;
    }
    return STATUS_SUCCESS;
  }
};

// Builds one port and miniport per scripted subdevice, naming each "Stub" plus one character '0' +
// i, so i = 1 gives "Stub1". Only a failure on the first subdevice fails the start; later failures
// are only logged.
NTSTATUS start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
  {
    std::lock_guard guard(script->lock);
    script->start_lower = IoGetNextIrpStackLocation(irp)->DeviceObject;
  }
  for (ULONG i = 0; i < script->subdevices; ++i) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortDMus);
    if (!NT_SUCCESS(status)) return status;
    auto* miniport = tagged_new<StubMiniport>(kTag, NonPagedPool);
    if (miniport == nullptr) {
      port->Release();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = port->Init(device, irp, miniport, nullptr, nullptr);
    // register_status gains an entry only when Init succeeded.
    if (NT_SUCCESS(status)) {
      const std::u16string name = u"Stub" + std::u16string(1, char16_t(u'0' + i));
      status = PcRegisterSubdevice(device, name.c_str(), port);
      std::lock_guard guard(script->lock);
      script->register_status.push_back(status);
    }
    // The miniport and port references made here are dropped on every path once Init and
    // registration are done.
    miniport->Release();
    port->Release();
    if (!NT_SUCCESS(status) && i == 0) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // max_objects is the MaxObjects count, and the device extension size is 0.
  return PcAddAdapterDevice(driver, pdo, start_device, script->max_objects, 0);
}

}  // namespace

void stub_miniport_use(MiniportScript* s) {
  script = s;
}

NTSTATUS stub_adapter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return PcInitializeAdapterDriver(driver, registry_path, add_device);
}

}  // namespace ks_test
