/*
 * Implements the simulated bus: plugging and removing nodes, bus resets, host-to-device
 * transactions with their fault knobs, and device-to-host requests. Every public entry point that
 * touches topology, counters or the port holds a Busy for its whole run, so a packet or a reset is
 * never interleaved with another. A reset drops leaving nodes, renumbers the rest around the
 * host's number, bumps the generation and only then notifies each node and the host port. A
 * transaction checks the generation, finds the node by ID, then applies faults in a fixed order
 * before the node's own handler runs. Cycle-time answers and function faults use their own locks
 * and never take Busy.
 */
#include "sim/Bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kova/registers.h"
#include "sim/CycleClock.h"

namespace sim {

using ieee1394::Outcome;
using ieee1394::Result;

BusNode::~BusNode() {
  if (bus() != nullptr) {
    std::fprintf(stderr, "sim::BusNode destroyed while it is on a bus (unplug it first)\n");
    std::abort();
  }
}

// The check runs before locking: the same thread re-entering from a callback aborts, while any
// other thread just waits on the lock.
Bus::Busy::Busy(const Bus& bus) : bus_(bus) {
  if (bus.holder_.load() == std::this_thread::get_id()) {
    std::fprintf(stderr,
                 "sim::Bus: a node or the host port called back into the bus from a bus "
                 "callback (this would deadlock)\n");
    std::abort();
  }
  bus.lock_.lock();
  bus.holder_.store(std::this_thread::get_id());
}

// The holder is cleared before unlocking; otherwise a thread that took the lock in between could
// have its id wiped by this store.
Bus::Busy::~Busy() {
  bus_.holder_.store(std::thread::id());
  bus_.lock_.unlock();
}

Bus::Bus(Clock clock, BusOptions options)
    : clock_(std::move(clock)), options_(options), random_(options.seed) {
  isoch_.channels_free = options_.isoch_channels;
  isoch_.bandwidth_budget = options_.isoch_bandwidth_bytes;
}

// Detaching every node here keeps the BusNode destructor from aborting when nodes outlive the bus.
Bus::~Bus() {
  Busy busy(*this);
  for (Entry& e : devices_) e.node->bus_.store(nullptr, std::memory_order_release);
  devices_.clear();
}

// ---- topology ----------------------------------------------------------------------------------

Bus::Entry* Bus::find_locked(const BusNode& node) {
  for (Entry& e : devices_)
    if (e.node == &node) return &e;
  return nullptr;
}

const Bus::Entry* Bus::find_locked(const BusNode& node) const {
  return const_cast<Bus*>(this)->find_locked(node);
}

uint16_t Bus::host_node_id_locked() const {
  return kova::node_id(kLocalBus, host_node_);
}

// Example: three devices and no position give last = 3, so the host takes 3 and the devices 0, 1,
// 2. Position 1 gives the host 1 and the devices 0, 2, 3. Position 7 is clamped to 3.
void Bus::reset_locked() {
  std::erase_if(devices_, [](const Entry& e) {
    // Clearing bus_ lets a departed node be destroyed or plugged in again.
    if (e.leaving) e.node->bus_.store(nullptr, std::memory_order_release);
    return e.leaving;
  });
  // The host is the root (the highest number) unless a test placed it elsewhere.
  const auto last = uint32_t(devices_.size());
  host_node_ = std::min(host_position_.value_or(last), last);
  for (size_t i = 0; i < devices_.size(); ++i) {
    const auto number = uint32_t(i);
    devices_[i].node_id = kova::node_id(kLocalBus, number < host_node_ ? number : number + 1);
  }
  // The generation moves before any callback, so nodes and the port already see the new one, and
  // requests carrying the old one are refused as stale.
  ++generation_;
  ++counters_.resets;
  for (Entry& e : devices_) e.node->bus_reset(generation_, e.node_id);
  if (port_ != nullptr) port_->bus_reset(generation_);
}

bool Bus::plug_locked(BusNode& node, bool host) {
  // A node on a different bus is refused as well, since its bus() is not null.
  if (find_locked(node) != nullptr || node.bus() != nullptr) return false;
  // Foreign hosts are in devices_ too, so they count toward the limit.
  if (devices_.size() >= kMaxDevices) return false;
  Entry entry{&node};
  entry.host = host;
  devices_.push_back(entry);
  node.bus_.store(this, std::memory_order_release);
  // Plugging always resets, which is how the new node gets its node ID.
  reset_locked();
  return true;
}

bool Bus::add(BusNode& node) {
  Busy busy(*this);
  return plug_locked(node, false);
}

bool Bus::add_foreign_host(BusNode& node) {
  Busy busy(*this);
  return plug_locked(node, true);
}

void Bus::set_host_position(std::optional<uint32_t> position) {
  Busy busy(*this);
  host_position_ = position;
}

void Bus::remove(BusNode& node) {
  Busy busy(*this);
  // No reset here: the node keeps its ID and keeps answering until some later reset.
  if (Entry* e = find_locked(node)) e->leaving = true;
}

void Bus::unplug(BusNode& node) {
  Busy busy(*this);
  if (Entry* e = find_locked(node)) {
    e->leaving = true;
    reset_locked();
  }
}

void Bus::reset() {
  Busy busy(*this);
  reset_locked();
}

bool Bus::on_bus(const BusNode& node) const {
  Busy busy(*this);
  return find_locked(node) != nullptr;
}

std::vector<BusNode*> Bus::devices() const {
  Busy busy(*this);
  std::vector<BusNode*> out;
  for (const Entry& e : devices_)
    if (!e.host) out.push_back(e.node);
  return out;
}

std::optional<uint16_t> Bus::node_id_of(const BusNode& node) const {
  Busy busy(*this);
  if (const Entry* e = find_locked(node)) return e->node_id;
  return std::nullopt;
}

// ---- faults ------------------------------------------------------------------------------------

void Bus::fail_next(const BusNode& node, uint32_t count, NTSTATUS status) {
  Busy busy(*this);
  if (Entry* e = find_locked(node)) {
    e->fail_count = count;
    e->fail_status = status;
  }
}

void Bus::time_out_next(const BusNode& node, uint32_t count) {
  Busy busy(*this);
  if (Entry* e = find_locked(node)) e->timeout_count = count;
}

BusCounters Bus::counters() const {
  Busy busy(*this);
  return counters_;
}

// ---- host -> device ----------------------------------------------------------------------------

ieee1394::Topology Bus::topology() const {
  Busy busy(*this);
  ieee1394::Topology t;
  t.generation = generation_;
  t.local_node_id = host_node_id_locked();
  for (const Entry& e : devices_)
    if (!e.host) t.devices.push_back({e.node_id, e.node->guid()});
  return t;
}

uint32_t Bus::generation() const {
  Busy busy(*this);
  return generation_;
}

uint32_t Bus::cycle_time() const {
  return cycle_time_register(timer_ticks());
}

template <typename Fn>
Result Bus::transact(uint32_t generation, uint16_t node_id, RequestKind kind, uint64_t offset,
                     size_t bytes, Fn&& fn) {
  Busy busy(*this);
  // Every attempt is counted, including the stale ones and those that find no node.
  ++counters_.requests;
  if (generation != generation_) {
    ++counters_.stale;
    return {Outcome::kStaleGeneration};
  }
  // Foreign-host entries match by node ID too, so the host's requests reach them.
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Entry& e) { return e.node_id == node_id; });
  // An unknown node ID counts in no fault counter.
  if (it == devices_.end()) return {Outcome::kNoNode};
  // Counted time-outs beat counted failures, and both beat the random draw and the intercept; each
  // spends one count per request.
  if (it->timeout_count > 0) {
    --it->timeout_count;
    ++counters_.timeouts;
    return {Outcome::kTimeout};
  }
  if (it->fail_count > 0) {
    --it->fail_count;
    ++counters_.injected;
    return {Outcome::kInjected, it->fail_status};
  }
  // The generator is drawn only when timeout_ppm is non-zero. At 1000 ppm, draws 0 to 999 of the
  // million values time out, which is 0.1%.
  if (options_.timeout_ppm != 0 &&
      std::uniform_int_distribution<uint32_t>(0, 999'999)(random_) < options_.timeout_ppm) {
    ++counters_.timeouts;
    return {Outcome::kTimeout};
  }
  if (const auto refused = it->node->intercept(kind, offset, bytes)) {
    // An intercepted result is counted as a time-out or as an injected failure, depending on its
    // outcome.
    ++(refused->outcome == Outcome::kTimeout ? counters_.timeouts : counters_.injected);
    return *refused;
  }
  return {fn(*it->node)};
}

