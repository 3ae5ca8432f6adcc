// Registering and unregistering the driver (see Registration.h).
#include "Registration.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "AsioKova.h"
#include "com/module.h"
#include "win32/windows.h"

namespace orvane::asio {

namespace {

// The buffers are one byte longer than these limits, so a terminator written after the longest
// path or value still fits inside them.
constexpr DWORD kMaxModulePath = 360;
constexpr int kMaxClassText = 100;
constexpr char kThreadingModel[] = "Apartment";
constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

// Everything registration and unregistration compare or write is derived here from the loaded
// module. The path is kept in lower case, so a registered path that differs from it only in case
// does not make the class entry be rewritten.
struct Identity {
  std::string module_path;  // lower case
  std::string clsid_key;    // "CLSID\{...}" under HKEY_CLASSES_ROOT
  std::string class_text;   // "{...}"
};

// Each byte passes through unsigned char first, so bytes above 127 never reach tolower as negative
// values.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns 0 with `out` filled, or the first RegistrationError it meets; `out` may be partly filled
// when it fails. The module must already be loaded under kModuleName.
int32_t identity_of(Identity* out) {
  HMODULE module = GetModuleHandleA(kModuleName);
  if (module == nullptr) return kModuleNotLoaded;
  char path[kMaxModulePath + 1] = {};
  // The call truncates at kMaxModulePath characters, and the zeroed extra byte keeps `path`
  // terminated.
  const DWORD length = GetModuleFileNameA(module, path, kMaxModulePath);
  if (length == 0 || path[0] == 0) return kModulePathMissing;
  out->module_path = lower(path);
  OLECHAR wide[64];
  // StringFromGUID2 returns 0 when `wide` is too small; that is the only failure this code checks.
  if (StringFromGUID2(kAsioKovaClass, wide, int(std::size(wide))) == 0) return kClassTextFailed;
  char ansi[kMaxClassText] = {};
  // A source length of -1 converts the terminator too, so `ansi` ends terminated whenever the call
  // succeeds.
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, kMaxClassText, nullptr, nullptr) == 0)
    return kClassAnsiFailed;
  out->class_text = ansi;
  out->clsid_key = std::string("CLSID\\") + ansi;
  return 0;
}

bool key_exists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Deletes `name` under `parent` with every key below it, deepest first. True when it is gone.
bool delete_tree(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS)
    return false;
  // The loop always takes index 0: deleting a child moves the next one to index 0. The loop ends
  // when no child is left or when one cannot be deleted.
  for (;;) {
    char child[256];
    DWORD size = sizeof(child);
    if (RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    if (!delete_tree(key, child)) break;  // a key that stays would be found again and again
  }
  RegCloseKey(key);
  // RegDeleteKeyA fails on a key that still has children, so a break in the loop above makes the
  // result false.
  return RegDeleteKeyA(parent, name.c_str()) == ERROR_SUCCESS;
}

// The (default) of CLSID\{...}\InprocServer32, lower case; empty when it cannot be read.
std::string registered_path(const Identity& identity) {
  HKEY key = nullptr;
  const std::string path = identity.clsid_key + "\\InprocServer32";
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return {};
  char text[kMaxModulePath + 1] = {};
  // One byte is held back, so `text[size] = 0` below can end a value that was stored without its
  // terminator.
  DWORD size = kMaxModulePath;
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  // An empty result never equals a module path, so register_server treats an unreadable entry as a
  // foreign one and rewrites it.
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  text[size] = 0;
  return lower(text);
}

bool set_string(HKEY key, const char* name, const std::string& text) {
  // `size() + 1` stores the terminator with the text, as REG_SZ expects.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD(text.size() + 1)) == ERROR_SUCCESS;
}

// Creates (or opens) `path` under `root` and sets each value; false at the first failure.
bool write_key(HKEY root, const std::string& path,
               std::initializer_list<std::pair<const char*, std::string>> values) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool written = true;
  // Once `written` is false, the `&&` skips the remaining values, so nothing after the first
  // failure is written.
  for (const auto& [name, text] : values) written = written && set_string(key, name, text);
  RegCloseKey(key);
  return written;
}

// `what` failed: the message names the code.
int32_t fail(const char* what, int32_t code) {
  char text[128];
  // For example, "Register OrvaneFirewireAsio.dll Server failed ! (-105)".
  std::snprintf(text, sizeof text, "%s failed ! (%d)", what, int(code));
  MessageBoxA(nullptr, text, kDescription, MB_OK);
  // Every failure returns -1, whatever the code; only the message shows which code it was.
  return -1;
}

}  // namespace

int32_t register_server() {
  constexpr char kFailed[] = "Register OrvaneFirewireAsio.dll Server";
  Identity identity;
  if (const int32_t error = identity_of(&identity); error != 0) return fail(kFailed, error);

  // The class entry: kept as it is when it names this module already.
  bool written = true;
  const bool exists = key_exists(HKEY_CLASSES_ROOT, identity.clsid_key);
  // Suppose the entry exists but names a different copy of the module. Its whole tree is deleted
  // and both keys are written again. If the entry already names this path, it is left alone and
  // only the driver's key is set.
  if (!exists || registered_path(identity) != identity.module_path) {
    // If the old tree cannot be deleted, `written` becomes false and the `&&` skips both writes.
    if (exists) written = delete_tree(HKEY_CLASSES_ROOT, identity.clsid_key);
    written = written &&
              write_key(HKEY_CLASSES_ROOT, identity.clsid_key, {{"", kDescription}}) &&
              write_key(HKEY_CLASSES_ROOT, identity.clsid_key + "\\InprocServer32",
                        {{"", identity.module_path}, {"ThreadingModel", kThreadingModel}});
  }
  // The driver's key is set, never replaced: it holds what the installation wrote there.
  written = written && write_key(HKEY_LOCAL_MACHINE, kDriverKey,
                                 {{"CLSID", identity.class_text}, {"Description", kDescription}});
  // Any failed write, in the class entry or in the driver's key, is reported under the single code
  // kRegistryWriteFailed.
  return written ? 0 : fail(kFailed, kRegistryWriteFailed);
}

// Returns 0 whether or not the deletions succeed; only a failure to work out the identity shows a
// message.
int32_t unregister_server() {
  Identity identity;
  if (const int32_t error = identity_of(&identity); error != 0)
    return fail("Unregister Server", error);
  if (key_exists(HKEY_CLASSES_ROOT, identity.clsid_key))
    delete_tree(HKEY_CLASSES_ROOT, identity.clsid_key);
  // Only the driver's own subkey is deleted; SOFTWARE\ASIO and any other drivers registered under
  // it stay.
  if (key_exists(HKEY_LOCAL_MACHINE, kAsioKey) && key_exists(HKEY_LOCAL_MACHINE, kDriverKey))
    delete_tree(HKEY_LOCAL_MACHINE, kDriverKey);
  return 0;
}

}  // namespace orvane::asio

// The int32_t results pass straight through as HRESULTs: 0 reads as S_OK, and -1, having its top
// bit set, reads as a failure.
extern "C" HRESULT DllRegisterServer() {
  return orvane::asio::register_server();
}

extern "C" HRESULT DllUnregisterServer() {
  return orvane::asio::unregister_server();
}
