// Taking device nodes down: vanished from their bus, surprise-removed, removed in order, and
// everything at shutdown. Children always go before their parent; a REMOVE that follows a
// SURPRISE_REMOVAL waits for the last open handle on its stack.
#include <cstdio>

#include "kernel/emu/Io.h"
#include "pnp_private.h"

namespace kern {

namespace {

void post_order(DeviceNode* node, std::vector<DeviceNode*>* out) {
  for (const auto& child : node->children) post_order(child.get(), out);
  out->push_back(node);
}

size_t open_handles(PnpManager::Impl& pnp, DeviceNode* node) {
  return pnp.kernel.io().open_count(node->pdo);
}

void mark_pending(PnpManager::Impl& pnp, DeviceNode* node, bool wait_for_handles) {
  std::lock_guard guard(pnp.lock);
  node->remove_pending = true;
  node->wait_for_handles = wait_for_handles;
}

void unreport(PnpManager::Impl& pnp, DeviceNode* node) {
  std::lock_guard guard(pnp.lock);
  node->reported = false;
}

void send_surprise_removal(PnpManager::Impl& pnp, DeviceNode* node) {
  send_pnp_irp(node->pdo, IRP_MN_SURPRISE_REMOVAL, {}, nullptr);
  {
    std::lock_guard guard(pnp.lock);
    ++pnp.counters.surprise_removals;
  }
  set_state(pnp, node, PnpState::SurpriseRemoved);
  mark_pending(pnp, node, true);
}

// Drops a node that has had its final REMOVE: the tree forgets it and our PDO reference goes.
void delete_node(PnpManager::Impl& pnp, DeviceNode* node) {
  if (!node->children.empty())
    verifier_stop("device node %s deleted before its children",
                  narrow(node->instance_path).c_str());
  interfaces_device_removed(pnp, *node, true);
  PDEVICE_OBJECT pdo = node->pdo;
  {
    std::lock_guard guard(pnp.lock);
    pnp.by_pdo.erase(pdo);
    if (node->identified) pnp.by_path.erase(pnp_fold(node->instance_path));
    auto& siblings = node->parent->children;
    std::erase_if(siblings, [node](const auto& p) { return p.get() == node; });
  }
  ObDereferenceObject(pdo);
}

}  // namespace

void send_remove(PnpManager::Impl& pnp, DeviceNode* node) {
  std::vector<PDEVICE_OBJECT> stack;
  for (PDEVICE_OBJECT d = node->pdo; d; d = d->AttachedDevice) stack.push_back(d);
  send_pnp_irp(node->pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
  {
    std::lock_guard guard(pnp.lock);
    ++pnp.counters.removes;
    node->state = PnpState::Removed;
    node->remove_pending = false;
    node->wait_for_handles = false;
    for (PDEVICE_OBJECT d : stack) pnp.device_power.erase(d);
  }
  interfaces_device_removed(pnp, *node, false);
}

void finish_removals(PnpManager::Impl& pnp) {
  for (bool progress = true; progress;) {
    progress = false;
    std::vector<DeviceNode*> order;
    for (const auto& child : pnp.root.children) post_order(child.get(), &order);
    for (DeviceNode* node : order) {
      if (!node->remove_pending || !node->children.empty()) continue;
      if (node->wait_for_handles && open_handles(pnp, node) != 0) continue;
      send_remove(pnp, node);
      if (!node->reported) delete_node(pnp, node);
      progress = true;
      break;  // the tree changed: walk it again
    }
  }
}

void vanish(PnpManager::Impl& pnp, DeviceNode* node) {
  std::vector<DeviceNode*> order;
  post_order(node, &order);
  for (DeviceNode* n : order) {
    unreport(pnp, n);
    if (n->remove_pending) continue;  // already on its way out
    if (n->state == PnpState::Started || n->state == PnpState::QueryRemoved)
      send_surprise_removal(pnp, n);
    else
      mark_pending(pnp, n, false);  // never started, or its stack is already gone
  }
  finish_removals(pnp);
}

void surprise(PnpManager::Impl& pnp, DeviceNode* node) {
  std::vector<DeviceNode*> order;
  post_order(node, &order);
  for (DeviceNode* n : order) {
    if (n != node) unreport(pnp, n);  // their bus is the stack going away
    if (n->remove_pending) continue;
    if (n->state == PnpState::Removed) {
      if (n != node) mark_pending(pnp, n, false);
      continue;
    }
    send_surprise_removal(pnp, n);
  }
  finish_removals(pnp);
}

bool orderly_removal(PnpManager::Impl& pnp, DeviceNode* node) {
  if (node->state == PnpState::Removed || node->state == PnpState::SurpriseRemoved) return false;
  std::vector<DeviceNode*> order;
  post_order(node, &order);
  struct Queried {
    DeviceNode* node;
    PnpState previous;
  };
  std::vector<Queried> queried;
  bool vetoed = false;
  for (DeviceNode* n : order) {
    if (n->remove_pending || n->state == PnpState::Removed) continue;
    {
      std::lock_guard guard(pnp.lock);
      ++pnp.counters.query_removes;
    }
    queried.push_back({n, n->state});  // a stack that fails gets CANCEL_REMOVE too
    if (!NT_SUCCESS(send_pnp_irp(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr))) {
      vetoed = true;
      break;
    }
    set_state(pnp, n, PnpState::QueryRemoved);
  }
  // Open handles veto here, once every stack has agreed: the drivers need not count them, as
  // the platform itself refuses to remove a device that is still open.
  for (size_t i = 0; !vetoed && i < order.size(); ++i) vetoed = open_handles(pnp, order[i]) != 0;
  if (vetoed) {
    {
      std::lock_guard guard(pnp.lock);
      ++pnp.counters.vetoes;
    }
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
      send_pnp_irp(it->node->pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {}, nullptr);
      set_state(pnp, it->node, it->previous);
    }
    return true;
  }
  for (DeviceNode* n : order) {
    if (n != node) unreport(pnp, n);  // their bus is the stack going away
    if (!n->remove_pending) mark_pending(pnp, n, false);
  }
  finish_removals(pnp);
  return false;
}

void remove_everything(PnpManager::Impl& pnp) {
  std::vector<DeviceNode*> roots;
  for (const auto& child : pnp.root.children) roots.push_back(child.get());
  // As if the root bus lost every device: SURPRISE_REMOVAL, then REMOVE once unopened.
  for (DeviceNode* node : roots) {
    if (node->reported) unreport_root_pdo(node->pdo);
    vanish(pnp, node);
  }
  std::vector<DeviceNode*> left;
  for (const auto& child : pnp.root.children) post_order(child.get(), &left);
  for (DeviceNode* node : left)
    if (node->children.empty())
      std::fprintf(stderr, "PnP shutdown: %s still has %zu open handle(s); its stack is kept\n",
                   narrow(node->instance_path).c_str(), open_handles(pnp, node));
}

}  // namespace kern
