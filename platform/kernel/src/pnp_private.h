// Internals of the PnP manager shared by its source files: the device tree, the driver database,
// interface records and the PnP thread's job queue.
//
// Locking: `lock` guards everything below and is held only briefly, never across a call into a
// driver, the registry or a platform wait. Only the PnP thread changes the tree (nodes, their
// fields, the maps); it changes them under the lock and may read them without it. Other threads
// read under the lock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"
#include "kernel/emu/LendingMutex.h"

namespace kern {

// One installed driver.
struct Service {
  std::string name;
  PDRIVER_INITIALIZE entry = nullptr;
  std::vector<std::u16string> ids;  // folded
  DriverInstallOptions options;
  std::u16string key_path;  // as DriverEntry receives it
  std::u16string inf_path;  // "oemN.inf"
  PDRIVER_OBJECT driver = nullptr;
  bool load_tried = false;  // DriverEntry runs once; a failed load is not retried
  NTSTATUS load_status = STATUS_SUCCESS;
};

struct DeviceNode {
  DeviceNode* parent = nullptr;
  std::vector<std::unique_ptr<DeviceNode>> children;
  PDEVICE_OBJECT pdo = nullptr;  // referenced by the PnP manager until the node goes
  size_t depth = 0;

  bool identified = false;  // IDs queried and the instance path registered
  std::u16string device_id, instance_id, instance_path;
  std::vector<std::u16string> hardware_ids, compatible_ids;
  std::u16string description, location;
  DEVICE_CAPABILITIES caps{};
  bool has_bus_info = false;
  PNP_BUS_INFORMATION bus_info{};

  PnpState state = PnpState::Added;
  DEVICE_POWER_STATE power = PowerDeviceUnspecified;  // last PoSetPowerState within the stack
  Service* service = nullptr;
  std::u16string matching_id;
  std::u16string driver_key;  // "{GUID}\NNNN" under Control\Class
  bool preinstalled = false;  // bound by the record in its Enum key, whose driver key it keeps
  bool awaits_installation = false;  // enumerated while new devices wait for installation
  NTSTATUS problem = STATUS_SUCCESS;

  bool reported = true;           // in the parent's last bus relations
  bool remove_pending = false;    // the final REMOVE is still to be sent
  bool wait_for_handles = false;  // ...and only once the stack has no open handle
};

struct InterfaceRecord {
  GUID guid;
  std::u16string link;  // "\??\<instance#>#{guid}[\ref]"
  std::u16string base;  // the first component, "\??\<instance#>#{guid}"
  std::u16string reference;
  std::u16string instance_path;
  PDEVICE_OBJECT pdo = nullptr;  // null once the device was removed
  bool enabled = false;
};

struct PnpManager::Impl {
  explicit Impl(Kernel& k) : kernel(k) {}

  Kernel& kernel;
  mutable kern::LendingMutex lock;

  // ---- device tree -------------------------------------------------------------------------
  DeviceNode root;  // no PDO: the parent of root-enumerated devices
  std::unordered_map<PDEVICE_OBJECT, DeviceNode*> by_pdo;
  std::map<std::u16string, DeviceNode*> by_path;  // folded instance path
  PDRIVER_OBJECT root_driver = nullptr;
  std::map<std::u16string, uint32_t> root_instances;  // folded device ID -> next instance number
  std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> device_power;  // for PoSetPowerState's answer

  // ---- drivers -----------------------------------------------------------------------------
  std::vector<std::unique_ptr<Service>> services;
  uint32_t next_inf = 0;
  bool wait_for_installation = false;  // see PnpManager::set_new_devices_wait_for_installation

  // ---- interfaces --------------------------------------------------------------------------
  std::map<std::u16string, InterfaceRecord> interfaces;  // folded link
  std::map<uint64_t, InterfaceListener> listeners;
  std::deque<InterfaceNotice> notices;  // raised, not yet delivered
  uint64_t next_listener = 1;
  NTSTATUS list_failure = STATUS_SUCCESS;
  uint32_t list_failures_left = 0;  // 0 with a failure status: until cleared

  PnpCounters counters;

  // ---- the PnP thread ----------------------------------------------------------------------
  PKTHREAD thread = nullptr;
  std::deque<std::function<void()>> jobs;
  KEVENT work_ready{};  // synchronization event: a job was queued
  KEVENT idle{};        // notification event: queue empty and no job running
  bool stopping = false;
  bool stopped = false;

