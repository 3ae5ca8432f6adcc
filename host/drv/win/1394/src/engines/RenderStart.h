// The common start of a render run on every talk stream: each stream takes its first render frame
// at the same instant, whichever list it happened to refill first, so that a client's channels
// spread over several devices stay sample-aligned. Runs at DISPATCH_LEVEL without a lock: the
// start is claimed with one compare-exchange.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// A new run (the render pin runs, the talk streams restarted): every stream starts again.
void render_start_reset(SystemObject& sys);

// For a packet of stream `s` going out on cycle count `cycle` (0 .. 63999) with `syt` and
// `frames` frames, while a render record waits: how many of its first frames go out without render
// data because they play before the run's start. `lead_cycles` keeps the start beyond every
// stream's packets already built.
ULONG render_start_frames(SystemObject& sys, IsochStream& s, ULONG cycle, USHORT syt, ULONG frames,
                          ULONG lead_cycles);

// Whether stream `s` has started the current run's frames.
bool render_started(const SystemObject& sys, const IsochStream& s);

}  // namespace orvane
