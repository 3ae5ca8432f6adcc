// Registry entries the driver writes for its children. Instance paths of children carry their
// parent's ParentIdPrefix; the driver fixes that prefix so that every child's instance path can be
// computed. Windows versions before Vista install no child that setup has not met: there the
// driver writes the audio child's enumeration entry and a MEDIA class driver key itself, so the
// PnP manager finds it installed. PASSIVE_LEVEL, inside the arrival or the reconfiguration.
#pragma once

#include "ChildNode.h"
#include "SystemObject.h"

namespace orvane {

// The prefix every child's instance ID starts with.
inline constexpr char kChildParentPrefix[] = "KovaParentPrefix";

// Writes "ParentIdPrefix" into every instance key of the device's first hardware ID. Skipped when
// that ID cannot be read or is not one "enumerator\device" name of printable characters: it comes
// from the device's ROM and names a registry path.
void parent_prefix_fix(SystemObject& sys, ULONG slot);

// The audio child's enumeration entry and its MEDIA class driver key. Nothing is written when the
// child is installed already: its instance key's "Driver" names a class key holding
// "DriverDesc". Otherwise everything is written again, into a class key made new for it (an
// existing one may belong to another device or to an installation under way); a failure removes
// that class key again and returns the first failing status. Other children have no entries.
NTSTATUS child_registry_entries(SystemObject& sys, CHILD_EXTENSION& child);

}  // namespace orvane
