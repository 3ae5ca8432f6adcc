#include <vector>

#include "ksapp/ksapp.h"
#include "win32/file.h"
#include "win32/setupapi.h"

namespace ksapp {

namespace {

std::string friendly_name_of(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
  HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, data, 0, KEY_READ);
  if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
  char value[256] = {};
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
  SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return {};
  std::vector<char> memory(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(memory.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, required, nullptr, nullptr)) return {};
  return detail->DevicePath;
}

}  // namespace

DWORD send_property(HANDLE handle, const KSPROPERTY& property, size_t property_size, void* data,
                    ULONG data_size, ULONG* returned) {
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(handle, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&property),
                                  DWORD(property_size), data, data_size, &bytes, nullptr);
  if (returned) *returned = bytes;
  return ok ? ERROR_SUCCESS : GetLastError();
}

std::unique_ptr<Filter> Filter::find(const GUID& category, std::string_view friendly_name) {
  HDEVINFO set =
      SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<Filter> found;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
    std::string name = friendly_name_of(set, &data);
    if (!friendly_name.empty() && name != friendly_name) continue;
    std::string path = path_of(set, &data);
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    found.reset(new Filter(handle, std::move(path), std::move(name)));
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::unique_ptr<Filter> Filter::find_reference(const GUID& category, std::string_view reference) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return out;
  };
  const std::string wanted = "\\" + lower(reference);
  HDEVINFO set =
      SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<Filter> found;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
    std::string path = path_of(set, &data);
    const std::string folded = lower(path);
    if (folded.size() < wanted.size() ||
        folded.compare(folded.size() - wanted.size(), wanted.size(), wanted) != 0)
      continue;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    found.reset(new Filter(handle, std::move(path), friendly_name_of(set, &data)));
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

Filter::~Filter() {
  CloseHandle(handle_);
}

DWORD Filter::property(const KSPROPERTY& property, size_t property_size, void* data,
                       ULONG data_size, ULONG* returned) const {
  return send_property(handle_, property, property_size, data, data_size, returned);
}

}  // namespace ksapp
