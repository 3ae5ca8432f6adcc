// What the filter offers for each child kind: the number of streams, the interface categories,
// the topology nodes and their connections.
#pragma once

#include "ks/types.h"

namespace orvane::audio {

struct KindLayout {
  ULONG kind;
  ULONG streams;
  ULONG category_count;
  const GUID* categories;
  ULONG node_count;
  GUID nodes[2];
  ULONG connection_count;
  KSTOPOLOGY_CONNECTION connections[4];
};

// The layout of a child kind; null for a kind the filter does not serve.
const KindLayout* kind_layout(ULONG kind);

// The speaker masks the bus driver can size; any other is refused before it is sent.
bool speaker_mask_listed(ULONG mask);

}  // namespace orvane::audio
