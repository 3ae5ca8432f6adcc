// Keeps a device object alive while requests are inside its driver: every dispatch holds the
// lock, and removal waits until the last holder has let go.
#pragma once

#include "kernel/sync.h"

namespace kit {

// Our own counter over an interlocked count and a notification event. The count starts at one
// (the device's own reference), which release_and_wait() drops.
class RemoveLock {
 public:
  RemoveLock();
  RemoveLock(const RemoveLock&) = delete;
  RemoveLock& operator=(const RemoveLock&) = delete;

  // STATUS_DELETE_PENDING once removal has started (except for the removing thread, see below).
  NTSTATUS acquire();
  void release();
  // Called by the removal path while holding one acquisition: marks removal started, drops that
  // acquisition and the device's own reference, and waits until every other holder has
  // released. The removing thread then holds the lock alone; its handler may release it and
  // take it again around long waits, and finally releases it once more before the device goes.
  void release_and_wait();

  bool removing() const;
  LONG holders() const;  // for assertions and tests

 private:
  volatile LONG count_ = 1;
  volatile LONG removing_ = 0;
  PKTHREAD remover_ = nullptr;
  KEVENT drained_;
};

}  // namespace kit
