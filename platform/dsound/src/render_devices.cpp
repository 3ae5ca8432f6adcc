/*
 * Lists the machine's present render device interfaces through SetupAPI and reaches each one's
 * registry key. Each listing builds a new DeviceSet and walks it with next, which yields the
 * interface data, its device and its path; list_render_devices turns each into a RenderDevice with
 * a GUID derived from the path and the device description, then appends the Environment's fake
 * devices with empty paths. with_interface_key walks a fresh set to find the interface by path, so
 * one that has disappeared gives ERROR_FILE_NOT_FOUND.
 */
#include "render_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "dsound/emu/Environment.h"
#include "kernel/emu/Kernel.h"
#include "win32/setupapi.h"

namespace dsound {
namespace {

constexpr GUID kRenderCategory = com::guid("65E8773E-8F56-11D0-A3B9-00A0C9223196");

// The same path gives the same GUID every time: two FNV-1a sums of the path, case ignored.
GUID guid_of_path(const std::string& path) {
  // Two 64-bit FNV-1a sums over the same lower-cased bytes, started from different values so the
  // halves differ.
  uint64_t halves[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
  for (uint64_t& sum : halves)
    for (char c : path) {
      sum ^= uint8_t(std::tolower(uint8_t(c)));
      sum *= 0x100000001b3ull;
    }
  GUID guid{};
  guid.Data1 = ULONG(halves[0] >> 32);
  guid.Data2 = USHORT(halves[0] >> 16);
  // Data3's top nibble becomes 4 and Data4[0]'s top two bits become 10, the version and variant
  // bits of a random GUID.
  guid.Data3 = USHORT((halves[0] & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = uint8_t(halves[1] >> (8 * i));
  guid.Data4[0] = uint8_t((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

class DeviceSet {
 public:
  DeviceSet()
      : set_(SetupDiGetClassDevsA(&kRenderCategory, nullptr, nullptr,
                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~DeviceSet() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return set_; }

  // The interface at `index`: false past the last.
  bool next(DWORD index, SP_DEVICE_INTERFACE_DATA* data, SP_DEVINFO_DATA* device,
            std::string* path) {
    data->cbSize = sizeof *data;
    if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &kRenderCategory, index, data)) return false;
    DWORD required = 0;
    // Called with no buffer only to learn the size; the buffer is at least the struct's size,
    // while cbSize holds the struct's size, not the buffer's.
    SetupDiGetDeviceInterfaceDetailA(set_, data, nullptr, 0, &required, nullptr);
    std::vector<char> memory(std::max<DWORD>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(memory.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    device->cbSize = sizeof *device;
    // A failed detail still counts as an interface, with an empty path, so the walk goes on past
    // it.
    if (!SetupDiGetDeviceInterfaceDetailA(set_, data, detail, DWORD(memory.size()), nullptr,
                                          device))
      path->clear();
    else
      *path = detail->DevicePath;
    return true;
  }

 private:
  HDEVINFO set_;
};

std::string description_of(HDEVINFO set, SP_DEVINFO_DATA* device) {
  DWORD required = 0;
  // The sizing call must fail with ERROR_INSUFFICIENT_BUFFER; a success or any other error gives
  // an empty description.
  if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DEVICEDESC, nullptr, nullptr, 0,
                                        &required) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return {};
  std::vector<BYTE> text(required);
  if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DEVICEDESC, nullptr, text.data(),
                                         required, nullptr))
    return {};
  // strnlen stops at the terminator, or at the buffer's end when there is none.
  return std::string(reinterpret_cast<const char*>(text.data()),
                     strnlen(reinterpret_cast<const char*>(text.data()), required));
}

}  // namespace

std::optional<DWORD> list_render_devices(std::vector<RenderDevice>* devices) {
  devices->clear();
  DeviceSet set;
  // The set's failure is returned as the error; nullopt means success, even with no devices.
  if (!set.valid()) return GetLastError();
  SP_DEVICE_INTERFACE_DATA data{};
  SP_DEVINFO_DATA device{};
  std::string path;
  for (DWORD index = 0; set.next(index, &data, &device, &path); ++index) {
    if (path.empty()) continue;  // gone between the calls
    devices->push_back({guid_of_path(path), description_of(set.get(), &device), path});
  }
  for (const FakeDevice& fake : Environment::of(kern::current_kernel()).fake_devices())
    devices->push_back({fake.guid, fake.description, {}});
  return std::nullopt;
}

DWORD with_interface_key(const std::string& path, REGSAM access, bool create,
                         const std::function<void(HKEY)>& use) {
  DeviceSet set;
  if (!set.valid()) return GetLastError();
  SP_DEVICE_INTERFACE_DATA data{};
  SP_DEVINFO_DATA device{};
  std::string found;
  for (DWORD index = 0; set.next(index, &data, &device, &found); ++index) {
    // An exact, case-sensitive comparison, though guid_of_path ignores case.
    if (found != path) continue;
    HKEY key =
        create ? SetupDiCreateDeviceInterfaceRegKeyA(set.get(), &data, 0, access, nullptr, nullptr)
               : SetupDiOpenDeviceInterfaceRegKey(set.get(), &data, 0, access);
    // The key is closed once use returns, so use must not keep it.
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return GetLastError();
    use(key);
    RegCloseKey(key);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace dsound
