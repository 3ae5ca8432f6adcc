// The child device nodes: port maps from the devices, identifiers and texts, the PnP state
// machine and the dispatch statuses, capabilities, and the whole life of a child through the
// emulated PnP manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Interface.h"
#include "IsochStream.h"
#include "Routing.h"
#include "WorkItem.h"
#include "children_fixture.h"
#include "kernel/emu/Pool.h"
#include "kernel/emu/Registry.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

constexpr ULONG kFakeSlot = 4;  // a slot no simulated device takes: three are plugged in
// The audio child made on kFakeSlot takes its instance ID from this GUID as 16 hex digits:
// "A0001020304050607".
constexpr ULONGLONG kFakeGuid = 0x0001020304050607;
// Hardware ID of the root device that the CapsParent driver binds to.
constexpr char16_t kParentId[] = u"Test\\CapsParent";

// The child a step must have left; the test cannot go on without it.
CHILD_EXTENSION& must(CHILD_EXTENSION* child) {
  if (child == nullptr) {
    ADD_FAILURE() << "the child is missing";
    std::abort();
  }
  return *child;
}

// Copies exactly `chars` characters, embedded NULs included, so a comparison also checks the
// terminators.
std::u16string text_of(PWSTR text, size_t chars) {
  return std::u16string(text, text + chars);
}

// ---- a parent whose function device answers QUERY_CAPABILITIES as a test says ----------------

struct CapsParent {
  DEVICE_CAPABILITIES answer{};  // copied into the request
  NTSTATUS status = STATUS_SUCCESS;
  bool pend = false;            // complete from a work item
  DEVICE_CAPABILITIES asked{};  // the record as the request brought it
  NTSTATUS preset = 0;          // the request's status as it came
  PDEVICE_OBJECT lower = nullptr;
  PIRP pending = nullptr;
};

CapsParent& caps_parent(PDEVICE_OBJECT fdo) {
  return *static_cast<CapsParent*>(fdo->DeviceExtension);
}

// Completes the IRP that caps_pnp left pending, then frees its own work item.
void caps_complete_later(WorkItem* block, PVOID context) {
  PIRP irp = static_cast<PIRP>(context);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  work_item_free(block);
}

