// The device interface every function device object registers.
#pragma once

#include "kernel/types.h"

namespace orvane {

const GUID& device_interface_guid();

}  // namespace orvane
