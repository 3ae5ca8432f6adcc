// Service groups: a set of sinks that one service request reaches.
#include "portcls_private.h"

namespace ks::pcl {

namespace {

constexpr ULONG kMaxMembers = 16;

class ServiceGroup final : public IServiceGroup {
 public:
  ServiceGroup() { KeInitializeSpinLock(&lock_); }
  NTSTATUS QueryInterface(REFGUID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
      *object = static_cast<IServiceGroup*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ULONG(++references_); }
  ULONG Release() override {
    const LONG left = --references_;
    if (left == 0) pool_delete(this, kPoolTag);
    return ULONG(left);
  }
  // Members are called outside the lock, from a snapshot; a member removes itself at PASSIVE
  // level only after the DPCs that might call it have run.
  void RequestService() override {
    PSERVICESINK snapshot[kMaxMembers];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Because the snapshot is taken first, each member's RequestService runs without the spin lock
    // held and may itself add or remove members of this group.
    for (ULONG i = 0; i < count_; ++i) snapshot[count++] = members_[i];
    KeReleaseSpinLock(&lock_, irql);
    for (ULONG i = 0; i < count; ++i) snapshot[i]->RequestService();
  }
  NTSTATUS AddMember(PSERVICESINK sink) override {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool room = count_ < kMaxMembers;
    // Members are not checked for duplicates. A seventeenth add fails with INSUFFICIENT_RESOURCES
    // and changes nothing.
    if (room) members_[count_++] = sink;
    KeReleaseSpinLock(&lock_, irql);
    return room ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  void RemoveMember(PSERVICESINK sink) override {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (ULONG i = 0; i < count_; ++i)
      if (members_[i] == sink) members_[i--] = members_[--count_];
    KeReleaseSpinLock(&lock_, irql);
  }

 private:
  std::atomic<LONG> references_{1};
  KSPIN_LOCK lock_;
  PSERVICESINK members_[kMaxMembers] = {};
  ULONG count_ = 0;
};

}  // namespace

}  // namespace ks::pcl

// The outer unknown is ignored; the group starts with the single reference that *group holds.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* group, PUNKNOWN) {
  if (group == nullptr) return STATUS_INVALID_PARAMETER;
  *group = ks::pcl::pool_new<ks::pcl::ServiceGroup>(ks::pcl::kPoolTag);
  return *group == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