Result Bus::read(uint32_t generation, uint16_t node_id, uint64_t offset, std::span<uint8_t> data) {
  return transact(generation, node_id, RequestKind::kRead, offset, data.size(),
                  [&](BusNode& n) { return n.read(offset, data); });
}

Result Bus::write(uint32_t generation, uint16_t node_id, uint64_t offset,
                  std::span<const uint8_t> data) {
  return transact(generation, node_id, RequestKind::kWrite, offset, data.size(),
                  [&](BusNode& n) { return n.write(offset, data); });
}

Result Bus::compare_swap64(uint32_t generation, uint16_t node_id, uint64_t offset, uint64_t compare,
                           uint64_t swap, uint64_t* old_value) {
  return transact(generation, node_id, RequestKind::kLock, offset, 8,
                  [&](BusNode& n) { return n.compare_swap64(offset, compare, swap, old_value); });
}

void Bus::set_host_port(ieee1394::HostPort* port) {
  Busy busy(*this);
  port_ = port;
}

NTSTATUS Bus::request_fault(uint64_t guid, uint32_t function) {
  return function_faults_.take(guid, function);
}

void Bus::answer_cycle_time_queries(uint32_t value, uint32_t count) {
  std::lock_guard guard(answers_lock_);
  answer_value_ = value;
  answers_left_ = count;
}

