// Looking up an adapter's subdevices, shared by the application side and the kernel-side clients.
#include "portcls_private.h"

namespace ks::pcl {

bool same_name(std::u16string_view a, std::u16string_view b) {
  // Only ASCII A to Z fold to lower case; other characters must be equal as they are.
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

void visit_subdevices(PDEVICE_OBJECT pdo, const std::function<void(const Subdevice&)>& visit) {
  // The adapter is sought at the top of pdo's stack, referenced until the end; a top device that
  // is no adapter visits nothing.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  if (top == nullptr) return;
  AdapterDevice* adapter = adapter_of(top);
  if (adapter != nullptr) {
    // visit runs with the adapter's mutex held.
    KeWaitForSingleObject(&adapter->lock, Executive, KernelMode, FALSE, nullptr);
    for (ULONG i = 0; i < adapter->subdevice_count; ++i) visit(adapter->subdevices[i]);
    KeReleaseMutex(&adapter->lock, FALSE);
  }
  ObDereferenceObject(top);
}

}  // namespace ks::pcl
