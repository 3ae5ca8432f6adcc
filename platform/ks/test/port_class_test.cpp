// The port class under a recording stub DirectMusic miniport on a root device: adapter start and
// removal, the subdevice limit and interfaces, pins with their limits, the render sequencer on
// the machine clock, the bounded event pool, capture service passes and property routing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "ks/emu/PortFilter.h"
#include "stub_miniport.h"

namespace ks_test {
namespace {

// Each test owns a machine, a thread scope for the test thread, and a MiniportScript that
// configures the stub miniport and records what it saw.
class PortClassTest : public ::testing::Test {
 protected:
  PortClassTest() {
    // The scope lives from construction until TearDown resets it, just before the kernel reports
    // leaks.
    scope.emplace(kernel, "test");
    // blocked_in is what wait_blocked waits on; gate is set to release calls held in the stub.
    KeInitializeEvent(&script.blocked_in, NotificationEvent, FALSE);
    KeInitializeEvent(&script.gate, NotificationEvent, FALSE);
  }

  void start() {
    // The script is installed before the driver, because the adapter starts, and reads it, during
    // wait_idle.
    stub_miniport_use(&script);
    ASSERT_EQ(kernel.pnp().install_driver("StubAdapter", stub_adapter_entry, {u"Test\\StubAdapter"}),
              STATUS_SUCCESS);
    pdo = kernel.pnp().add_root_device(u"Test\\StubAdapter", {u"Test\\StubAdapter"});
    ASSERT_NE(pdo, nullptr);
    kernel.pnp().wait_idle();
  }
  void remove() {
    if (pdo == nullptr) return;
    // exchange clears pdo first, so a second remove, from TearDown or a racer, does nothing.
    kernel.pnp().remove_root_device(std::exchange(pdo, nullptr));
    kernel.pnp().wait_idle();
  }
  // The order matters: blocking is cleared and the gate opened so held calls return, racers are
  // joined, and the device is removed before the alive counts are checked.
  void TearDown() override {
    script.block_new_stream = false;
    script.block_set_state = false;
    KeSetEvent(&script.gate, IO_NO_INCREMENT, FALSE);
    threads.clear();
    remove();
    EXPECT_EQ(script.streams_alive, 0);
    EXPECT_EQ(script.miniports_alive, 0);
    // The scope ends before teardown, so leaks are counted with the test thread gone.
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    // The stub is detached last, after all device code has stopped using the script.
    stub_miniport_use(nullptr);
  }
  ks::PortFilter filter() {
    std::vector<ks::PortFilter> found = ks::PortFilter::of_device(pdo);
    EXPECT_FALSE(found.empty());
    // Tests that use this have a single filter on the device, so the first one found is taken.
    return std::move(found.front());
  }
  std::vector<std::u16string> enabled(const GUID& category) {
    std::vector<std::u16string> out;
    // Only the reference strings are kept, in the order the PnP manager reports them.
    for (const auto& info : kernel.pnp().interfaces(&category, false)) out.push_back(info.reference);
    return out;
  }
  void run_ms(int64_t ms) {
    LARGE_INTEGER delay;
    // The negative value is a relative delay in 100 ns units: 50 ms gives -500000.
    delay.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  std::vector<HeardEvent> heard() {
    std::lock_guard guard(script.lock);
    // The events are taken and cleared under the script's lock, so each call returns only what
    // played since the last call.
    return std::exchange(script.heard, {});
  }

  // A racing caller on a system thread of the machine; joined when the test ends.
  class Racer {
   public:
    // The thread starts at once, running body_ on a system thread of the machine.
    explicit Racer(std::function<void()> body) : body_(std::move(body)) {
      HANDLE handle = nullptr;
      EXPECT_EQ(PsCreateSystemThread(&handle, 0x1F03FF, nullptr, nullptr, nullptr,
                                     [](PVOID self) { static_cast<Racer*>(self)->body_(); }, this),
                STATUS_SUCCESS);
      // A referenced thread object outlives the closed handle, so join can still wait on it.
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread_, nullptr);
      ZwClose(handle);
    }
    // Joining in the destructor makes threads.clear() wait for every racer.
    ~Racer() { join(); }
    void join() {
      // A second join, including the destructor's, returns at once.
      if (thread_ == nullptr) return;
      KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(std::exchange(thread_, nullptr));
    }

   private:
    std::function<void()> body_;
    PVOID thread_ = nullptr;
  };
  Racer& race(std::function<void()> body) {
    // unique_ptr keeps each Racer at a fixed address while the vector grows, so the returned
    // reference stays valid.
    threads.push_back(std::make_unique<Racer>(std::move(body)));
    return *threads.back();
  }
  void wait_blocked() {
    KeWaitForSingleObject(&script.blocked_in, Executive, KernelMode, FALSE, nullptr);
    // The event is cleared so that the next wait_blocked needs a fresh block.
    KeClearEvent(&script.blocked_in);
  }

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
  MiniportScript script;
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<std::unique_ptr<Racer>> threads;
};

TEST_F(PortClassTest, StartRunsAfterTheStackBelowAndSubdevicesStopAtTheAdaptersMaximum) {
  // With room for 2 objects and 3 subdevices, the third registration fails with
  // STATUS_INSUFFICIENT_RESOURCES, as checked below.
  script.max_objects = 2;
  script.subdevices = 3;
  start();
  EXPECT_EQ(kernel.pnp().node(pdo)->state, kern::PnpState::Started);
  EXPECT_EQ(script.start_lower, pdo);
  EXPECT_EQ(script.register_status,
            (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES}));
  // One enabled interface per filter category, the subdevice's name as reference string.
  EXPECT_EQ(enabled(KSCATEGORY_AUDIO), (std::vector<std::u16string>{u"Stub0", u"Stub1"}));
  EXPECT_EQ(enabled(KSCATEGORY_RENDER), (std::vector<std::u16string>{u"Stub0", u"Stub1"}));
  ASSERT_EQ(ks::PortFilter::find(KSCATEGORY_RENDER).size(), 2u);
  // The port that found no room still holds its miniport (and it the port) until the adapter
  // stops and breaks the pair.
  EXPECT_EQ(script.miniports_alive, 3);

