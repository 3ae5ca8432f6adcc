/*
 * Finds kernel-streaming filters among a category's present SetupAPI device interfaces, opens them
 * for overlapped I/O, and queries them through IOCTL_KS_PROPERTY. list pairs each interface's path
 * with its FriendlyName. find filters that list by name, while find_reference matches the path's
 * last component; each opens the first match that will open. data_pin walks the pins with
 * successive property queries: pin count, direction, instance count, then data ranges. Every
 * property request, from Filter or from a pin handle, goes through send_property.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "ksapp/ksapp.h"
#include "win32/file.h"
#include "win32/setupapi.h"

namespace ksapp {

namespace {

// Returns "" when the key will not open, the value is missing, or the value is not REG_SZ. A value
// too long for the buffer fails the query and also gives "".
std::string friendly_name_of(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
  HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, data, 0, KEY_READ);
  if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
  char value[256] = {};
  // One byte is held back so the buffer stays zero-terminated even when the stored string lacks a
  // terminator.
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  std::string name;
  if (RegQueryValueExA(key, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                       &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    name = value;
  RegCloseKey(key);
  return name;
}

std::string path_of(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
  DWORD required = 0;
  // This first call has no buffer and only learns the required size, so its failure is expected.
  SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return {};
  std::vector<char> memory(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(memory.data());
  // cbSize must be the fixed structure's size, not the buffer's size.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, required, nullptr, nullptr)) return {};
  return detail->DevicePath;
}

}  // namespace

// `returned` is written whether or not the call succeeded, so a size query that fails still
// reports what DeviceIoControl put in `bytes`.
DWORD send_property(HANDLE handle, const KSPROPERTY& property, size_t property_size, void* data,
                    ULONG data_size, ULONG* returned) {
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(handle, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&property),
                                  DWORD(property_size), data, data_size, &bytes, nullptr);
  if (returned) *returned = bytes;
  return ok ? ERROR_SUCCESS : GetLastError();
}

std::vector<FilterInfo> Filter::list(const GUID& category) {
  std::vector<FilterInfo> out;
  HDEVINFO set =
      SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  // A failure to get the set yields an empty list.
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // Enumeration ends at the first index SetupDiEnumDeviceInterfaces fails. An interface whose
  // detail cannot be read is still listed, with an empty path.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i)
    out.push_back({path_of(set, &data), friendly_name_of(set, &data)});
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

std::unique_ptr<Filter> Filter::open(const FilterInfo& info) {
  // Share mode 0 asks for the filter exclusively.
  HANDLE handle = CreateFileA(info.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<Filter>(new Filter(handle, info.path, info.friendly_name));
}

std::unique_ptr<Filter> Filter::find(const GUID& category, std::string_view friendly_name) {
  for (const FilterInfo& info : list(category)) {
    // An empty name matches every interface. One that will not open is skipped, and the next is
    // tried.
    if (!friendly_name.empty() && info.friendly_name != friendly_name) continue;
    if (std::unique_ptr<Filter> found = open(info)) return found;
  }
  return nullptr;
}

std::optional<ULONG> Filter::data_pin(
    KSPIN_DATAFLOW flow, const std::function<bool(const KSDATARANGE&)>& wanted) const {
  ULONG count = 0;
  const KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  // Pin ids run from 0 to count - 1.
  if (property(ctypes, sizeof ctypes, &count, sizeof count) != ERROR_SUCCESS) return std::nullopt;
  for (ULONG id = 0; id < count; ++id) {
    KSP_PIN item{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, id, 0};
    KSPIN_DATAFLOW pin_flow{};
    if (property(item.Property, sizeof item, &pin_flow, sizeof pin_flow) != ERROR_SUCCESS ||
        pin_flow != flow)
      continue;
    item.Property.Id = KSPROPERTY_PIN_CINSTANCES;
    KSPIN_CINSTANCES instances{};
    // A pin with no possible instances cannot be created by an application and is passed over.
    if (property(item.Property, sizeof item, &instances, sizeof instances) != ERROR_SUCCESS ||
        instances.PossibleCount == 0)
      continue;
    item.Property.Id = KSPROPERTY_PIN_DATARANGES;
    ULONG size = 0;
    // The first request only sizes the ranges. A result smaller than the KSMULTIPLE_ITEM header
    // means there is nothing to read.
    property(item.Property, sizeof item, nullptr, 0, &size);
    if (size < sizeof(KSMULTIPLE_ITEM)) continue;
    std::vector<uint8_t> ranges(size);
    if (property(item.Property, sizeof item, ranges.data(), size) != ERROR_SUCCESS) continue;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, ranges.data(), sizeof head);
    size_t at = sizeof head;
    for (ULONG i = 0; i < head.Count; ++i) {
      // Each range starts on an 8-byte boundary. For example, a range at offset 8 with FormatSize
      // 44 ends at 52, so the next range is read from 56.
      at = (at + 7) & ~size_t{7};
      // The walk stops when a range header would run past the bytes returned.
      if (at + sizeof(KSDATARANGE) > ranges.size()) break;
      KSDATARANGE range;
      std::memcpy(&range, ranges.data() + at, sizeof range);
      if (wanted(range)) return id;
      // A FormatSize smaller than the structure still advances by the structure's size, so the
      // walk always moves forward.
      at += std::max<size_t>(range.FormatSize, sizeof range);
    }
  }
  // Also reached when the pin count query fails.
  return std::nullopt;
}

std::unique_ptr<Filter> Filter::find_reference(const GUID& category, std::string_view reference) {
  // Only ASCII letters are folded; other bytes stay as they are.
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return out;
  };
  // The leading backslash forces a match on the whole last component: "wave" matches "...\wave"
  // but not "...\subwave".
  const std::string wanted = "\\" + lower(reference);
  HDEVINFO set =
      SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<Filter> found;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  // found is tested before enumerating, so the loop stops at the first match that opens.
  for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
    std::string path = path_of(set, &data);
    const std::string folded = lower(path);
    if (folded.size() < wanted.size() ||
        folded.compare(folded.size() - wanted.size(), wanted.size(), wanted) != 0)
      continue;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    // The FriendlyName is read only for the interface actually opened.
    found.reset(new Filter(handle, std::move(path), friendly_name_of(set, &data)));
  }
  // The set is freed on every path after it was obtained.
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

Filter::~Filter() {
  // A Filter is constructed only from a handle that CreateFileA returned successfully.
  CloseHandle(handle_);
}

DWORD Filter::property(const KSPROPERTY& property, size_t property_size, void* data,
                       ULONG data_size, ULONG* returned) const {
  return send_property(handle_, property, property_size, data, data_size, returned);
}

}  // namespace ksapp
