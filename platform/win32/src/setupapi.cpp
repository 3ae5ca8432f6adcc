// SetupAPI's device-interface enumeration over the PnP manager's interface registrations.
#include "win32/setupapi.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Object.h"
#include "kernel/emu/Pnp.h"
#include "user_context.h"
#include "win32/emu/Environment.h"

namespace {

// One entry of a set's snapshot, built by SetupDiGetClassDevsA from one kern::InterfaceInfo; its
// strings are narrowed copies, so later changes in the PnP manager do not reach a set already
// made.
struct Interface {
  GUID interface_class;
  std::string path;  // "\\?\..."
  // Reported by SetupDiEnumDeviceInterfaces as SPINT_ACTIVE when true and as no flags when false.
  bool enabled;
  // interface_key turns this text into the name of the interface's registry key.
  std::string kernel_link;  // "\??\...", as the driver was given it
  std::optional<std::string> description;  // the device node's text, when it has one
};

// A device-information set's object in its process's handle table: the snapshot.
struct DeviceInfoSet {
  // Freed only by set_delete, which runs when the object is deleted.
  std::vector<Interface>* interfaces;  // heap, owned by the object
};

// Delete routine of g_set_type: it frees the snapshot vector and leaves the object body itself
// alone.
void set_delete(PVOID body) {
  delete static_cast<DeviceInfoSet*>(body)->interfaces;
}

// reference_set compares an object header's type with this variable's address, so only objects
// made with it pass as sets.
OBJECT_TYPE g_set_type = {"DeviceInfoSet", PoolTag("DevI"), set_delete, nullptr, 0, 0, 0, 0};

std::string narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The set behind a handle, with a reference the caller drops; null with the error set.
DeviceInfoSet* reference_set(kern::Process& process, HDEVINFO handle) {
  PVOID body = nullptr;
  ACCESS_MASK granted = 0;
  // INVALID_HANDLE_VALUE is what SetupDiGetClassDevsA returns on failure, so it is turned away
  // before any lookup.
  if (handle == INVALID_HANDLE_VALUE || !NT_SUCCESS(process.reference(handle, &body, &granted))) {
    win32::fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle was valid but names another kind of object, so the reference just taken is dropped
  // before failing.
  if (kern::ob_header(body)->type != &g_set_type) {
    ObDereferenceObject(body);
    win32::fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<DeviceInfoSet*>(body);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string guid_upper(const GUID& g) {
  // The formatted text is 38 characters, braces and hyphens included, and the terminator makes 39,
  // which fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The detail record's fixed part, as SetupAPI sizes it.
constexpr DWORD kDetailFixed = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);

}  // namespace

// Takes a snapshot of the PnP manager's interfaces of one class into a new DeviceInfoSet object
// and returns a handle to it in the calling process.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR enumerator, HWND parent, DWORD flags) {
  kern::Process& process = win32::user_process();
  // A failure planned in the environment for this function is reported before any argument is
  // checked.
  if (const auto error =
          win32::Environment::of(process.kernel()).next_call_failure("SetupDiGetClassDevsA")) {
    win32::fail(*error);
    return INVALID_HANDLE_VALUE;
  }
  (void)parent;
  // Only the device-interface form with a class GUID and no enumerator is served; DIGCF_ALLCLASSES
  // and DIGCF_PROFILE are refused.
  if (class_guid == nullptr || enumerator != nullptr || !(flags & DIGCF_DEVICEINTERFACE) ||
      (flags & (DIGCF_ALLCLASSES | DIGCF_PROFILE))) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* interfaces = new std::vector<Interface>;
  kern::PnpManager& pnp = process.kernel().pnp();
  // The second argument is true exactly when DIGCF_PRESENT was not asked for.
  for (const kern::InterfaceInfo& info : pnp.interfaces(class_guid, !(flags & DIGCF_PRESENT))) {
    std::optional<std::string> description;
    // A description exists only when the interface has a PDO whose node is found and has non-empty
    // text; otherwise SetupDiGetDeviceRegistryPropertyA later fails with ERROR_INVALID_DATA.
    if (info.pdo != nullptr)
      if (const auto node = pnp.node(info.pdo); node && !node->description.empty())
        description = narrow(node->description);
    interfaces->push_back({info.interface_class, narrow(info.user_link), info.enabled,
                          narrow(info.link), std::move(description)});
  }
  // The vector is built before the object, so if the object cannot be made the vector is deleted
  // here, because set_delete never runs for an object that was never created.
  auto* body = static_cast<DeviceInfoSet*>(kern::ob_create_object(&g_set_type, sizeof(DeviceInfoSet)));
  if (body == nullptr) {
    delete interfaces;
    win32::fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  body->interfaces = interfaces;
  // Inserted with access 0; reference_set later asks process.reference for no particular access
  // right.
  HANDLE handle = process.insert(body, 0);
  ObDereferenceObject(body);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Fills `data` with the index-th interface of `class_guid` in the set's snapshot.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* class_guid,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
  kern::Process& process = win32::user_process();
  if (device != nullptr || class_guid == nullptr || data == nullptr)
    return win32::fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return win32::fail(ERROR_INVALID_USER_BUFFER);
  DeviceInfoSet* s = reference_set(process, set);
  if (s == nullptr) return FALSE;
  // The index counts the interfaces of `class_guid` only; Reserved remembers the entry.
  DWORD seen = 0;
  BOOL found = FALSE;
  for (size_t i = 0; i < s->interfaces->size(); ++i) {
    const Interface& entry = (*s->interfaces)[i];
    // Because of the short circuit, `seen` grows only for entries of the wanted class: with
    // entries of classes A, B, A, a call for class A and index 1 stops at i = 2.
    if (!(entry.interface_class == *class_guid) || seen++ != index) continue;
    data->InterfaceClassGuid = entry.interface_class;
    data->Flags = entry.enabled ? SPINT_ACTIVE : 0;
    // Stored as i + 1 so that 0 means an interface record that was never filled; the detail, key
    // and property functions accept only 1 to size.
    data->Reserved = ULONG_PTR(i + 1);
    found = TRUE;
    break;
  }
  ObDereferenceObject(s);
  // ERROR_NO_MORE_ITEMS is the result callers loop on to end an enumeration.
  if (!found) return win32::fail(ERROR_NO_MORE_ITEMS);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Writes the interface's "\\?\" path into `detail`, reporting the size it needs through `required`
// so a caller can ask first with no buffer.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      PDWORD required, PSP_DEVINFO_DATA device) {
  kern::Process& process = win32::user_process();
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      (detail == nullptr && detail_size != 0))
    return win32::fail(ERROR_INVALID_PARAMETER);
  // detail->cbSize must be exactly the fixed part, and detail_size must cover at least that part.
  if ((detail != nullptr && (detail_size < kDetailFixed || detail->cbSize != kDetailFixed)) ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA)))
    return win32::fail(ERROR_INVALID_USER_BUFFER);
  DeviceInfoSet* s = reference_set(process, set);
  if (s == nullptr) return FALSE;
  const ULONG_PTR entry = data->Reserved;
  if (entry == 0 || entry > s->interfaces->size()) {
    ObDereferenceObject(s);
    return win32::fail(ERROR_INVALID_PARAMETER);
  }
  // The path is copied before the reference is dropped, because the snapshot may be freed once the
  // set's last reference is gone.
  const std::string path = (*s->interfaces)[entry - 1].path;
  ObDereferenceObject(s);
  if (device != nullptr) {
    // The device is named by its interface's entry: one device per interface in this emulation.
    device->ClassGuid = GUID{};
    // DevInst and Reserved both carry the entry number, and SetupDiGetDeviceRegistryPropertyA
    // finds the entry again through Reserved.
    device->DevInst = DWORD(entry);
    device->Reserved = entry;
  }
  // Offset of DevicePath, plus the path, plus its terminator: if DevicePath sat at offset 4, a
  // 20-character path would need 25 bytes.
  const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (required != nullptr) *required = needed;
  // `required` is written before this check, so a first call with a null detail fails but still
  // reports the size.
  if (detail == nullptr || detail_size < needed) return win32::fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The set is referenced first so that a handle of another kind is turned away before close; close
// then drops the handle's reference, and the last one to go runs set_delete.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  kern::Process& process = win32::user_process();
  DeviceInfoSet* s = reference_set(process, set);
  if (s == nullptr) return FALSE;
  ObDereferenceObject(s);
  process.close(set);
  return TRUE;
}

