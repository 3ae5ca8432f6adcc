// The stream class under a recording stub minidriver on a root device: START and REMOVE in the
// minidriver's terms, the interfaces of its categories, the property checks made before it is
// called, cancel and time-out at DISPATCH_LEVEL, and the verifier's stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "ks/emu/StreamFilter.h"
#include "stream_class_fixture.h"

namespace ks_test {
namespace {

TEST_F(StreamClassTest, StartInitialisesTheMinidriverAndEnablesAnInterfacePerCategory) {
  // Three categories, so start must enable exactly one interface in each of them.
  script.categories = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
  start();
  // INITIALIZATION_COMPLETE answered NOT_IMPLEMENTED: the start still succeeds.
  EXPECT_EQ(kernel.pnp().node(pdo)->state, kern::PnpState::Started);
  const std::vector<StubCall> calls = script.take();
  EXPECT_EQ(commands(calls), (std::vector<SRB_COMMAND>{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO,
                                                       SRB_INITIALIZATION_COMPLETE}));
  // Every call made during start runs at PASSIVE_LEVEL and carries a device extension.
  for (const StubCall& c : calls) {
    EXPECT_EQ(c.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(c.device_extension);
  }
  EXPECT_EQ(script.real_pdo, pdo);
  // The class's device is the one attached above the PDO.
  EXPECT_EQ(script.class_device, pdo->AttachedDevice);

  for (const GUID& category : script.categories) {
    const auto links = kernel.pnp().interfaces(&category, false);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].reference, u"GLOBAL");
    EXPECT_EQ(links[0].pdo, pdo);
  }
  ks::StreamFilter f = filter();
  ASSERT_TRUE(f.valid());
  // The stub declares two streams, and stream 1 allows two instances.
  EXPECT_EQ(f.header().NumberOfStreams, 2u);
  EXPECT_EQ(f.stream_info(1).NumberOfPossibleInstances, 2u);
  EXPECT_EQ(f.categories().size(), 3u);
}

TEST_F(StreamClassTest, RemovalUninitialisesTheMinidriverAndWithdrawsItsInterfaces) {
  // An orderly removal, then a device that vanishes (surprise removal first).
  start();
  script.take();
  // The orderly removal sends only UNINITIALIZE_DEVICE, withdraws the audio interface and leaves
  // no "StrC" blocks, before remove() deletes the root device.
  EXPECT_FALSE(kernel.pnp().request_removal(pdo));
  kernel.pnp().wait_idle();
  EXPECT_EQ(commands(script.take()), std::vector<SRB_COMMAND>{SRB_UNINITIALIZE_DEVICE});
  EXPECT_TRUE(kernel.pnp().interfaces(&KSCATEGORY_AUDIO, false).empty());
  EXPECT_EQ(class_blocks(), 0u);
  remove();

  // A newly plugged device removed directly sees SURPRISE_REMOVAL before UNINITIALIZE_DEVICE.
  plug();
  script.take();
  remove();
  EXPECT_EQ(commands(script.take()),
            (std::vector<SRB_COMMAND>{SRB_SURPRISE_REMOVAL, SRB_UNINITIALIZE_DEVICE}));
  EXPECT_TRUE(kernel.pnp().interfaces(&KSCATEGORY_AUDIO, false).empty());
  EXPECT_EQ(class_blocks(), 0u);
}

TEST_F(StreamClassTest, AFailedInitialisationFailsTheStartAndOffersNoInterface) {
  // The failed INITIALIZE_DEVICE is the only command sent: no stream info, no completion, no
  // interface.
  script.initialize_status = STATUS_UNSUCCESSFUL;
  start();
  EXPECT_NE(kernel.pnp().node(pdo)->state, kern::PnpState::Started);
  EXPECT_EQ(commands(script.take()), std::vector<SRB_COMMAND>{SRB_INITIALIZE_DEVICE});
  EXPECT_TRUE(kernel.pnp().interfaces(&KSCATEGORY_AUDIO, false).empty());
}

TEST_F(StreamClassTest, DevicePropertiesAreCheckedBeforeTheMinidriverSeesThem) {
  start();
  ks::StreamFilter f = filter();
  script.take();
  // An audio node type GUID used as a property set the filter does not have.
  const GUID unknown = KSNODETYPE_DAC;
  struct Case {
    const char* what;
    bool get;
    GUID set;
    ULONG id;
    ULONG property_bytes;
    ULONG data_bytes;
    NTSTATUS status;
    ULONG set_index;  // reached the minidriver with this PropertySetID (~0: not reached)
  };
  // 24 bytes is a KSPROPERTY, and 32 is a KSP_PIN; GLOBALCINSTANCES needs the KSP_PIN, so 24 falls
  // below its minimum, while channel config needs 4 data bytes, so 3 is short.
  const Case cases[] = {
      {"get channel config", true, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 24, 4,
       STATUS_SUCCESS, 0},
      {"set channel config", false, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 24, 4,
       STATUS_SUCCESS, 0},
      {"get instances", true, KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, 32, 8,
       STATUS_SUCCESS, 1},
      {"set of a get-only item", false, KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, 32, 8,
       STATUS_NOT_FOUND, ~0u},
      {"unknown set", true, unknown, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 24, 4, STATUS_NOT_FOUND,
       ~0u},
      {"unknown item", true, KSPROPSETID_Audio, 99, 24, 4, STATUS_NOT_FOUND, ~0u},
      {"property below MinProperty", true, KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, 24,
       8, STATUS_BUFFER_TOO_SMALL, ~0u},
      {"data below MinData", true, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 24, 3,
       STATUS_BUFFER_TOO_SMALL, ~0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is always a full 32-byte KSP_PIN; only the size passed with it varies by case.
    KSP_PIN property{{c.set, c.id, 0}, 0, 0};
    UCHAR data[8] = {};
    const NTSTATUS status =
        c.get ? f.get_property(&property, c.property_bytes, data, c.data_bytes)
              : f.set_property(&property, c.property_bytes, data, c.data_bytes);
    EXPECT_EQ(status, c.status);
    const std::vector<StubCall> calls = script.take();
    // Cases refused by the class's own checks reach the minidriver with no call at all.
    if (c.set_index == ~0u) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, c.get ? SRB_GET_DEVICE_PROPERTY : SRB_SET_DEVICE_PROPERTY);
    // The set's index in the minidriver's tables: 0 for the audio set, 1 for the pin set.
    EXPECT_EQ(calls[0].property_set, c.set_index);
    EXPECT_EQ(calls[0].property_bytes, c.property_bytes);
    EXPECT_EQ(calls[0].data_bytes, c.data_bytes);
  }
}

TEST_F(StreamClassTest, CancelAndTimeOutReachTheMinidriverAtDispatchLevel) {
  start();
  ks::StreamFilter f = filter();
  script.take();
  // A cancel completes the request as STATUS_CANCELLED, while a time-out leaves it uncompleted
  // with the device ready once; both reach the minidriver at DISPATCH_LEVEL.
  const ks::SrbOutcome cancelled = f.cancel(SRB_GET_DEVICE_PROPERTY);
  EXPECT_TRUE(cancelled.completed);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  const ks::SrbOutcome overdue = f.time_out(SRB_GET_DEVICE_PROPERTY);
  EXPECT_FALSE(overdue.completed);
  EXPECT_EQ(overdue.device_ready, 1);
  const std::vector<StubCall> calls = script.take();
  ASSERT_EQ(calls.size(), 2u);
  for (const StubCall& c : calls) EXPECT_EQ(c.irql, DISPATCH_LEVEL);
}

TEST_F(StreamClassTest, MinidriverFaultsStopTheMachine) {
  // Threadsafe death tests run the statement in a fresh child process, which starts its own kernel
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    Fault fault;
    BOOLEAN serialised;
    const char* message;
  };
  const Case cases[] = {
      {"completed twice", Fault::CompleteTwice, FALSE, "completed twice"},
      {"returned uncompleted", Fault::ReturnUncompleted, FALSE, "neither completed nor pending"},
      {"descriptor too small", Fault::DescriptorTooSmall, FALSE, "do not fit a descriptor"},
      {"serialised minidriver", Fault::None, TRUE, "serialised minidrivers are not emulated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.fault = c.fault;
    script.serialised = c.serialised;
    // The device starts inside the death statement, so each stop happens in the child, and the
    // fault set on the script above is already in place.
    const auto start_and_ask = [this] {
      start();
      ks::StreamFilter f = filter();
      KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
      ULONG mask = 0;
      f.get_property(&property, sizeof(property), &mask, sizeof(mask));
    };
    EXPECT_DEATH(start_and_ask(), std::string("VERIFIER STOP: .*") + c.message);
  }
  // The parent never started a device; the script is restored so TearDown runs without a fault
  // set.
  script.fault = Fault::None;
  script.serialised = FALSE;
}

}  // namespace
}  // namespace ks_test
