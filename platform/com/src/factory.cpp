// The class factory and the module entry points over a table of classes.
#include <new>

#include "com/module.h"
#include "module_counts.h"

namespace com {

ClassFactory::ClassFactory(const FactoryTemplate& entry) : Unknown("class factory"), entry_(entry) {}

HRESULT ClassFactory::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (object != nullptr && iid == IID_IClassFactory) return answer(object);
  return Unknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IUnknown* created = entry_.create();
  if (created == nullptr) return E_OUTOFMEMORY;
  // The reference taken here keeps the object alive through the query; a refused interface
  // then leaves the object without references, and this release deletes it.
  created->AddRef();
  const HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  change_module_locks(lock ? 1 : -1);
  return S_OK;
}

HRESULT get_class_object(std::span<const FactoryTemplate> classes, REFCLSID clsid, REFIID iid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const FactoryTemplate& entry : classes) {
    if (entry.clsid != clsid) continue;
    auto* factory = new (std::nothrow) ClassFactory(entry);
    if (factory == nullptr) return E_OUTOFMEMORY;
    factory->AddRef();
    const HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT can_unload_now() {
  return module_object_count() == 0 && module_lock_count() == 0 ? S_OK : S_FALSE;
}

}  // namespace com
