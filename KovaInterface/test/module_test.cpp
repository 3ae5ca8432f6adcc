// The library as a program loads it: every name it needs binds to the host's platform, and a
// failure thrown inside a module built like it is caught by class in the program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "vesk/exception.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

namespace {

// Owns one dlopen handle. RTLD_NOW binds every undefined name at load time, so a name the host
// does not provide fails the load itself, and RTLD_LOCAL keeps the module's names out of later
// global lookups. Copying is deleted so the handle is closed exactly once.
class Loaded {
 public:
  explicit Loaded(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    // A failed load is a non-fatal test failure carrying the loader's message. The handle stays
    // null, so get returns null and the destructor does nothing.
    if (handle_ == nullptr) ADD_FAILURE() << dlerror();
  }
  ~Loaded() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  template <typename Fn>
  Fn* get(const char* name) {
    return handle_ ? reinterpret_cast<Fn*>(dlsym(handle_, name)) : nullptr;
  }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// Success here means only that the load bound every name. The library is unloaded at scope end
// with no kernel or process ever made.
TEST(LibraryModule, LoadsWithEveryNameBoundAndUnloadsWithNoMachine) {
  Loaded library(KOVA_INTERFACE_MODULE);
  EXPECT_TRUE(library.loaded());
}

class ProbeModuleTest : public ::testing::Test {
 protected:
  ProbeModuleTest() {
    win32::Environment::of(kernel).set_debug_sink(
        [this](std::string_view text) { pieces.emplace_back(text); });
  }
  // The teardown reverses the members' setup. Acting for the process ends before it is destroyed,
  // the thread scope ends before teardown, and teardown must report nothing left over. The probe,
  // declared last, is unloaded only after this body runs.
  ~ProbeModuleTest() override {
    acting.reset();
    kernel.destroy_process(process);
    scope.reset();
    EXPECT_TRUE(kernel.teardown().empty());
  }
  std::vector<std::string> pieces;
  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "client main"};
  kern::Process& process = kernel.create_process("client");
  std::optional<kern::ProcessScope> acting{std::in_place, process};
  Loaded probe{KOVA_INTERFACE_PROBE};
};

TEST_F(ProbeModuleTest, AFailureThrownInsideTheModuleIsCaughtByClass) {
  auto* failing_write = probe.get<void()>("kova_probe_failing_write");
  auto* locked = probe.get<void()>("kova_probe_locked");
  ASSERT_NE(failing_write, nullptr);
  ASSERT_NE(locked, nullptr);
  // The handlers are ordered inner class first. If the thrown object were still an
  // xptn_device_timeout, the first handler would catch it. Reaching the second proves the chain is
  // rethrown as the outer class, with the inner report kept only in where().
  try {
    failing_write();
    ADD_FAILURE() << "nothing thrown";
  } catch (const vesk::kova::xptn_device_timeout&) {
    ADD_FAILURE() << "the chain keeps no inner class";
  } catch (const vesk::kova::xptn_device& e) {
    EXPECT_EQ(e.class_path(), "xptn_device->xptn_driver_access");
    EXPECT_NE(e.where().find("from: [xptn_device_timeout->xptn_device: Device operation timeout; "),
              std::string::npos)
        << e.where();
  }
  EXPECT_THROW(locked(), vesk::kova::xptn_driver);
  EXPECT_THROW(locked(), vesk::exception::base);
}

TEST_F(ProbeModuleTest, ItsTraceReachesTheHostMachinesDebugOutput) {
  auto* trace = probe.get<void(const char*)>("kova_probe_trace");
  ASSERT_NE(trace, nullptr);
  trace("KovaInterface DllMain");
  EXPECT_EQ(pieces, std::vector<std::string>{"KovaInterface DllMain\n"});
}

}  // namespace
