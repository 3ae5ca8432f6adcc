// Owners, detach and the reachability walk; all of it under the library's lock.
#include "base.h"

#include <algorithm>

#include "lock.h"

namespace vesk::kova {

void base::attach(base* owner) {
  lock_guard guard(this);
  owners_.push_back(owner);
}

bool base::detach(base* owner) {
  lock_guard guard(this);
  // The entry goes first, also from a dying object: its owners may be walked again by a detach on
  // one of its remaining targets, after the owner named here has been deleted.
  const auto entry = std::find(owners_.begin(), owners_.end(), owner);
  if (entry != owners_.end()) owners_.erase(entry);
  if (dying_) return false;  // already being deleted by another release
  dying_ = true;
  if (unreachable()) return true;
  dying_ = false;
  return false;
}

std::size_t base::owner_count() {
  lock_guard guard(this);
  return owners_.size();
}

bool base::unreachable() {
  if (walk_mark_) return true;  // a cycle closed: it keeps nothing alive by itself
  walk_mark_ = true;
  bool answer = true;
  for (base* owner : owners_) {
    answer = owner == nullptr ? false : owner->unreachable();
    if (!answer) break;
  }
  walk_mark_ = false;
  return answer;
}

}  // namespace vesk::kova
