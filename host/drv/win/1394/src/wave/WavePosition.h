// The class drivers' stream positions: each list the engines moved through a client's reporting
// records moves its position on by those bytes, in the client's own layout.
#pragma once

#include "SharedWord.h"
#include "SystemObject.h"

namespace orvane {

// DISPATCH_LEVEL, no lock held: the engines call it once per list, after their staging locks.
inline void wave_position_report(const WDM_CLIENT& client, ULONGLONG bytes) {
  const KOVA_STREAM_POSITION position = shared_load(client.position);
  // A list moves far less than 4 GiB; the class driver's position wraps at 2^32 anyway.
  if (position != nullptr) position(shared_load(client.context), ULONG(bytes));
}

}  // namespace orvane
