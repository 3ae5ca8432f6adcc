// What the registration of an in-process server and a control-panel launch call: module handles
// and paths, kernel32.dll's optional export, the recorded shell and message box, text conversion
// and the registry refused to a process that is not elevated.
#include <functional>
#include <string>
#include <vector>

#include "kernel/emu/Registry.h"
#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

class ShellModuleTest : public Win32Test {
 protected:
  // A reference to the emulated Win32 environment of this fixture's kernel. The member initialiser
  // runs after the base class is built, so kernel already exists.
  win32::Environment& environment = win32::Environment::of(kernel);
};

TEST_F(ShellModuleTest, ModuleHandlesAndPathsAreThoseOfLoadedModules) {
  // Registers the module with the environment without loading it.
  environment.add_module(
      {"Widget.dll", {}, {}, {}, "C:\\Program Files\\Widgets\\Widget.dll", false});
  EXPECT_EQ(GetModuleHandleA("Widget.dll"), nullptr) << "not loaded yet";
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE loaded = LoadLibraryA("C:\\Program Files\\Widgets\\Widget.dll");
  ASSERT_NE(loaded, nullptr);
  // The lookup ignores case and accepts the name without its extension.
  EXPECT_EQ(GetModuleHandleA("widget.DLL"), loaded);
  EXPECT_EQ(GetModuleHandleA("widget"), loaded);

  struct Case {
    HMODULE module;
    DWORD size;
    std::string text;
    DWORD result;
    DWORD error;
  };
  const std::string path = "C:\\Program Files\\Widgets\\Widget.dll";
  // path has 35 characters. A buffer of 35 holds only 34 characters and the terminator, so the
  // call returns 35 and sets ERROR_INSUFFICIENT_BUFFER. A null module names the process's own
  // executable (27 characters), and kernel32's path has 32.
  const Case cases[] = {
      {loaded, 360, path, DWORD(path.size()), ERROR_SUCCESS},
      {loaded, DWORD(path.size() + 1), path, DWORD(path.size()), ERROR_SUCCESS},
      // One short: cut and terminated, the size given back.
      {loaded, DWORD(path.size()), path.substr(0, path.size() - 1), DWORD(path.size()),
       ERROR_INSUFFICIENT_BUFFER},
      {nullptr, 360, "C:\\Program Files\\client.exe", 27, ERROR_SUCCESS},
      {GetModuleHandleA("kernel32"), 360, "C:\\WINDOWS\\system32\\kernel32.dll", 32,
       ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[400];
    // The buffer is filled with 'x' so that a missing terminator would show up as extra characters
    // in the comparison.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(GetModuleFileNameA(c.module, buffer, c.size), c.result);
    // Successful calls must also set the last error to ERROR_SUCCESS, because earlier calls left
    // ERROR_MOD_NOT_FOUND behind.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::string(buffer), c.text);
  }
  ASSERT_TRUE(FreeLibrary(loaded));
  char buffer[64];
  // After the one FreeLibrary that matches the one LoadLibraryA, the module is unloaded and its
  // handle names nothing.
  EXPECT_EQ(GetModuleFileNameA(loaded, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ShellModuleTest, Kernel32OffersTheRedirectionSwitchOnlyOnA64BitSystem) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel32, nullptr) << "every process has it loaded";
  // Until the environment is set to WOW64, the export does not exist.
  EXPECT_EQ(GetProcAddress(kernel32, "Wow64EnableWow64FsRedirection"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  environment.set_wow64(true);
  auto* redirection = reinterpret_cast<BOOL (*)(BOOLEAN)>(
      GetProcAddress(kernel32, "Wow64EnableWow64FsRedirection"));
  ASSERT_NE(redirection, nullptr);
  // The call log is emptied first, so it holds exactly the two calls below.
  environment.clear_calls();
  EXPECT_TRUE(redirection(FALSE));
  EXPECT_TRUE(redirection(TRUE));
  const std::vector<win32::Call> calls = environment.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "Wow64EnableWow64FsRedirection");
  EXPECT_EQ(calls[0].argument, "FALSE");
  EXPECT_EQ(calls[1].argument, "TRUE");
}

TEST_F(ShellModuleTest, LaunchesAndMessageBoxesAreRecordedNotActedOn) {
  std::vector<std::string> hooked;
  environment.set_launch_hook([&](const win32::ShellLaunch& launch) { hooked.push_back(launch.file); });
  HWND foreground = GetForegroundWindow();
  // ShellExecuteA returns 42, a value above 32, which Win32 treats as success. Nothing is actually
  // launched.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(foreground), win32::Environment::kForegroundWindow);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(
                ShellExecuteA(foreground, nullptr, "C:\\Panel.exe", nullptr, "", SW_SHOWNORMAL)),
            42u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(
                ShellExecuteA(nullptr, "open", "notes.txt", "-v", "C:\\", 0)),
            42u);
  // A null verb and null parameters are recorded as empty strings, and the hook saw each launch in
  // order.
  const std::vector<win32::ShellLaunch> expected = {
      {win32::Environment::kForegroundWindow, "", "C:\\Panel.exe", "", "", SW_SHOWNORMAL},
      {0, "open", "notes.txt", "-v", "C:\\", 0}};
  EXPECT_EQ(environment.launches(), expected);
  EXPECT_EQ(hooked, (std::vector<std::string>{"C:\\Panel.exe", "notes.txt"}));

  // MessageBoxA returns IDOK at once and only records its arguments.
  EXPECT_EQ(MessageBoxA(nullptr, "Something failed", "Title", MB_OK), IDOK);
  const std::vector<win32::MessageBoxCall> boxes = {{0, "Something failed", "Title", MB_OK}};
  EXPECT_EQ(environment.message_boxes(), boxes);
}

