// Class-driver data that was not there in time: a talk stream sending silence because the render
// client had no buffer queued, a listen stream with nowhere to put its frames because the capture
// client had none. A gap counts once data is back in the same run, so the silence before a run's
// first frames, after its last one and while a pin is stopped counts for nothing. Each stream
// counts its own gaps; the bus totals take those of the streams that carry the clients' reporting
// records, one count per client buffer. DISPATCH_LEVEL, the stream's engine only.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// `frames` more frames of the gap under way.
void shortfall_add(IsochStream& s, ULONG frames);
// The data is back: the gap under way, if any, counts on the stream and, when `reporting`, in the
// bus totals of the stream's direction.
void shortfall_end(SystemObject& sys, IsochStream& s, bool reporting);
// The gap under way is no shortfall (the pin stopped, a new run began).
void shortfall_forget(IsochStream& s);

}  // namespace orvane
