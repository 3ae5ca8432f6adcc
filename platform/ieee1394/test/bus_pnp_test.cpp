// The bus driver as the PnP manager sees it: one PDO per device node, named from the ROM,
// 0x87 down every stack after a reset, PDOs that go with their nodes.
#include <algorithm>

#include "bus_fixture.h"

namespace bus_test {
namespace {

using BusPnp = BusFixture;

std::vector<kern::DeviceNodeInfo> device_nodes(sim::Machine& machine) {
  std::vector<kern::DeviceNodeInfo> out;
  for (auto& node : machine.kernel().pnp().nodes())
    if (node.device_id.starts_with(u"1394\\")) out.push_back(node);
  return out;
}

TEST_F(BusPnp, EveryNodeGetsAPdoNamedFromItsRom) {
  const auto nodes = device_nodes(machine);
  ASSERT_EQ(nodes.size(), 2u);
  const sim::KovaDevice& tamberlo = machine.device(0);
  const auto& n = nodes[0];
  EXPECT_EQ(n.device_id, u"1394\\Orvane&Tamberlo");
  EXPECT_EQ(n.instance_id, instance_id(tamberlo.guid()));
  EXPECT_EQ(n.instance_path, u"1394\\Orvane&Tamberlo\\" + instance_id(tamberlo.guid()));
  EXPECT_EQ(n.hardware_ids,
            (std::vector<std::u16string>{u"1394\\Orvane&Tamberlo", u"1394\\Orvane&Kova"}));
  EXPECT_EQ(n.compatible_ids, std::vector<std::u16string>{u"1394\\0A5C9E&000001"});
  EXPECT_EQ(n.description, u"Orvane Tamberlo");
  EXPECT_EQ(n.state, kern::PnpState::Started);
  EXPECT_EQ(n.driver, testfn::kService);
  EXPECT_EQ(nodes[1].device_id, u"1394\\Orvane&Quel");

  // Working in S0, off in every sleep state; removable without warning; the guid is unique.
  const DEVICE_CAPABILITIES& caps = n.capabilities;
  const DEVICE_POWER_STATE expected[PowerSystemMaximum] = {
      PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3, PowerDeviceD3,
      PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
  for (int s = 0; s < PowerSystemMaximum; ++s) EXPECT_EQ(caps.DeviceState[s], expected[s]) << s;
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  EXPECT_TRUE(caps.Removable);
  EXPECT_TRUE(caps.UniqueID);
  EXPECT_FALSE(caps.EjectSupported);

  ASSERT_EQ(testfn::attached(machine.kernel()).size(), 2u);
  for (testfn::TestFdo* f : testfn::attached(machine.kernel())) EXPECT_TRUE(f->started);
}

TEST_F(BusPnp, EveryResetReachesEveryStackOutsideThePnpThread) {
  const auto before = testfn::attached(machine.kernel());
  ASSERT_EQ(before.size(), 2u);
  for (int reset = 1; reset <= 3; ++reset) {
    machine.bus_reset();
    machine.settle();
    for (testfn::TestFdo* f : before) {
      EXPECT_EQ(f->bus_resets.load(), reset);
      EXPECT_EQ(f->bus_reset_irql.load(), PASSIVE_LEVEL);
      EXPECT_FALSE(f->bus_reset_on_pnp_thread);
    }
  }
  // The same nodes after plain resets: no re-enumeration took anything away.
  EXPECT_EQ(testfn::attached(machine.kernel()), before);
}

TEST_F(BusPnp, UnplugSurpriseRemovesThePdoAndAReturningNodeGetsANewOne) {
  sim::KovaDevice& gone = machine.device(0);
  testfn::TestFdo* f = fdo(gone);
  ASSERT_NE(f, nullptr);
  ObReferenceObject(f->self);  // keeps the FDO's record readable after its REMOVE
  const LONG resets_before = f->bus_resets;

  machine.unplug(gone);
  machine.settle();
  // The reset reached the departing stack too, then it was surprise-removed and removed.
  EXPECT_EQ(f->bus_resets.load(), resets_before + 1);
  EXPECT_TRUE(f->surprise_removed);
  EXPECT_TRUE(f->removed);
  ObDereferenceObject(f->self);
  auto nodes = device_nodes(machine);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].device_id, u"1394\\Orvane&Quel");
  EXPECT_EQ(fdo(gone), nullptr);

  ASSERT_TRUE(machine.replug(gone));
  machine.settle();
  nodes = device_nodes(machine);
  ASSERT_EQ(nodes.size(), 2u);
  testfn::TestFdo* again = fdo(gone);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->started);
}

TEST_F(BusPnp, AnOrderlyRemovalWaitsForTheNextReset) {
  machine.remove_device(machine.device(1));
  machine.settle();
  EXPECT_EQ(device_nodes(machine).size(), 2u);
  machine.bus_reset();
  machine.settle();
  const auto nodes = device_nodes(machine);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].device_id, u"1394\\Orvane&Tamberlo");
}

TEST_F(BusPnp, ANewDeviceIsEnumeratedAfterItsReset) {
  ASSERT_NE(machine.add_device("varnisk"), nullptr);
  ASSERT_NE(machine.add_device("tamberlo"), nullptr);  // a second one: its own serial
  machine.settle();
  const auto nodes = device_nodes(machine);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[2].device_id, u"1394\\Orvane&Varnisk");
  EXPECT_EQ(nodes[3].device_id, u"1394\\Orvane&Tamberlo");
  EXPECT_NE(nodes[3].instance_id, nodes[0].instance_id);
  EXPECT_EQ(testfn::attached(machine.kernel()).size(), 4u);
}

TEST_F(BusPnp, RomTextThatCannotBeAnIdIsWrittenWithUnderscores) {
  // Any node's ROM text ends up in a registry key name: a backslash must not add a level.
  struct Case {
    const char* vendor;
    const char* model;
    const char16_t* device_id;
  };
  const Case cases[] = {
      {"Orv\\ane", "Tam\\ber", u"1394\\Orv_ane&Tam_ber"},
      {"Orvane", "\\", u"1394\\Orvane&_"},
      {"A B,C", "x\ty\x7f\xe9", u"1394\\A_B_C&x_y__"},
  };
  uint32_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    sim::KovaModel model = *sim::kova_preset("quel", serial++);
    model.identity.vendor_name = c.vendor;
    model.identity.model_name = c.model;
    sim::KovaDevice* device = machine.add_device(model);
    ASSERT_NE(device, nullptr);
    machine.settle();
    bool found = false;
    for (const auto& n : device_nodes(machine)) {
      if (n.instance_id != instance_id(device->guid())) continue;
      found = true;
      EXPECT_EQ(n.device_id, c.device_id);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(BusPnp, TwoNodesWithOneGuidInOneScanGetOneDeviceNode) {
  const sim::KovaModel model = *sim::kova_preset("varnisk", 7);
  ASSERT_NE(machine.add_device(model), nullptr);
  ASSERT_NE(machine.add_device(model), nullptr);  // the same GUID, before any scan ran
  machine.settle();
  const auto nodes = device_nodes(machine);
  EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(),
                          [&](const auto& n) { return n.instance_id == instance_id(model.identity.guid()); }),
            1);
  EXPECT_EQ(testfn::attached(machine.kernel()).size(), 3u);
}

}  // namespace
}  // namespace bus_test
