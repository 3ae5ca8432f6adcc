// The isochronous side of the simulated bus: the resource manager's channel and bandwidth
// registers, the cycle timer as a running cycle count, and one cycle of packets at a time:
// the host's packets, then each node's, every packet handed at once to whoever listens.
#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "sim/Bus.h"
#include "sim/CycleClock.h"

namespace sim {

using ieee1394::IsochPacket;
using ieee1394::kIsochChannels;

namespace {

// The register keeps seconds in its top seven bits (value >> 25), so the timer is set modulo 128
// seconds of ticks.
constexpr uint64_t kTimerCircleTicks = 128 * kTicksPerSecond;  // the register's seconds wrap

// Shifting a uint64_t by 64 or more is undefined, so callers check the channel against
// kIsochChannels before using this mask.
uint64_t bit(uint32_t channel) {
  return uint64_t(1) << channel;
}

}  // namespace

uint64_t Bus::timer_ticks() const {
  // The configured start, the machine clock in ticks and an offset that set_cycle_time and
  // step_cycles only ever add to; the acquire load pairs with their acq_rel adds.
  return options_.cycle_timer_start_ticks + ticks_from_interrupt_time(clock_()) +
         isoch_.offset_ticks.load(std::memory_order_acquire);
}

uint64_t Bus::current_cycle() const {
  // Cycles counted from zero without the 128-second wrap; e.g. 1 ms of machine time at 125 us a
  // cycle is cycle 8 when the start and offset add nothing.
  return timer_ticks() / kTicksPerCycle;
}

void Bus::step_cycles(uint32_t cycles) {
  Busy busy(*this);
  isoch_.offset_ticks.fetch_add(uint64_t(cycles) * kTicksPerCycle, std::memory_order_acq_rel);
  if (port_ != nullptr) port_->isoch_wake();
}

void Bus::set_cycle_time(uint32_t value) {
  // Only the position within the 128-second circle is compared with the wanted value.
  const uint64_t now = timer_ticks() % kTimerCircleTicks;
  // Fields of the written register: seconds in bits 31-25, cycle in bits 24-12, offset in ticks in
  // bits 11-0.
  const uint64_t seconds = value >> 25;
  const uint64_t cycle = (value >> 12) & 0x1FFF;
  const uint64_t offset = value & 0xFFF;
  const uint64_t wanted = (seconds * kCyclesPerSecond + cycle) * kTicksPerCycle + offset;
  // Adding a full circle before subtracting keeps the unsigned difference from wrapping, and the
  // modulo keeps it in [0, circle): writing the current value adds 0, and a value behind now moves
  // the timer forward almost a full circle instead of back. E.g. at 3 s 7000 cycles, writing cycle
  // 108 moves it 128*8000 - (31000 - 108) cycles on.
  const uint64_t ahead = (wanted + kTimerCircleTicks - now) % kTimerCircleTicks;
  isoch_.offset_ticks.fetch_add(ahead, std::memory_order_acq_rel);
}

void Bus::set_isoch_channels(uint64_t allowed) {
  Busy busy(*this);
  // Channels handed out stay handed out; only free ones change.
  const uint64_t held = ~isoch_.channels_free & options_.isoch_channels;
  isoch_.channels_free = allowed & ~held;
}

void Bus::set_bandwidth_budget(uint32_t bytes) {
  Busy busy(*this);
  // A budget below the bytes in use is accepted; allocate_bandwidth then sees nothing left until
  // enough is freed.
  isoch_.bandwidth_budget = bytes;
}

void Bus::fail_lists(uint32_t channel, uint32_t count, NTSTATUS status) {
  if (channel >= kIsochChannels) return;
  std::lock_guard guard(isoch_.fault_lock);
  // The channel's count is replaced, not added to, and faults_pending moves by the difference so
  // it stays the sum over channels; e.g. 2 then 0 on one channel takes 2 off the total.
  const uint32_t before = isoch_.fault_count[channel];
  isoch_.fault_count[channel] = count;
  isoch_.fault_status[channel] = status;
  isoch_.faults_pending.fetch_add(count - before, std::memory_order_acq_rel);
}

void Bus::skip_talk_cycles(uint32_t channel, uint32_t cycles) {
  if (channel >= kIsochChannels) return;
  Busy busy(*this);
  // Only run_cycle uses the count up, one per cycle in which the host reports a skip on the
  // channel.
  isoch_.talk_skip[channel] = cycles;
}

void Bus::mute_listen(uint32_t channel, bool muted) {
  if (channel >= kIsochChannels) return;
  Busy busy(*this);
  // Muting only withholds packets from the host; listening nodes still receive them, and each
  // withheld packet counts in counters.muted.
  if (muted)
    isoch_.listen_mute |= bit(channel);
  else
    isoch_.listen_mute &= ~bit(channel);
}

IsochCounters Bus::isoch_counters() const {
  Busy busy(*this);
  // A copy taken under Busy, so the counters read together come from one moment.
  return isoch_.counters;
}

// ---- the resource manager ----------------------------------------------------------------------

bool Bus::allocate_channel(uint32_t requested, uint32_t* channel, uint64_t* available) {
  Busy busy(*this);
  uint64_t& free = isoch_.channels_free;
  bool granted = false;
  // For kIsochAnyChannel the lowest free channel is taken: a free mask of 0b1100 grants channel 2.
  if (requested == ieee1394::kIsochAnyChannel) {
    if (free != 0) {
      *channel = uint32_t(std::countr_zero(free));
      granted = true;
    }
  } else if (requested < kIsochChannels && (free & bit(requested))) {
    *channel = requested;
    granted = true;
  }
  if (granted) free &= ~bit(*channel);
  *available = free;
  return granted;
}

bool Bus::free_channel(uint32_t channel) {
  Busy busy(*this);
  // An out-of-range or already free channel returns false and changes nothing.
  if (channel >= kIsochChannels || (isoch_.channels_free & bit(channel))) return false;
  isoch_.channels_free |= bit(channel);
  return true;
}

bool Bus::allocate_bandwidth(uint32_t bytes, uint32_t* remaining) {
  Busy busy(*this);
  // Clamped at 0 because the budget may have been lowered below the bytes in use.
  const uint32_t left = isoch_.bandwidth_budget > isoch_.bandwidth_used
                            ? isoch_.bandwidth_budget - isoch_.bandwidth_used
                            : 0;
  const bool granted = bytes <= left;
  if (granted)
    isoch_.bandwidth_used += bytes;
  else
    ++isoch_.counters.bandwidth_refused;
  *remaining = granted ? left - bytes : left;
  return granted;
}

void Bus::free_bandwidth(uint32_t bytes) {
  Busy busy(*this);
  // Freeing more than is in use leaves 0 rather than wrapping: used 100, free 150 gives 0.
  isoch_.bandwidth_used -= bytes < isoch_.bandwidth_used ? bytes : isoch_.bandwidth_used;
}

NTSTATUS Bus::list_fault(uint32_t channel) {
  // The unlocked check lets the usual case, with no faults pending, return 0 without the lock;
  // each call that finds a fault uses up one.
  if (channel >= kIsochChannels || isoch_.faults_pending.load(std::memory_order_acquire) == 0)
    return 0;
  std::lock_guard guard(isoch_.fault_lock);
  if (isoch_.fault_count[channel] == 0) return 0;
  --isoch_.fault_count[channel];
  isoch_.faults_pending.fetch_sub(1, std::memory_order_acq_rel);
  return isoch_.fault_status[channel];
}

// ---- one cycle ---------------------------------------------------------------------------------

namespace {

// Hands the packets of one cycle to their listeners, and counts what it sees.
class CycleDelivery final : public IsochTalker {
 public:
  // One node's entry: whom to call and, as a bit mask, the channels it listens on this cycle.
  struct Listener {
    BusNode* node;
    uint16_t node_id;
    uint64_t channels;
  };

