// Debug output.
#pragma once

#include "win32/base.h"

// On a thread of a machine the text goes to the machine's debug output, which tests and tools
// read (win32/emu/Environment.h); on any other thread to stderr. Never fails.
void OutputDebugStringA(LPCSTR text);
