// IRP cancellation and the cancel spin lock (one per machine).
#include "io_private.h"

void IoAcquireCancelSpinLock(PKIRQL irql) {
  KeAcquireSpinLock(&kern::io_state().cancel_lock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  KeReleaseSpinLock(&kern::io_state().cancel_lock, irql);
}

// Marks the IRP cancelled and, when it has a cancel routine, takes the routine away and calls it
// with the cancel spin lock held; the routine releases the lock (with Irp->CancelIrql).
BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  return kern::cancel_irp_locked(irp, irql);
}

BOOLEAN kern::cancel_irp_locked(PIRP irp, KIRQL irql) {
  irp->Cancel = TRUE;
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  if (__atomic_load_n(&kern::io_state().cancel_lock, __ATOMIC_RELAXED) ==
      reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()))
    kern::verifier_stop("cancel routine %p returned holding the cancel spin lock",
                        reinterpret_cast<void*>(routine));
  return TRUE;
}
