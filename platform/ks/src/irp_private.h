// Internals of the request decoder shared by its source files.
#pragma once

#include "ks/irp.h"

namespace ks {

const Dispatch* dispatch_of(PDEVICE_OBJECT device);
// Completes with `status` (Information 0 for an error) and returns it.
NTSTATUS complete_now(PIRP irp, NTSTATUS status);
// What a table routine returned: pending stays the class's, anything else is completed now.
NTSTATUS finish(PIRP irp, NTSTATUS status);

NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS decode_property(PDEVICE_OBJECT device, PIRP irp, ObjectKind kind);
NTSTATUS decode_stream(PDEVICE_OBJECT device, PIRP irp);

// A user range the caller may name: not in the never-mapped first 64 KiB, not wrapping.
bool plausible_user_range(const void* start, uint64_t length);

inline constexpr ULONG kCreateTag = PoolTag("KsCr");
inline constexpr ULONG kRequestTag = PoolTag("KsRq");

}  // namespace ks
