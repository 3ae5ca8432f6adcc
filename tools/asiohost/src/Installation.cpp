// The driver installed and found on a simulated machine (see Installation.h).
#include "asiohost/Installation.h"

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Registry.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

namespace asiohost {

namespace {

constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

// Returns an empty string when the key will not open, the query fails or the value is not REG_SZ.
std::string read_string(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  char text[512] = {};
  // One byte less than the buffer is offered, so text[size] below always stays inside the buffer
  // and terminates the string.
  DWORD size = sizeof(text) - 1;
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  text[size] = 0;
  return text;
}

}  // namespace

void make_loadable(kern::Kernel& kernel, const Module& module, const std::string& virtual_path) {
  // Registers an emulated module under virtual_path whose exports are the functions dlsym found in
  // the loaded module. Names the module lacks are left out of exports.
  win32::Module loadable{"OrvaneFirewireAsio.dll", {}, {}, {}, virtual_path, false};
  for (const char* name :
       {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
    if (void* function = module.symbol(name))
      loadable.exports[name] = reinterpret_cast<FARPROC>(function);
  win32::Environment::of(kernel).add_module(std::move(loadable));
}

// Loads the module at virtual_path, calls its DllRegisterServer, or DllUnregisterServer when
// unregister is set, and frees it. A load failure or a missing export gives E_FAIL.
HRESULT regsvr32(const std::string& virtual_path, bool unregister) {
  HMODULE module = LoadLibraryA(virtual_path.c_str());
  if (module == nullptr) return E_FAIL;
  auto* function = reinterpret_cast<DllRegisterServerFunction*>(
      GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  const HRESULT result = function != nullptr ? function() : E_FAIL;
  FreeLibrary(module);
  return result;
}

void install_panel_path(kern::Kernel& kernel, const std::string& path) {
  // Each byte of path becomes one UTF-16 unit.
  kernel.registry().set_string(u"\\Registry\\Machine\\SOFTWARE\\ASIO\\OrvaneFirewire",
                               u"Control Panel Binary Path",
                               std::u16string(path.begin(), path.end()));
}

std::vector<ListedDriver> list_drivers() {
  std::vector<ListedDriver> drivers;
  HKEY asio = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_ENUMERATE_SUB_KEYS, &asio) !=
      ERROR_SUCCESS)
    return drivers;
  // Walks the subkeys of SOFTWARE\ASIO until RegEnumKeyExA stops succeeding, for example once no
  // entries are left.
  for (DWORD index = 0;; ++index) {
    char name[256];
    // size is both input and output for RegEnumKeyExA, so it is reset for each index.
    DWORD size = sizeof(name);
    if (RegEnumKeyExA(asio, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    ListedDriver driver{name, read_string(HKEY_LOCAL_MACHINE, std::string(kAsioKey) + "\\" + name,
                                          "CLSID"),
                        {}};
    if (!driver.clsid.empty())
      driver.path = read_string(HKEY_CLASSES_ROOT, "CLSID\\" + driver.clsid + "\\InprocServer32", "");
    drivers.push_back(std::move(driver));
  }
  RegCloseKey(asio);
  return drivers;
}

IASIO* create_listed(const ListedDriver& listed, HRESULT* result) {
  HRESULT status = E_FAIL;
  IASIO* driver = nullptr;
  HMODULE module = listed.path.empty() ? nullptr : LoadLibraryA(listed.path.c_str());
  auto* get_class_object =
      module != nullptr
          ? reinterpret_cast<DllGetClassObjectFunction*>(GetProcAddress(module, "DllGetClassObject"))
          : nullptr;
  // A CLSID string with braces has 38 characters, and substr(1, 36) strips the braces before
  // parsing. Any other length leaves status at E_FAIL.
  if (get_class_object != nullptr && listed.clsid.size() == 38) {
    const CLSID clsid = com::guid(std::string_view(listed.clsid).substr(1, 36));
    IClassFactory* factory = nullptr;
    status = get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(status)) {
      status = factory->CreateInstance(nullptr, clsid, reinterpret_cast<void**>(&driver));
      factory->Release();
    }
  }
  if (result != nullptr) *result = status;
  return SUCCEEDED(status) ? driver : nullptr;
}

}  // namespace asiohost