  remove();
  EXPECT_TRUE(enabled(KSCATEGORY_AUDIO).empty());
  EXPECT_EQ(script.miniports_alive, 0);
}

TEST_F(PortClassTest, PortsAndMiniportsThePortClassDoesNotProvideAreRefused) {
  // The topology port is not emulated.
  constexpr GUID kTopologyPort = {
      0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
  // Seeding the out pointer with 1 shows that a refused call writes null.
  PPORT port = reinterpret_cast<PPORT>(1);
  EXPECT_EQ(PcNewPort(&port, kTopologyPort), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(port, nullptr);
  PUNKNOWN miniport = reinterpret_cast<PUNKNOWN>(1);
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_MiniportDriverDMusUART), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(miniport, nullptr);
}

TEST_F(PortClassTest, PinsKeepTheirInstanceLimitAndBridgesHaveNoStream) {
  start();
  ks::PortFilter f = filter();
  NTSTATUS status = STATUS_SUCCESS;
  ks::PortPinPtr a = f.open_pin(0, &status);
  ks::PortPinPtr b = f.open_pin(0, &status);
  ASSERT_TRUE(a && b);
  // Pin 0 allows two instances, so a third open is refused.
  EXPECT_EQ(f.open_pin(0, &status), nullptr);
  EXPECT_EQ(status, STATUS_TOO_MANY_NODES);
  // Pin 1 is a bridge pin and opens no stream; id 7 is out of range.
  EXPECT_EQ(f.open_pin(1, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(f.open_pin(7, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  ks::PortPinPtr c = f.open_pin(2, &status);
  ASSERT_TRUE(c);
  EXPECT_EQ(script.stream_types,
            (std::vector<ULONG>{DMUS_STREAM_MIDI_RENDER, DMUS_STREAM_MIDI_RENDER,
                                DMUS_STREAM_MIDI_CAPTURE}));
  EXPECT_TRUE(script.new_stream_had_allocator_and_clock);
  a.reset();
  EXPECT_NE(f.open_pin(0, &status), nullptr);  // a closed pin frees its instance
  // A NewStream failure comes back as the open's status and does not keep the instance.
  script.new_stream_status = STATUS_INVALID_DEVICE_REQUEST;
  b.reset();
  EXPECT_EQ(f.open_pin(0, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PortClassTest, TheSequencerHandsEventsOnAtRunTimePlusTheirSummedDeltas) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr pin = f.open_pin(0, nullptr);
  ASSERT_TRUE(pin);
  constexpr REFERENCE_TIME kMs = 10'000;
  // The deltas 0, 5 and 20 ms add up to play times of 0, 5 and 25 ms after RUN.
  ASSERT_EQ(pin->write({0x90, 0x40, 0x7F}, 0), STATUS_SUCCESS);
  ASSERT_EQ(pin->write({0x80, 0x40, 0x00}, 5 * kMs), STATUS_SUCCESS);
  std::vector<uint8_t> sysex(10, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  ASSERT_EQ(pin->write(sysex, 20 * kMs), STATUS_SUCCESS);
  run_ms(50);
  EXPECT_TRUE(heard().empty());  // nothing plays before RUN

  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  const REFERENCE_TIME run = REFERENCE_TIME(KeQueryInterruptTime());
  run_ms(100);
  const std::vector<HeardEvent> events = heard();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
  EXPECT_EQ(events[2].bytes, sysex);
  const REFERENCE_TIME expected[] = {run, run + 5 * kMs, run + 25 * kMs};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].irql, DISPATCH_LEVEL);
    EXPECT_GE(events[i].time, expected[i]) << i;
    // Each event must play within 1 ms after its due time.
    EXPECT_LT(events[i].time, expected[i] + kMs) << i;
  }
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(PortClassTest, ThePoolIsBoundedAndEveryEventComesBackWithItsPackage) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr pin = f.open_pin(0, nullptr);
  ASSERT_TRUE(pin);
  std::vector<PDMUS_KERNEL_EVENT> taken;
  while (PDMUS_KERNEL_EVENT e = pin->event({1, 2, 3, 4, 5, 6})) taken.push_back(e);
  EXPECT_EQ(taken.size(), 64u);
  EXPECT_EQ(pin->write({0x90}, 0), STATUS_INSUFFICIENT_RESOURCES);
  // A package holding the rest goes back in one piece, long-message buffers included.
  PDMUS_KERNEL_EVENT package = taken[0];
  // The first event's long-message buffer is freed because its union field is about to hold the
  // package's chain.
  ExFreePoolWithTag(std::exchange(package->uData.pbData, nullptr), PoolTag("PcEv"));
  package->usFlags = DMUS_KEF_PACKAGE_EVENT;
  // Events 1 through 63 are chained through pNextEvt behind the package, so one PutMessage returns
  // all 64.
  for (size_t i = 1; i + 1 < taken.size(); ++i) taken[i]->pNextEvt = taken[i + 1];
  package->uData.pPackageEvt = taken[1];
  EXPECT_EQ(pin->outstanding(), 64);
  ASSERT_EQ(pin->allocator()->PutMessage(package), STATUS_SUCCESS);
  EXPECT_EQ(pin->outstanding(), 0);

  pin->exhaust_pool(true);
  EXPECT_EQ(pin->event({1}), nullptr);
  pin->exhaust_pool(false);
  PDMUS_KERNEL_EVENT last = pin->event({1});
  ASSERT_NE(last, nullptr);
  // Closing with an event still out is what the verifier catches; give it back first.
  ASSERT_EQ(pin->allocator()->PutMessage(last), STATUS_SUCCESS);
}

TEST_F(PortClassTest, NotifyDrainsEveryCaptureStreamAtDispatchIntoItsSink) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr pin = f.open_pin(2, nullptr);
  ASSERT_TRUE(pin);
  {
    std::lock_guard guard(script.lock);
    script.capture_bytes = {0x90, 0x3C, 0x40};
  }
  KIRQL irql;
  // Notify is called at DISPATCH_LEVEL, and the service pass must also run there.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  script.port->Notify(script.group);
  KeLowerIrql(irql);
  run_ms(1);
  EXPECT_EQ(script.service_irql, std::vector<KIRQL>{DISPATCH_LEVEL});
  const std::vector<ks::CapturedEvent> got = pin->captured();
  // Three captured bytes come back as three single-byte events in order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>{0x90});
  EXPECT_EQ(got[2].bytes, std::vector<uint8_t>{0x40});
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(PortClassTest, PropertiesReachTheNodesHandlerWithTheStreamOfTheirPin) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr pin = f.open_pin(0, nullptr);
  ASSERT_TRUE(pin);
  ULONG value = 0;
  ULONG size = sizeof(value);
  // Instance data of 8 bytes must arrive at the handler with its size.
  ULONG instance[2] = {7, 8};
  ASSERT_EQ(f.property(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET,
                       pin.get(), instance, sizeof(instance), &value, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 0x5EEDu);
  EXPECT_EQ(script.last_request.MajorTarget, f.miniport());
  EXPECT_EQ(script.last_request.MinorTarget, pin->stream());
  EXPECT_EQ(script.last_request.InstanceSize, sizeof(instance));
  EXPECT_EQ(script.last_request.Verb, KSPROPERTY_TYPE_GET);
  // No such item, verb or node.
  EXPECT_EQ(f.property(0, KSPROPSETID_Synth, 99, KSPROPERTY_TYPE_GET, nullptr, nullptr, 0, &value,
                       &size),
            STATUS_NOT_FOUND);
  // Set is not a supported verb for this item, and node 3 does not exist.
  EXPECT_EQ(f.property(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_SET, nullptr,
                       nullptr, 0, &value, &size),
            STATUS_NOT_FOUND);
  EXPECT_EQ(f.property(3, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET, nullptr,
                       nullptr, 0, &value, &size),
            STATUS_INVALID_PARAMETER);
}

TEST_F(PortClassTest, RemovalWithPinsOpenReleasesStreamsAndMiniportAndLaterCallsFailCleanly) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr render = f.open_pin(0, nullptr);
  ks::PortPinPtr capture = f.open_pin(2, nullptr);
  ASSERT_TRUE(render && capture);
  // A delta of 1,000,000 units is 100 ms, so the event is still queued when removal comes.
  ASSERT_EQ(render->write({0x90, 1, 2}, 1'000'000), STATUS_SUCCESS);  // still queued
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  remove();
  EXPECT_EQ(script.streams_alive, 0);
  EXPECT_EQ(script.miniports_alive, 0);
  EXPECT_EQ(f.descriptor(), nullptr);
  EXPECT_EQ(render->write({0x90}, 0), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(render->set_state(KSSTATE_STOP), STATUS_DEVICE_REMOVED);
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(f.open_pin(0, &status), nullptr);
  EXPECT_EQ(status, STATUS_DEVICE_REMOVED);
}

TEST_F(PortClassTest, APinOpensClosesAndChangesStateWhileAnotherOpenIsInsideTheMiniport) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr render = f.open_pin(0, nullptr);
  ks::PortPinPtr capture = f.open_pin(2, nullptr);
  ASSERT_TRUE(render && capture);
  script.block_new_stream = true;
  ks::PortPinPtr late;
  Racer& opener = race([&] { late = f.open_pin(0, nullptr); });
  wait_blocked();
  script.block_new_stream = false;
  // The open inside NewStream holds nothing the other pins need.
  capture.reset();
  // capture has closed and the blocked open's stream is not yet counted, so only render's stream
  // is alive.
  EXPECT_EQ(script.streams_alive, 1);
  EXPECT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ks::PortPinPtr other = f.open_pin(2, nullptr);
  EXPECT_TRUE(other);
  // Its instance is counted while it opens: a third render pin is refused meanwhile.
  NTSTATUS status = STATUS_SUCCESS;
  // render and the blocked open already hold pin 0's two instances.
  EXPECT_EQ(f.open_pin(0, &status), nullptr);
  EXPECT_EQ(status, STATUS_TOO_MANY_NODES);
  KeSetEvent(&script.gate, IO_NO_INCREMENT, FALSE);
  opener.join();
  EXPECT_TRUE(late);
  // The render, capture and late streams are alive: 3.
  EXPECT_EQ(script.streams_alive, 3);
}

TEST_F(PortClassTest, AClosedPinsStreamGoesOnlyOnceTheCallsIntoItHaveReturned) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr render = f.open_pin(0, nullptr);
  ASSERT_TRUE(render);
  script.block_set_state = true;
  NTSTATUS state_status = STATUS_UNSUCCESSFUL;
  race([&] { state_status = render->set_state(KSSTATE_RUN); });
  wait_blocked();
  script.block_set_state = false;
  bool closed = false;
  Racer& closer = race([&] {
    render.reset();
    closed = true;
  });
  // 20 ms gives the closer time to finish if it did not wait for set_state.
  run_ms(20);
  EXPECT_FALSE(closed);
  EXPECT_EQ(script.streams_alive, 1);
  // Nothing of the port is locked meanwhile: another pin opens and closes.
  EXPECT_TRUE(f.open_pin(2, nullptr));
  KeSetEvent(&script.gate, IO_NO_INCREMENT, FALSE);
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(state_status, STATUS_SUCCESS);
  EXPECT_EQ(script.streams_alive, 0);
  // The close stopped the stream it found running.
  EXPECT_EQ(script.states.back(), KSSTATE_STOP);
}

TEST_F(PortClassTest, RemovalWhileACallIsInsideTheStreamWaitsForItAndFailsLaterCalls) {
  start();
  ks::PortFilter f = filter();
  ks::PortPinPtr render = f.open_pin(0, nullptr);
  ASSERT_TRUE(render);
  script.block_set_state = true;
  race([&] { render->set_state(KSSTATE_PAUSE); });
  wait_blocked();
  script.block_set_state = false;
  bool removed = false;
  Racer& remover = race([&] {
    remove();
    removed = true;
  });
  run_ms(20);
  EXPECT_FALSE(removed);
  // Removal is held while set_state is still inside the miniport.
  EXPECT_EQ(script.miniports_alive, 1);
  KeSetEvent(&script.gate, IO_NO_INCREMENT, FALSE);
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(script.streams_alive, 0);
  // After removal the pin's calls fail with STATUS_DEVICE_REMOVED.
  EXPECT_EQ(render->set_state(KSSTATE_RUN), STATUS_DEVICE_REMOVED);
}

}  // namespace
}  // namespace ks_test
