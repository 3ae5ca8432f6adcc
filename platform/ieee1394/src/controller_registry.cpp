// Which controller (and which bus FDO) belongs to which machine. Keyed by kernel, so machines in
// one process never see each other's bus.
#include <map>
#include <mutex>

#include "bus_private.h"
#include "kernel/emu/Kernel.h"

namespace ieee1394 {

namespace {

// Per machine, the controller and the bus FDO are set and cleared independently, so an entry may
// hold either pointer alone.
struct Attachment {
  Controller* controller = nullptr;
  BusFdo* fdo = nullptr;
};

struct Registry {
  std::mutex lock;
  std::map<const kern::Kernel*, Attachment> machines;
};

// Function-local static: built on first use and shared by every machine in the process, with the
// mutex guarding the map across all of them.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_controller(kern::Kernel& kernel, Controller* controller) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // operator[] inserts an empty entry for an unseen kernel, and that entry may already hold an FDO
  // from set_bus_fdo.
  Attachment& a = r.machines[&kernel];
  if (a.controller != nullptr)
    kern::verifier_stop("a second 1394 controller registered for one machine");
  a.controller = controller;
}

void unregister_controller(kern::Kernel& kernel) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.machines.find(&kernel);
  if (it == r.machines.end()) return;
  // The FDO must first be cleared with set_bus_fdo(kernel, nullptr) before the controller can go.
  if (it->second.fdo != nullptr)
    kern::verifier_stop("the 1394 controller is unregistered while its bus driver still runs");
  // Erasing drops both pointers, so later lookups for this kernel yield null.
  r.machines.erase(it);
}

Controller* controller_for(kern::Kernel& kernel) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.machines.find(&kernel);
  return it == r.machines.end() ? nullptr : it->second.controller;
}

void set_bus_fdo(kern::Kernel& kernel, BusFdo* fdo) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // Creates the entry if needed; storing null is how the FDO is detached.
  r.machines[&kernel].fdo = fdo;
}

PDEVICE_OBJECT referenced_bus_fdo(kern::Kernel& kernel) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.machines.find(&kernel);
  if (it == r.machines.end() || it->second.fdo == nullptr) return nullptr;
  // The reference is taken while the lock is held, so the device object stays valid after return;
  // each caller must drop it with ObDereferenceObject.
  ObReferenceObject(it->second.fdo->self);
  return it->second.fdo->self;
}

}  // namespace ieee1394
