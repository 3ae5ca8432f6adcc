// The audio adapter (see AudioAdapter.h).
#include "AudioAdapter.h"

#include <cstring>

#include "AudioTopology.h"
#include "class_common/bus_request.h"
#include "kit/PoolObject.h"
#include "kova/class_interface.h"
#include "kova/version.h"

namespace orvane::audio {

using class_common::BusAnswer;
using class_common::bus_request;

namespace {

// The channel configuration is a single ULONG speaker mask that can be read and written;
// get_device_property and set_device_property copy exactly that many bytes.
constexpr KSPROPERTY_ITEM kAudioItems[] = {
    {KSPROPERTY_AUDIO_CHANNEL_CONFIG, TRUE, sizeof(KSPROPERTY), sizeof(ULONG), TRUE},
};
constexpr KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_GLOBALCINSTANCES, TRUE, sizeof(KSP_PIN), sizeof(KSPIN_CINSTANCES), FALSE},
};
constexpr KSPROPERTY_SET kDeviceProperties[] = {
    {&KSPROPSETID_Audio, 1, kAudioItems},
    {&KSPROPSETID_Pin, 1, kPinItems},
};
// Must equal the number of entries in kDeviceProperties, since create passes the count and the
// array to set_stream_header together.
constexpr ULONG kDevicePropertySets = 2;

// The combined kind and the output-only kind get a render pin; streams_init gives the combined
// kind and the input-only kind a capture pin.
bool renders(ULONG kind) {
  return kind == kVESK_KOVA_NODE_AUDIO || kind == kVESK_KOVA_NODE_AUDIO_OUT;
}

}  // namespace

// lower_ is the device every bus_request goes to. If the mutex cannot be initialised, speaker_set
// refuses every change with STATUS_UNSUCCESSFUL rather than run unserialised.
AudioAdapter::AudioAdapter(const PORT_CONFIGURATION_INFORMATION& config)
    : kit::StreamAdapter(config), lower_(config.RealPhysicalDeviceObject) {
  render_bridge_.init(true);
  capture_bridge_.init(false);
  speaker_lock_ready_ = NT_SUCCESS(speaker_lock_.initialize(0));
}

// The streams go first, then the topology tables that the filter descriptor points into.
AudioAdapter::~AudioAdapter() {
  // No callback into the streams may come once they are gone.
  render_.release();
  capture_.release();
  topology_free();
}

// The version is checked before anything else is asked. On a failed or incompatible answer, kind_
// and speaker_mask_ stay as they were, and create builds no topology or pins.
bool AudioAdapter::query_kind() {
  uint32_t version = 0;
  BusAnswer answer =
      bus_request(lower_, kova::kIoctlVersionGet, &version, 0, sizeof(version));
  if (!NT_SUCCESS(answer.status) || !kova_version_compatible(version)) return false;
  CHILD_KIND record{};
  answer = bus_request(lower_, kova::kIoctlChildKindGet, &record, sizeof(record), sizeof(record));
  if (!NT_SUCCESS(answer.status)) return false;
  kind_ = record.kind;
  speaker_mask_ = record.speaker_mask;
  return true;
}

// The layout's node and connection tables are copied into pool memory owned by the adapter, so
// topology_ never points at the shared layout. If either allocation fails, the other block is
// freed too and nothing is kept.
bool AudioAdapter::topology_build(ULONG kind) {
  const KindLayout* layout = kind_layout(kind);
  if (layout == nullptr) return false;
  node_types_ = static_cast<GUID*>(kit::pool_allocate(layout->node_count * sizeof(GUID)));
  connections_ = static_cast<KSTOPOLOGY_CONNECTION*>(
      kit::pool_allocate(layout->connection_count * sizeof(KSTOPOLOGY_CONNECTION)));
  if (node_types_ == nullptr || connections_ == nullptr) {
    topology_free();
    return false;
  }
  std::memcpy(node_types_, layout->nodes, layout->node_count * sizeof(GUID));
  std::memcpy(connections_, layout->connections,
              layout->connection_count * sizeof(KSTOPOLOGY_CONNECTION));
  node_count_ = layout->node_count;
  connection_count_ = layout->connection_count;
  topology_ = {layout->category_count, layout->categories, node_count_, node_types_,
               connection_count_, connections_, nullptr, 0};
  return true;
}

// The pointers are nulled and the counts zeroed, so a later call (as from the destructor after a
// failed build) frees nothing a second time.
void AudioAdapter::topology_free() {
  if (node_types_ != nullptr) kit::pool_free(node_types_);
  if (connections_ != nullptr) kit::pool_free(connections_);
  node_types_ = nullptr;
  connections_ = nullptr;
  node_count_ = connection_count_ = 0;
  topology_ = {};
}

