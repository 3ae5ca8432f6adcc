// What a function driver relies on from the bus driver's requests, through real IRPs against the
// simulated devices.
#include <atomic>

#include "bus_fixture.h"
#include "kernel/emu/Dispatcher.h"

namespace bus_test {
namespace {

// Every test drives device 0 through its test FDO; SetUp fails the test if that stack did not
// start.
class AsyncRequests : public BusFixture {
 public:
  void SetUp() override {
    f = fdo(device);
    ASSERT_NE(f, nullptr);
  }

  sim::KovaDevice& device = machine.device(0);
  testfn::TestFdo* f = nullptr;
};

TEST_F(AsyncRequests, AStaleGenerationFailsAndARefreshMendsIt) {
  const ULONG old = generation(*f);
  machine.bus_reset();
  machine.settle();
  uint32_t value = 0;
  // `old` was read before the reset, so the bus now runs one generation later.
  const NTSTATUS stale = read_register(*f, old, 0, &value);
  EXPECT_FALSE(NT_SUCCESS(stale));
  EXPECT_NE(stale, STATUS_IO_TIMEOUT);
  EXPECT_EQ(stale, STATUS_INVALID_GENERATION);

  // A single reset moves the generation by exactly one.
  const ULONG fresh = generation(*f);
  EXPECT_EQ(fresh, old + 1);
  ASSERT_EQ(read_register(*f, fresh, 0, &value), STATUS_SUCCESS);
  // The register at offset 0 reads back as the device's global-section offset, already in host
  // byte order.
  EXPECT_EQ(value, device.sections().global_offset);  // host order after the swap
}

TEST_F(AsyncRequests, TimeOutsAndInjectedFailuresReachTheCaller) {
  const ULONG gen = generation(*f);
  uint32_t value = 0;

  // No response: the caller hears STATUS_IO_TIMEOUT after the split time-out.
  machine.bus().time_out_next(device, 1);
  // The simulated clock must advance by exactly the split time-out, not by a range.
  const int64_t before = machine.now();
  EXPECT_EQ(read_register(*f, gen, 0, &value), LONG(0xC00000B5));
  EXPECT_EQ(machine.now() - before, 100 * 10'000);

  // "Fail the next n with S", then the device answers again.
  machine.bus().fail_next(device, 2, STATUS_DEVICE_BUSY);
  // The injected count is used up one request at a time: two failures, then a real answer.
  EXPECT_EQ(read_register(*f, gen, 0, &value), STATUS_DEVICE_BUSY);
  EXPECT_EQ(read_register(*f, gen, 0, &value), STATUS_DEVICE_BUSY);
  EXPECT_EQ(read_register(*f, gen, 0, &value), STATUS_SUCCESS);

  // An address the device does not map fails at once, and not as a time-out.
  const NTSTATUS unmapped = read_register(*f, gen, 0x0FFF'FFF0, &value);
  // A device answers an unmapped address with an error at once, so no split time-out runs.
  EXPECT_FALSE(NT_SUCCESS(unmapped));
  EXPECT_NE(unmapped, STATUS_IO_TIMEOUT);
}

// One 8-byte write spans two registers: the first quadlet lands in clock select and the second in
// the register after it, stream enable.
TEST_F(AsyncRequests, WritesLandBigEndianInTheRegisterSpace) {
  const ULONG gen = generation(*f);
  PoolBuffer wire(8);
  // The wire carries big-endian quadlets; `peek` below returns them in host order.
  kova::store_be32(wire.data(), 0x0000'0402);
  kova::store_be32(wire.data() + 4, 1);
  IRB i = irb(REQUEST_ASYNC_WRITE);
  const KOVA_ADDRESS a = kova::register_address(device.global_byte(kKovaGlobalClockSelect));
  i.u.AsyncWrite.DestinationAddress.IA_Destination_Offset = {a.offset_high, a.offset_low};
  i.u.AsyncWrite.nNumberOfBytesToWrite = 8;
  i.u.AsyncWrite.Mdl = wire.mdl();
  i.u.AsyncWrite.ulGeneration = gen;
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  EXPECT_EQ(device.peek(device.global_byte(kKovaGlobalClockSelect)), 0x0402u);
  EXPECT_EQ(device.peek(device.global_byte(kKovaGlobalStreamEnable)), 1u);
}

// Two system threads race for `owner` with different values.
struct Contender {
  AsyncRequests* test;
  testfn::TestFdo* fdo;
  ULONG generation;
  // `mine` is swapped in if the owner is still "no owner"; `old` receives the value the lock
  // found.
  uint64_t mine;
  uint64_t old;
  NTSTATUS status;
};

// Both threads compare against "no owner". The compare-swap is atomic, so exactly one finds it;
// the other's compare fails and returns the winner's value.
TEST_F(AsyncRequests, OfTwoContendersForTheOwnerExactlyOneWins) {
  const ULONG gen = generation(*f);
  const uint16_t host = machine.bus().topology().local_node_id;
  // The second value uses another node ID and offset, so the two contenders' values always differ.
  Contender c[2] = {{this, f, gen, kova::owner_value(host, 0x1'0000'0000), 0, 0},
                    {this, f, gen, kova::owner_value(0xFFC5, 0x1'0000'0040), 0, 0}};
  HANDLE threads[2];
  for (auto& contender : c)
    ASSERT_EQ(PsCreateSystemThread(
                  &threads[&contender - c], 0, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                    auto* me = static_cast<Contender*>(p);
                    me->status = me->test->lock_owner(*me->fdo, me->generation, me->test->device,
                                                      kVESK_KOVA_NO_OWNER, me->mine, &me->old);
                  },
                  &contender),
              STATUS_SUCCESS);
  // Each thread is waited for through a referenced object before its handle is closed, so both
  // results are final before they are checked.
  for (HANDLE h : threads) {
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(h);
  }
  // A lost compare is still a completed lock, so both report success; only `old` tells them apart.
  ASSERT_EQ(c[0].status, STATUS_SUCCESS);
  ASSERT_EQ(c[1].status, STATUS_SUCCESS);
  // The winner saw "no owner"; the loser saw the winner's value.
  const int winners = (c[0].old == kVESK_KOVA_NO_OWNER) + (c[1].old == kVESK_KOVA_NO_OWNER);
  EXPECT_EQ(winners, 1);
  // With exactly one winner established, this picks it and the other contender.
  const Contender& won = c[0].old == kVESK_KOVA_NO_OWNER ? c[0] : c[1];
  const Contender& lost = &won == &c[0] ? c[1] : c[0];
  EXPECT_EQ(lost.old, won.mine);
  EXPECT_EQ(device.owner(), won.mine);
}

TEST_F(AsyncRequests, ABusResetClearsTheOwner) {
  const uint64_t mine = kova::owner_value(machine.bus().topology().local_node_id, 0x1'0000'0000);
  uint64_t old = 0;
  ASSERT_EQ(lock_owner(*f, generation(*f), device, kVESK_KOVA_NO_OWNER, mine, &old),
            STATUS_SUCCESS);
  ASSERT_EQ(old, kVESK_KOVA_NO_OWNER);
  machine.bus_reset();
  machine.settle();

  const ULONG gen = generation(*f);
  // The owner register is 64 bits, read as two quadlets: high at its offset, low four bytes on.
  uint32_t high = 0, low = 0;
  ASSERT_EQ(read_register(*f, gen, device.global_byte(kKovaGlobalOwner), &high), STATUS_SUCCESS);
  ASSERT_EQ(read_register(*f, gen, device.global_byte(kKovaGlobalOwner) + 4, &low), STATUS_SUCCESS);
  EXPECT_EQ(kova::owner_from_quadlets(high, low), kVESK_KOVA_NO_OWNER);
  // Released means claimable again, by the same compare value.
  EXPECT_EQ(lock_owner(*f, gen, device, kVESK_KOVA_NO_OWNER, mine, &old), STATUS_SUCCESS);
  EXPECT_EQ(old, kVESK_KOVA_NO_OWNER);
}

// Only compare-swap with 8 argument bytes and 8 data bytes is accepted; no destination is filled
// in because each request here is refused first.
TEST_F(AsyncRequests, OnlyTheEightByteCompareSwapIsALock) {
  uint64_t old = 0;
  IRB i = irb(REQUEST_ASYNC_LOCK);
  i.u.AsyncLock.fulTransactionType = LOCK_TRANSACTION_FETCH_ADD;
  i.u.AsyncLock.nNumberOfArgBytes = 8;
  i.u.AsyncLock.nNumberOfDataBytes = 8;
  i.u.AsyncLock.pBuffer = &old;
  i.u.AsyncLock.ulGeneration = generation(*f);
  EXPECT_EQ(testfn::send_irb(*f, i), STATUS_NOT_IMPLEMENTED);
  i.u.AsyncLock.fulTransactionType = LOCK_TRANSACTION_COMPARE_SWAP;
  i.u.AsyncLock.nNumberOfArgBytes = i.u.AsyncLock.nNumberOfDataBytes = 4;
  // Compare-swap at 4 bytes is refused the same way as fetch-add.
  EXPECT_EQ(testfn::send_irb(*f, i), STATUS_NOT_IMPLEMENTED);
}

TEST_F(AsyncRequests, RomQuadletsThreeAndFourGiveGuidAndModel) {
  CONFIG_ROM rom{};
  IRB i = irb(REQUEST_GET_CONFIGURATION_INFO);
  i.u.GetConfigurationInformation.ConfigRom = &rom;
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  // Configuration ROM quadlets are big-endian; the two unique-ID quadlets join into the GUID whose
  // model field names the device.
  const uint64_t guid = kova::guid_from_quadlets(kova::be32_to_host(rom.CR_Node_UniqueID[0]),
                                                 kova::be32_to_host(rom.CR_Node_UniqueID[1]));
  EXPECT_EQ(guid, device.guid());
  EXPECT_EQ(kova::guid_model(guid), kModelTamberlo);
  EXPECT_EQ(kova::be32_to_host(rom.CR_Signiture), 0x31333934u);  // "1394"

  // The leaves: sizes first, then the text.
  const ULONG model_bytes = i.u.GetConfigurationInformation.ModelLeafBufferSize;
  ASSERT_GT(model_bytes, 12u);
  // The first call, made without a leaf, reported the size needed; the second fills a buffer of
  // exactly that size.
  PoolBuffer leaf(model_bytes);
  i.u.GetConfigurationInformation.ModelLeaf = reinterpret_cast<PTEXTUAL_LEAF>(leaf.data());
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  // ASCII padded with zeros to whole quadlets ("Tamberlo" fills two exactly).
  const auto* text =
      reinterpret_cast<const char*>(reinterpret_cast<PTEXTUAL_LEAF>(leaf.data())->TL_Data);
  EXPECT_EQ(std::string(text, model_bytes - offsetof(TEXTUAL_LEAF, TL_Data)), "Tamberlo");
  EXPECT_EQ(reinterpret_cast<PTEXTUAL_LEAF>(leaf.data())->TL_Length, 4);
  // A buffer that is too small fails and gets the needed size written back, equal to what the
  // first call reported.
  i.u.GetConfigurationInformation.ModelLeafBufferSize = 4;
  EXPECT_EQ(testfn::send_irb(*f, i), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(i.u.GetConfigurationInformation.ModelLeafBufferSize, model_bytes);
}

TEST_F(AsyncRequests, NodeAddressesHostCapabilitiesAndCycleTime) {
  const auto topology = machine.bus().topology();
  IRB i = irb(REQUEST_GET_ADDR_FROM_DEVICE_OBJECT);
  i.u.Get1394AddressFromDeviceObject.fulFlags = USE_LOCAL_NODE;
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  const NODE_ADDRESS host = i.u.Get1394AddressFromDeviceObject.NodeAddress;
  // Bus number 0x3FF is the local bus; the host is node 2, after the two devices.
  EXPECT_EQ(host.NA_Bus_Number, 0x3FF);
  EXPECT_EQ(host.NA_Node_Number, 2);  // the root, after the two devices
  EXPECT_EQ(node_address_value(host), topology.local_node_id);
  i.u.Get1394AddressFromDeviceObject.fulFlags = 0;
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  EXPECT_EQ(node_address_value(i.u.Get1394AddressFromDeviceObject.NodeAddress),
            *machine.bus().node_id_of(device));

  // Dropping USE_LOCAL_NODE above gave the device's own address instead of the host's.
  GET_LOCAL_HOST_INFO2 caps{};
  i = irb(REQUEST_GET_LOCAL_HOST_INFO);
  i.u.GetLocalHostInformation.nLevel = GET_HOST_CAPABILITIES;
  i.u.GetLocalHostInformation.Information = &caps;
  ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
  EXPECT_EQ(caps.HostCapabilities, HOST_INFO_PACKET_BASED | HOST_INFO_SUPPORTS_START_ON_CYCLE |
                                       HOST_INFO_SUPPORTS_ISO_HDR_INSERTION |
                                       HOST_INFO_SUPPORTS_RETURNING_ISO_HDR);

  // 1.5 s and three cycles later the cycle timer has moved by exactly that much.
  auto cycle_time = [&] {
    IRB q = irb(REQUEST_ISOCH_QUERY_CYCLE_TIME);
    EXPECT_EQ(testfn::send_irb(*f, q), STATUS_SUCCESS);
    const CYCLE_TIME t = q.u.IsochQueryCycleTime.CycleTime;
    // The cycle time becomes one count of offset ticks: 8000 cycles a second and 3072 ticks a
    // cycle.
    return (uint64_t(t.CL_SecondCount) * 8000 + t.CL_CycleCount) * 3072 + t.CL_CycleOffset;
  };
  const uint64_t start = cycle_time();
  machine.run_for(std::chrono::microseconds(1'500'000 + 3 * 125));
  // 1.5 s is 12,000 cycles; with 3 more the count moves by 12,003 × 3072 = 36,873,216 ticks.
  EXPECT_EQ(cycle_time() - start, (12'000u + 3) * 3072);
}

// Isochronous requests with nothing filled in name no handle, list or size: refused (the
// channel request alone is complete as it is: channel 0).
TEST_F(AsyncRequests, IsochronousRequestsRefuseEmptyArguments) {
  // Each IRB's union is left zero, so every one of these ten names a zero handle, list or size.
  const ULONG functions[] = {REQUEST_ISOCH_ALLOCATE_BANDWIDTH,
                             REQUEST_ISOCH_ALLOCATE_RESOURCES,
                             REQUEST_ISOCH_ATTACH_BUFFERS,
                             REQUEST_ISOCH_DETACH_BUFFERS,
                             REQUEST_ISOCH_LISTEN,
                             REQUEST_ISOCH_TALK,
                             REQUEST_ISOCH_STOP,
                             REQUEST_ISOCH_FREE_RESOURCES,
                             REQUEST_ISOCH_FREE_CHANNEL,
                             REQUEST_ISOCH_FREE_BANDWIDTH};
  for (ULONG function : functions) {
    IRB i = irb(function);
    EXPECT_EQ(testfn::send_irb(*f, i), STATUS_INVALID_PARAMETER) << function;
  }
  // A function number past the last one is refused the same way.
  IRB past = irb(REQUEST_MAX_FUNCTION + 1);
  EXPECT_EQ(testfn::send_irb(*f, past), STATUS_INVALID_PARAMETER);
}

// An open handle keeps the old stack alive after the surprise removal, which delays its REMOVE.
TEST_F(AsyncRequests, AnUnpluggedDeviceAnswersNothingAndComesBackAfterItsRemoval) {
  sim::KovaDevice& other = machine.device(1);
  testfn::TestFdo* g = fdo(other);
  ASSERT_NE(g, nullptr);
  // An open handle holds the stack's REMOVE back after the surprise removal.
  HANDLE handle = testfn::open_stack(g->pdo);
  ASSERT_NE(handle, nullptr);
  machine.unplug(other);
  machine.settle();
  EXPECT_TRUE(g->surprise_removed);
  EXPECT_FALSE(g->removed);
  // Whatever generation the orphaned stack uses, nobody answers.
  uint32_t value = 0;
  // The bus generation is current, yet the unplugged device still answers STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(read_register(*g, machine.bus().generation(), 0, &value), STATUS_NO_SUCH_DEVICE);

  // Back on the bus before its old stack has gone: the new node waits for the old PDO.
  ASSERT_TRUE(machine.replug(other));
  machine.settle();
  // The re-plugged device is still served by the old stack, whose PDO is surprise-removed, until
  // that stack goes.
  EXPECT_EQ(fdo(other), g);
  EXPECT_EQ(machine.kernel().pnp().node(g->pdo)->state, kern::PnpState::SurpriseRemoved);
  // The extra reference keeps the FDO object alive through its removal, so `g->removed` can still
  // be read.
  ObReferenceObject(g->self);
  ZwClose(handle);
  machine.settle();
  EXPECT_TRUE(g->removed);
  ObDereferenceObject(g->self);
  // Once the old stack is removed, a new one is built for the device, started, and answering.
  testfn::TestFdo* back = fdo(other);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->started);
  EXPECT_EQ(read_register(*back, generation(*back), 0, &value), STATUS_SUCCESS);
}

using AsyncRequestsDeathTest = AsyncRequests;

// A request that may wait, sent above PASSIVE_LEVEL, stops the machine. The message names the
// request's function number and the IRQL.
TEST_F(AsyncRequestsDeathTest, ARequestThatMayWaitStopsAbovePassive) {
  // The threadsafe style runs the dying block in a fresh child process rather than a fork of this
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        uint32_t value = 0;
        read_register(*f, 0, 0, &value);
      },
      "VERIFIER STOP: 1394 request 0 sent at IRQL 2");
}

}  // namespace
}  // namespace bus_test
