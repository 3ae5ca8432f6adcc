// Real time: a thread's Windows priority acts on the host's scheduler.
#pragma once

#include "kernel/emu/Dispatcher.h"

namespace win32 {

// Gives `thread` the host level its recorded priority and multimedia registration ask for:
// TIME_CRITICAL or a "Pro Audio" registration run ahead of every normal thread.
void apply_thread_level(PKTHREAD thread);

}  // namespace win32
