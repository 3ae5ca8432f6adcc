// Bringing device nodes up: identification (IDs, texts, capabilities), the instance path and its
// Enum key, driver binding, AddDevice, START, and the bus relations that lead to new children.
#include <set>

#include "pnp_private.h"

namespace kern {

namespace {

// Instance path: DeviceID\InstanceID when the bus calls the instance ID unique (or the device is
// root-enumerated); otherwise the parent's ParentIdPrefix keeps IDs of different parents apart.
std::u16string instance_path_of(PnpManager::Impl& pnp, const DeviceNode& node) {
  // Root-enumerated or unique IDs give DeviceID\InstanceID. Otherwise the path is
  // DeviceID\Prefix&InstanceID, or DeviceID\Prefix when the instance ID is empty.
  if (node.caps.UniqueID || node.parent == &pnp.root)
    return node.device_id + u"\\" + node.instance_id;
  std::u16string prefix = parent_id_prefix(pnp, *node.parent);
  if (!node.instance_id.empty()) prefix += u"&" + node.instance_id;
  return node.device_id + u"\\" + prefix;
}

// Only the device ID is required; failures of the other queries leave their fields empty. Queries
// go into a local node outside the lock. Under the lock a duplicate instance path stops, and the
// Enum key is written after the lock is released.
bool identify(PnpManager::Impl& pnp, DeviceNode* node) {
  PDEVICE_OBJECT pdo = node->pdo;
  DeviceNode found;  // filled here, copied in under the lock
  std::vector<std::u16string> ids;
  NTSTATUS status = query_id(pdo, BusQueryDeviceID, &ids);
  if (!NT_SUCCESS(status) || ids.empty() || ids[0].empty()) {
    std::lock_guard guard(pnp.lock);
    node->problem = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    return false;
  }
  found.device_id = ids[0];
  query_id(pdo, BusQueryHardwareIDs, &found.hardware_ids);
  query_id(pdo, BusQueryCompatibleIDs, &found.compatible_ids);
  if (NT_SUCCESS(query_id(pdo, BusQueryInstanceID, &ids)) && !ids.empty())
    found.instance_id = ids[0];
  query_text(pdo, DeviceTextDescription, &found.description);
  query_text(pdo, DeviceTextLocationInformation, &found.location);
  query_capabilities(pdo, &found.caps);
  found.has_bus_info = NT_SUCCESS(query_bus_information(pdo, &found.bus_info));
  found.parent = node->parent;
  const std::u16string path = instance_path_of(pnp, found);
  {
    std::lock_guard guard(pnp.lock);
    if (pnp.by_path.contains(pnp_fold(path)))
      verifier_stop("two device nodes with the instance path %s (PDO %p is new)",
                    narrow(path).c_str(), static_cast<void*>(pdo));
    node->device_id = std::move(found.device_id);
    node->instance_id = std::move(found.instance_id);
    node->hardware_ids = std::move(found.hardware_ids);
    node->compatible_ids = std::move(found.compatible_ids);
    node->description = std::move(found.description);
    node->location = std::move(found.location);
    node->caps = found.caps;
    node->has_bus_info = found.has_bus_info;
    node->bus_info = found.bus_info;
    node->instance_path = path;
    node->identified = true;
    pnp.by_path.emplace(pnp_fold(path), node);
  }
  write_enum_key(pnp, *node);
  return true;
}

}  // namespace

void set_state(PnpManager::Impl& pnp, DeviceNode* node, PnpState state) {
  std::lock_guard guard(pnp.lock);
  node->state = state;
}

// Children of the root have depth 0. The node takes its own reference on the PDO and copies the
// installation-wait flag at creation.
DeviceNode* add_node(PnpManager::Impl& pnp, DeviceNode* parent, PDEVICE_OBJECT pdo) {
  auto node = std::make_unique<DeviceNode>();
  node->parent = parent;
  node->pdo = pdo;
  node->depth = parent == &pnp.root ? 0 : parent->depth + 1;
  node->awaits_installation = pnp.wait_for_installation;
  ObReferenceObject(pdo);  // ours until the node goes
  DeviceNode* raw = node.get();
  std::lock_guard guard(pnp.lock);
  pnp.by_pdo.emplace(pdo, raw);
  parent->children.push_back(std::move(node));
  return raw;
}

void bring_up(PnpManager::Impl& pnp, DeviceNode* node) {
  if (identify(pnp, node)) bind_and_start(pnp, node);
}

// Sequence: match, write driver keys unless preinstalled, load, AddDevice, then START. Any failure
// records node->problem and stops. A failed START also removes the stack.
void bind_and_start(PnpManager::Impl& pnp, DeviceNode* node) {
  Service* service = match_service(pnp, *node);
  if (service == nullptr) return;  // present, without a function driver
  if (!node->preinstalled) write_driver_keys(pnp, *node);
  auto fail = [&](NTSTATUS status) {
    std::lock_guard guard(pnp.lock);
    node->problem = status;
  };
  if (!ensure_loaded(pnp, *service)) return fail(service->load_status);
  PDRIVER_ADD_DEVICE add_device = service->driver->DriverExtension->AddDevice;
  if (add_device == nullptr) return fail(STATUS_NOT_SUPPORTED);
  {
    std::lock_guard guard(pnp.lock);
    ++pnp.counters.add_device_calls;
  }
  NTSTATUS status = add_device(service->driver, node->pdo);
  if (!NT_SUCCESS(status)) return fail(status);

  // START is sent with no allocated resources, raw or translated.
  status = send_pnp_irp(
      node->pdo, IRP_MN_START_DEVICE,
      [](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = nullptr;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
      },
      nullptr);
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard guard(pnp.lock);
      ++pnp.counters.start_failures;
      node->problem = status;
    }
    send_remove(pnp, node);  // a stack that failed to start is torn down at once
    return;
  }
  {
    std::lock_guard guard(pnp.lock);
    ++pnp.counters.starts;
    node->problem = STATUS_SUCCESS;
  }
  set_state(pnp, node, PnpState::Started);
  enumerate(pnp, node);
}

// Only started nodes are asked for bus relations, and a failing query means the device is not a
// bus. New PDOs get nodes, a PDO already under another parent stops, and previously reported
// children now absent vanish before new ones are brought up.
void enumerate(PnpManager::Impl& pnp, DeviceNode* node) {
  if (node->state != PnpState::Started) return;
  {
    std::lock_guard guard(pnp.lock);
    ++pnp.counters.enumerations;
  }
  std::vector<PDEVICE_OBJECT> reported;
  if (!NT_SUCCESS(query_bus_relations(node->pdo, &reported))) return;  // not a bus

  std::vector<DeviceNode*> fresh;
  for (PDEVICE_OBJECT pdo : reported) {
    auto it = pnp.by_pdo.find(pdo);
    if (it == pnp.by_pdo.end()) {
      fresh.push_back(add_node(pnp, node, pdo));
    } else if (it->second->parent != node) {
      verifier_stop("PDO %p is reported by two parents", static_cast<void*>(pdo));
    }
  }
  const std::set<PDEVICE_OBJECT> listed(reported.begin(), reported.end());
  std::vector<DeviceNode*> gone;
  for (const auto& child : node->children)
    if (child->reported && !listed.contains(child->pdo)) gone.push_back(child.get());
  // The relations list carries one reference per PDO, and add_node took its own, so the list's
  // references are dropped here.
  for (PDEVICE_OBJECT pdo : reported) ObDereferenceObject(pdo);  // the list's references

  for (DeviceNode* child : gone) vanish(pnp, child);
  for (DeviceNode* child : fresh) bring_up(pnp, child);
}

}  // namespace kern
