// The user-mode API of the emulated platform (the part user-mode code of this system calls).
// Every call needs the calling thread joined to a machine (kern::ThreadScope) and acting for a
// user process (kern::ProcessScope); threads from CreateThread inherit both.
#pragma once

#include "win32/base.h"
#include "win32/critical_section.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/mmtime.h"
#include "win32/module.h"
#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/setupapi.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/thread.h"
#include "win32/version.h"
#include "win32/window.h"
