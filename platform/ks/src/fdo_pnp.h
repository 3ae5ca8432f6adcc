// The plug-and-play shape both classes' function devices share: START goes down first and the
// class starts once the stack below has; STOP, SURPRISE_REMOVAL and REMOVE let the class wind
// down before they go down; the queries and cancels pass; REMOVE then detaches and deletes the
// device. The class says what it does at each step.
#pragma once

#include "kernel/wdm.h"

namespace ks {

class FdoSteps {
 public:
  // The stack below started; the next stack location still names the device below. A failure
  // is the START's status (the class cleans up after itself).
  virtual NTSTATUS start(PIRP irp) = 0;
  virtual void stop() = 0;
  virtual void surprise_removal() = 0;
  // REMOVE, before it goes down; `forget` once it has, before the device is deleted.
  virtual void remove() = 0;
  virtual void forget() = 0;

 protected:
  ~FdoSteps() = default;
};

NTSTATUS fdo_pnp(PDEVICE_OBJECT self, PDEVICE_OBJECT lower, FdoSteps& steps, PIRP irp);
// Completes `irp` with `status` and returns it.
NTSTATUS fdo_complete(PIRP irp, NTSTATUS status);

}  // namespace ks
