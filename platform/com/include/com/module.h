// What a module that serves COM classes exports, and the class factory behind it. The module
// lists its classes in a table and defines the two entry points with C linkage:
//
//   constexpr com::FactoryTemplate kClasses[] = {{"NAME", kClsid, &create}};
//   extern "C" HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** o) {
//     return com::get_class_object(kClasses, c, i, o);
//   }
//   extern "C" HRESULT DllCanUnloadNow() { return com::can_unload_now(); }
#pragma once

#include <span>

#include "com/object.h"

// The entry points, as a loader finds them by name.
extern "C" {
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                 void** object);
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow();
// A self-registering server also writes and removes its registry entries.
__attribute__((visibility("default"))) HRESULT DllRegisterServer();
__attribute__((visibility("default"))) HRESULT DllUnregisterServer();
}
using DllGetClassObjectFunction = HRESULT(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT();
using DllRegisterServerFunction = HRESULT();

namespace com {

struct FactoryTemplate {
  const char* name;
  CLSID clsid;
  // A new object without references yet, or null when there is no memory for it.
  IUnknown* (*create)();
};

// The class object of one table entry. It counts as an object of the module while it lives.
class ClassFactory final : public Unknown<IClassFactory> {
 public:
  explicit ClassFactory(const FactoryTemplate& entry);

  // No aggregation (CLASS_E_NOAGGREGATION with an outer object).
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  const FactoryTemplate& entry_;
};

// DllGetClassObject over `classes`: the factory of the entry for `clsid`, asked for `iid`
// (IUnknown or IClassFactory); CLASS_E_CLASSNOTAVAILABLE for a class not in the table.
HRESULT get_class_object(std::span<const FactoryTemplate> classes, REFCLSID clsid, REFIID iid,
                         void** object);
// DllCanUnloadNow: S_OK when no object of the module is alive and no lock is held, else S_FALSE.
HRESULT can_unload_now();

}  // namespace com
