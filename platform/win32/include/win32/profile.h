// The performance counter: the machine's clock in ticks of its performance frequency.
#pragma once

#include "win32/base.h"

BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
