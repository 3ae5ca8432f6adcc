// Device interfaces: registration, enable and disable, lists by class and device, and the
// resolver that lets ZwCreateFile and CreateFile open an interface link.
#include <cstring>

#include "io_private.h"
#include "pnp_private.h"

namespace kern {

namespace {

// Kernel and user prefixes. kernel_form maps the second to the first.
constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";

// Drivers pass the kernel form; accept the user form too.
std::u16string kernel_form(std::u16string_view link) {
  if (link.substr(0, kUserPrefix.size()) == kUserPrefix)
    return std::u16string(kKernelPrefix) + std::u16string(link.substr(kUserPrefix.size()));
  return std::u16string(link);
}

// The search for a backslash starts after the prefix, so the prefix's own backslashes are skipped.
// Given a link with a reference string, it returns only the base; with no further backslash it
// returns the whole path.
std::u16string first_component(std::u16string_view path) {
  const size_t end = path.find(u'\\', kKernelPrefix.size());
  return std::u16string(path.substr(0, end));
}

}  // namespace

// Disables every enabled interface of the device's instance and queues a removal notice for each.
// Delivery is posted once, after pnp.lock is released, and only when the queue went from empty to
// non-empty. With forget_pdo set, the records lose their PDO, so later enables fail with
// STATUS_NO_SUCH_DEVICE and the resolver skips them.
void interfaces_device_removed(PnpManager::Impl& pnp, const DeviceNode& node, bool forget_pdo) {
  if (!node.identified) return;
  bool deliver = false;
  {
    std::lock_guard guard(pnp.lock);
    const std::u16string instance = pnp_fold(node.instance_path);
    for (auto& [key, record] : pnp.interfaces) {
      if (pnp_fold(record.instance_path) != instance) continue;
      if (record.enabled) {
        record.enabled = false;
        deliver |= queue_notice_locked(pnp, record, false);
      }
      if (forget_pdo) record.pdo = nullptr;
    }
  }
  if (deliver) post_notice_delivery(pnp);
}

// Matches on the folded base only, so the reference string and anything after it go back in
// remaining. The PDO is referenced under pnp.lock, and the caller owns that reference.
bool resolve_interface_link(PnpManager::Impl& pnp, std::u16string_view path, PDEVICE_OBJECT* device,
                            std::u16string* remaining) {
  const std::u16string base = pnp_fold(first_component(path));
  std::lock_guard guard(pnp.lock);
  for (const auto& [key, record] : pnp.interfaces) {
    if (!record.enabled || record.pdo == nullptr || pnp_fold(record.base) != base) continue;
    ObReferenceObject(record.pdo);
    *device = record.pdo;
    *remaining = std::u16string(path.substr(base.size()));
    return true;
  }
  return false;
}

// A null class lists every class. The PDO in each entry is copied without a reference.
std::vector<InterfaceInfo> PnpManager::interfaces(const GUID* interface_class,
                                                  bool include_inactive) const {
  std::vector<InterfaceInfo> out;
  std::lock_guard guard(impl_->lock);
  for (const auto& [key, r] : impl_->interfaces) {
    if (interface_class && !(r.guid == *interface_class)) continue;
    if (!include_inactive && !r.enabled) continue;
    out.push_back(
        {r.guid, r.link, user_link_of(r.link), r.instance_path, r.reference, r.enabled, r.pdo});
  }
  return out;
}

// times 0 means the failure lasts until it is cleared. Example: with times 2, the first call
// leaves 1, the second reaches 0 and resets the status, and the third call succeeds.
void PnpManager::fail_get_interfaces(NTSTATUS status, uint32_t times) {
  std::lock_guard guard(impl_->lock);
  impl_->list_failure = status;
  impl_->list_failures_left = times;
}

void PnpManager::clear_get_interfaces_failure() {
  fail_get_interfaces(STATUS_SUCCESS, 0);
}

}  // namespace kern

