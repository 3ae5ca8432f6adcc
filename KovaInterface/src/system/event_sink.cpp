/*
 * Defines the client sink pointer, empty until a client registers.
 */
#include "event_sink.h"

namespace vesk::kova {

std::atomic<KovaEvent*> g_event_sink{nullptr};

}  // namespace vesk::kova
