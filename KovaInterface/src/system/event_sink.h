// The one client sink of the library: set when a client registers, cleared when it leaves. Every
// raiser loads it once and calls it only when it is set.
#pragma once

#include <atomic>

#include "vesk/kova_event.h"

namespace vesk::kova {

extern std::atomic<KovaEvent*> g_event_sink;

// Passes one notification to the sink, if there is one. Exceptions of the sink pass on.
inline void notify_client(int kind, void* object) {
  if (KovaEvent* sink = g_event_sink.load()) sink->notify(kind, object);
}

}  // namespace vesk::kova