  // Holds references to run_cycle's locals, so it lives only within that cycle.
  CycleDelivery(const ieee1394::IsochCycle& info, IsochCycleContext& context,
                ieee1394::IsochHost& host, uint64_t host_channels, uint64_t muted,
                std::span<const Listener> nodes, IsochCounters& counters)
      : info_(info),
        context_(context),
        host_(host),
        host_channels_(host_channels),
        muted_(muted),
        nodes_(nodes),
        counters_(counters) {}

  // A packet from node `from` (nodes_.size() = the host).
  void deliver(size_t from, const IsochPacket& packet) {
    const uint64_t b = bit(packet.channel);
    // A second packet on a channel in one cycle counts as a collision but is still delivered.
    if (talked_ & b) ++counters_.collisions;
    talked_ |= b;
    const uint16_t talker_id = context_.node_id;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // The talker never hears itself, and only nodes whose mask has the channel receive.
      if (i == from || !(nodes_[i].channels & b)) continue;
      ++counters_.to_devices;
      context_.node_id = nodes_[i].node_id;  // the receiver's own ID while it takes the packet
      nodes_[i].node->isoch_receive(context_, packet);
    }
    // Restores the talker's ID, so the talking node sees its own ID again after send returns.
    context_.node_id = talker_id;
    // The host never gets its own packets back and gets only channels it listens on; muting
    // applies to the host alone.
    if (from == nodes_.size() || !(host_channels_ & b)) return;
    if (muted_ & b) {
      ++counters_.muted;
      return;
    }
    ++counters_.to_host;
    host_.receive(info_, packet);
  }

