// The driver database: installed drivers, matching by hardware and compatible ID, loading on
// first use, AddDevice on request, and unloading at shutdown.
#include <algorithm>
#include <cstdio>

#include "io_private.h"
#include "kernel/emu/Registry.h"
#include "pnp_private.h"

namespace kern {

// Case-insensitive match via pnp_fold, with each char widened one to one. The size comparison
// skips folding for names of different length.
Service* find_service(PnpManager::Impl& pnp, std::string_view name) {
  for (auto& service : pnp.services)
    if (service->name.size() == name.size() &&
        pnp_fold(std::u16string(service->name.begin(), service->name.end())) ==
            pnp_fold(std::u16string(name.begin(), name.end())))
      return service.get();
  return nullptr;
}

namespace {

// Installed IDs are folded at install time, so only the query is folded here. The first service in
// install order that claims the ID wins.
Service* service_for_id(PnpManager::Impl& pnp, std::u16string_view id) {
  const std::u16string folded = pnp_fold(id);
  for (auto& service : pnp.services)
    for (const std::u16string& claimed : service->ids)
      if (claimed == folded) return service.get();
  return nullptr;
}

// A driver may only go once nothing of it is left: no device object, live or still referenced.
bool has_device_objects(PnpManager::Impl& pnp, PDRIVER_OBJECT driver) {
  IoManager::State& io = pnp.kernel.io().state();
  std::lock_guard guard(io.lock);
  IoManager::State::Driver* record = io.find_driver_locked(driver);
  // Either a device still on the driver's list or one the I/O manager still counts as live keeps
  // the driver loaded.
  return driver->DeviceObject != nullptr || (record && record->live_devices != 0);
}

// A driver already unloaded elsewhere is skipped, and one that still has devices is reported on
// stderr and left loaded.
void unload_if_empty(PnpManager::Impl& pnp, PDRIVER_OBJECT driver, const std::string& name) {
  const std::vector<PDRIVER_OBJECT> loaded = pnp.kernel.io().loaded_drivers();
  if (std::find(loaded.begin(), loaded.end(), driver) == loaded.end())
    return;  // unloaded by its owner
  if (has_device_objects(pnp, driver)) {
    std::fprintf(stderr, "PnP shutdown: driver %s still has device objects; left loaded\n",
                 name.c_str());
    return;
  }
  pnp.kernel.io().unload_driver(driver);
}

}  // namespace

// A preinstalled binding wins, using the first hardware ID or else the device ID. A node created
// while installation was awaited gets no ID match. Otherwise hardware IDs are tried before
// compatible IDs, each list in order.
Service* match_service(PnpManager::Impl& pnp, DeviceNode& node) {
  std::u16string driver_key;
  if (Service* service = preinstalled_service(pnp, node, &driver_key)) {
    std::lock_guard guard(pnp.lock);
    node.service = service;
    node.matching_id = node.hardware_ids.empty() ? node.device_id : node.hardware_ids.front();
    node.driver_key = driver_key;
    node.preinstalled = true;
    return service;
  }
  if (node.awaits_installation) return nullptr;  // the new-hardware wizard has not run
  for (const auto* ids : {&node.hardware_ids, &node.compatible_ids}) {
    for (const std::u16string& id : *ids) {
      if (Service* service = service_for_id(pnp, id)) {
        std::lock_guard guard(pnp.lock);
        node.service = service;
        node.matching_id = id;
        return service;
      }
    }
  }
  return nullptr;
}

// Loading is tried once. A failure is kept in load_status and returned by later callers without a
// retry.
bool ensure_loaded(PnpManager::Impl& pnp, Service& service) {
  if (service.driver) return true;
  if (service.load_tried) return false;
  service.load_tried = true;
  PDRIVER_OBJECT driver = nullptr;
  service.load_status =
      pnp.kernel.io().load_driver(service.name, service.entry, service.key_path, &driver);
  if (!NT_SUCCESS(service.load_status)) return false;
  std::lock_guard guard(pnp.lock);
  service.driver = driver;
  ++pnp.counters.drivers_loaded;
  return true;
}

// Each service's driver pointer is cleared even when the driver is left loaded, so no later lookup
// reuses it.
void unload_drivers(PnpManager::Impl& pnp) {
  for (auto& service : pnp.services) {
    if (service->driver == nullptr) continue;
    unload_if_empty(pnp, service->driver, service->name);
    service->driver = nullptr;
  }
  if (pnp.root_driver) unload_if_empty(pnp, pnp.root_driver, "PnpManager");
  pnp.root_driver = nullptr;
}

void PnpManager::set_new_devices_wait_for_installation(bool wait) {
  // run_sync performs the assignment on the PnP manager's side. The flag affects only nodes
  // created afterwards, because add_node copies it.
  impl_->run_sync([&] { impl_->wait_for_installation = wait; });
}

// Names that are empty, contain a backslash, or lack an entry point are rejected before anything
// is recorded. A duplicate name, compared case-insensitively, yields a collision.
NTSTATUS PnpManager::install_driver(const std::string& service_name, PDRIVER_INITIALIZE entry,
                                    std::vector<std::u16string> ids, DriverInstallOptions options) {
  if (service_name.empty() || service_name.find('\\') != std::string::npos || entry == nullptr)
    return STATUS_INVALID_PARAMETER;
  Impl& pnp = *impl_;
  NTSTATUS status = STATUS_SUCCESS;
  pnp.run_sync([&] {
    if (find_service(pnp, service_name)) {
      status = STATUS_OBJECT_NAME_COLLISION;
      return;
    }
    auto service = std::make_unique<Service>();
    service->name = service_name;
    service->entry = entry;
    for (const std::u16string& id : ids) service->ids.push_back(pnp_fold(id));
    service->options = std::move(options);
    service->key_path = pnp.kernel.registry().create_service_key(service_name);
    // Each install takes the next number from next_inf, so INF names are never reused within one
    // manager.
    const std::string inf = "oem" + std::to_string(pnp.next_inf++) + ".inf";
    service->inf_path.assign(inf.begin(), inf.end());
    pnp.services.push_back(std::move(service));

    // Devices that arrived before their driver was installed get it now.
    std::vector<DeviceNode*> waiting;
    // Waiting nodes are gathered first and bound afterwards, because bind_and_start can enumerate
    // and add children to the tree being walked.
    std::vector<DeviceNode*> pending{&pnp.root};
    while (!pending.empty()) {
      DeviceNode* node = pending.back();
      pending.pop_back();
      for (const auto& child : node->children) pending.push_back(child.get());
      if (node != &pnp.root && node->identified && node->service == nullptr && node->reported &&
          node->state == PnpState::Added)
        waiting.push_back(node);
    }
    for (DeviceNode* node : waiting) bind_and_start(pnp, node);
  });
  return status;
}

// Loads the driver on first use, like bind_and_start, but calls AddDevice for a caller-supplied
// PDO without creating a node or sending START.
NTSTATUS PnpManager::call_add_device(const std::string& service_name, PDEVICE_OBJECT pdo) {
  Impl& pnp = *impl_;
  NTSTATUS status = STATUS_SUCCESS;
  pnp.run_sync([&] {
    Service* service = find_service(pnp, service_name);
    if (service == nullptr) {
      status = STATUS_OBJECT_NAME_NOT_FOUND;
      return;
    }
    if (!ensure_loaded(pnp, *service)) {
      status = service->load_status;
      return;
    }
    PDRIVER_ADD_DEVICE add_device = service->driver->DriverExtension->AddDevice;
    if (add_device == nullptr) {
      status = STATUS_NOT_SUPPORTED;
      return;
    }
    {
      std::lock_guard guard(pnp.lock);
      ++pnp.counters.add_device_calls;
    }
    status = add_device(service->driver, pdo);
  });
  return status;
}

}  // namespace kern
