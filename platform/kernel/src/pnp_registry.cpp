// What the PnP manager writes to the registry: each node's Enum key, its parent's ParentIdPrefix,
// and the driver ("software") key under Control\Class that the Enum key's "Driver" names.
#include <cstdio>

#include "kernel/emu/Registry.h"
#include "pnp_private.h"

namespace kern {

namespace {

constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClassRoot =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// Widens one byte per character; it is used only for the formatted ASCII digits and prefixes here.
std::u16string ascii(const char* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back(char16_t(*text));
  return out;
}

uint32_t fnv1a(std::u16string_view text) {
  uint32_t hash = 2166136261u;
  for (char16_t c : text) {
    // Each UTF-16 unit is hashed as two bytes, low byte first.
    hash = (hash ^ (c & 0xFF)) * 16777619u;
    hash = (hash ^ (c >> 8)) * 16777619u;
  }
  return hash;
}

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
int64_t days_since_1601(int y, int m, int d) {
  // Years are counted from March, so that February, with its leap day, ends the year. Trace for
  // 1601-01-01: y=1600, era=4, yoe=0, doy=306, doe=306. That gives days_since_1970 =
  // 584388+306-719468 = -134774, and adding 134774 returns 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days_since_1970 = era * 146097 + doe - 719468;
  return days_since_1970 + 134774;
}

std::u16string class_key_name(const GUID& guid) {
  return guid_text(guid, true);
}

// "NNNN": the first four-digit number not yet used under the class key.
std::u16string free_instance_key(Registry& registry, std::u16string_view class_path) {
  // Takes the lowest free number: with 0000 and 0002 present, 0001 is returned.
  for (unsigned n = 0;; ++n) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", n % 10000);
    const std::u16string name = ascii(digits);
    if (!registry.key_exists(std::u16string(class_path) + u"\\" + name)) return name;
  }
}

}  // namespace

std::u16string enum_key_of(const DeviceNode& node) {
  return std::u16string(kEnumRoot) + node.instance_path;
}

std::u16string class_key_path(std::u16string_view driver_key) {
  return std::u16string(kClassRoot) + std::u16string(driver_key);
}

std::u16string parent_id_prefix(PnpManager::Impl& pnp, const DeviceNode& parent) {
  Registry& registry = pnp.kernel.registry();
  const std::u16string key = enum_key_of(parent);
  // A stored prefix is reused, so children keep the same instance IDs across runs once it has been
  // written.
  if (std::optional<std::u16string> stored = registry.string(key, u"ParentIdPrefix"))
    return *stored;
  char text[32];
  // The format is depth+1 in hex, "&", the hash as 8 hex digits, then "&0". A parent at depth 0
  // gives "1&" followed by its hash and "&0". The hash is taken over the folded path, so case
  // differences in the path give the same prefix.
  std::snprintf(text, sizeof text, "%x&%08x&0", unsigned(parent.depth + 1),
                unsigned(fnv1a(pnp_fold(parent.instance_path))));
  const std::u16string prefix = ascii(text);
  registry.set_string(key, u"ParentIdPrefix", prefix);
  return prefix;
}

Service* preinstalled_service(PnpManager::Impl& pnp, const DeviceNode& node,
                              std::u16string* driver_key) {
  Registry& registry = pnp.kernel.registry();
  const std::u16string key = enum_key_of(node);
  const std::optional<std::u16string> service_name = registry.string(key, u"Service");
  const std::optional<std::u16string> driver = registry.string(key, u"Driver");
  // Both values must be present, and "Driver" must name an existing class key; otherwise the node
  // counts as not installed.
  if (!service_name || !driver || driver->empty() ||
      !registry.key_exists(std::u16string(kClassRoot) + *driver))
    return nullptr;
  Service* service = find_service(pnp, narrow(*service_name));
  // `driver_key` is written only when the named service is installed, so the caller's string stays
  // untouched on a null return.
  if (service != nullptr && driver_key != nullptr) *driver_key = *driver;
  return service;
}

