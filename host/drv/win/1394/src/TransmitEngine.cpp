// The transmit engine: each talk list refilled with packets timed from the master's history.
#include "Engines.h"

namespace orvane {

void transmit_list(SystemObject&, IsochStream&, IsochList&) {}

void talk_list_failed(SystemObject&, IsochStream&) {}

}  // namespace orvane