namespace {

// The interface's "Device Parameters" key, opened or (with `create`) made.
HKEY interface_key(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, REGSAM desired, bool create) {
  kern::Process& process = win32::user_process();
  // The failure value every path of this helper returns.
  const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  DeviceInfoSet* s = reference_set(process, set);
  if (s == nullptr) return invalid;
  const ULONG_PTR entry = data->Reserved;
  if (entry == 0 || entry > s->interfaces->size()) {
    ObDereferenceObject(s);
    win32::fail(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  // The whole entry is copied, so the set's reference can be dropped at once.
  const Interface interface = (*s->interfaces)[entry - 1];
  ObDereferenceObject(s);
  // The key the kernel opens for the interface: under its class, named by its link.
  std::string link = interface.kernel_link;
  for (char& c : link)
    if (c == '\\') c = '#';
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                           guid_upper(interface.interface_class) + "\\" + link +
                           "\\Device Parameters";
  HKEY key = nullptr;
  // RegCreateKeyExA makes the key and any missing parents when `create` is set; RegOpenKeyExA only
  // finds an existing one.
  const LSTATUS error =
      create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, desired, nullptr,
                               &key, nullptr)
             : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, desired, &key);
  if (error != ERROR_SUCCESS) {
    // The registry's status is passed on as the last error unchanged.
    win32::fail(DWORD(error));
    return invalid;
  }
  SetLastError(ERROR_SUCCESS);
  return key;
}

}  // namespace