// Stored answers are used up one per query under their own lock; after that the live register is
// read, without taking the bus lock.
uint32_t Bus::cycle_time_query(uint64_t) {
  {
    std::lock_guard guard(answers_lock_);
    if (answers_left_ != 0) {
      --answers_left_;
      return answer_value_;
    }
  }
  return cycle_time();
}

// ---- device -> host ----------------------------------------------------------------------------

Outcome Bus::request_from_device(const BusNode& from, uint16_t destination, ieee1394::Access access,
                                 uint64_t offset, std::span<uint8_t> data) {
  Busy busy(*this);
  const Entry* source = find_locked(from);
  // A node marked leaving is still found here, so it can send until the next reset.
  if (source == nullptr) return Outcome::kNoNode;  // an unplugged node sends nothing
  ++counters_.host_requests;
  // Only a foreign host can answer at a node other than the local host. A read goes to that node's
  // read, and any other access goes to its write.
  if (destination != host_node_id_locked()) {
    // A foreign host answers at its own node; devices answer no device.
    auto other = std::find_if(devices_.begin(), devices_.end(),
                              [&](const Entry& e) { return e.host && e.node_id == destination; });
    if (other == devices_.end()) return Outcome::kNoNode;
    return access == ieee1394::Access::kRead ? other->node->read(offset, data)
                                             : other->node->write(offset, data);
  }
  // With no driver attached the host's link has nothing mapped.
  if (port_ == nullptr) return Outcome::kAddressError;
  return port_->host_request(source->node_id, access, offset, data);
}

}  // namespace sim