using kern::pnp_fold;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* guid, PUNICODE_STRING reference,
                                   PUNICODE_STRING link_out) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoRegisterDeviceInterface above PASSIVE_LEVEL");
  *link_out = UNICODE_STRING{0, 0, nullptr};
  kern::PnpManager::Impl& pnp = kern::pnp_of(pdo);
  std::u16string instance;
  {
    std::lock_guard guard(pnp.lock);
    auto it = pnp.by_pdo.find(pdo);
    if (it == pnp.by_pdo.end() || !it->second->identified) return STATUS_INVALID_DEVICE_REQUEST;
    instance = it->second->instance_path;
  }
  const std::u16string ref = kern::to_u16(reference);
  // The link is the kernel prefix, then the instance path, '#' and the class text. Every backslash
  // after the prefix becomes '#', so the base is one path component.
  std::u16string base =
      std::u16string(kern::kKernelPrefix) + instance + u"#" + kern::guid_text(*guid, false);
  for (size_t i = kern::kKernelPrefix.size(); i < base.size(); ++i)
    if (base[i] == u'\\') base[i] = u'#';
  const std::u16string link = ref.empty() ? base : base + u"\\" + ref;
  {
    std::lock_guard guard(pnp.lock);
    // Registering again under the same folded link keeps the existing record's fields and state,
    // and only the PDO is replaced.
    auto [it, inserted] = pnp.interfaces.try_emplace(pnp_fold(link));
    kern::InterfaceRecord& record = it->second;
    if (inserted) {
      record.guid = *guid;
      record.link = link;
      record.base = base;
      record.reference = ref;
      record.instance_path = instance;
    }
    record.pdo = pdo;  // a later PDO of the same instance takes the record over
  }
  const size_t bytes = link.size() * sizeof(WCHAR);
  link_out->Buffer = kern::pool_string(link, kRtlStringPoolTag);
  if (link_out->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  link_out->Length = USHORT(bytes);
  // MaximumLength leaves room for one WCHAR past Length.
  link_out->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link, BOOLEAN enable) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoSetDeviceInterfaceState above PASSIVE_LEVEL");
  kern::PnpManager::Impl& pnp = kern::current_kernel().pnp().impl();
  const std::u16string name = kern::kernel_form(kern::to_u16(link));
  bool deliver = false;
  {
    std::lock_guard guard(pnp.lock);
    auto it = pnp.interfaces.find(pnp_fold(name));
    if (it == pnp.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    kern::InterfaceRecord& record = it->second;
    // Enabling an enabled link returns STATUS_OBJECT_NAME_EXISTS, and disabling a disabled one
    // returns STATUS_OBJECT_NAME_NOT_FOUND. In both cases no notice is queued.
    if (enable) {
      if (record.enabled) return STATUS_OBJECT_NAME_EXISTS;
      if (record.pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    } else if (!record.enabled) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    record.enabled = enable != FALSE;
    deliver = kern::queue_notice_locked(pnp, record, record.enabled);
  }
  if (deliver) kern::post_notice_delivery(pnp);
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* guid, PDEVICE_OBJECT pdo, ULONG flags, PWSTR* list) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoGetDeviceInterfaces above PASSIVE_LEVEL");
  *list = nullptr;
  kern::PnpManager::Impl& pnp = pdo ? kern::pnp_of(pdo) : kern::current_kernel().pnp().impl();
  std::u16string joined;
  {
    std::lock_guard guard(pnp.lock);
    // An injected failure is returned before the PDO is checked, whatever the arguments are.
    if (pnp.list_failure != STATUS_SUCCESS) {
      const NTSTATUS status = pnp.list_failure;
      if (pnp.list_failures_left != 0 && --pnp.list_failures_left == 0)
        pnp.list_failure = STATUS_SUCCESS;
      return status;
    }
    std::u16string instance;
    if (pdo) {
      auto it = pnp.by_pdo.find(pdo);
      if (it == pnp.by_pdo.end() || !it->second->identified) return STATUS_INVALID_DEVICE_REQUEST;
      instance = pnp_fold(it->second->instance_path);
    }
    const bool include_inactive = (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0;
    for (const auto& [key, record] : pnp.interfaces) {
      if (!(record.guid == *guid) || (!include_inactive && !record.enabled)) continue;
      if (pdo && pnp_fold(record.instance_path) != instance) continue;
      // Links are separated by a single zero character. With no match, joined stays empty.
      if (!joined.empty()) joined.push_back(0);
      joined += record.link;
    }
  }
  *list = kern::pool_string(joined, kern::kPnpTag, true);
  return *list ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
