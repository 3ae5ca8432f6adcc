// A counted reference {target, owner}: each non-empty reference stands once, as its owner, in its
// target's owners; the release that leaves the target unreachable deletes it.
#pragma once

#include <concepts>
#include <type_traits>

#include "base.h"

namespace vesk::kova {

// `base` has no virtual destructor, so the target's own class must have one for the delete.
template <class T>
concept referable = std::derived_from<T, base> && std::has_virtual_destructor_v<T>;

// Checked where a target is released, not at the class: an object may hold references to its own
// class, which is incomplete inside its definition.
template <class T>
class reference {
 public:
  reference() = default;
  // `owner`: the object that holds this reference; null for a root.
  reference(T* target, base* owner) : target_(target), owner_(owner) {
    if (target_ != nullptr) target_->attach(owner_);
  }
  reference(const reference& other) : target_(other.target_), owner_(other.owner_) {
    if (target_ != nullptr) target_->attach(owner_);
  }
  ~reference() { release(); }

  // The owner never changes. The new target is attached before the old one is released, so
  // `r = r` keeps a target that `r` alone held, and a failed attach leaves `r` as it was.
  reference& operator=(const reference& other) { return *this = other.target_; }
  reference& operator=(T* target) {
    if (target != nullptr) target->attach(owner_);
    release();
    target_ = target;
    return *this;
  }

  void release() {
    static_assert(referable<T>, "a target is deleted through its own virtual destructor");
    T* target = target_;
    if (target == nullptr) return;
    target_ = nullptr;
    if (target->detach(owner_)) delete target;
  }

  T* get() const { return target_; }
  T* operator->() const { return target_; }
  base* owner() const { return owner_; }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  T* target_ = nullptr;
  base* owner_ = nullptr;
};

}  // namespace vesk::kova
