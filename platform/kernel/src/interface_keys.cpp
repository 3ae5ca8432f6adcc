// The registry key of a device interface: where its friendly name and class identifier live.
// Kernel and user mode name the same key, so SetupAPI's view and the driver's agree.
#include <cstring>

#include "io_private.h"
#include "kernel/emu/Registry.h"
#include "pnp_private.h"

namespace {

// Root of the device class keys. interface_key_path appends the class text, the link as a single
// key name, and then Device Parameters.
constexpr std::u16string_view kDeviceClassesRoot =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr std::u16string_view kKernelLinkPrefix = u"\\??\\";
constexpr std::u16string_view kUserLinkPrefix = u"\\\\?\\";

// Maps the user form to the kernel form and leaves any other string unchanged. For example, a link
// starting with the user prefix gets that prefix replaced by the kernel prefix.
std::u16string kernel_link(std::u16string_view link) {
  if (link.substr(0, kUserLinkPrefix.size()) == kUserLinkPrefix)
    return std::u16string(kKernelLinkPrefix) + std::u16string(link.substr(kUserLinkPrefix.size()));
  return std::u16string(link);
}

}  // namespace

namespace kern {

// Every backslash in the link becomes '#', so the whole link forms one key name under the class
// key, prefix included.
std::u16string interface_key_path(const GUID& interface_class, std::u16string_view kernel_form) {
  std::u16string leaf(kernel_form);
  for (char16_t& c : leaf)
    if (c == u'\\') c = u'#';
  return std::u16string(kDeviceClassesRoot) + guid_text(interface_class, true) + u"\\" + leaf +
         u"\\Device Parameters";
}

}  // namespace kern

// The out handle is cleared before any lookup, so each error path returns a null key.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING link, ACCESS_MASK access, PHANDLE key) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("IoOpenDeviceInterfaceRegistryKey above PASSIVE_LEVEL");
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (link == nullptr || link->Buffer == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  kern::PnpManager::Impl& pnp = kern::current_kernel().pnp().impl();
  const std::u16string name = kernel_link(kern::to_u16(link));
  std::u16string path;
  {
    std::lock_guard guard(pnp.lock);
    // The interface table is keyed by the folded link, so the lookup ignores case.
    auto it = pnp.interfaces.find(kern::pnp_fold(name));
    if (it == pnp.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    path = kern::interface_key_path(it->second.guid, it->second.link);
  }
  // The key is created outside pnp.lock before it is opened, so the first open after registration
  // finds it.
  pnp.kernel.registry().create_key(path);
  // The counted string points into path, which lives until ZwOpenKey returns.
  UNICODE_STRING path_name{USHORT(path.size() * sizeof(WCHAR)),
                           USHORT(path.size() * sizeof(WCHAR)), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path_name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                             nullptr, nullptr);
  return ZwOpenKey(key, access, &attributes);
}
