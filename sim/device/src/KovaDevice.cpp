/*
 * Simulates one Kova device node on a bus. It serves quadlet reads from a configuration ROM built
 * at construction and from a register space, accepts quadlet writes to the registers, and takes
 * 64-bit compare-swap only on the owner word. Most methods take lock_. Bus requests and faults
 * update counters_, and register accesses go to a bounded log stamped with bus time. Write hooks,
 * clock acceptance and owner notifications are started only after lock_ is released. Writing the
 * firmware-loader opcode register drives loader_, whose timed steps run through the scheduler. A
 * bus reset uses the generation number to tell a plug-in from an ordinary reset, and the owner
 * word is reset to match.
 */
#include "sim/KovaDevice.h"

#include <array>
#include <bit>

#include "ieee1394/config_rom.h"
#include "kova/byte_order.h"
#include "sim/Bus.h"

namespace sim {

using ieee1394::Outcome;

namespace {

// Start of the node's CSR space: the ROM lives in it; nothing else there is mapped.
constexpr uint64_t kCsrSpace = 0xFFFF'F000'0000;

// True only for a non-empty, quadlet-aligned access whose length is a multiple of 4. For example,
// 8 bytes at 0x8 passes, while 6 bytes, offset 0x2 or 0 bytes fail, so an empty request is a type
// error.
bool whole_quadlets(uint64_t offset, size_t bytes) {
  return bytes != 0 && bytes % 4 == 0 && offset % 4 == 0;
}

}  // namespace

// guid_, rom_, space_ and loader_ are built from model_ rather than from the moved-from parameter.
// loader_ also takes options.loader and the identity's vendor and model ids.
KovaDevice::KovaDevice(KovaModel model, KovaDeviceOptions options)
    : model_(std::move(model)),
      guid_(model_.identity.guid()),
      rom_(build_config_rom(model_.identity.rom())),
      options_(options),
      space_(build_register_space(model_.layout)),
      log_(options.log_capacity),
      loader_(options.loader, model_.identity.vendor_id, model_.identity.rom().model_id) {}

KovaDeviceOptions KovaDevice::options() const {
  std::lock_guard guard(lock_);
  return options_;
}

void KovaDevice::set_options(const KovaDeviceOptions& options) {
  std::lock_guard guard(lock_);
  options_ = options;
  // Resizes the log so that a new log_capacity takes effect at once, not only at construction.
  log_.set_capacity(options.log_capacity);
}

void KovaDevice::set_scheduler(Scheduler* scheduler) {
  std::lock_guard guard(lock_);
  scheduler_ = scheduler;
}

// Takes no lock and only asks bus() for the time. A device that is not attached to a bus reports
// time 0.
int64_t KovaDevice::now() const {
  const Bus* bus = this->bus();
  return bus != nullptr ? bus->now() : 0;
}

// Caller holds lock_. The bus time overwrites any time the caller put in the access.
void KovaDevice::log_locked(RegisterAccess access) {
  access.time = now();
  log_.add(access);
}

std::vector<RegisterAccess> KovaDevice::log() const {
  std::lock_guard guard(lock_);
  return log_.entries();
}

void KovaDevice::clear_log() {
  std::lock_guard guard(lock_);
  log_.clear();
}

void KovaDevice::add_fault(const RegisterFault& fault) {
  std::lock_guard guard(lock_);
  faults_.add(fault);
}

void KovaDevice::clear_faults() {
  std::lock_guard guard(lock_);
  faults_.clear();
}

// ---- register space ----------------------------------------------------------------------------

uint32_t KovaDevice::peek(uint32_t byte_offset) const {
  std::lock_guard guard(lock_);
  return space_.get(byte_offset);
}

bool KovaDevice::poke(uint32_t byte_offset, uint32_t value) {
  std::lock_guard guard(lock_);
  return space_.set(byte_offset, value);
}

void KovaDevice::map(uint32_t byte_offset, uint32_t quadlets) {
  std::lock_guard guard(lock_);
  space_.map(byte_offset, quadlets);
}

// Copies the first kKovaSectionsQuadlets quadlets of register space, in host order, into the
// section table. bit_cast requires the array and KOVA_SECTIONS to have the same size.
KOVA_SECTIONS KovaDevice::sections() const {
  std::lock_guard guard(lock_);
  std::array<uint32_t, kKovaSectionsQuadlets> q{};
  for (uint32_t i = 0; i < q.size(); ++i) q[i] = space_.get(4 * i);
  return std::bit_cast<KOVA_SECTIONS>(q);
}

uint32_t KovaDevice::global_byte(uint32_t field) const {
  std::lock_guard guard(lock_);
  return owner_byte_locked() + field;
}

// The owner word sits at the start of the global section, so its byte offset is the global
// section's byte offset, derived from the table's global_offset.
uint32_t KovaDevice::owner_byte_locked() const {
  return kova::section_bytes(space_.get(offsetof(KOVA_SECTIONS, global_offset)));
}

uint64_t KovaDevice::owner_locked() const {
  const uint32_t at = owner_byte_locked();
  // Reads the high quadlet at `at` and the low quadlet at `at + 4`, the same split that
  // set_owner_locked writes.
  return kova::owner_from_quadlets(space_.get(at), space_.get(at + 4));
}

void KovaDevice::set_owner_locked(uint64_t owner) {
  const uint32_t at = owner_byte_locked();
  // For example, owner 0x12345678'9ABCDEF0 stores 0x12345678 at `at` and 0x9ABCDEF0 at `at + 4`.
  space_.set(at, uint32_t(owner >> 32));
  space_.set(at + 4, uint32_t(owner));
}

uint64_t KovaDevice::owner() const {
  std::lock_guard guard(lock_);
  return owner_locked();
}

void KovaDevice::set_write_hook(WriteHook hook) {
  std::lock_guard guard(lock_);
  write_hook_ = std::move(hook);
}

KovaDeviceCounters KovaDevice::counters() const {
  std::lock_guard guard(lock_);
  return counters_;
}

// ---- bus side ----------------------------------------------------------------------------------

Outcome KovaDevice::read(uint64_t offset, std::span<uint8_t> data) {
  // Malformed sizes are rejected before the lock is taken, so they are neither counted nor logged.
  if (!whole_quadlets(offset, data.size())) return Outcome::kTypeError;
  const auto quadlets = uint32_t(data.size() / 4);
  std::lock_guard guard(lock_);
  ++counters_.reads;
  std::vector<uint32_t> values;
  uint32_t byte = 0;
  bool registers = false;
  // The ROM is served only when the whole request lies inside it. A read that runs past the ROM's
  // end falls through, and because the ROM lies in CSR space, the register branch cannot take it
  // either.
  if (offset >= ieee1394::kConfigRomOffset &&
      offset + data.size() <= ieee1394::kConfigRomOffset + 4 * rom_.size()) {
    const size_t first = (offset - ieee1394::kConfigRomOffset) / 4;
    values.assign(rom_.begin() + first, rom_.begin() + first + quadlets);
  } else if (offset < kCsrSpace && kova::register_offset(offset, &byte)) {
    values = space_.get_run(byte, quadlets);
    registers = true;
  }
  // Empty `values` (neither window matched) and a short run from get_run both end as
  // kAddressError.
  const Outcome outcome = values.size() == quadlets ? Outcome::kComplete : Outcome::kAddressError;
  // Only register-space reads are logged; ROM reads and misses outside the register space are not.
  if (registers) log_locked({RequestKind::kRead, byte, uint32_t(data.size()), 0, 0, 0, outcome});
  if (outcome != Outcome::kComplete) return outcome;
  // Values are kept in host order and go onto the wire big-endian.
  for (uint32_t i = 0; i < quadlets; ++i) kova::store_be32(&data[4 * i], values[i]);
  return Outcome::kComplete;
}

Outcome KovaDevice::write(uint64_t offset, std::span<const uint8_t> data) {
  // Alignment and address checks come before the lock, so only writes that reach the register
  // space are counted and logged.
  if (!whole_quadlets(offset, data.size())) return Outcome::kTypeError;
  uint32_t byte = 0;
  if (offset >= kCsrSpace || !kova::register_offset(offset, &byte)) return Outcome::kAddressError;
  const auto bytes = uint32_t(data.size());
  WriteHook hook;
  std::optional<uint32_t> clock_select;
  {
    std::lock_guard guard(lock_);
    ++counters_.writes;
    const uint32_t owner_at = owner_byte_locked();
    // The section table is read-only, and `owner` changes only by compare-swap.
    const bool hits_table = byte < 4 * kKovaSectionsQuadlets;
    // Tests whether [byte, byte+bytes) overlaps the owner's 8 bytes. With the owner at 0x40, an
    // 8-byte write at 0x3C overlaps, while one at 0x38 does not, because it ends exactly at 0x40.
    const bool hits_owner = byte < owner_at + 8 && owner_at < byte + bytes;
    // An unmapped span wins over a read-only one. Rejected writes are still logged.
    const Outcome outcome = !space_.mapped(byte, bytes) ? Outcome::kAddressError
                            : hits_table || hits_owner  ? Outcome::kTypeError
                                                        : Outcome::kComplete;
    // Only the first quadlet goes into the log; data[0] exists because empty writes were refused.
    log_locked({RequestKind::kWrite, byte, bytes, kova::load_be32(&data[0]), 0, 0, outcome});
    if (outcome != Outcome::kComplete) return outcome;
    // global_size is in quadlets. A clock-select write counts only when the global section is long
    // enough to contain that register.
    const uint32_t global_quadlets = space_.get(offsetof(KOVA_SECTIONS, global_size));
    const uint32_t select_at = owner_at + kKovaGlobalClockSelect;
    constexpr uint32_t opcode_at = kVESK_KOVA_FL_BASE + kFlOpcode;
    for (uint32_t i = 0; i < bytes; i += 4) {
      const uint32_t value = kova::load_be32(&data[i]);
      // The old value is read before it is overwritten, so the loader sees the transition from
      // previous to new.
      const uint32_t previous = space_.get(byte + i);
      space_.set(byte + i, value);
      if (byte + i == opcode_at) loader_opcode_written(previous, value);
      // The select is only remembered here. It is acted on after unlocking, and if one write
      // covers the register more than once, the last value wins.
      if (byte + i == select_at && kKovaGlobalClockSelect / 4 < global_quadlets) {
        ++counters_.clock_selects;
        clock_select = value;
      }
    }
    // The hook is copied under the lock, so it runs without lock_ held and set_write_hook may
    // replace it meanwhile.
    hook = write_hook_;
  }
  // The hook sees each quadlet in host order, after all of them have been stored.
  if (hook)
    for (uint32_t i = 0; i < bytes; i += 4) hook(byte + i, kova::load_be32(&data[i]));
  // This runs after unlocking because schedule_clock_accept takes lock_ itself.
  if (clock_select) schedule_clock_accept(*clock_select);
  return Outcome::kComplete;
}

// The access is always treated as 8 bytes. Offsets outside register space give kAddressError, and
// any mapped span other than the owner word gives kTypeError.
Outcome KovaDevice::compare_swap64(uint64_t offset, uint64_t compare, uint64_t swap,
                                   uint64_t* old_value) {
  uint32_t byte = 0;
  if (offset >= kCsrSpace || !kova::register_offset(offset, &byte)) return Outcome::kAddressError;
  std::lock_guard guard(lock_);
  ++counters_.locks;
  // Only the owner word takes lock transactions.
  const Outcome outcome = !space_.mapped(byte, 8)       ? Outcome::kAddressError
                          : byte != owner_byte_locked() ? Outcome::kTypeError
                                                        : Outcome::kComplete;
  log_locked({RequestKind::kLock, byte, 8, swap, compare, 0, outcome});
  if (outcome != Outcome::kComplete) return outcome;
  // On a match or a mismatch alike, the result is kComplete with the old value. Callers learn
  // whether the swap happened by comparing *old_value with `compare`, so old_value must be
  // non-null.
  const uint64_t old = owner_locked();
  if (old == compare) set_owner_locked(swap);
  *old_value = old;
  return Outcome::kComplete;
}

void KovaDevice::bus_reset(uint32_t generation, uint16_t /*node_id*/) {
  std::lock_guard guard(lock_);
  // A jump in the generation means resets went by while the device was off the bus: this is
  // the reset that put it (back) on.
  const bool plugged_in = generation != last_generation_ + 1;
  last_generation_ = generation;
  if (plugged_in) {
    // On plug-in the owner takes the configured value, and the loader reacts to the register
    // space.
    set_owner_locked(options_.owner_at_plug_in);
    loader_.plugged_in(space_);
  } else if (!options_.keep_owner_across_reset)
    set_owner_locked(kVESK_KOVA_NO_OWNER);
}

// Addresses outside register space return nullopt and proceed normally. A fault taken from faults_
// counts as both a fault and a request of its kind, and is logged with the fault's outcome and
// status.
std::optional<ieee1394::Result> KovaDevice::intercept(RequestKind kind, uint64_t offset,
                                                      size_t bytes) {
  uint32_t byte = 0;
  if (offset >= kCsrSpace || !kova::register_offset(offset, &byte)) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto result = faults_.take(kind, byte, uint32_t(bytes));
  if (result) {
    ++counters_.faults;
    ++(kind == RequestKind::kRead    ? counters_.reads
       : kind == RequestKind::kWrite ? counters_.writes
                                     : counters_.locks);
    log_locked({kind, byte, uint32_t(bytes), 0, 0, 0, result->outcome, result->status});
  }
  return result;
}

FirmwareLoaderState KovaDevice::firmware_loader() const {
  std::lock_guard guard(lock_);
  return loader_.state();
}

void KovaDevice::loader_opcode_written(uint32_t previous, uint32_t value) {
  // Under lock_. Without a scheduler nothing timed happens: the operation never ends.
  Scheduler* scheduler = scheduler_;
  // Runs under lock_, from write. Each timed step the loader asks for is queued on the scheduler
  // captured here. When it fires, loader_.step runs under lock_ with the generation and step
  // number it was given.
  loader_.opcode_written(space_, options_.loader, previous, value, now(),
                         [this, scheduler](int64_t delay, uint64_t generation, int step) {
                           if (scheduler == nullptr) return;
                           scheduler->after(delay, [this, generation, step] {
                             std::lock_guard guard(lock_);
                             loader_.step(space_, options_.loader, generation, step, now());
                           });
                         });
}

Outcome KovaDevice::notify(uint32_t quadlet) {
  uint64_t owner;
  {
    std::lock_guard guard(lock_);
    // The owner is read under the lock, and the lock is released before the bus request, which
    // reaches another node.
    owner = owner_locked();
  }
  Bus* bus = this->bus();
  Outcome outcome = Outcome::kNoNode;
  // Without an owner or a bus, the outcome stays kNoNode and is counted as lost. Otherwise the
  // quadlet goes big-endian to the owner's node and offset.
  if (kova::is_owned(owner) && bus != nullptr) {
    std::array<uint8_t, 4> wire;
    kova::store_be32(wire.data(), quadlet);
    outcome = bus->request_from_device(*this, kova::owner_node_id(owner), ieee1394::Access::kWrite,
                                       kova::owner_offset(owner), wire);
  }
  std::lock_guard guard(lock_);
  ++(outcome == Outcome::kComplete ? counters_.notifications : counters_.notifications_lost);
  return outcome;
}

}  // namespace sim
