// The object type of user-mode mutexes (waitable like events and threads).
#pragma once

#include "kernel/emu/Object.h"

namespace win32 {
extern const POBJECT_TYPE kMutantType;
}
