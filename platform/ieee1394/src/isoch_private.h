// Internals of the bus driver's isochronous side: the host's bandwidth, channel and resource
// handles, the descriptor lists attached to each resource, and the pump that runs the bus's
// cycles at clock deadlines and completes lists from its DPC.
//
// Locks: `IsochBus::lock` (a spin lock) guards everything here. The pump holds it while the link
// runs a cycle (the link takes the bus inside it), and drops it to call completion routines, which
// may attach lists again. The driver never calls the link while it holds `BusFdo::lock`, and never
// takes that lock under this one.
#pragma once

#include <cstdint>
#include <vector>

#include "ieee1394/1394.h"
#include "ieee1394/emu/Isoch.h"
#include "kernel/io.h"
#include "kernel/timer.h"

namespace ieee1394 {

struct BusFdo;
struct DevicePdo;

// The records' own tags, so that a handle left behind shows as itself in the leak report.
inline constexpr ULONG kResourceTag = PoolTag("IRes");
inline constexpr ULONG kBandwidthTag = PoolTag("IBw ");
inline constexpr ULONG kChannelTag = PoolTag("ICh ");
// The largest packet a resource may carry: S400's 4096 bytes of payload and the headers a
// receive buffer holds ahead of it.
inline constexpr ULONG kIsochMaxPayloadBytes = 4096 + 64;
// A pump that fell further behind than this (the timer jumped) starts again at the present.
inline constexpr uint64_t kIsochMaxCatchUpCycles = 8000;

enum class ResourceState : UCHAR { kIdle, kWaiting, kRunning };

// A handle of ALLOCATE_RESOURCES: one talker or listener on one channel.
struct IsochResource {
  LIST_ENTRY link;  // IsochBus::resources
  DevicePdo* owner;
  ULONG flags;  // RESOURCE_*
  ULONG speed;
  ULONG channel;
  ULONG max_bytes_per_frame;
  ULONG buffers;
  ULONG max_buffer_size;
  ULONG quadlets_to_strip;
  bool talk;
  PUCHAR scratch;  // talk: the packet being sent (CIP header, then payload)
  // Attached lists, oldest first, chained through their first descriptors (see isoch_buffers).
  PISOCH_DESCRIPTOR head;
  PISOCH_DESCRIPTOR tail;
  ResourceState state;
  uint64_t start_cycle;  // the cycle a waiting resource begins on
  // Where the head list stands: descriptor index (talk: the pair's header descriptor), packets
  // done in that descriptor or pair, payload bytes taken from the pair's data descriptor.
  ULONG index;
  ULONG packet;
  ULONG offset;
  IsochResource* next_listener;  // the cycle's listeners of one channel
};

struct IsochBandwidth {
  LIST_ENTRY link;
  ULONG bytes;
};

struct IsochChannelRecord {
  LIST_ENTRY link;
  ULONG channel;
};

struct IsochCompletion {
  PISOCH_DESCRIPTOR first;
  ULONG count;
};

// The isochronous state of one bus FDO, and the host side of every cycle the pump runs.
class IsochBus final : public IsochHost {
 public:
  BusFdo* fdo = nullptr;
  IsochLink* link = nullptr;  // null: the link has no isochronous side
  KSPIN_LOCK lock = 0;
  LIST_ENTRY resources{};
  LIST_ENTRY bandwidths{};
  LIST_ENTRY channels{};
  KTIMER timer{};
  KDPC dpc{};
  bool pump_on = false;
  uint64_t processed = 0;  // the last cycle run
  ULONG active = 0;        // resources waiting or running

  // The cycle being run (DPC only, under the lock).
  IsochPacket talk_packets[kIsochChannels];
  IsochResource* listeners[kIsochChannels] = {};
  std::vector<IsochCompletion> completions;
  std::vector<IsochCompletion> completing;

  IsochHostCycle begin_cycle(const IsochCycle& cycle) override;
  void receive(const IsochCycle& cycle, const IsochPacket& packet) override;
};

// ---- isoch_resources.cpp -----------------------------------------------------------------------
NTSTATUS isoch_allocate_bandwidth(DevicePdo& pdo, ISOCH_ALLOCATE_BANDWIDTH& request);
NTSTATUS isoch_free_bandwidth(DevicePdo& pdo, ISOCH_FREE_BANDWIDTH& request);
NTSTATUS isoch_allocate_channel(DevicePdo& pdo, ISOCH_ALLOCATE_CHANNEL& request);
NTSTATUS isoch_free_channel(DevicePdo& pdo, ISOCH_FREE_CHANNEL& request);
NTSTATUS isoch_allocate_resources(DevicePdo& pdo, ISOCH_ALLOCATE_RESOURCES& request);
NTSTATUS isoch_free_resources(DevicePdo& pdo, ISOCH_FREE_RESOURCES& request);
// With the lock held: the live resource `handle` of `pdo`, or null.
IsochResource* find_resource(IsochBus& bus, DevicePdo& pdo, HANDLE handle);
// Takes back what `owner` (null = anyone, the bandwidth and channels too) never freed: it goes
// quiet, and each record stays allocated as a leak the machine's shutdown check reports.
void isoch_drop_leftovers(BusFdo& fdo, DevicePdo* owner);

// ---- isoch_buffers.cpp -------------------------------------------------------------------------
NTSTATUS isoch_attach_buffers(DevicePdo& pdo, ISOCH_ATTACH_BUFFERS& request);
NTSTATUS isoch_detach_buffers(DevicePdo& pdo, ISOCH_DETACH_BUFFERS& request);
// With the lock held: the head list leaves the resource; its completion is queued for the pump.
void complete_head_list(IsochBus& bus, IsochResource& resource);
// With the lock held: the head list starts again from its first packet.
void rewind(IsochResource& resource);
ULONG list_count(const ISOCH_DESCRIPTOR* first);
// What the packets need of an attached descriptor, read once at attach (as a controller builds
// its program then), so that no packet walks to the descriptor's MDL: its buffer, the bytes the
// MDL maps, and for a listen descriptor its slot size and slots.
PUCHAR attached_buffer(const ISOCH_DESCRIPTOR& d);
ULONG attached_mdl_bytes(const ISOCH_DESCRIPTOR& d);
ULONG attached_slot(const ISOCH_DESCRIPTOR& d);
ULONG attached_slots(const ISOCH_DESCRIPTOR& d);
// Starts fetching the descriptor's fields a packet reads.
void fetch_attached(const ISOCH_DESCRIPTOR& d);
// The list attached behind `first` (its resource's next), or null.
PISOCH_DESCRIPTOR next_list(const ISOCH_DESCRIPTOR* first);

// ---- isoch_cycles.cpp --------------------------------------------------------------------------
void initialize_isoch(BusFdo& fdo);
// Stops the pump for good and waits for its DPC (PASSIVE_LEVEL), then drops every leftover.
void shut_down_isoch(BusFdo& fdo);
NTSTATUS isoch_talk(DevicePdo& pdo, ISOCH_TALK& request);
NTSTATUS isoch_listen(DevicePdo& pdo, ISOCH_LISTEN& request);
NTSTATUS isoch_stop(DevicePdo& pdo, ISOCH_STOP& request);

}  // namespace ieee1394
