/*
 * Keeps live bus and device handles in two pointer sets, touched only by these three functions
 * under the global lock.
 */
#include "live_handles.h"

#include <set>

#include "lock.h"

namespace vesk::kova {

namespace {
// Built on first use, so a lookup before any announcement finds an empty set.
std::set<const void*>& handles(handle_kind kind) {
  static std::set<const void*> buses;
  static std::set<const void*> devices;
  return kind == handle_kind::bus ? buses : devices;
}
}  // namespace

void handle_announced(handle_kind kind, const void* object) {
  global_lock_guard guard;
  handles(kind).insert(object);
}

void handle_withdrawn(handle_kind kind, const void* object) {
  global_lock_guard guard;
  handles(kind).erase(object);
}

bool handle_live(handle_kind kind, const void* object) {
  // Null is never live and is refused without taking the lock.
  if (object == nullptr) return false;
  global_lock_guard guard;
  return handles(kind).count(object) != 0;
}

}  // namespace vesk::kova
