// The module's lock count, changed by IClassFactory::LockServer.
#pragma once

#include "com/base.h"

namespace com {
void change_module_locks(LONG delta);
}
