// Control side of the PnP manager: the driver database, root-enumerated devices, removal requests,
// PnP IRPs sent on behalf of tests and bus drivers, device interfaces for user mode, and a
// snapshot of the device tree.
//
// Every change to the device tree runs on one platform thread ("pnp"), in order. The calls below
// that change the tree hand their work to that thread and wait for it (run inline when called on
// it). Drivers only ever see built IRPs: status preset to STATUS_NOT_SUPPORTED, sent to the top
// of the stack, waited for when pended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/io.h"
#include "kernel/pnp.h"

namespace kern {

class Kernel;

enum class PnpState {
  Added,            // enumerated; no function driver, or not started
  Started,          // IRP_MN_START_DEVICE succeeded
  QueryRemoved,     // between a successful QUERY_REMOVE and REMOVE or CANCEL_REMOVE
  SurpriseRemoved,  // SURPRISE_REMOVAL sent; REMOVE waits for the last handle
  Removed,          // REMOVE sent; the node stays while its bus still reports the PDO
};
const char* to_string(PnpState state);

struct DriverInstallOptions {
  // Setup class of the driver's devices; the default is the "Unknown" class.
  GUID class_guid = {0x4d36e97e, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  std::u16string provider = u"Orvane";
  std::u16string version = u"1.0.0.0";
  int date_year = 2008, date_month = 6, date_day = 1;
  // "DriverDesc" of its driver keys, as setup writes it; empty: the service name.
  std::u16string description;
};

struct DeviceNodeInfo {
  std::u16string instance_path;  // DeviceID\InstanceID (with the parent's prefix when not unique)
  std::u16string device_id;
  std::u16string instance_id;
  std::vector<std::u16string> hardware_ids;
  std::vector<std::u16string> compatible_ids;
  std::u16string description;
  std::u16string location;
  DEVICE_CAPABILITIES capabilities{};
  PnpState state = PnpState::Added;
  std::string driver;  // service name of the function driver; empty when none matched
  NTSTATUS problem = STATUS_SUCCESS;  // why the node is not started (load, AddDevice, START)
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT parent_pdo = nullptr;                // null for root-enumerated devices
  size_t depth = 0;                                   // 0 for root-enumerated devices
  bool reported = true;                               // still in its parent's last bus relations
  DEVICE_POWER_STATE power = PowerDeviceUnspecified;  // last PoSetPowerState of the stack's top
};

struct PnpCounters {
  uint64_t drivers_loaded = 0;
  uint64_t add_device_calls = 0;
  uint64_t starts = 0;
  uint64_t start_failures = 0;
  uint64_t enumerations = 0;  // bus relations queries sent
  uint64_t query_removes = 0;
  uint64_t vetoes = 0;
  uint64_t surprise_removals = 0;
  uint64_t removes = 0;
  uint64_t interface_notices = 0;
};

// An interface arrival or removal, as user mode will see it.
struct InterfaceNotice {
  GUID interface_class;
  std::u16string link;       // kernel form, "\??\..."
  std::u16string user_link;  // user form, "\\?\..."
  bool arrived;
};

struct InterfaceInfo {
  GUID interface_class;
  std::u16string link;
  std::u16string user_link;
  std::u16string instance_path;
  std::u16string reference;
  bool enabled;
  PDEVICE_OBJECT pdo;  // null once the device has been removed
};

// "\??\X" -> "\\?\X"; anything else unchanged.
std::u16string user_link_of(std::u16string_view kernel_link);

class PnpManager {
 public:
  explicit PnpManager(Kernel& kernel);
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Starts the PnP thread and plugs the interface resolver and the handle-count hook into the
  // I/O manager.
  void start();
  // Removes every node deepest first, unloads the drivers it loaded, stops the thread.
  // Idempotent.
  void shutdown();

  // ---- driver database ---------------------------------------------------------------------
  // Creates the service key and remembers `entry` for nodes whose hardware IDs (first, in order)
  // or compatible IDs match one of `ids` (case-insensitive). The driver is loaded when the first
  // node matches. Nodes already present without a driver are matched again.
  NTSTATUS install_driver(const std::string& service_name, PDRIVER_INITIALIZE entry,
                          std::vector<std::u16string> ids, DriverInstallOptions options = {});
  // As the new-hardware wizard of older Windows versions: a device enumerated while this is on
  // gets no driver, even when one matches, unless its Enum key already names an installed service
  // ("Service") and an existing driver key ("Driver"), as a bus driver that installs its own
  // children writes them. Devices enumerated before (installed earlier) are matched as always.
  // Off by default: every matching device gets its driver.
  void set_new_devices_wait_for_installation(bool wait);
  // Loads the driver when needed and calls its AddDevice with `pdo` (null for drivers that build
  // a control device that way). Returns AddDevice's status.
  NTSTATUS call_add_device(const std::string& service_name, PDEVICE_OBJECT pdo);

  // ---- root-enumerated devices -------------------------------------------------------------
  // Creates a PDO owned by the PnP manager's root bus and brings its node up (driver, AddDevice,
  // START, child enumeration). Returns the PDO, or null when it could not be created.
  PDEVICE_OBJECT add_root_device(std::u16string_view device_id,
                                 std::vector<std::u16string> hardware_ids,
                                 std::vector<std::u16string> compatible_ids = {},
                                 std::u16string_view description = {});
  // The root bus stops reporting `pdo`: removed as a vanished device would be.
  void remove_root_device(PDEVICE_OBJECT pdo);

  // ---- removal -----------------------------------------------------------------------------
  // Orderly removal of `pdo`'s node and its children. Returns true when it was vetoed (by a
  // failing QUERY_REMOVE or by open handles); CANCEL_REMOVE has then been sent.
  bool request_removal(PDEVICE_OBJECT pdo);
  // SURPRISE_REMOVAL to the node and its children whatever their state; each gets REMOVE once
  // the last handle on its stack is closed.
  void surprise_remove(PDEVICE_OBJECT pdo);

  // ---- IRPs --------------------------------------------------------------------------------
  // A synchronous IRP_MJ_PNP of any minor code (custom ones too) to the top of `device`'s stack,
  // from the calling thread (any thread of the machine at PASSIVE_LEVEL, not only the PnP
  // thread). `setup` may fill the stack location's parameters. Returns the final status;
  // `information` gets IoStatus.Information.
  NTSTATUS send_pnp(PDEVICE_OBJECT device, UCHAR minor,
                    const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                    ULONG_PTR* information = nullptr);

  // ---- device interfaces -------------------------------------------------------------------
  using InterfaceListener = std::function<void(const InterfaceNotice&)>;
  // Notices are delivered on the PnP thread, in the order the states changed.
  uint64_t subscribe(InterfaceListener listener);
  void unsubscribe(uint64_t subscription);
  // Every registered interface of `interface_class` (all classes when null).
  std::vector<InterfaceInfo> interfaces(const GUID* interface_class, bool include_inactive) const;
  // Fault injection: IoGetDeviceInterfaces fails with `status`, `times` times (0 = until cleared).
  void fail_get_interfaces(NTSTATUS status, uint32_t times = 0);
  void clear_get_interfaces_failure();

  // ---- observation -------------------------------------------------------------------------
  // Pre-order walk of the device tree.
  std::vector<DeviceNodeInfo> nodes() const;
  std::optional<DeviceNodeInfo> node(PDEVICE_OBJECT pdo) const;
  PnpCounters counters() const;
  // Waits (a platform wait) until the PnP thread has nothing left to do.
  void wait_idle();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kern
