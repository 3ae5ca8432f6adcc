// Comparing the current cache with the copy of the last comparison: one update hook per changed
// item, in a fixed order; then the current copy becomes the previous one.
#include <bit>
#include <cstring>

#include "bus_impl.h"

namespace vesk::kova {

namespace {
// Compares each fixed-width slot with strncmp, so names without a terminator compare over their
// full width. One differing slot is enough.
bool names_differ(const BUS_STATE& current, const BUS_STATE& previous) {
  for (std::uint32_t i = 0; i < kKovaClockSources; ++i)
    if (strncmp(current.clock_source_names[i], previous.clock_source_names[i],
                kKovaClockSourceNameBytes) != 0)
      return true;
  return false;
}
}  // namespace

bool bus_impl::state_diff() {
  const bus_cache& now = state_[0];
  const bus_cache& before = state_[1];
  bool changed = false;
  // Sets changed and runs the hook only for a differing item. Hooks run in call order, so
  // update_sync fires before update_clock, and both sides' speaker hooks come last.
  auto compare = [&changed](bool differs, auto&& hook) {
    if (!differs) return;
    changed = true;
    hook();
  };
  compare(now.state.clock_source != before.state.clock_source, [this] { update_sync(); });
  compare(names_differ(now.state, before.state), [this] { update_sync_names(); });
  compare(now.state.clock_caps != before.state.clock_caps, [this] { update_sync_caps(); });
  compare(now.state.rate_index != before.state.rate_index, [this] { update_clock(); });
  compare(now.state.master_guid != before.state.master_guid, [this] { update_master(); });
  compare(now.op_mode != before.op_mode, [this] { update_op_mode(); });
  compare(now.clients != before.clients, [this] { update_clients(); });
  compare(now.state.buffer_size != before.state.buffer_size, [this] { update_io_size(); });
  compare(now.wdm != before.wdm, [this] { update_wdm(); });
  for (int side = 0; side < 2; ++side) {
    const bool output = side == 1;
    const speaker_side& current = now.speaker[side];
    compare(current.mask != before.speaker[side].mask, [&] { update_speaker(output); });
    // Only positions inside the current mask are compared, capped at eight. With mask 0x3, that is
    // two positions, and map changes beyond them fire nothing.
    const std::uint32_t positions = std::min<std::uint32_t>(
        std::uint32_t(std::popcount(current.mask)), kSpeakerPositions);
    for (std::uint32_t position = 0; position < positions; ++position)
      compare(current.map[position] != before.speaker[side].map[position],
              [&] { update_speaker_map(output, position); });
  }
  // Copied only after every hook has run. A hook that throws leaves state_[1] as it was, so the
  // next diff reports the same changes again.
  state_[1] = state_[0];
  return changed;
}

}  // namespace vesk::kova
