// A machine with one user process whose main thread is the test's own thread, and the pieces of
// debug output it receives.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

class KovaTest : public ::testing::Test {
 protected:
  explicit KovaTest(kern::KernelOptions options = {}) : kernel(options) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    win32::Environment::of(kernel).set_debug_sink([this](std::string_view text) {
      std::lock_guard guard(pieces_lock);
      pieces.emplace_back(text);
    });
  }
  ~KovaTest() override {
    acting.reset();
    kernel.destroy_process(process);
    scope.reset();
    for (const auto& leak : kernel.teardown())
      ADD_FAILURE() << "leaked '" << leak.tag << "' " << leak.bytes << " bytes";
  }

  std::vector<std::string> taken_pieces() {
    std::lock_guard guard(pieces_lock);
    return std::exchange(pieces, {});
  }

  // Runs `fn` on a new platform thread of the process and waits for it to end.
  template <typename Fn>
  void on_other_thread(Fn fn) {
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { (*static_cast<Fn*>(p))(); return 0; }, &fn, 0,
        nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }

  std::mutex pieces_lock;
  std::vector<std::string> pieces;
  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "client main"};
  kern::Process& process = kernel.create_process("client");
  std::optional<kern::ProcessScope> acting{std::in_place, process};
};
