// A machine with the stub DirectMusic adapter started and a user process that has found its
// first filter, for the tests that reach the port class as applications do.
#pragma once

#include <cstring>
#include <vector>

#include "adapter_user_fixture.h"
#include "ksapp/ksapp.h"
#include "ksapp/music.h"
#include "stub_miniport.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace port_user {

using ks_test::MiniportScript;
using ksapp::Filter;
using ksapp::MusicRecord;
using ksapp::Pin;

constexpr ULONG kRender = 0, kBridge = 1, kCapture = 2;
constexpr REFERENCE_TIME kMs = 10'000;

class PortUserTest : public ks_test::AdapterUserTest {
 protected:
  void SetUp() override {
    ks_test::stub_miniport_use(&script);
    ASSERT_NO_FATAL_FAILURE(
        start_adapter("StubAdapter", ks_test::stub_adapter_entry, u"Test\\StubAdapter"));
  }
  void TearDown() override {
    stop_adapter();
    EXPECT_EQ(script.streams_alive, 0);
    EXPECT_EQ(script.miniports_alive, 0);
    ks_test::stub_miniport_use(nullptr);
  }

  std::unique_ptr<Pin> open(ULONG id, DWORD* error = nullptr, size_t depth = 4,
                            std::vector<uint8_t> format = ksapp::midi_format()) {
    DWORD e = 0;
    auto pin = Pin::open(*filter, id, format, depth, &e);
    if (error) *error = e;
    return pin;
  }
  REFERENCE_TIME now() {
    return as_kernel([] { return REFERENCE_TIME(KeQueryInterruptTime()); });
  }
  // The miniport asks for a service pass, as its interrupt would.
  void notify(std::vector<uint8_t> bytes) {
    as_kernel([&] {
      {
        std::lock_guard guard(script.lock);
        script.capture_bytes = std::move(bytes);
      }
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      script.port->Notify(script.group);
      KeLowerIrql(irql);
    });
  }
  std::vector<ks_test::HeardEvent> heard() {
    std::lock_guard guard(script.lock);
    return std::exchange(script.heard, {});
  }
  template <typename T>
  DWORD pin_item(ULONG id, ULONG pin, T* value, ULONG* returned = nullptr) {
    const KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    return filter->property(request.Property, sizeof request, value, sizeof *value, returned);
  }

  MiniportScript script;
};

}  // namespace port_user
