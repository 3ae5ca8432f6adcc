// What the stub miniports of the port tests share: objects in pool under their stub's tag, freed
// at their last Release; the records they append under their script's lock; and a miniport's
// common part: IUnknown and IMiniport, its one description, no intersection of its own, and the
// port and service group it keeps from Init.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "ks/portcls.h"

namespace ks_test {

// A `T` in `pool` under `tag`; null when the pool has none.
template <typename T, typename... Args>
T* tagged_new(ULONG tag, POOL_TYPE pool, Args&&... args) {
  void* memory = ExAllocatePoolWithTag(pool, sizeof(T), tag);
  return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

// Counts one reference of `object` down; the last one destroys it and frees it under `tag`.
template <typename T>
ULONG release_tagged(T* object, std::atomic<LONG>& references, ULONG tag) {
  const LONG left = --references;
  if (left == 0) {
    object->~T();
    ExFreePoolWithTag(object, tag);
  }
  return ULONG(left);
}

// Appends `value` to one of a script's records; any IRQL, any thread.
template <typename T, typename V>
void record(std::mutex& lock, std::vector<T>& records, V&& value) {
  std::lock_guard guard(lock);
  records.push_back(std::forward<V>(value));
}

// `Derived` is the stub, `Interface` its miniport interface (answered for `iid` too), `Port` the
// port interface its Init receives.
template <typename Derived, typename Interface, typename Port>
class StubMiniportBase : public Interface {
 public:
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == *iid_) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override {
    return release_tagged(static_cast<Derived*>(this), references_, tag_);
  }
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    *description = description_;
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                 PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }

 protected:
  StubMiniportBase(const GUID& iid, ULONG tag, PPCFILTER_DESCRIPTOR description)
      : iid_(&iid), tag_(tag), description_(description) {}
  ~StubMiniportBase() {
    if (group_ != nullptr) group_->Release();
    if (port_ != nullptr) port_->Release();
  }
  StubMiniportBase(const StubMiniportBase&) = delete;
  StubMiniportBase& operator=(const StubMiniportBase&) = delete;

  // Init's part: makes the miniport's service group and keeps `port` (referenced).
  NTSTATUS keep_port(Port port) {
    const NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
    if (!NT_SUCCESS(status)) return status;
    port->AddRef();
    port_ = port;
    return STATUS_SUCCESS;
  }

  Port port_ = nullptr;
  PSERVICEGROUP group_ = nullptr;

 private:
  std::atomic<LONG> references_{1};
  const GUID* iid_;
  ULONG tag_;
  PPCFILTER_DESCRIPTOR description_;
};

}  // namespace ks_test
