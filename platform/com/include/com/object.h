// The base of the objects a module serves: a reference count of the object's own and a place in
// the module's object count, which decides whether the module may be unloaded.
#pragma once

#include <atomic>

#include "com/base.h"

namespace com {

// Objects of this module alive now, and locks held through IClassFactory::LockServer. Every
// module (and the executable) that links this library counts its own: the counters are hidden
// symbols, so a module never binds them to a copy exported by the executable that loads it.
LONG module_object_count();
LONG module_lock_count();

class Object {
 public:
  explicit Object(const char* name);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const char* name() const { return name_; }

  // The object's own count (non-delegating: objects are never aggregated, so the object is
  // always its own owner). The final release deletes the object.
  ULONG NonDelegatingAddRef();
  ULONG NonDelegatingRelease();

 private:
  const char* name_;
  std::atomic<ULONG> references_{0};
};

// IUnknown of an object that implements `Interface`, over Object's count. A derived class
// answers its own identifiers in NonDelegatingQueryInterface and passes the rest on to this one.
template <typename Interface>
class Unknown : public Interface, public Object {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return NonDelegatingQueryInterface(iid, object);
  }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }

 protected:
  explicit Unknown(const char* name) : Object(name) {}

  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) return answer(object);
    *object = nullptr;
    return E_NOINTERFACE;
  }

  // Hands out this object's interface with a reference added.
  HRESULT answer(void** object) {
    Interface* itf = this;
    *object = itf;
    NonDelegatingAddRef();
    return S_OK;
  }
};

}  // namespace com
