// The real bus driver and one class driver on a simulated machine, for the class drivers'
// end-to-end tests: both installed, the wait until the bus has settled, and the leak check at the
// machine's shutdown. A fixture uses them from SetUp and TearDown.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace orvane::testing {

// Installs the bus driver for the devices and the class driver `service` for its child `ids`;
// a failure is fatal to the caller (wrap the call in ASSERT_NO_FATAL_FAILURE).
inline void install_bus_and_class(sim::Machine& machine, const std::string& service,
                                  PDRIVER_INITIALIZE entry, std::vector<std::u16string> ids) {
  kern::PnpManager& pnp = machine.kernel().pnp();
  const std::u16string hardware_id(kHardwareId, kHardwareId + sizeof(kHardwareId) - 1);
  ASSERT_EQ(pnp.install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id}),
            STATUS_SUCCESS);
  ASSERT_EQ(pnp.install_driver(service, entry, std::move(ids)), STATUS_SUCCESS);
}

// Runs the machine until the bus driver is idle with every stream started (and so the children
// it made) and, when `talking`, the first device takes the host's packets (the first start fills
// the history first, about 4.3 s); a test failure when that takes more than 10 s.
inline void settle_bus(sim::Machine& machine, bool talking) {
  PDRIVER_OBJECT driver = machine.kernel().io().find_driver(kova::kServiceName);
  for (int step = 0; step < 100; ++step) {
    machine.settle();
    const BusSnapshot bus = snapshot_bus(driver);
    if (!bus.busy &&
        std::all_of(bus.streams.begin(), bus.streams.end(),
                    [](const auto& stream) { return stream.started; }) &&
        (!talking || machine.device(0).isoch().receive_counters(0).packets != 0))
      return;
    machine.run_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the bus driver did not settle";
}

// Shuts the machine down; each pool allocation left over is a test failure.
inline void shut_down_without_leaks(sim::Machine& machine) {
  for (const kern::PoolLeak& leak : machine.shutdown())
    ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
}

}  // namespace orvane::testing
