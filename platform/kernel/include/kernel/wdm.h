// Everything a driver of this system includes.
#pragma once

#include "kernel/debug.h"
#include "kernel/io.h"
#include "kernel/object.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "kernel/registry.h"
#include "kernel/string.h"
#include "kernel/sync.h"
#include "kernel/timer.h"
#include "kernel/types.h"
