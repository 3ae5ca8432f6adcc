// A host mutex that lends a waiting thread's fixed priority to its holder. Locks that work at
// DISPATCH_LEVEL, the clock or a time-critical thread may wait for use it: a normal thread
// preempted while it holds one must not keep them behind the host's other processes.
#pragma once

#include <mutex>

namespace kern {

class LendingMutex : public std::mutex {
 public:
  LendingMutex();
};

}  // namespace kern
