#pragma once

#include "SystemObject.h"
#include "kit/Mutex.h"

namespace orvane {

// Takes the configuration mutex, then the dispatch mutex, and lets go in reverse.
class ConfigDispatchLock {
 public:
  explicit ConfigDispatchLock(SystemObject& sys) : sys_(sys) {
    sys_.config_mutex->lock();
    sys_.dispatch_mutex->lock();
  }
  ~ConfigDispatchLock() {
    sys_.dispatch_mutex->unlock();
    sys_.config_mutex->unlock();
  }
  ConfigDispatchLock(const ConfigDispatchLock&) = delete;
  ConfigDispatchLock& operator=(const ConfigDispatchLock&) = delete;

 private:
  SystemObject& sys_;
};

}  // namespace orvane
