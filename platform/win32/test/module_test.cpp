// LoadLibraryA, GetProcAddress and FreeLibrary over registered modules, and the emulated avrt.dll.
#include <string>
#include <vector>

#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

// A plain function exported by the registered module, so the address GetProcAddress returns can be
// called and checked.
int add_one(int x) {
  return x + 1;
}

class ModuleTest : public Win32Test {
 protected:
  // Registers Widget.dll with one named export and load and unload hooks that append to hooks, so
  // tests can see when each hook runs.
  void SetUp() override {
    environment.add_module({"Widget.dll",
                            {{"add_one", reinterpret_cast<FARPROC>(&add_one)}},
                            [this] { hooks.push_back("load"); },
                            [this] { hooks.push_back("unload"); },
                            "C:\\Program Files\\Widgets\\Widget.dll",
                            false});
  }

  // Bound to the base fixture's kernel, which is constructed before this member.
  win32::Environment& environment = win32::Environment::of(kernel);
  std::vector<std::string> hooks;
};

TEST_F(ModuleTest, NamesMatchByFileNameIgnoringCaseWithDllImplied) {
  struct Case {
    const char* name;
    bool found;
  };
  // Matching uses the file-name part of the path, folded to lower case, with .dll implied when no
  // extension is given. A trailing backslash leaves an empty file name, and another extension does
  // not match.
  const Case cases[] = {
      {"widget.dll", true},  {"WIDGET.DLL", true},  {"widget", true},
      {"C:\\WINDOWS\\system32\\Widget.dll", true},  {"widget.exe", false},
      {"gadget.dll", false}, {"widget.dll\\", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetLastError(0);
    HMODULE module = LoadLibraryA(k.name);
    EXPECT_EQ(module != nullptr, k.found);
    EXPECT_EQ(GetLastError(), k.found ? ERROR_SUCCESS : ERROR_MOD_NOT_FOUND);
    if (module) {
      EXPECT_TRUE(FreeLibrary(module));
    }
  }
  // A name that equals an existing module after case folding and the implied .dll is rejected with
  // an exception.
  EXPECT_THROW(environment.add_module({"WIDGET", {}, {}, {}, {}, false}), std::invalid_argument);
}

TEST_F(ModuleTest, LoadsCountPerProcessAndHooksRunAtTheFirstLoadAndTheLastFree) {
  HMODULE first = LoadLibraryA("widget.dll");
  HMODULE second = LoadLibraryA("Widget");
  ASSERT_NE(first, nullptr);
  // Both spellings return the same handle, and the load hook runs only once.
  EXPECT_EQ(first, second);
  EXPECT_EQ(hooks, std::vector<std::string>{"load"});

  auto* function = reinterpret_cast<int (*)(int)>(GetProcAddress(first, "add_one"));
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function(41), 42);
  EXPECT_EQ(GetProcAddress(first, "Add_One"), nullptr) << "export names keep their case";
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // A pointer value of 1 is an ordinal request, and it resolves to nothing in this module.
  EXPECT_EQ(GetProcAddress(first, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  {
    // Another process has not loaded the module: the handle means nothing there.
    kern::Process& other = kernel.create_process("other");
    {
      kern::ProcessScope acting_other(other);
      // A module handle is valid only in a process that has loaded that module.
      EXPECT_EQ(GetProcAddress(first, "add_one"), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
      EXPECT_FALSE(FreeLibrary(first));
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    kernel.destroy_process(other);
  }

  // Two loads need two frees; the unload hook runs only at the second free.
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(hooks, std::vector<std::string>{"load"}) << "still loaded once";
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(hooks, (std::vector<std::string>{"load", "unload"}));
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(first, "add_one"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, CallsAreRecordedWithTheCallingThread) {
  HMODULE module = LoadLibraryA("widget");
  GetProcAddress(module, "add_one");
  GetProcAddress(module, "missing");
  FreeLibrary(module);
  LoadLibraryA("gadget");
  const DWORD self = GetCurrentThreadId();
  // Each call is logged with its function name, its argument as passed, the calling thread and its
  // success. FreeLibrary logs the registered module name rather than a handle.
  const std::vector<win32::Call> expected = {
      {"LoadLibraryA", "widget", self, true},  {"GetProcAddress", "add_one", self, true},
      {"GetProcAddress", "missing", self, false}, {"FreeLibrary", "Widget.dll", self, true},
      {"LoadLibraryA", "gadget", self, false},
  };
  EXPECT_EQ(environment.calls(), expected);
  environment.clear_calls();
  EXPECT_TRUE(environment.calls().empty());
}

using AvSetFunction = HANDLE(LPCSTR task, LPDWORD index);
using AvRevertFunction = BOOL(HANDLE token);

// Shared between the test and its thread: the function pointers go in, and the thread id, the
// token and the task seen while registered come out.
struct AvrtRecord {
  win32::Environment* environment = nullptr;
  AvSetFunction* set = nullptr;
  AvRevertFunction* revert = nullptr;
  DWORD thread_id = 0;
  HANDLE token = nullptr;
  std::string task_while_registered;
};

DWORD WINAPI register_pro_audio(LPVOID parameter) {
  auto* record = static_cast<AvrtRecord*>(parameter);
  record->thread_id = GetCurrentThreadId();
  DWORD index = 99;
  record->token = record->set("Pro Audio", &index);
  // The task is read while the thread is registered; after the revert the same query returns an
  // empty string.
  record->task_while_registered = record->environment->mm_task(record->thread_id);
  Sleep(5);
  record->revert(record->token);
  return 0;
}

TEST_F(ModuleTest, AvrtRegistersAThreadUnderATaskUntilItReverts) {
  // avrt_module() called with no names provides both exports.
  environment.add_module(win32::avrt_module());
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(avrt, nullptr);
  AvrtRecord record;
  record.environment = &environment;
  record.set =
      reinterpret_cast<AvSetFunction*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  record.revert =
      reinterpret_cast<AvRevertFunction*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  ASSERT_TRUE(record.set && record.revert);
  // The log is cleared so that only the two calls made by the thread remain.
  environment.clear_calls();

  HANDLE thread = CreateThread(nullptr, 0, register_pro_audio, &record, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_NE(record.token, nullptr);
  EXPECT_EQ(record.task_while_registered, "Pro Audio");
  EXPECT_EQ(environment.mm_task(record.thread_id), "");
  const std::vector<win32::Call> expected = {
      {"AvSetMmThreadCharacteristicsA", "Pro Audio", record.thread_id, true},
      {"AvRevertMmThreadCharacteristics", "", record.thread_id, true},
  };
  EXPECT_EQ(environment.calls(), expected);

  DWORD index = 0;
  // An unknown task name is refused with ERROR_INVALID_TASK_NAME.
  EXPECT_EQ(record.set("Pro Audio Deluxe", &index), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
  // The thread has already reverted this token, so reverting it again fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(record.revert(record.token)) << "reverted already";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  FreeLibrary(avrt);
}

TEST_F(ModuleTest, AvrtCanLackAnExport) {
  // The names passed are left out of the module's exports, and the other export stays available.
  environment.add_module(win32::avrt_module({"AvSetMmThreadCharacteristicsA"}));
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(avrt, nullptr);
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"), nullptr);
  FreeLibrary(avrt);
}

}  // namespace
