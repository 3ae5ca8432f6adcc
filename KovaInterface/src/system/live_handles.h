// The buses and devices a client may hold as handles: each one from the notification that
// announced it (kind 4, kind 2) until the one that withdrew it (kind 5, kind 1) or its deletion.
// A handle the client passes back is looked up here under the lock, so a pointer to an object
// already deleted, or whose removal was announced, is never followed.
#pragma once

namespace vesk::kova {

enum class handle_kind { bus, device };

void handle_announced(handle_kind kind, const void* object);
void handle_withdrawn(handle_kind kind, const void* object);
// Whether `object` is announced and not withdrawn. The answer holds while the caller keeps the
// lock: withdrawals and deletions of listed objects happen under it.
bool handle_live(handle_kind kind, const void* object);

}  // namespace vesk::kova
