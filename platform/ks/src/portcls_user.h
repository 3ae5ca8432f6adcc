// The application side of the port class, shared by its source files: what a filter or pin
// handle holds, and the property requests on them.
#pragma once

#include "portcls_private.h"

namespace ks::pcl {

// A file's FsContext: the subdevice's port (referenced) and, for a pin, the port type's pin.
struct UserHandle {
  PUNKNOWN port;
  PortControl* control;
  UserPin* pin;  // null on a filter
  ULONG pin_id;
};

inline UserHandle* user_handle(PFILE_OBJECT file) {
  return static_cast<UserHandle*>(file->FsContext);
}

// Dispatch::property for filters and pins: the Pin items, Connection STATE (stepped), and every
// other item as a PCPROPERTY_REQUEST to the miniport's automation tables.
NTSTATUS user_property(PDEVICE_OBJECT device, PIRP irp, PFILE_OBJECT file, ObjectKind kind,
                       const KSPROPERTY* property, ULONG property_size, void* data,
                       ULONG data_size);

}  // namespace ks::pcl