// The flags argument is ignored; the key is only opened, never made.
HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, DWORD,
                                      REGSAM desired) {
  return interface_key(set, data, desired, false);
}

HKEY SetupDiCreateDeviceInterfaceRegKeyA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, DWORD,
                                         REGSAM desired, HINF inf, LPCSTR section) {
  // Setting up the key from an INF section is not supported, so any INF or section is refused.
  if (inf != nullptr || section != nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  }
  return interface_key(set, data, desired, true);
}

// Returns a device's description as REG_SZ; the device record must be one filled by
// SetupDiGetDeviceInterfaceDetailA.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
  kern::Process& process = win32::user_process();
  if (device == nullptr || (buffer == nullptr && size != 0))
    return win32::fail(ERROR_INVALID_PARAMETER);
  if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return win32::fail(ERROR_INVALID_USER_BUFFER);
  DeviceInfoSet* s = reference_set(process, set);
  if (s == nullptr) return FALSE;
  // Reserved holds the entry number written by SetupDiGetDeviceInterfaceDetailA.
  const ULONG_PTR entry = device->Reserved;
  if (entry == 0 || entry > s->interfaces->size()) {
    ObDereferenceObject(s);
    return win32::fail(ERROR_INVALID_PARAMETER);
  }
  const std::optional<std::string> description = (*s->interfaces)[entry - 1].description;
  ObDereferenceObject(s);
  // Only SPDRP_DEVICEDESC is answered, and only when the entry has a description; this is checked
  // after the entry's range.
  if (property != SPDRP_DEVICEDESC || !description) return win32::fail(ERROR_INVALID_DATA);
  // The text plus its terminator: "Audio" needs 6 bytes.
  const DWORD needed = DWORD(description->size() + 1);
  if (type != nullptr) *type = REG_SZ;
  if (required != nullptr) *required = needed;
  // `type` and `required` are set before this check, so a sizing call with a null buffer and size
  // 0 still learns both.
  if (size < needed) return win32::fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, description->c_str(), needed);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