  // Queues `job` for the PnP thread; any thread, up to DISPATCH_LEVEL. Dropped after shutdown.
  void post(std::function<void()> job);
  // Runs `job` on the PnP thread and waits for it (inline when already there).
  void run_sync(const std::function<void()>& job);
  bool on_pnp_thread() const;
};

PnpManager::Impl& pnp_of(const void* object);  // of the kernel that made `object`

// ---- names and text (pnp_text.cpp) -------------------------------------------------------------
std::u16string pnp_fold(std::u16string_view text);
std::u16string guid_text(const GUID& guid, bool upper);
// The registry path of an interface's key (interface_keys.cpp): under DeviceClasses, the class in
// upper case, then the kernel-form link with every '\' as '#', then "Device Parameters".
std::u16string interface_key_path(const GUID& interface_class, std::u16string_view kernel_form);
std::vector<std::u16string> parse_multi_sz(const WCHAR* list);
std::vector<uint8_t> multi_sz_bytes(const std::vector<std::u16string>& strings);
std::vector<uint8_t> sz_bytes(std::u16string_view text);
std::string narrow(std::u16string_view text);  // for messages
// Copies `text` into paged pool with a terminator (plus a second one when `double_terminated`).
PWSTR pool_string(std::u16string_view text, ULONG tag, bool double_terminated = false);

// ---- IRPs (pnp_irp.cpp) ------------------------------------------------------------------------
// Builds an IRP_MJ_PNP with the status preset to STATUS_NOT_SUPPORTED, sends it to the top of
// `device`'s stack and waits for it when pended.
NTSTATUS send_pnp_irp(PDEVICE_OBJECT device, UCHAR minor,
                      const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information);
NTSTATUS query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* out);
NTSTATUS query_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, std::u16string* out);
NTSTATUS query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps);
NTSTATUS query_bus_information(PDEVICE_OBJECT pdo, PNP_BUS_INFORMATION* out);
// Success with the reported PDOs (each holding the list's reference, for the caller to drop).
NTSTATUS query_bus_relations(PDEVICE_OBJECT pdo, std::vector<PDEVICE_OBJECT>* out);

// ---- bring-up (pnp_enumerate.cpp) --------------------------------------------------------------
DeviceNode* add_node(PnpManager::Impl& pnp, DeviceNode* parent, PDEVICE_OBJECT pdo);
// Identifies a new node, binds its driver, starts it and enumerates its children.
void bring_up(PnpManager::Impl& pnp, DeviceNode* node);
// Binds and starts an identified node that has no function driver yet.
void bind_and_start(PnpManager::Impl& pnp, DeviceNode* node);
// Asks a started node for its bus relations and acts on the differences.
void enumerate(PnpManager::Impl& pnp, DeviceNode* node);
void set_state(PnpManager::Impl& pnp, DeviceNode* node, PnpState state);

// ---- removal (pnp_remove.cpp) ------------------------------------------------------------------
void vanish(PnpManager::Impl& pnp, DeviceNode* node);
void surprise(PnpManager::Impl& pnp, DeviceNode* node);
bool orderly_removal(PnpManager::Impl& pnp, DeviceNode* node);  // true when vetoed
// Sends every final REMOVE that is due (children first, handles closed where that is awaited).
void finish_removals(PnpManager::Impl& pnp);
void remove_everything(PnpManager::Impl& pnp);
void send_remove(PnpManager::Impl& pnp, DeviceNode* node);

// ---- registry (pnp_registry.cpp) ---------------------------------------------------------------
std::u16string enum_key_of(const DeviceNode& node);
std::u16string class_key_path(std::u16string_view driver_key);  // "{GUID}\NNNN" -> full path
std::u16string parent_id_prefix(PnpManager::Impl& pnp, const DeviceNode& parent);
void write_enum_key(PnpManager::Impl& pnp, const DeviceNode& node);
// The installed service a record in the node's Enum key names ("Service"), when its "Driver"
// names an existing class key: someone installed the node before the PnP manager met it.
Service* preinstalled_service(PnpManager::Impl& pnp, const DeviceNode& node,
                              std::u16string* driver_key);
// Finds or creates the node's key under Control\Class and records it in the Enum key.
void write_driver_keys(PnpManager::Impl& pnp, DeviceNode& node);

// ---- drivers (pnp_drivers.cpp) -----------------------------------------------------------------
Service* find_service(PnpManager::Impl& pnp, std::string_view name);
Service* match_service(PnpManager::Impl& pnp, DeviceNode& node);
bool ensure_loaded(PnpManager::Impl& pnp, Service& service);
void unload_drivers(PnpManager::Impl& pnp);

// ---- root bus (pnp_root.cpp) -------------------------------------------------------------------
PDRIVER_OBJECT load_root_driver(Kernel& kernel);
PDEVICE_OBJECT create_root_pdo(PnpManager::Impl& pnp, std::u16string_view device_id,
                               std::u16string_view instance_id,
                               std::vector<std::u16string> hardware_ids,
                               std::vector<std::u16string> compatible_ids,
                               std::u16string_view description);
bool is_root_pdo(PnpManager::Impl& pnp, PDEVICE_OBJECT device);
void unreport_root_pdo(PDEVICE_OBJECT pdo);

// ---- interfaces (interface_*.cpp) --------------------------------------------------------------
// Disables every enabled interface of the node's device (its stack is gone); at the node's end
// also forgets its PDO, so the records stay only as inactive interfaces.
void interfaces_device_removed(PnpManager::Impl& pnp, const DeviceNode& node, bool forget_pdo);
bool resolve_interface_link(PnpManager::Impl& pnp, std::u16string_view path, PDEVICE_OBJECT* device,
                            std::u16string* remaining);
// Queues a notice (with the lock held, so notices keep the order of the state changes) and
// returns whether a delivery job must be posted once the lock is released.
bool queue_notice_locked(PnpManager::Impl& pnp, const InterfaceRecord& record, bool arrived);
void post_notice_delivery(PnpManager::Impl& pnp);

constexpr ULONG kPnpTag = PoolTag("PnP ");

}  // namespace kern
