// Pool allocations.
#pragma once

#include "kernel/types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Nonpaged blocks live in memory that can be mapped into an emulated process (see MDLs); each
// block is followed by an inaccessible page so an overrun stops at once. Paged pool at
// DISPATCH_LEVEL is a verifier stop.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);  // tag "None"
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);