// QUERY_CAPABILITIES is answered here: the record and status as they arrived are saved, the test's
// answer is copied over the record, and the request is completed, either now or from a work item.
NTSTATUS caps_pnp(PDEVICE_OBJECT device, PIRP irp) {
  CapsParent& parent = caps_parent(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    parent.asked = *caps;
    parent.preset = irp->IoStatus.Status;
    *caps = parent.answer;
    irp->IoStatus.Status = parent.status;
    if (parent.pend) {
      IoMarkIrpPending(irp);
      work_item_post(caps_complete_later, irp);
      return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return parent.status;
  }
  const UCHAR minor = stack->MinorFunction;
  // Every other PnP request goes down the stack. On REMOVE, the device detaches and deletes itself
  // only after the lower driver has had the request.
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(parent.lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(parent.lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS caps_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(CapsParent), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // CapsParent is constructed in place in the extension memory that IoCreateDevice allocated.
  auto* parent = new (fdo->DeviceExtension) CapsParent{};
  parent->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Cleared once attached, so the PnP manager can send requests to the new device.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Power requests are passed down unchanged, after starting the next power IRP.
NTSTATUS caps_power(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(caps_parent(device).lower, irp);
}

// An unload routine, so the driver can be unloaded at shutdown.
void caps_unload(PDRIVER_OBJECT) {}

NTSTATUS caps_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = caps_add_device;
  driver->DriverUnload = caps_unload;
  driver->MajorFunction[IRP_MJ_PNP] = caps_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = caps_power;
  return STATUS_SUCCESS;
}

// ---- register pokes, undone at the end of the scope ------------------------------------------

class Pokes {
 public:
  ~Pokes() {
    // Restored newest first, so a location poked twice gets back the value it had before the first
    // poke.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->device->poke(it->at, it->value);
  }
  // `midi_ports` of a device's entry, as the device reports it from now on.
  void midi_ports(sim::KovaDevice& d, Section section, uint32_t entry, uint32_t ports) {
    const KOVA_SECTIONS sections = d.sections();
    // The section offsets are in quadlets, so ×4 turns them into byte addresses.
    const uint32_t base = 4 * (section == Section::Tx ? sections.tx_offset : sections.rx_offset);
    const uint32_t field = section == Section::Tx ? offsetof(KOVA_TX_ENTRY, midi_ports)
                                                  : offsetof(KOVA_RX_ENTRY, midi_ports);
    // Entries begin 8 bytes into the section, and the value at base+4 is used as the entry size in
    // quadlets. With a base of 0x40, a size of 5 and entry 1, the entry starts at 0x40 + 8 + 20 =
    // 0x5C, and `field` is added to that.
    const uint32_t at = base + 8 + 4 * d.peek(base + 4) * entry + field;
    // The old value is saved before the poke, so the destructor can put it back.
    saved_.push_back({&d, at, d.peek(at)});
    EXPECT_TRUE(d.poke(at, ports));
  }

 private:
  struct Saved {
    sim::KovaDevice* device;
    uint32_t at;
    uint32_t value;
  };
  std::vector<Saved> saved_;
};

class ChildNodesTest : public ChildrenTest {
 protected:
  explicit ChildNodesTest(uint16_t wdm_version = 0x0120)
      : ChildrenTest({"tamberlo", "quel", "varnisk"}, wdm_version) {}
  void SetUp() override { install(); }
  void TearDown() override {
    // The fake parent is removed while the driver is still loaded, because its children have to be
    // dropped through the driver.
    if (fake_parent_ != nullptr) fake_parent_remove();
  }

  sim::KovaDevice& tamberlo() { return machine.device(0); }
  sim::KovaDevice& quel() { return machine.device(1); }
  sim::KovaDevice& varnisk() { return machine.device(2); }

  // Slot 4 stands for a device whose stack answers capabilities as the test says and is no bus:
  // a child made for it is never reported.
  CapsParent& fake_parent() {
    // Made once per test. The PnP manager adds the root device and the CapsParent driver attaches
    // to it; then slot 4's record is filled in by hand, so the driver counts it as an active
    // device with that GUID.
    if (fake_parent_ == nullptr) {
      install_parent_driver();
      fake_parent_ = pnp().add_root_device(kParentId, {kParentId});
      settle();
      DEVICE_RECORD& r = sys().devices[kFakeSlot];
      r.target = fake_parent_;  // never used as a 1394 target: nothing rebuilds meanwhile
      r.pdo = fake_parent_;
      r.guid64 = kFakeGuid;
      r.state = kDeviceStateActive;
    }
    // The CapsParent lives on the function device attached above the root device, not on the root
    // device itself.
    return caps_parent(fake_parent_->AttachedDevice);
  }
  void fake_parent_remove() {
    // Its children are dropped under both locks first, then the slot record is cleared, and only
    // then does the root device leave.
    locked([&] { children_parent_removed(driver(), sys(), kFakeSlot); });
    sys().devices[kFakeSlot] = DEVICE_RECORD{};
    pnp().remove_root_device(fake_parent_);
    fake_parent_ = nullptr;
    settle();
  }
  void install_parent_driver() {
    ASSERT_EQ(pnp().install_driver("CapsParent", caps_entry, {kParentId}), STATUS_SUCCESS);
  }

  NTSTATUS audio_create_on(ULONG slot, ChildEnumEntries entries = child_enum_entries_none) {
    // child_audio_create builds on the master's slot, so the master is moved to `slot` for the
    // call and restored afterwards.
    const ULONG master = sys().master_slot;
    sys().master_slot = slot;
    const NTSTATUS status = locked([&] { return child_audio_create(driver(), sys(), entries); });
    sys().master_slot = master;
    return status;
  }

 private:
  PDEVICE_OBJECT fake_parent_ = nullptr;
};

// ---- port maps ---------------------------------------------------------------------------------

TEST_F(ChildNodesTest, PortMapsFollowWhatTheDevicesReportNow) {
  struct Port {
    ULONG entry, port;
  };
  struct Case {
    const char* what;
    std::function<void(Pokes&)> arrange;  // after discovery: the device changed its mind
    sim::KovaDevice* device;
    bool input;
    bool created;
    std::vector<Port> ports;  // the first few; `count` gives them all
    ULONG count;
  };
  // Ports are numbered across entries in order. With entries of 1 and 2 ports, entry 0 gives port
  // 0 and entry 1 gives ports 1 and 2, 3 in all.
  const Case cases[] = {
      {"1 and 2 ports",
       [&](Pokes& p) {
         p.midi_ports(varnisk(), Section::Tx, 0, 1);
         p.midi_ports(varnisk(), Section::Tx, 1, 2);
       },
       &varnisk(),
       true,
       true,
       {{0, 0}, {1, 1}, {1, 2}},
       3},
      {"one port each way", {}, &tamberlo(), false, true, {{0, 0}}, 1},
      {"ports gone since discovery",
       [&](Pokes& p) { p.midi_ports(tamberlo(), Section::Tx, 0, 0); },
       &tamberlo(),
       true,
       false,
       {},
       0},
      {"no MIDI", {}, &quel(), true, false, {}, 0},
      {"no MIDI out, not the AC-3 device", {}, &quel(), false, false, {}, 0},
      {"32 ports: 16 kept",
       [&](Pokes& p) {
         // Four entries of 8 ports each is 32 ports. Only 16 are kept: ports 0–7 from entry 0 and
         // ports 8–15 from entry 1.
         for (uint32_t e = 0; e < 4; ++e) p.midi_ports(varnisk(), Section::Rx, e, 8);
       },
       &varnisk(),
       false,
       true,
       {{0, 0}, {0, 7}, {1, 8}},
       16},
      {"a hostile count: 8 per entry",
       [&](Pokes& p) {
         // The all-ones count is held to 8 ports, 0–7. Entry 1 then adds ports 8, 9 and 10, so 11
         // in all.
         p.midi_ports(varnisk(), Section::Tx, 0, 0xFFFFFFFF);
         p.midi_ports(varnisk(), Section::Tx, 1, 3);
       },
       &varnisk(),
       true,
       true,
       {{0, 0}, {0, 7}, {1, 8}, {1, 9}, {1, 10}},
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pokes pokes;
    if (c.arrange) c.arrange(pokes);
    const ULONG slot = slot_of(*c.device);
    // Starts as the opposite of the expected value, so the check shows that midi_create really
    // wrote the flag.
    bool created = !c.created;
    ASSERT_EQ(midi_create(slot, c.input, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, c.created);
    CHILD_EXTENSION* made = midi(slot, c.input);
    ASSERT_EQ(made != nullptr, c.created);
    EXPECT_EQ(c.input ? sys().devices[slot].midi_in_child : sys().devices[slot].midi_out_child,
              c.created ? 1 : 0);
    if (made == nullptr) continue;
    EXPECT_EQ(made->port_count, c.count);
    // The port numbers run from 0 with no gaps.
    for (ULONG i = 0; i < c.count; ++i) EXPECT_EQ(made->ports[i].port, i);
    // Sampled ports: {section entry, port number}.
    for (const Port& p : c.ports) EXPECT_EQ(made->ports[p.port].section_entry, p.entry) << p.port;
    EXPECT_EQ(made->input_present, c.input ? 1 : 0);
    EXPECT_EQ(made->output_present, c.input ? 0 : 1);
    EXPECT_EQ((made->pdo->Flags & DO_DEVICE_INITIALIZING), 0u);
    // A second pass keeps the child it has.
    ASSERT_EQ(midi_create(slot, c.input, &created), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    // Never reported: dropping it deletes it at once.
    PDEVICE_OBJECT pdo = made->pdo;
    // Since the child was never reported, the drop deletes the device object at once.
    locked([&] { child_midi_drop(driver(), sys(), slot, c.input); });
    EXPECT_EQ(midi(slot, c.input), nullptr);
    EXPECT_FALSE(device_object_alive(pdo));
  }
}

TEST_F(ChildNodesTest, TheAc3DeviceGetsAMidiOutChildWithoutPorts) {
  const ULONG slot = slot_of(quel());
  IsochStream talk{};
  talk.slot = slot;
  talk.entry = 1;  // quel's S/PDIF pair carries AC-3
  talk.kind = kStreamTalk;
  talk.audio_channels = 2;
  // The stream is registered as the first talk stream, so ac3_routing finds the AC-3 pair on
  // quel's slot.
  sys().talk()[0] = &talk;
  ULONG ac3_slot = kSlotNone;
  locked([&] { return ac3_routing(sys(), &ac3_slot); });
  EXPECT_EQ(ac3_slot, slot);
  bool created = false;
  EXPECT_EQ(midi_create(slot, false, &created), STATUS_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_NE(midi(slot, false), nullptr);
  // The AC-3 device gets a MIDI out child even though it reports no MIDI ports; the child has a
  // port count of 0.
  EXPECT_EQ(must(midi(slot, false)).port_count, 0u);
  EXPECT_EQ(midi_create(slot, true, &created), STATUS_SUCCESS);  // MIDI in stays without
  EXPECT_FALSE(created);
  // The stream is a local, so it is unregistered before it goes out of scope, and before the drop.
  sys().talk()[0] = nullptr;
  locked([&] { child_midi_drop(driver(), sys(), slot, false); });
}

TEST_F(ChildNodesTest, CreationRefusesWhatItCannotServe) {
  bool created = true;
  // Slot 4 has no device in this test, because fake_parent() was never called.
  EXPECT_EQ(midi_create(kFakeSlot, true, &created), STATUS_UNSUCCESSFUL);  // not in use
  EXPECT_FALSE(created);
  const ULONG slot = slot_of(varnisk());
  sys().devices[slot].state = kDeviceStateDisabled;
  EXPECT_EQ(midi_create(slot, true), STATUS_UNSUCCESSFUL);
  sys().devices[slot].state = kDeviceStateActive;

  // The device object cannot be made: nothing is listed and the slot still has no child.
  machine.kernel().pool().fail_tag(PoolTag("Devi"), true);
  EXPECT_EQ(midi_create(slot, true), STATUS_INSUFFICIENT_RESOURCES);
  machine.kernel().pool().fail_tag(PoolTag("Devi"), false);
  EXPECT_EQ(midi(slot, true), nullptr);
  EXPECT_EQ(sys().devices[slot].midi_in_child, 0);

  // A dropped child the PnP manager still holds would share its replacement's instance path.
  // (Dropped by hand: the drop would have the PnP manager remove it at once.)
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  report(slot);
  settle();
  // Clearing the presence flag by hand, without a report, leaves the PnP manager holding a child
  // that is no longer wanted. A new creation is then refused with STATUS_DEVICE_BUSY until a
  // report lets it go.
  must(midi(slot, true)).input_present = 0;
  sys().devices[slot].midi_in_child = 0;
  EXPECT_TRUE(child_midi_lingers(driver()));
  EXPECT_EQ(midi_create(slot, true), STATUS_DEVICE_BUSY);
  report(slot);
  settle();
  EXPECT_FALSE(child_midi_lingers(driver()));
  EXPECT_EQ(midi_create(slot, true), STATUS_SUCCESS);
}

// ---- identifiers and texts
// -----------------------------------------------------------------------

TEST_F(ChildNodesTest, IdentifiersAndTextsOfEachKind) {
  fake_parent();
  const ULONG t = slot_of(tamberlo());
  ASSERT_EQ(midi_create(t, true), STATUS_SUCCESS);
  ASSERT_EQ(midi_create(t, false), STATUS_SUCCESS);
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  char guid[17];
  // The instance IDs are "MI" or "MO" followed by tamberlo's GUID as 16 lowercase hex digits.
  std::snprintf(guid, sizeof(guid), "%016llx", static_cast<unsigned long long>(tamberlo().guid()));
  const std::u16string tguid(guid, guid + 16);
  struct Case {
    const char* what;
    CHILD_EXTENSION* child;
    std::u16string hardware;
    std::u16string compatible;
    std::u16string instance;
  };
  const Case cases[] = {
      {"MIDI in", midi(t, true), u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\CompatibleMidi",
       u"MI" + tguid},
      {"MIDI out", midi(t, false), u"OrvaneFirewire\\MidiOut", u"OrvaneFirewire\\CompatibleMidi",
       u"MO" + tguid},
      {"audio", audio(), u"OrvaneFirewire\\Audio&Adapter01", u"OrvaneFirewire\\CompatibleAudio",
       u"A0001020304050607"},
  };
  // Sends a query with Information preset to `preset`, and returns the Information that comes
  // back, read as a string.
  auto query = [&](PDEVICE_OBJECT pdo, UCHAR minor, int type, ULONG_PTR preset,
                   NTSTATUS* status) -> PWSTR {
    ULONG_PTR info = preset;
    *status = send_pnp(
        pdo, minor,
        [&](PIO_STACK_LOCATION s) {
          if (minor == IRP_MN_QUERY_ID)
            s->Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE(type);
          else
            s->Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE(type);
        },
        &info);
    return reinterpret_cast<PWSTR>(info);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.child, nullptr);
    struct Answer {
      UCHAR minor;
      int type;
      std::u16string text;  // with every terminator
    };
    // ID lists end with two NULs; single IDs and texts end with one.
    const std::u16string nul(1, u'\0');
    const Answer answers[] = {
        {IRP_MN_QUERY_ID, BusQueryDeviceID, c.hardware + nul + nul},
        {IRP_MN_QUERY_ID, BusQueryHardwareIDs, c.hardware + nul + nul},
        {IRP_MN_QUERY_ID, BusQueryCompatibleIDs, c.compatible + nul + nul},
        {IRP_MN_QUERY_ID, BusQueryInstanceID, c.instance + nul},
        {IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, u"Orvane Firewire" + nul},
        {IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, u"Adapter01" + nul},
    };
    for (const Answer& a : answers) {
      NTSTATUS status = 0;
      PWSTR text = query(c.child->pdo, a.minor, a.type, 0, &status);
      EXPECT_EQ(status, STATUS_SUCCESS) << "type " << a.type;
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text_of(text, a.text.size()), a.text) << "type " << a.type;
      // The caller owns each returned string and frees it.
      ExFreePool(text);
    }
    NTSTATUS status = 0;
    // The serial number query is refused and no string comes back.
    EXPECT_EQ(query(c.child->pdo, IRP_MN_QUERY_ID, BusQueryDeviceSerialNumber, 0, &status),
              nullptr);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    // A text a filter above already gave is left as it is.
    PWSTR given = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 4, PoolTag("Test")));
    given[0] = u'X';
    given[1] = 0;
    EXPECT_EQ(query(c.child->pdo, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription,
                    reinterpret_cast<ULONG_PTR>(given), &status),
              given);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(given[0], u'X');
    ExFreePool(given);
  }

  // Through the PnP manager: the same identity, and the parent's prefix in the path.
  report(t);
  settle();
  for (const Case& c : cases) {
    // The audio child on slot 4 never reaches the PnP manager, so only the MIDI children get a
    // node.
    if (c.child->device_slot == kFakeSlot) continue;  // its parent is no bus
    SCOPED_TRACE(c.what);
    const auto node = node_of(c.child->pdo);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->device_id, c.hardware);
    EXPECT_EQ(node->hardware_ids, std::vector<std::u16string>{c.hardware});
    EXPECT_EQ(node->compatible_ids, std::vector<std::u16string>{c.compatible});
    EXPECT_EQ(node->description, u"Orvane Firewire");
    EXPECT_EQ(node->location, u"Adapter01");
    const auto parent = node_of(node->parent_pdo);
    ASSERT_TRUE(parent.has_value());
    const auto prefix = machine.kernel().registry().string(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + parent->instance_path,
        u"ParentIdPrefix");
    ASSERT_TRUE(prefix.has_value());
    // The instance path is the hardware ID, then the parent's ParentIdPrefix, then "&" and the
    // child's instance ID.
    EXPECT_EQ(node->instance_path, c.hardware + u"\\" + *prefix + u"&" + c.instance);
    EXPECT_EQ(node->state, kern::PnpState::Added);  // no class driver installed
  }
}

TEST_F(ChildNodesTest, OutOfMemoryInAQueryIsReported) {
  fake_parent();
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = must(audio()).pdo;
  struct Case {
    const char* what;
    UCHAR minor;
    std::function<void(PIO_STACK_LOCATION)> setup;
  };
  const Case cases[] = {
      {"device ID", IRP_MN_QUERY_ID,
       [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; }},
      {"compatible IDs", IRP_MN_QUERY_ID,
       [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryCompatibleIDs; }},
      {"instance ID", IRP_MN_QUERY_ID,
       [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryInstanceID; }},
      {"description", IRP_MN_QUERY_DEVICE_TEXT,
       [](PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
       }},
      {"bus information", IRP_MN_QUERY_BUS_INFORMATION, {}},
      {"target relation", IRP_MN_QUERY_DEVICE_RELATIONS,
       [](PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Allocations under "Wdm " fail only for the one request, so each query meets the shortage on
    // its own.
    machine.kernel().pool().fail_tag(PoolTag("Wdm "), true);
    ULONG_PTR info = 0;
    EXPECT_EQ(send_pnp(pdo, c.minor, c.setup, &info), STATUS_INSUFFICIENT_RESOURCES);
    machine.kernel().pool().fail_tag(PoolTag("Wdm "), false);
    // A failed query leaves no buffer in Information.
    EXPECT_EQ(info, 0u);
  }
}

// ---- the PnP state machine and the dispatch ---------------------------------------------------

TEST_F(ChildNodesTest, PnpStateTable) {
  const ULONG slot = slot_of(tamberlo());
  struct Case {
    const char* what;
    std::vector<UCHAR> minors;
    ULONG state;           // at the end
    // `dropped` clears input_present just before the last minor, so REMOVE meets a child that is
    // no longer wanted.
    bool dropped = false;  // presence flags cleared (as by a drop) before the last request
  };
  const Case cases[] = {
      {"start", {IRP_MN_START_DEVICE}, kChildStateStarted},
      {"query stop", {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE}, kChildStateStopPending},
      {"cancel stop",
       {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
       kChildStateStarted},
      {"stop",
       {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
       kChildStateStopped},
      {"cancel remove",
       {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
       kChildStateStarted},
      {"cancel remove without a query",
       {IRP_MN_START_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
       kChildStateStarted},
      {"cancel stop after a stop",
       {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
       kChildStateStopped},
      {"surprise removal",
       {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL},
       kChildStateSurpriseRemoved},
      {"remove while wanted: kept, not started",
       {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
       kChildStateNotStarted},
      {"remove once dropped, still reported",
       {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE},
       kChildStateDeleted,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new child; the previous one was removed at the end of the last
    // round.
    ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
    CHILD_EXTENSION* child = midi(slot, true);
    ASSERT_NE(child, nullptr);
    for (size_t i = 0; i < c.minors.size(); ++i) {
      if (c.dropped && i + 1 == c.minors.size()) child->input_present = 0;
      EXPECT_EQ(send_pnp(child->pdo, c.minors[i]), STATUS_SUCCESS) << "request " << i;
    }
    EXPECT_EQ(child->pnp_state, c.state);
    EXPECT_EQ(midi(slot, true), child);  // nothing here deletes it
    // The PnP manager's final REMOVE, once the parent no longer reports it: gone in any state.
    child->removed = 1;
    PDEVICE_OBJECT pdo = child->pdo;
    EXPECT_EQ(send_pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(midi(slot, true), nullptr);
    EXPECT_FALSE(device_object_alive(pdo));
    // This REMOVE bypassed the drop, so the slot's flag is cleared by hand before the next
    // creation.
    sys().devices[slot].midi_in_child = 0;
  }
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  EXPECT_EQ(send_pnp(must(midi(slot, true)).pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  // A start also puts the child in device power state D0.
  EXPECT_EQ(must(midi(slot, true)).device_power_state, ULONG(PowerDeviceD0));
  locked([&] { child_midi_drop(driver(), sys(), slot, true); });
}

TEST_F(ChildNodesTest, DispatchStatuses) {
  const ULONG slot = slot_of(tamberlo());
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  CHILD_EXTENSION& child = *midi(slot, true);
  PDEVICE_OBJECT pdo = child.pdo;
  constexpr NTSTATUS kCame = 0x20000007;  // a status nobody answers with

  // Among the PnP minors, usage notification fails outright, while legacy bus information and bus
  // relations are not supported.
  EXPECT_EQ(send_pnp(pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_LEGACY_BUS_INFORMATION), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                     [](PIO_STACK_LOCATION s) {
                       s->Parameters.QueryDeviceRelations.Type = BusRelations;
                     }),
            STATUS_NOT_SUPPORTED);
  ULONG_PTR info = 0;
  EXPECT_EQ(send_pnp(
                pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) {
                  s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
                },
                &info),
            STATUS_SUCCESS);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
  ASSERT_NE(relations, nullptr);
  EXPECT_EQ(relations->Count, 1u);
  EXPECT_EQ(relations->Objects[0], pdo);
  // The target relation holds a reference on the child's device object, so the test releases it
  // before freeing the list.
  ObDereferenceObject(relations->Objects[0]);
  ExFreePool(relations);
  info = 0;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_BUS_INFORMATION, {}, &info), STATUS_SUCCESS);
  auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(std::memcmp(&bus->BusTypeGuid, &device_interface_guid(), sizeof(GUID)), 0);
  EXPECT_EQ(bus->LegacyBusType, PNPBus);
  EXPECT_EQ(bus->BusNumber, 0u);
  ExFreePool(bus);

  // Requests a PDO does not serve keep their status.
  for (UCHAR major :
       {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_SYSTEM_CONTROL})
    EXPECT_EQ(send(pdo, major, 0, {}, nullptr, kCame), kCame) << "major " << int(major);

  // Power.
  auto power = [&](UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    return send(
        pdo, IRP_MJ_POWER, minor,
        [&](PIO_STACK_LOCATION s) {
          s->Parameters.Power.Type = type;
          s->Parameters.Power.State = state;
        },
        nullptr, kCame);
  };
  POWER_STATE state{};
  state.SystemState = PowerSystemSleeping3;
  // SET_POWER records the new system or device state in the child and succeeds.
  EXPECT_EQ(power(IRP_MN_SET_POWER, SystemPowerState, state), STATUS_SUCCESS);
  EXPECT_EQ(child.system_power_state, ULONG(PowerSystemSleeping3));
  state.DeviceState = PowerDeviceD3;
  EXPECT_EQ(power(IRP_MN_SET_POWER, DevicePowerState, state), STATUS_SUCCESS);
  EXPECT_EQ(child.device_power_state, ULONG(PowerDeviceD3));
  EXPECT_EQ(power(IRP_MN_QUERY_POWER, DevicePowerState, state), STATUS_SUCCESS);
  // WAIT_WAKE is completed with its preset status left as it was.
  EXPECT_EQ(power(IRP_MN_WAIT_WAKE, DevicePowerState, state), kCame);

  // Internal requests: served while the child is wanted, refused with no information once not.
  info = 5;
  // While the child is wanted, an unknown internal code is rejected and Information is cleared
  // from its preset of 5.
  EXPECT_EQ(send(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, {}, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, 0u) << "an unknown code";
  child.input_present = 0;
  info = 5;
  EXPECT_EQ(send(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, {}, &info), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(info, 0u);

  // A child that had its REMOVE while dropped refuses everything until its final REMOVE.
  ASSERT_EQ(send_pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(child.pnp_state, kChildStateDeleted);
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER})
    EXPECT_EQ(send(pdo, major, IRP_MN_QUERY_POWER, {}, nullptr, kCame), STATUS_DELETE_PENDING)
        << "major " << int(major);
  EXPECT_EQ(send_pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_DELETE_PENDING);
  child.removed = 1;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(device_object_alive(pdo));
  sys().devices[slot].midi_in_child = 0;
}

// ---- capabilities ------------------------------------------------------------------------------

TEST_F(ChildNodesTest, CapabilitiesComeFromTheParentsStack) {
  CapsParent& parent = fake_parent();
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = must(audio()).pdo;

  DEVICE_CAPABILITIES all{};
  // Every byte is 0xFF first, so each flag in the parent's answer is set. The size, version and
  // power fields are then filled in below.
  std::memset(&all, 0xFF, sizeof(all));  // every flag set
  all.Size = sizeof(all);
  all.Version = 1;
  all.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  all.DeviceState[PowerSystemWorking] = PowerDeviceD1;
  all.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  all.DeviceState[PowerSystemSleeping2] = PowerDeviceD0;
  all.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  all.DeviceState[PowerSystemHibernate] = PowerDeviceD2;
  all.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
  all.SystemWake = PowerSystemWorking;
  all.DeviceWake = PowerDeviceD0;
  parent.answer = all;

  struct Case {
    const char* what;
    USHORT size, version;
    NTSTATUS parent_status;
    bool pend;
    NTSTATUS status;
  };
  // "answered later" sends an 80-byte record, but the parent is still asked with 64 bytes, as in
  // every other case.
  const Case cases[] = {
      {"answered", 64, 1, STATUS_SUCCESS, false, STATUS_SUCCESS},
      {"answered later", 80, 1, STATUS_SUCCESS, true, STATUS_SUCCESS},
      {"version 2", 64, 2, STATUS_SUCCESS, false, STATUS_UNSUCCESSFUL},
      {"short record", 60, 1, STATUS_SUCCESS, false, STATUS_UNSUCCESSFUL},
      {"the parent fails", 64, 1, STATUS_DEVICE_NOT_READY, false, STATUS_DEVICE_NOT_READY},
      {"the parent fails later", 64, 1, STATUS_DEVICE_NOT_READY, true, STATUS_DEVICE_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parent.status = c.parent_status;
    parent.pend = c.pend;
    // Cleared so that a Size of 0 afterwards shows the parent was never asked.
    parent.asked = DEVICE_CAPABILITIES{};
    DEVICE_CAPABILITIES caps{};
    caps.Size = c.size;
    caps.Version = c.version;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    caps.LockSupported = 1;  // left as it came
    // Non-zero latencies, so the check below can see them cleared.
    caps.D1Latency = caps.D2Latency = caps.D3Latency = 7;
    const NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
      s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    EXPECT_EQ(status, c.status);
    if (c.status == STATUS_UNSUCCESSFUL) {
      EXPECT_EQ(parent.asked.Size, 0u);  // the parent was not asked
      continue;
    }
    // The parent gets a record the child made itself: 64 bytes, version 1, Address and UINumber
    // all ones, and a status preset to STATUS_NOT_SUPPORTED, whatever the caller sent.
    EXPECT_EQ(parent.asked.Size, 64u);
    EXPECT_EQ(parent.asked.Version, 1u);
    EXPECT_EQ(parent.asked.Address, 0xFFFFFFFFu);
    EXPECT_EQ(parent.asked.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(parent.preset, STATUS_NOT_SUPPORTED);
    if (!NT_SUCCESS(c.status)) continue;
    // Taken from the parent's mapping: Working D1 gives D0, S1 D1 gives D3, S2 D0 stays D0, S3 D2
    // gives D3, hibernate D2 stays D2, and shutdown stays D3.
    const DEVICE_POWER_STATE expected[] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3,
                                           PowerDeviceD0,          PowerDeviceD3, PowerDeviceD2,
                                           PowerDeviceD3};
    for (int s = 0; s < PowerSystemMaximum; ++s)
      EXPECT_EQ(caps.DeviceState[s], expected[s]) << "system state " << s;
    // None of these flags is passed on, even though the parent set every one of them.
    EXPECT_EQ(caps.DeviceD1 | caps.DeviceD2 | caps.EjectSupported | caps.UniqueID |
                  caps.WakeFromD0 | caps.WakeFromD1 | caps.WakeFromD2 | caps.WakeFromD3 |
                  caps.HardwareDisabled,
              0u);
    EXPECT_EQ(caps.Removable & caps.SilentInstall & caps.SurpriseRemovalOK & caps.NoDisplayInUI,
              1u);
    EXPECT_EQ(caps.LockSupported, 1u);
    EXPECT_EQ(caps.DockDevice, 0u);
    EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
    EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
    // Each latency started at 7 and the parent's were all ones; the child's answer sets all three
    // to 0.
    EXPECT_EQ(caps.D1Latency + caps.D2Latency + caps.D3Latency, 0u);
  }
}

TEST_F(ChildNodesTest, EnumeratedChildrenCarryTheirParentsPowerMapping) {
  const ULONG slot = slot_of(tamberlo());
  ASSERT_EQ(midi_create(slot, false), STATUS_SUCCESS);
  report(slot);
  settle();
  const auto node = node_of(must(midi(slot, false)).pdo);
  ASSERT_TRUE(node.has_value());
  const DEVICE_CAPABILITIES& caps = node->capabilities;
  EXPECT_EQ(caps.UniqueID, 0u);
  EXPECT_EQ(caps.Removable & caps.SilentInstall & caps.SurpriseRemovalOK & caps.NoDisplayInUI, 1u);
  EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
  // Once enumerated, the child's node has D0 for Working and D3 for each sleeping state.
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s)
    EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
  // No driver is bound, because no class driver is installed for MIDI out.
  EXPECT_TRUE(node->driver.empty());
  EXPECT_EQ(must(midi(slot, false)).reported, 1u);
}

// ---- the audio child ---------------------------------------------------------------------------

TEST_F(ChildNodesTest, AudioChildTakesTheRoutedShapeAndDropsOnlyOnceReported) {
  fake_parent();
  WDM_CLIENT& render = *sys().wdm_render;
  render.completed = [](PVOID, PVOID, ULONG) {};
  render.position = [](PVOID, ULONG) {};
  render.context = &render;
  sys().wdm_ac3_running = 1;
  bool dropped = true;
  // A drop with no audio child still clears the render callbacks and the AC-3 running flag, leaves
  // the context alone, and reports nothing dropped.
  EXPECT_EQ(locked([&] { return child_audio_drop(driver(), sys(), &dropped); }), STATUS_SUCCESS);
  EXPECT_FALSE(dropped);  // no child
  EXPECT_EQ(render.completed, nullptr);
  EXPECT_EQ(render.position, nullptr);
  EXPECT_EQ(render.context, &render);
  EXPECT_EQ(sys().wdm_ac3_running, 0);

  // The child takes its shape from these values as they are when it is made.
  sys().wdm_render_channels = 6;
  sys().wdm_capture_channels = 4;
  sys().sample_rate_hz = 96000;
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  CHILD_EXTENSION& child = *audio();
  EXPECT_EQ(child.kind, kChildAudioBoth);
  EXPECT_EQ(child.render_channels, 6u);
  EXPECT_EQ(child.capture_channels, 4u);
  EXPECT_EQ(child.sample_rate, 96000u);
  EXPECT_EQ(child.bits, 32u);
  EXPECT_EQ(child.device_slot, kFakeSlot);
  EXPECT_EQ(child.input_present & child.output_present, 1);
  // While one audio child exists, a second creation is refused.
  EXPECT_EQ(audio_create_on(kFakeSlot), STATUS_DEVICE_BUSY);  // one at a time

  // Its parent never reported it: a drop is refused and the child stays offered.
  EXPECT_EQ(locked([&] { return child_audio_drop(driver(), sys(), &dropped); }),
            STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(child_present(child));
  EXPECT_FALSE(child_audio_lingers(driver()));
}

NTSTATUS enum_entries_fail(SystemObject&, CHILD_EXTENSION&) {
  return STATUS_ACCESS_DENIED;
}

TEST_F(ChildNodesTest, ClassEntriesBeforeVistaDecideTheCreation) {
  fake_parent();
  // With the older WDM version, a failure to write the class entries fails the whole creation, and
  // the error comes back as it is.
  EXPECT_EQ(audio_create_on(kFakeSlot, enum_entries_fail), STATUS_ACCESS_DENIED);
  EXPECT_EQ(audio(), nullptr);  // and no device object left behind (the leak check says)
  EXPECT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
}

class ChildNodesOnVistaTest : public ChildNodesTest {
 protected:
  // The newer WDM version.
  ChildNodesOnVistaTest() : ChildNodesTest(0x0600) {}
};

TEST_F(ChildNodesOnVistaTest, WritesNoClassEntries) {
  fake_parent();
  // With this version, the same failing entry function does not stop the creation.
  EXPECT_EQ(audio_create_on(kFakeSlot, enum_entries_fail), STATUS_SUCCESS);
  EXPECT_NE(audio(), nullptr);
}

// ---- lifecycle through the PnP manager --------------------------------------------------------

TEST_F(ChildNodesTest, DroppedChildLeavesThroughItsParentsRelations) {
  const ULONG slot = slot_of(tamberlo());
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  CHILD_EXTENSION* child = &must(midi(slot, true));
  PDEVICE_OBJECT pdo = child->pdo;
  report(slot);
  settle();
  auto node = node_of(pdo);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->state, kern::PnpState::Added);
  EXPECT_TRUE(node->driver.empty());
  EXPECT_EQ(child->reported, 1u);
  EXPECT_EQ(child->pnp_state, kChildStateNotStarted);

  // The PnP manager holds it: the drop leaves it to its REMOVE (deleting it earlier would be a
  // verifier stop at that REMOVE).
  locked([&] { child_midi_drop(driver(), sys(), slot, true); });
  EXPECT_EQ(sys().devices[slot].midi_in_child, 0);
  settle();
  EXPECT_FALSE(node_of(pdo).has_value());
  EXPECT_EQ(midi(slot, true), nullptr);
  EXPECT_FALSE(device_object_alive(pdo));
  EXPECT_FALSE(child_midi_lingers(driver()));

  // Children still offered at shutdown go with their parents.
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  ASSERT_EQ(midi_create(slot, false), STATUS_SUCCESS);
  ASSERT_EQ(midi_create(slot_of(varnisk()), false), STATUS_SUCCESS);
  report(slot);
  settle();
}

TEST_F(ChildNodesTest, StartedChildGetsSurpriseRemovalThenRemove) {
  // A class driver is bound to MIDI in only, so this child gets started and its requests are
  // logged.
  install_stub(u"OrvaneFirewire\\MidiIn");
  const ULONG slot = slot_of(varnisk());
  ASSERT_EQ(midi_create(slot, true), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = must(midi(slot, true)).pdo;
  report(slot);
  settle();
  const auto node = node_of(pdo);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->state, kern::PnpState::Started);
  EXPECT_EQ(node->driver, "StubClass");
  EXPECT_EQ(must(midi(slot, true)).pnp_state, kChildStateStarted);
  EXPECT_EQ(stub_log.take(), std::vector<std::string>{"START"});

  locked([&] { child_midi_drop(driver(), sys(), slot, true); });
  settle();
  // A started child leaves with SURPRISE_REMOVAL first and REMOVE after it.
  EXPECT_EQ(stub_log.take(), (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE"}));
  EXPECT_EQ(midi(slot, true), nullptr);
  EXPECT_FALSE(device_object_alive(pdo));
}

TEST_F(ChildNodesTest, AudioChildLeavesThroughItsOwnParentAfterTheMasterMoved) {
  const ULONG first = slot_of(tamberlo());
  const ULONG second = slot_of(varnisk());
  ASSERT_EQ(audio_create_on(first), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = must(audio()).pdo;
  settle();
  ASSERT_TRUE(node_of(pdo).has_value());
  EXPECT_EQ(node_of(pdo)->parent_pdo, sys().devices[first].pdo);

  // The drop still works through the slot the child was made on, not through the new master.
  sys().master_slot = second;  // disabling the master moves it without a rebuild
  bool dropped = false;
  EXPECT_EQ(locked([&] { return child_audio_drop(driver(), sys(), &dropped); }), STATUS_SUCCESS);
  EXPECT_TRUE(dropped);
  settle();
  EXPECT_FALSE(child_audio_lingers(driver()));
  EXPECT_EQ(audio(), nullptr);
  EXPECT_FALSE(node_of(pdo).has_value());
  EXPECT_FALSE(device_object_alive(pdo));
}

TEST_F(ChildNodesTest, ChildrenGoWithTheirParentsRemoval) {
  install_stub(u"OrvaneFirewire\\MidiOut");
  const ULONG first = slot_of(tamberlo());
  ASSERT_EQ(audio_create_on(first), STATUS_SUCCESS);
  ASSERT_EQ(midi_create(first, true), STATUS_SUCCESS);
  ASSERT_EQ(midi_create(first, false), STATUS_SUCCESS);
  report(first);
  settle();
  EXPECT_EQ(must(midi(first, false)).pnp_state, kChildStateStarted);
  // One child was dropped; its parent's relations were not asked for again before it left.
  must(midi(first, true)).input_present = 0;
  sys().devices[first].midi_in_child = 0;
  sys().master_slot = slot_of(quel());
  std::vector<PDEVICE_OBJECT> pdos;
  for (CHILD_EXTENSION* c : children()) pdos.push_back(c->pdo);
  ASSERT_EQ(pdos.size(), 3u);

  // Unplugging the parent removes all three children. The log has only MIDI out's requests, since
  // only MidiOut has the stub class driver bound.
  machine.unplug(tamberlo());
  settle();
  EXPECT_TRUE(children().empty());
  for (PDEVICE_OBJECT pdo : pdos) EXPECT_FALSE(device_object_alive(pdo));
  EXPECT_FALSE(child_audio_lingers(driver()));
  EXPECT_FALSE(child_midi_lingers(driver()));
  EXPECT_EQ(stub_log.take(), (std::vector<std::string>{"START", "SURPRISE_REMOVAL", "REMOVE"}));
}

TEST_F(ChildNodesTest, UnusedAudioChildIsDeletedOnlyWhenNobodyHoldsIt) {
  fake_parent();
  const ULONG first = slot_of(tamberlo());
  ASSERT_EQ(audio_create_on(first), STATUS_SUCCESS);
  settle();
  ASSERT_EQ(must(audio()).reported, 1u);
  auto unused = [&] { return locked([&] { return child_audio_drop_unused(driver(), sys()); }); };
  // child_audio_drop_unused deletes the child only when nobody else will remove it. A reported
  // child that is still wanted is kept.
  EXPECT_FALSE(unused());  // reported and wanted
  must(audio()).input_present = must(audio()).output_present = 0;
  // Once reported, a child that is no longer wanted is left to the PnP manager. The next report
  // removes it.
  EXPECT_FALSE(unused());  // dropped, but the PnP manager holds it
  report(first);
  settle();
  EXPECT_EQ(audio(), nullptr);

  // Never reported: nobody else will remove it once it is dropped, or once its parent left.
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  EXPECT_FALSE(unused());
  must(audio()).input_present = must(audio()).output_present = 0;
  // A child that was never reported and is no longer wanted is deleted at once.
  EXPECT_TRUE(unused());
  EXPECT_EQ(audio(), nullptr);
  ASSERT_EQ(audio_create_on(kFakeSlot), STATUS_SUCCESS);
  // The slot's target is cleared, as if the parent had left; an unreported child is then deleted
  // even while still wanted.
  sys().devices[kFakeSlot].target = nullptr;
  EXPECT_TRUE(unused());
  EXPECT_EQ(audio(), nullptr);
  // The target is restored to the value fake_parent() gave it, so the fixture's TearDown can
  // remove the slot as usual.
  sys().devices[kFakeSlot].target = sys().devices[kFakeSlot].pdo;
}

}  // namespace
}  // namespace orvane::testing
