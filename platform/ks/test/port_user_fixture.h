// A machine with the stub DirectMusic adapter started and a user process that has found its
// first filter, for the tests that reach the port class as applications do.
#pragma once

#include <cstring>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "ksapp/ksapp.h"
#include "ksapp/music.h"
#include "stub_miniport.h"
#include "win32/file.h"
#include "win32/sync.h"
#include "win32_fixture.h"

namespace port_user {

using ks_test::MiniportScript;
using ksapp::Filter;
using ksapp::MusicRecord;
using ksapp::Pin;

constexpr ULONG kRender = 0, kBridge = 1, kCapture = 2;
constexpr REFERENCE_TIME kMs = 10'000;

class PortUserTest : public Win32Test {
 protected:
  void SetUp() override {
    as_kernel([&] {
      ks_test::stub_miniport_use(&script);
      ASSERT_EQ(kernel.pnp().install_driver("StubAdapter", ks_test::stub_adapter_entry,
                                            {u"Test\\StubAdapter"}),
                STATUS_SUCCESS);
      pdo = kernel.pnp().add_root_device(u"Test\\StubAdapter", {u"Test\\StubAdapter"});
      kernel.pnp().wait_idle();
    });
    ASSERT_NE(pdo, nullptr);
    filter = Filter::find(KSCATEGORY_RENDER, "");
    ASSERT_NE(filter, nullptr);
  }
  void TearDown() override {
    filter.reset();
    Sleep(20);  // a finished request's last file reference goes from a worker
    remove();
    Win32Test::TearDown();
    EXPECT_EQ(script.streams_alive, 0);
    EXPECT_EQ(script.miniports_alive, 0);
    ks_test::stub_miniport_use(nullptr);
  }
  void remove() {
    if (pdo == nullptr) return;
    as_kernel([&] {
      kernel.pnp().remove_root_device(std::exchange(pdo, nullptr));
      kernel.pnp().wait_idle();
    });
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
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<Filter> filter;
};

}  // namespace port_user