void write_enum_key(PnpManager::Impl& pnp, const DeviceNode& node) {
  Registry& registry = pnp.kernel.registry();
  const std::u16string key = enum_key_of(node);
  registry.create_key(key);
  // Hardware and compatible IDs are rewritten on every call; empty lists leave any stored value in
  // place.
  if (!node.hardware_ids.empty())
    registry.set_value(key, u"HardwareID", REG_MULTI_SZ, multi_sz_bytes(node.hardware_ids));
  if (!node.compatible_ids.empty())
    registry.set_value(key, u"CompatibleIDs", REG_MULTI_SZ, multi_sz_bytes(node.compatible_ids));
  // An installed node keeps the texts its installer wrote.
  if (preinstalled_service(pnp, node, nullptr) != nullptr) return;
  if (!node.description.empty()) registry.set_string(key, u"DeviceDesc", node.description);
  if (!node.location.empty()) registry.set_string(key, u"LocationInformation", node.location);
}

void write_driver_keys(PnpManager::Impl& pnp, DeviceNode& node) {
  Registry& registry = pnp.kernel.registry();
  const Service& service = *node.service;
  const DriverInstallOptions& options = service.options;
  const std::u16string key = enum_key_of(node);
  const std::u16string class_name = class_key_name(options.class_guid);
  const std::u16string class_path = std::u16string(kClassRoot) + class_name;

  // A node seen before (persisted registry, or re-plugged) keeps its driver key.
  std::u16string driver_key;
  std::optional<std::u16string> stored = registry.string(key, u"Driver");
  // The stored key is reused only when it lies under this driver's class (compared folded) and its
  // class key still exists. A node rebound to a driver of another class gets a fresh "NNNN" under
  // the new class.
  if (stored && pnp_fold(*stored).starts_with(pnp_fold(class_name) + u"\\") &&
      registry.key_exists(std::u16string(kClassRoot) + *stored)) {
    driver_key = *stored;
  } else {
    driver_key = class_name + u"\\" + free_instance_key(registry, class_path);
  }
  registry.set_string(key, u"Service", std::u16string(service.name.begin(), service.name.end()));
  registry.set_string(key, u"ClassGUID", class_name);
  registry.set_string(key, u"Driver", driver_key);

  const std::u16string driver_path = std::u16string(kClassRoot) + driver_key;
  char date[24];
  // Month-day-year, unpadded, e.g. 3-7-2021.
  std::snprintf(date, sizeof date, "%d-%d-%d", options.date_month, options.date_day,
                options.date_year);
  // Days times 864,000,000,000 (86,400 seconds times 10,000,000) gives 100-nanosecond units since
  // 1601. The bytes below are stored low byte first, as REG_BINARY.
  const uint64_t filetime =
      uint64_t(days_since_1601(options.date_year, options.date_month, options.date_day)) *
      864'000'000'000ull;
  std::vector<uint8_t> filetime_bytes(8);
  for (int i = 0; i < 8; ++i) filetime_bytes[i] = uint8_t(filetime >> (8 * i));
  registry.set_string(driver_path, u"ProviderName", options.provider);
  registry.set_string(driver_path, u"DriverVersion", options.version);
  registry.set_string(driver_path, u"InfPath", service.inf_path);
  registry.set_string(driver_path, u"DriverDate", ascii(date));
  registry.set_value(driver_path, u"DriverDateData", REG_BINARY, std::move(filetime_bytes));
  registry.set_string(driver_path, u"MatchingDeviceId", node.matching_id);
  // Falls back to the service name when the install options carry no description.
  registry.set_string(driver_path, u"DriverDesc",
                      options.description.empty()
                          ? std::u16string(service.name.begin(), service.name.end())
                          : options.description);
  // Only the node field needs the lock: other threads read node fields under it, such as
  // `IoGetDeviceProperty` reading `driver_key`. The registry writes above run unlocked, since the
  // lock is never held across a registry call.
  std::lock_guard guard(pnp.lock);
  node.driver_key = driver_key;
}

}  // namespace kern