// One callback for the adapter, whichever direction's registration the bus driver keeps: both
// pins' formats follow the bus.
void KOVA_CLASS_CALL AudioAdapter::rate_changed(PVOID context, ULONG hz) {
  auto* adapter = static_cast<AudioAdapter*>(context);
  adapter->render_.rate_follow(hz);
  adapter->capture_.rate_follow(hz);
}

// A data stream the bus driver cannot describe leaves the filter without pins.
void AudioAdapter::streams_init() {
  // Render is initialised before capture, and capture is skipped once render fails. For example,
  // the input-only kind skips render and initialises only capture.
  bool ok = true;
  if (renders(kind_)) ok = NT_SUCCESS(render_.init(true, lower_, rate_changed, this));
  if (ok && (kind_ == kVESK_KOVA_NODE_AUDIO || kind_ == kVESK_KOVA_NODE_AUDIO_IN))
    ok = NT_SUCCESS(capture_.init(false, lower_, rate_changed, this));
  if (!ok) {
    render_.release();
    capture_.release();
    return;
  }
  // The render pin starts with the mask the bus driver reported in query_kind, before the pin
  // table is built from the initialised streams.
  if (renders(kind_)) render_.set_channel_mask(speaker_mask_);
  pins_ = pins_for_kind(kind_, render_, render_bridge_, capture_, capture_bridge_);
}

// The steps must run in order: kind, then topology for that kind, then streams. Whatever fails, a
// header is still set, and with zero pins it carries no topology.
void AudioAdapter::create() {
  if (query_kind() && topology_build(kind_)) streams_init();
  set_stream_header(pins_.count, kDevicePropertySets, kDeviceProperties,
                    pins_.count == 0 ? nullptr : &topology_);
}

NTSTATUS AudioAdapter::device_request(PHW_STREAM_REQUEST_BLOCK srb) {
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO:
      return stream_info(srb);
    case SRB_OPEN_STREAM:
      return route_open(pins_, srb);
    case SRB_CLOSE_STREAM:
      return route_close(pins_, srb);
    case SRB_GET_DEVICE_PROPERTY:
      return get_device_property(srb);
    case SRB_SET_DEVICE_PROPERTY:
      return set_device_property(srb);
    case SRB_GET_DATA_INTERSECTION:
      return route_intersection(pins_, srb);
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS AudioAdapter::get_device_property(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& property = *srb->CommandData.PropertyInfo;
  const KSPROPERTY& asked = *property.Property;
  if (asked.Set == KSPROPSETID_Audio && asked.Id == KSPROPERTY_AUDIO_CHANNEL_CONFIG) {
    // This acquire load pairs with the release store in speaker_set, so a get sees a mask only
    // after the bus driver has applied it.
    const ULONG mask = __atomic_load_n(&speaker_mask_, __ATOMIC_ACQUIRE);
    std::memcpy(property.PropertyInfo, &mask, sizeof(mask));
    srb->ActualBytesTransferred = sizeof(mask);
    return STATUS_SUCCESS;
  }
  if (asked.Set == KSPROPSETID_Pin && asked.Id == KSPROPERTY_PIN_GLOBALCINSTANCES)
    return global_instances(pins_, srb);
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS AudioAdapter::set_device_property(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& property = *srb->CommandData.PropertyInfo;
  const KSPROPERTY& asked = *property.Property;
  if (!(asked.Set == KSPROPSETID_Audio && asked.Id == KSPROPERTY_AUDIO_CHANNEL_CONFIG))
    return STATUS_NOT_SUPPORTED;
  ULONG mask = 0;
  // The set reads the same ULONG width that kAudioItems declares.
  std::memcpy(&mask, property.PropertyInfo, sizeof(mask));
  return speaker_set(mask);
}

// The mask is stored only once the bus driver has applied it, and sets follow one another, so
// what a get reports is what is in effect.
NTSTATUS AudioAdapter::speaker_set(ULONG mask) {
  // An unlisted mask is rejected as a bad parameter even when there are no pins. A filter without
  // pins, or a lock that failed to initialise, refuses every set.
  if (!speaker_mask_listed(mask)) return STATUS_INVALID_PARAMETER;
  if (pins_.count == 0 || !speaker_lock_ready_) return STATUS_UNSUCCESSFUL;
  // The lock covers both the bus request and the store, so two concurrent sets cannot apply in one
  // order and store in the other.
  kit::MutexGuard serialised(speaker_lock_);
  ULONG sent = mask;
  const BusAnswer answer =
      bus_request(lower_, kova::kIoctlWdmSpeakerConfigSet, &sent, 0, sizeof(sent));
  // On failure, both the stored mask and the render pin's mask keep their previous value.
  if (!NT_SUCCESS(answer.status)) return STATUS_UNSUCCESSFUL;
  __atomic_store_n(&speaker_mask_, mask, __ATOMIC_RELEASE);
  // A capture-only node keeps only the stored mask; it has no render channel mask to update.
  if (renders(kind_)) render_.set_channel_mask(mask);
  return STATUS_SUCCESS;
}

}  // namespace orvane::audio
