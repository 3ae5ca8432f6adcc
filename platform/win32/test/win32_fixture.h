// A machine with one user process whose main thread is the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "win32/windows.h"

class Win32Test : public ::testing::Test {
 protected:
  Win32Test() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void TearDown() override {
    acting.reset();
    kernel.destroy_process(process);
    const auto drivers = kernel.io().loaded_drivers();
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) kernel.io().unload_driver(*it);
    scope.reset();
    for (const auto& leak : kernel.teardown())
      ADD_FAILURE() << "leaked '" << leak.tag << "' " << leak.bytes << " bytes";
  }

  // Runs `fn` as the kernel (the system process), e.g. to load a driver.
  template <typename Fn>
  auto as_kernel(Fn fn) {
    acting.reset();
    struct Restore {
      Win32Test* self;
      ~Restore() { self->acting.emplace(self->process); }
    } restore{this};
    return fn();
  }

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "client main"};
  kern::Process& process = kernel.create_process("client");
  std::optional<kern::ProcessScope> acting{std::in_place, process};
};