TEST_F(ShellModuleTest, WideTextConvertsToTheAnsiCodePage) {
  const WCHAR text[] = u"{2967943C-0E6A}\u00e9\u20ac";
  struct Case {
    int length;
    int size;
    int result;
    std::string out;
    BOOL defaulted;
  };
  // The text is 15 ASCII characters, é, € and the terminator, 18 in all. é has a one-byte form in
  // the ANSI code page, while € becomes the default '?' and sets defaulted. A length of 15 stops
  // before both and writes no terminator. A size of 17 is one byte short, so that call fails.
  const Case cases[] = {
      {-1, 0, 18, "", FALSE},  // size asked for: every character and the terminator
      {-1, 100, 18, std::string("{2967943C-0E6A}\xe9?\0", 18), TRUE},
      {15, 100, 15, "{2967943C-0E6A}", FALSE},
      {-1, 17, 0, "", FALSE},  // one short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    char out[100] = {};
    // defaulted starts at 7 so that a call which never sets it would show.
    BOOL defaulted = 7;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, c.length, c.size ? out : nullptr, c.size,
                                  nullptr, &defaulted),
              c.result);
    EXPECT_EQ(std::string(out, size_t(c.size ? c.result : 0)), c.out);
    if (c.result != 0 && c.size != 0) {
      EXPECT_EQ(defaulted, c.defaulted);
    }
  }
  // The last case left ERROR_INSUFFICIENT_BUFFER behind.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Code page 65001 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WideCharToMultiByte(65001, 0, text, -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ShellModuleTest, AProcessThatIsNotElevatedMayOnlyReadTheMachineHive) {
  HKEY key = nullptr;
  // The key and its value are made while the process is still elevated.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char value[] = "C:\\x.exe";
  ASSERT_EQ(RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // From here on, only this process is not elevated.
  environment.set_elevated(process.id(), false);
  struct Case {
    const char* what;
    std::function<LSTATUS()> call;
    LSTATUS expected;
  };
  const Case cases[] = {
      {"open for reading",
       [&] {
         HKEY k = nullptr;
         const LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", 0,
                                         KEY_QUERY_VALUE, &k);
         // Only this case can succeed, so only it closes the key it opened.
         if (k) RegCloseKey(k);
         return s;
       },
       ERROR_SUCCESS},
      {"open with full access",
       [&] {
         HKEY k = nullptr;
         return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", 0, KEY_ALL_ACCESS,
                              &k);
       },
       ERROR_ACCESS_DENIED},
      {"create an existing key",
       [&] {
         HKEY k = nullptr;
         return RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product", 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr, &k, nullptr);
       },
       ERROR_ACCESS_DENIED},
      {"delete", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product"); },
       ERROR_ACCESS_DENIED},
      {"set on a root",
       [&] {
         return RegSetValueExA(HKEY_CLASSES_ROOT, "x", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(value), sizeof value);
       },
       ERROR_ACCESS_DENIED},
  };
  // Each case runs in turn, and a failure names the case by its what text.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // The refused delete left the key in the kernel's store.
  EXPECT_TRUE(kernel.registry().key_exists(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product"));

  // Another process is elevated as ever.
  kern::Process& other = kernel.create_process("admin");
  {
    // Acting as the other process, which was never marked as not elevated, the delete is allowed.
    // The scope ends before the process is destroyed.
    kern::ProcessScope acting_other(other);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Product"), ERROR_SUCCESS);
  }
  kernel.destroy_process(other);
}

}  // namespace
