// The children's registry entries (see ChildRegistry.h).
#include "ChildRegistry.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Children.h"
#include "kernel/pnp.h"
#include "kit/RegistryKey.h"
#include "kit/UnicodeString.h"

namespace orvane {

namespace {

// Kernel registry roots of the PnP enumeration tree and the device class tree; the instance and
// class key paths are built under them.
constexpr char kEnumRoot[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
constexpr char kClassRoot[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class";
// The class key name for MEDIA devices: it is written as ClassGUID and is the parent under which
// the numbered class key is made.
constexpr char kMediaClass[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kAudioService[] = "OrvaneFirewireAudio";
constexpr char kAudioDescription[] = "Orvane Firewire Audio";
constexpr ULONG kMaxClassInstances = 10000;  // four decimal digits
// Size in characters of each ID, driver name and string read here; write_id_list rejects longer
// IDs.
constexpr size_t kIdChars = 64;
constexpr ULONG kCapabilities = 0xA4;  // removable, silent install, surprise removal OK
constexpr const char* kSubClasses[] = {"mixer", "midi", "wave"};
// Values the class key takes over from the parent's own driver key.
constexpr const char* kParentValues[] = {"InfPath", "ProviderName", "DriverDateData", "DriverDate",
                                         "DriverVersion"};

// Keeps the first error of a chain of writes: once so_far has failed it is returned whatever later
// steps give, while every write is still attempted.
NTSTATUS first_failure(NTSTATUS so_far, NTSTATUS status) {
  return NT_SUCCESS(so_far) ? status : so_far;
}

// A REG_MULTI_SZ of one string.
NTSTATUS write_id_list(kit::RegistryKey& key, const char* name, const char* id) {
  // The array is zeroed, so after n characters two zero WCHARs end the string and the list, and
  // the length passed counts both; e.g. a 10-character ID gives 24 bytes.
  WCHAR list[kIdChars + 2] = {};
  const size_t n = std::strlen(id);
  if (n > kIdChars) return STATUS_INVALID_PARAMETER;
  for (size_t i = 0; i < n; ++i) list[i] = WCHAR(UCHAR(id[i]));
  kit::UnicodeString value_name;
  NTSTATUS status = value_name.assign(name);
  if (!NT_SUCCESS(status)) return status;
  const kit::UnicodeView view(value_name);
  return ZwSetValueKey(key.handle(), const_cast<PUNICODE_STRING>(view.ptr()), 0, REG_MULTI_SZ, list,
                       ULONG((n + 2) * sizeof(WCHAR)));
}

// Copies a value with its type and the length read; a value that cannot be read is skipped.
NTSTATUS copy_value(const kit::RegistryKey& from, kit::RegistryKey& to, const char* name) {
  kit::UnicodeString value_name;
  NTSTATUS status = value_name.assign(name);
  if (!NT_SUCCESS(status)) return status;
  const kit::UnicodeView view(value_name);
  auto* text = const_cast<PUNICODE_STRING>(view.ptr());
  // Room for 512 data bytes after the header; a larger value makes the query fail, so it is
  // skipped.
  alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR record[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) +
                                                      512];
  ULONG length = 0;
  status = ZwQueryValueKey(from.handle(), text, KeyValuePartialInformation, record, sizeof(record),
                           &length);
  if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record);
  // Also skips a value whose reported data length would run past the buffer.
  if (uint64_t(info->DataLength) + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) > sizeof(record))
    return STATUS_SUCCESS;
  return ZwSetValueKey(to.handle(), text, 0, info->Type, const_cast<UCHAR*>(info->Data),
                       info->DataLength);
}

// Builds Enum\<device id>\<parent prefix>&<instance id>; an empty result from format is taken as
// an allocation failure.
NTSTATUS instance_key_path(const CHILD_EXTENSION& child, kit::UnicodeString* path) {
  char device_id[kIdChars];
  char instance_id[kIdChars];
  child_device_id(child, device_id, sizeof(device_id));
  child_instance_id(child, instance_id, sizeof(instance_id));
  *path = kit::UnicodeString::format("%s\\%s\\%s&%s", kEnumRoot, device_id, kChildParentPrefix,
                                     instance_id);
  return path->length() == 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// Installed: "Driver" names a class key that holds "DriverDesc".
bool child_installed(const kit::UnicodeString& instance_path) {
  // Any failure on the way (no instance key, no Driver string, no class key) counts as not
  // installed, so the entries are written again.
  kit::RegistryKey instance;
  if (!NT_SUCCESS(instance.open(instance_path, KEY_QUERY_VALUE))) return false;
  char driver[kIdChars];
  // A Driver name that does not fit the buffer counts as absent, but a DriverDesc too long for its
  // buffer still proves the class key was completed.
  if (instance.read_string(u"Driver", driver, sizeof(driver)) != STATUS_SUCCESS) return false;
  const kit::UnicodeString class_path = kit::UnicodeString::format("%s\\%s", kClassRoot, driver);
  if (class_path.length() == 0) return false;
  kit::RegistryKey class_key;
  if (!NT_SUCCESS(class_key.open(class_path, KEY_QUERY_VALUE))) return false;
  char description[kIdChars];
  const NTSTATUS status = class_key.read_string(u"DriverDesc", description, sizeof(description));
  return NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
}

// Opens or creates each level down to the instance key: ZwCreateKey makes one level at a time.
NTSTATUS instance_key_create(const CHILD_EXTENSION& child, const kit::UnicodeString& instance_path,
                             kit::RegistryKey* instance) {
  char device_id[kIdChars];
  child_device_id(child, device_id, sizeof(device_id));
  // Each pass creates the prefix up to the next backslash, e.g. Enum\A and then Enum\A\B for the
  // ID A\B; a null end means the whole ID is done.
  for (const char* end = std::strchr(device_id, '\\');; end = std::strchr(end + 1, '\\')) {
    const int n = end ? int(end - device_id) : int(std::strlen(device_id));
    kit::RegistryKey level;
    const NTSTATUS status = level.create(
        kit::UnicodeString::format("%s\\%.*s", kEnumRoot, n, device_id), KEY_CREATE_SUB_KEY);
    if (!NT_SUCCESS(status)) return status;
    if (end == nullptr) break;
  }
  return instance->create(instance_path, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
}

NTSTATUS enum_entries_write(const CHILD_EXTENSION& child, kit::RegistryKey& instance) {
  char device_id[kIdChars];
  child_device_id(child, device_id, sizeof(device_id));
  // Every value is attempted and the first failure kept; the Control and LogConf subkeys are made
  // only if all of them succeeded.
  NTSTATUS status = instance.write_string(u"DeviceDesc", kAudioDescription);
  status = first_failure(status, instance.write_string(u"LocationInformation", "Adapter01"));
  status = first_failure(status, instance.write_dword(u"Capabilities", kCapabilities));
  status = first_failure(status, write_id_list(instance, "HardwareID", device_id));
  status = first_failure(
      status, write_id_list(instance, "CompatibleIDs", "OrvaneFirewire\\CompatibleAudio"));
  status = first_failure(status, instance.write_string(u"ClassGUID", kMediaClass));
  status = first_failure(status, instance.write_string(u"Class", "MEDIA"));
  status = first_failure(status, instance.write_string(u"Service", kAudioService));
  status = first_failure(status, instance.write_dword(u"ConfigFlags", 0));
  if (!NT_SUCCESS(status)) return status;
  kit::RegistryKey control;
  status = control.create(instance, u"Control", KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  status = control.write_string(u"ActiveService", kAudioService);
  if (!NT_SUCCESS(status)) return status;
  kit::RegistryKey log_conf;
  // LogConf is only created and left empty.
  return log_conf.create(instance, u"LogConf", KEY_QUERY_VALUE);
}

// A MEDIA class key made new for this child: the first free number. A number taken meanwhile
// (the key exists when created) is passed over, never reused.
NTSTATUS class_key_create(kit::RegistryKey* class_key, ULONG* number) {
  // Tries 0000, 0001 and so on in turn. Create also opens an existing key, so the disposition
  // tells a new number from a taken one, whose key is closed before the next try. Using up all
  // 10000 numbers is reported as insufficient resources.
  kit::RegistryKey media;
  NTSTATUS status =
      media.open(kit::UnicodeString::format("%s\\%s", kClassRoot, kMediaClass), KEY_CREATE_SUB_KEY);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG n = 0; n < kMaxClassInstances; ++n) {
    ULONG disposition = 0;
    status = class_key->create(media, kit::UnicodeString::format("%04u", unsigned(n)),
                               KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE,
                               REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) return status;
    if (disposition == REG_CREATED_NEW_KEY) {
      *number = n;
      return STATUS_SUCCESS;
    }
    class_key->close();
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Opens the named subkey with DELETE access and deletes it; if the open fails, its status is
// returned. ZwDeleteKey removes only keys without subkeys, which is why class_key_delete works
// bottom-up.
NTSTATUS subkey_delete(const kit::RegistryKey& parent, const char* name) {
  kit::RegistryKey key;
  NTSTATUS status = key.open(parent, kit::UnicodeString::format("%s", name), DELETE);
  if (NT_SUCCESS(status)) status = ZwDeleteKey(key.handle());
  return status;
}

// Removes a class key this pass made, with the subkeys it may have got.
void class_key_delete(kit::RegistryKey& class_key) {
  // Deletes bottom-up: each subclass's wdmaud.drv, then the subclass, then Drivers, and last the
  // class key itself. Each handle is closed before its parent deletes that key, and every failure
  // is ignored.
  kit::RegistryKey drivers;
  if (NT_SUCCESS(drivers.open(class_key, u"Drivers", KEY_QUERY_VALUE))) {
    for (const char* sub : kSubClasses) {
      kit::RegistryKey subclass;
      if (NT_SUCCESS(subclass.open(drivers, kit::UnicodeString::format("%s", sub),
                                   KEY_QUERY_VALUE)))
        subkey_delete(subclass, "wdmaud.drv");
      subclass.close();
      subkey_delete(drivers, sub);
    }
    drivers.close();
    subkey_delete(class_key, "Drivers");
  }
  ZwDeleteKey(class_key.handle());
}

// Creates <name>\wdmaud.drv under Drivers and gives it its Driver and Description values.
NTSTATUS subclass_write(kit::RegistryKey& drivers, const char* name) {
  kit::RegistryKey subclass;
  NTSTATUS status =
      subclass.create(drivers, kit::UnicodeString::format("%s", name), KEY_CREATE_SUB_KEY);
  if (!NT_SUCCESS(status)) return status;
  kit::RegistryKey wdmaud;
  status = wdmaud.create(subclass, u"wdmaud.drv", KEY_SET_VALUE);
  if (!NT_SUCCESS(status)) return status;
  status = wdmaud.write_string(u"Driver", "wdmaud.drv");
  return first_failure(status, wdmaud.write_string(u"Description", "Orvane Firewire"));
}

// Everything of the class key but "DriverDesc", which is written last: it marks the key complete.
NTSTATUS class_entries_write(SystemObject& sys, const CHILD_EXTENSION& child,
                             kit::RegistryKey& class_key, kit::RegistryKey& instance) {
  char device_id[kIdChars];
  child_device_id(child, device_id, sizeof(device_id));
  // The fixed class values come first, keeping the first failure; a failure here returns before
  // anything is read from the parent.
  NTSTATUS status = class_key.write_string(u"AssociatedFilters", "wdmaud,swmidi,redbook");
  status = first_failure(status, class_key.write_string(u"Driver", "OrvaneFirewireAudio.sys"));
  status = first_failure(
      status, class_key.write_string(u"NTMPDriver", "OrvaneFirewireAudio.sys,sbemul.sys"));
  status = first_failure(status, class_key.write_string(u"InfSection", kAudioService));
  status = first_failure(
      status, class_key.write_string(u"CLSID", "{17CCA71B-ECD7-11D0-B908-00A0C9223196}"));
  status = first_failure(status, class_key.write_string(u"InfSectionExt", ".NT"));
  status = first_failure(status, class_key.write_string(u"MatchingDeviceId", device_id));
  status = first_failure(status, class_key.write_dword(u"SetupPreferredAudioDevicesCount", 0));
  if (!NT_SUCCESS(status)) return status;

  // The parent's own driver key: what setup recorded about the installed package.
  const ULONG slot = child.device_slot;
  // An out-of-range slot or a missing PDO skips copying the parent's values, with no error.
  PDEVICE_OBJECT pdo = slot < kDevices ? sys.devices[slot].pdo : nullptr;
  WCHAR driver_name[kIdChars] = {};
  ULONG length = 0;
  // Offering 2 bytes less than the zeroed 128-byte buffer keeps its last WCHAR at zero, so the
  // name stays terminated for UnicodeView.
  if (pdo != nullptr &&
      NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof(driver_name) - 2,
                                     driver_name, &length))) {
    kit::UnicodeString parent_path;
    status = parent_path.assign(kit::UnicodeView(driver_name));
    kit::UnicodeString full = kit::UnicodeString::format("%s\\", kClassRoot);
    if (NT_SUCCESS(status)) status = full.append(parent_path);
    kit::RegistryKey parent;
    // If the parent's key cannot be opened, these copies are skipped and the class key is still
    // finished below.
    if (NT_SUCCESS(status) && NT_SUCCESS(parent.open(full, KEY_QUERY_VALUE))) {
      for (const char* name : kParentValues) {
        // Only a write error stops the loop; copy_value skips parent values it cannot read.
        status = copy_value(parent, class_key, name);
        if (!NT_SUCCESS(status)) return status;
      }
      char provider[kIdChars];
      // The provider is also written to the instance key as Mfg; a name that does not fit the
      // buffer is left out.
      if (parent.read_string(u"ProviderName", provider, sizeof(provider)) == STATUS_SUCCESS) {
        status = instance.write_string(u"Mfg", provider);
        if (!NT_SUCCESS(status)) return status;
      }
    }
  }

  kit::RegistryKey drivers;
  status = drivers.create(class_key, u"Drivers", KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  if (!NT_SUCCESS(status)) return status;
  // Each subclass is written only while no earlier step has failed.
  status = drivers.write_string(u"SubClasses", "wave,midi,mixer");
  for (const char* sub : kSubClasses)
    if (NT_SUCCESS(status)) status = subclass_write(drivers, sub);
  return status;
}

// "enumerator\device": one backslash, neither part empty, printable ASCII only.
bool plain_device_id(const WCHAR* id, size_t chars) {
  // E.g. 1394\ABC passes, while \ABC, A\, A\B\C and any ID with a space or a non-ASCII character
  // fail.
  size_t separators = 0;
  size_t part = 0;
  for (size_t i = 0; i < chars; ++i) {
    const WCHAR c = id[i];
    if (c == u'\\') {
      if (part == 0) return false;
      ++separators;
      part = 0;
      continue;
    }
    if (c <= 0x20 || c >= 0x7F) return false;
    ++part;
  }
  return separators == 1 && part != 0;
}

}  // namespace

// Writes kChildParentPrefix as ParentIdPrefix into every instance key under the parent's first
// hardware ID in Enum. That is the prefix instance_key_path puts in child instance paths. Any
// failure ends the function quietly.
void parent_prefix_fix(SystemObject& sys, ULONG slot) {
  if (slot >= kDevices || sys.devices[slot].pdo == nullptr) return;
  WCHAR ids[256] = {};
  ULONG length = 0;
  // Room for a terminator beyond what the property may fill.
  if (!NT_SUCCESS(IoGetDeviceProperty(sys.devices[slot].pdo, DevicePropertyHardwareID,
                                      sizeof(ids) - sizeof(WCHAR), ids, &length)))
    return;
  size_t chars = 0;
  while (chars < std::size(ids) && ids[chars] != 0) ++chars;
  // The first ID of the multi-string must end, terminator included, inside the returned length;
  // e.g. 10 characters need a length above 20 bytes.
  if (uint64_t(chars) * sizeof(WCHAR) >= length || !plain_device_id(ids, chars)) return;

  kit::UnicodeString path = kit::UnicodeString::format("%s\\", kEnumRoot);
  if (path.length() == 0 || !NT_SUCCESS(path.append(kit::UnicodeView(ids)))) return;
  kit::RegistryKey device;
  if (!NT_SUCCESS(device.open(path, KEY_ENUMERATE_SUB_KEYS))) return;
  // Enumerates until an index fails, which ends the function; an instance key that cannot be
  // opened or written is passed over.
  for (ULONG index = 0;; ++index) {
    kit::UnicodeString name;
    if (!NT_SUCCESS(device.enumerate_subkey(index, &name))) return;
    kit::RegistryKey instance;
    if (NT_SUCCESS(instance.open(device, name, KEY_QUERY_VALUE | KEY_SET_VALUE)))
      instance.write_string(u"ParentIdPrefix", kChildParentPrefix);
  }
}

// Audio children only, and nothing is done when the instance already names a complete class key.
// Otherwise it writes the Enum instance key, then a new class key, then DriverDesc to mark that
// key complete, and last the instance's Driver value that links the two.
NTSTATUS child_registry_entries(SystemObject& sys, CHILD_EXTENSION& child) {
  if (child.type != kChildTypeAudio) return STATUS_SUCCESS;
  kit::UnicodeString instance_path;
  NTSTATUS status = instance_key_path(child, &instance_path);
  if (!NT_SUCCESS(status)) return status;
  if (child_installed(instance_path)) return STATUS_SUCCESS;

  kit::RegistryKey instance;
  status = instance_key_create(child, instance_path, &instance);
  if (NT_SUCCESS(status)) status = enum_entries_write(child, instance);
  if (!NT_SUCCESS(status)) return status;

  kit::RegistryKey class_key;
  ULONG number = 0;
  status = class_key_create(&class_key, &number);
  if (!NT_SUCCESS(status)) return status;
  status = class_entries_write(sys, child, class_key, instance);
  if (NT_SUCCESS(status)) status = class_key.write_string(u"DriverDesc", kAudioDescription);
  if (NT_SUCCESS(status)) {
    char driver[kIdChars];
    // E.g. number 7 gives <media class>\0007, the class key's path below the Class root that
    // child_installed reads back.
    std::snprintf(driver, sizeof(driver), "%s\\%04u", kMediaClass, unsigned(number));
    status = instance.write_string(u"Driver", driver);
  }
  // A class key made in this pass is removed on any later failure, so the next attempt takes a new
  // number; the instance entries already written stay.
  if (!NT_SUCCESS(status)) class_key_delete(class_key);
  return status;
}

}  // namespace orvane
