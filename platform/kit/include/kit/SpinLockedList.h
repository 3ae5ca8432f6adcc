// An intrusive list of LIST_ENTRY links guarded by its own spin lock. The list never owns its
// items; whoever inserts an item removes it before freeing it.
#pragma once

#include <cstddef>

#include "kit/SpinLock.h"

namespace kit {

// `Link` names the item's LIST_ENTRY member (by default `list_entry`). Every operation takes the
// lock; callbacks run under it, at DISPATCH_LEVEL, and must not wait or touch this list. Nothing
// is iterated outside the lock: decide under the lock, act after releasing it.
template <typename T, LIST_ENTRY T::*Link = &T::list_entry>
class SpinLockedList {
 public:
  SpinLockedList() { InitializeListHead(&head_); }
  SpinLockedList(const SpinLockedList&) = delete;
  SpinLockedList& operator=(const SpinLockedList&) = delete;

  void insert_tail(T& item) {
    SpinLockGuard guard(lock_);
    learn_offset(item);
    InsertTailList(&head_, &(item.*Link));
  }
  void insert_head(T& item) {
    SpinLockGuard guard(lock_);
    learn_offset(item);
    InsertHeadList(&head_, &(item.*Link));
  }

  // False when the item is not linked (never inserted, or removed already).
  bool remove(T& item) {
    SpinLockGuard guard(lock_);
    return unlink(&(item.*Link));
  }

  // The first item, unlinked; null when the list is empty.
  T* remove_head() {
    SpinLockGuard guard(lock_);
    if (IsListEmpty(&head_)) return nullptr;
    PLIST_ENTRY entry = head_.Flink;
    unlink(entry);
    return item_of(entry);
  }

  // The first item for which `pred(const T&)` holds, or null. The pointer stays valid only as
  // long as the caller otherwise keeps the item alive.
  template <typename Pred>
  T* find_if(Pred pred) {
    SpinLockGuard guard(lock_);
    for (PLIST_ENTRY e = head_.Flink; e != &head_; e = e->Flink)
      if (pred(static_cast<const T&>(*item_of(e)))) return item_of(e);
    return nullptr;
  }

  // Calls `fn(T&)` for every item, in order, under the lock.
  template <typename Fn>
  void for_each(Fn fn) {
    SpinLockGuard guard(lock_);
    for (PLIST_ENTRY e = head_.Flink; e != &head_; e = e->Flink) fn(*item_of(e));
  }

  size_t size() {
    size_t n = 0;
    for_each([&n](T&) { ++n; });
    return n;
  }
  bool empty() {
    SpinLockGuard guard(lock_);
    return IsListEmpty(&head_);
  }

 private:
  // offsetof needs a member name, the template has a member pointer: the link's offset is read
  // off a real item at insertion, before any entry has to be turned back into its item.
  void learn_offset(T& item) {
    offset_ = reinterpret_cast<char*>(&(item.*Link)) - reinterpret_cast<char*>(&item);
  }
  T* item_of(PLIST_ENTRY entry) const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(entry) - offset_);
  }

  // An unlinked entry points at itself (or is still zeroed), so a second remove is harmless.
  static bool unlink(PLIST_ENTRY entry) {
    if (entry->Flink == nullptr || entry->Flink == entry) return false;
    RemoveEntryList(entry);
    InitializeListHead(entry);
    return true;
  }

  SpinLock lock_;
  LIST_ENTRY head_;
  ptrdiff_t offset_ = 0;
};

}  // namespace kit
