// Interface arrival and removal notices for user mode. They are queued in the order the states
// changed and delivered on the PnP thread, as the platform's user-mode side gets them later too,
// never inside the driver's call.
#include "pnp_private.h"

namespace kern {

namespace {

void deliver_notices(PnpManager::Impl& pnp) {
  for (;;) {
    InterfaceNotice notice;
    std::vector<PnpManager::InterfaceListener> listeners;
    {
      std::lock_guard guard(pnp.lock);
      if (pnp.notices.empty()) return;
      notice = std::move(pnp.notices.front());
      pnp.notices.pop_front();
      for (const auto& [id, listener] : pnp.listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener(notice);
  }
}

}  // namespace

bool queue_notice_locked(PnpManager::Impl& pnp, const InterfaceRecord& record, bool arrived) {
  ++pnp.counters.interface_notices;
  pnp.notices.push_back({record.guid, record.link, user_link_of(record.link), arrived});
  return pnp.notices.size() == 1;  // a delivery job is already on its way otherwise
}

void post_notice_delivery(PnpManager::Impl& pnp) {
  pnp.post([&pnp] { deliver_notices(pnp); });
}

uint64_t PnpManager::subscribe(InterfaceListener listener) {
  std::lock_guard guard(impl_->lock);
  const uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::move(listener));
  return id;
}

void PnpManager::unsubscribe(uint64_t subscription) {
  std::lock_guard guard(impl_->lock);
  impl_->listeners.erase(subscription);
}

}  // namespace kern