  // run_cycle calls this before each node's isoch_talk, so send stamps that node's ID and deliver
  // skips that node.
  void set_talker(size_t index, uint16_t node_id) {
    talker_ = index;
    talker_id_ = node_id;
  }

  void send(uint8_t channel, uint8_t tag, std::span<const uint8_t> data) override {
    // A packet on an out-of-range channel is dropped without being counted.
    if (channel >= kIsochChannels) return;
    ++counters_.device_packets;
    IsochPacket packet;
    packet.source_node_id = talker_id_;
    packet.channel = channel;
    packet.tag = tag;
    packet.data = data;
    deliver(talker_, packet);
  }

 private:
  const ieee1394::IsochCycle& info_;
  IsochCycleContext& context_;
  ieee1394::IsochHost& host_;
  const uint64_t host_channels_;
  const uint64_t muted_;
  std::span<const Listener> nodes_;
  IsochCounters& counters_;
  // The channels that have carried a packet this cycle, for collision counting.
  uint64_t talked_ = 0;
  size_t talker_ = 0;
  uint16_t talker_id_ = 0;
};

}  // namespace

void Bus::run_cycle(uint64_t cycle, ieee1394::IsochHost& host) {
  Busy busy(*this);
  BusIsochState& s = isoch_;
  ++s.counters.cycles;
  ieee1394::IsochCycle info;
  info.cycle = cycle;
  // The cycle time comes from the cycle number, not from the running timer, so each cycle reports
  // its own time.
  info.cycle_time = cycle_time_register(cycle * kTicksPerCycle);
  // Tells the host which channels still have skips pending.
  for (uint32_t c = 0; c < kIsochChannels; ++c)
    if (s.talk_skip[c] != 0) info.talk_skip |= bit(c);

  // Every node settles first; the first clock master drives the media clock of the cycle.
  IsochCycleContext context;
  context.cycle = cycle;
  context.cycle_time = info.cycle_time;
  std::array<CycleDelivery::Listener, kMaxDevices> listeners{};
  const size_t count = devices_.size();
  // A node may hold its own lock from here to the cycle's end, so the nodes begin in one order
  // (by address) whatever order they joined the bus in: two cycles never take two locks in turn.
  std::array<size_t, kMaxDevices> order{};
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.begin() + ptrdiff_t(count), [this](size_t a, size_t b) {
    return std::less<const BusNode*>()(devices_[a].node, devices_[b].node);
  });
  std::array<IsochNodeCycle, kMaxDevices> nodes{};
  // Nodes begin in address order, but each result is stored at the node's index in devices_.
  for (size_t k = 0; k < count; ++k)
    nodes[order[k]] = devices_[order[k]].node->isoch_begin_cycle(cycle);
  for (size_t i = 0; i < count; ++i) {
    const IsochNodeCycle& node = nodes[i];
    listeners[i] = {devices_[i].node, devices_[i].node_id, node.listen_channels};
    // "First" is by index in devices_, not by address: when both nodes are masters, the one added
    // first drives the clock.
    if (node.clock_master && !context.has_master) {
      context.has_master = true;
      context.master_clock = node.clock;
    }
  }

  const ieee1394::IsochHostCycle hosted = host.begin_cycle(info);
  CycleDelivery delivery(info, context, host, hosted.listen_channels, s.listen_mute,
                         std::span(listeners.data(), count), s.counters);
  const uint16_t host_id = host_node_id_locked();
  // A by-value copy, so the source ID can be stamped without changing the host's packet.
  for (IsochPacket packet : hosted.talk) {
    if (packet.channel >= kIsochChannels) continue;
    ++s.counters.host_packets;
    packet.source_node_id = host_id;
    // Index `count` marks the host as the talker, so every node may hear it.
    delivery.deliver(count, packet);
  }
  // A skip counts only in a cycle where a host talker ran on the channel.
  for (uint64_t due = hosted.skipped & info.talk_skip; due != 0; due &= due - 1) {
    --s.talk_skip[std::countr_zero(due)];
    ++s.counters.skipped;
  }

  // Nodes talk in devices_ order after all host packets, so a collision is charged to the later
  // talker.
  for (size_t i = 0; i < count; ++i) {
    context.node_id = devices_[i].node_id;
    delivery.set_talker(i, devices_[i].node_id);
    devices_[i].node->isoch_talk(context, delivery);
  }
  // A node's cycle ends only after every node has talked.
  for (size_t i = 0; i < count; ++i) devices_[i].node->isoch_end_cycle();
}

}  // namespace sim
