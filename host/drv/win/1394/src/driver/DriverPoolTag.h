// The tag of the driver's own nonpaged allocations (the stream and staging records have theirs).
#pragma once

#include "kernel/types.h"

namespace orvane {

constexpr ULONG kDriverTag = PoolTag("Wdm ");

}  // namespace orvane
