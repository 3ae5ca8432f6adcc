// The common base of every object the library refers to: who holds a reference to it, and the
// reachability walk that tells when nothing reachable from a root holds it any more (cycles
// included). No virtual functions: `reference` deletes through the derived class's destructor.
#pragma once

#include <cstddef>
#include <deque>

namespace vesk::kova {

class base {
 public:
  base() = default;
  base(const base&) = delete;
  base& operator=(const base&) = delete;

  // Appends `owner` (null: a root) under the lock. An allocation failure leaves the owners as
  // they were.
  void attach(base* owner);
  // Removes one entry equal to `owner`; true when the object has become unreachable and the
  // caller must delete it. Once it is dying, later detaches still remove their entries, so its
  // owners never name an object already deleted, but never report it unreachable again.
  bool detach(base* owner);

  // How many references point here now (under the lock).
  std::size_t owner_count();

 protected:
  ~base() = default;

 private:
  bool unreachable();

  std::deque<base*> owners_;
  bool dying_ = false;
  bool walk_mark_ = false;
};

}  // namespace vesk::kova
