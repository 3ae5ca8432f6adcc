// The bus driver's calls into the class drivers: rate changes to both stream directions and MIDI
// bytes, at DISPATCH_LEVEL, and none of them once a registration is withdrawn or its node was
// removed (each callback writes into its context, which the tests free: a late call is a use
// after free). And the render speaker setting the audio class driver may ask for.
#include <memory>
#include <utility>
#include <vector>

#include "class_driver_fixture.h"
#include "kova/guid64.h"

namespace orvane::testing {
namespace {

using class_driver::Heard;
using class_driver::Listener;

constexpr DWORD kOk = ERROR_SUCCESS;

class ClassCallbackTest : public ClassDriverTest {
 protected:
  NTSTATUS rate_register(bool render, Listener* listener, CHILD_EXTENSION* node = nullptr) {
    WDM_STREAM_INFO info{};
    info.rate_changed = listener ? class_driver::rate_changed : nullptr;
    info.context = listener;
    info.render = render;
    return send(node != nullptr ? node : audio(), kova::kIoctlWdmStreamInfoGet, info).status;
  }
  static std::vector<Heard> rate(ULONG hz) { return {{"rate", hz, DISPATCH_LEVEL}}; }

  ULONG tamberlo() { return slot_of_model(kModelTamberlo); }
  // The MIDI-in node's port 0 delivers to `listener` (null: withdrawn) and is switched on.
  MIDI_PORTS midi_input_register(Listener* listener) {
    CHILD_EXTENSION* node = midi(tamberlo(), true);
    MIDI_PORTS ports{};
    EXPECT_EQ(send(node, kova::kIoctlMidiPortsGet, ports).status, STATUS_SUCCESS);
    MIDI_INPUT input{0, ports.ports[0].section_entry, listener ? class_driver::midi_input : nullptr,
                     listener};
    EXPECT_EQ(send(node, kova::kIoctlMidiInputSet, input).status, STATUS_SUCCESS);
    if (ports.port_enable != nullptr)
      ports.port_enable(ports.bus_context, ports.device_slot, ports.ports[0].section_entry, 0,
                        TRUE);
    return ports;
  }
  void device_sends_midi(const MIDI_PORTS& ports, std::vector<uint8_t> bytes) {
    device_in(tamberlo()).isoch().send_midi(ports.ports[0].section_entry, 0, bytes);
    run_ms(100);
  }
  static std::vector<Heard> midi_bytes(std::vector<ULONG> bytes) {
    std::vector<Heard> out;
    for (ULONG b : bytes) out.push_back({"midi", b, DISPATCH_LEVEL});
    return out;
  }
};

TEST_F(ClassCallbackTest, ARateChangeReachesEachDirectionOnceUntilWithdrawn) {
  Listener capture, render;
  ASSERT_EQ(rate_register(false, &capture), STATUS_SUCCESS);
  ASSERT_EQ(rate_register(true, &render), STATUS_SUCCESS);
  ASSERT_EQ(rate_set(1), kOk);
  EXPECT_EQ(capture.take(), rate(44100));
  EXPECT_EQ(render.take(), rate(44100));
  settle();

  // A new registration replaces its direction's only.
  Listener render_again;
  ASSERT_EQ(rate_register(true, &render_again), STATUS_SUCCESS);
  ASSERT_EQ(rate_set(0), kOk);
  EXPECT_EQ(capture.take(), rate(32000));
  EXPECT_EQ(render.take(), std::vector<Heard>{});
  EXPECT_EQ(render_again.take(), rate(32000));
  settle();

  ASSERT_EQ(rate_register(true, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(rate_set(2), kOk);
  EXPECT_EQ(capture.take(), rate(48000));
  EXPECT_EQ(render_again.take(), std::vector<Heard>{});
  settle();

  // The node tells a later stream the rate it last heard.
  WDM_STREAM_INFO info{};
  info.render = 1;
  ASSERT_EQ(send(audio(), kova::kIoctlWdmStreamInfoGet, info).status, STATUS_SUCCESS);
  EXPECT_EQ(info.sample_rate, 48000u);
}

TEST_F(ClassCallbackTest, MidiBytesReachTheInputCallbackUntilWithdrawn) {
  run_ms(3000);  // the streams run
  settle();
  Listener listener;
  const MIDI_PORTS ports = midi_input_register(&listener);
  device_sends_midi(ports, {0x90, 0x3C, 0x64});
  EXPECT_EQ(listener.take(), midi_bytes({0x90, 0x3C, 0x64}));

  midi_input_register(nullptr);
  device_sends_midi(ports, {0x80, 0x3C, 0x00});
  EXPECT_EQ(listener.take(), std::vector<Heard>{});
}

// A REMOVE of a node the driver still offers ends its class driver, not the node: the node waits
// for its next start, and nothing it registered is called in between.
TEST_F(ClassCallbackTest, AfterAWantedNodesRemovalNothingIsCalled) {
  run_ms(3000);
  settle();
  auto midi_listener = std::make_unique<Listener>();
  auto rate_listener = std::make_unique<Listener>();
  const MIDI_PORTS ports = midi_input_register(midi_listener.get());
  ASSERT_EQ(rate_register(true, rate_listener.get()), STATUS_SUCCESS);
  device_sends_midi(ports, {0xF8});
  ASSERT_EQ(midi_listener->take(), midi_bytes({0xF8}));

  CHILD_EXTENSION* in = midi(tamberlo(), true);
  CHILD_EXTENSION* node = audio();
  for (CHILD_EXTENSION* child : {in, node}) {
    EXPECT_FALSE(machine.kernel().pnp().request_removal(child->pdo));
    EXPECT_EQ(child->pnp_state, kChildStateNotStarted);
    EXPECT_TRUE(child_present(*child));
  }
  EXPECT_EQ(in->midi_input, nullptr);
  EXPECT_EQ(in->port_enabled[0], 0);
  midi_listener.reset();
  rate_listener.reset();

  device_sends_midi(ports, {0x90, 0x3C, 0x64});
  EXPECT_EQ(rate_set(1), kOk);
  settle();
  EXPECT_EQ(sys().rate_index, 1u);
}

// A class driver letting go of its rate callback is heard even on a dropped node (its adapter is
// going), and a node whose class driver is not running is not called.
TEST_F(ClassCallbackTest, WithdrawalsReachADroppedNodeAndOnlyRunningNodesAreCalled) {
  CHILD_EXTENSION* node = audio();
  ASSERT_NE(node, nullptr);
  Listener render;
  ASSERT_EQ(rate_register(true, &render), STATUS_SUCCESS);
  {
    SCOPED_TRACE("dropped");
    const UCHAR output = std::exchange(node->output_present, UCHAR(0));
    const UCHAR input = std::exchange(node->input_present, UCHAR(0));
    EXPECT_EQ(rate_register(true, &render, node), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(rate_register(true, nullptr, node), STATUS_SUCCESS);
    EXPECT_EQ(node->rate_changed[kChildRender], nullptr);
    node->output_present = output;
    node->input_present = input;
  }
  ASSERT_EQ(rate_register(true, &render), STATUS_SUCCESS);
  struct Case {
    ULONG state;
    bool called;
  };
  const Case cases[] = {{kChildStateStopped, false},       {kChildStateNotStarted, false},
                        {kChildStateSurpriseRemoved, false}, {kChildStateRemovePending, true},
                        {kChildStateStarted, true}};
  ULONG index = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const ULONG state = std::exchange(node->pnp_state, c.state);
    ASSERT_EQ(rate_set(index), kOk);
    node->pnp_state = state;
    const ULONG hz = index == 1 ? 44100 : 48000;
    EXPECT_EQ(render.take(), c.called ? rate(hz) : std::vector<Heard>{});
    index = index == 1 ? 2 : 1;
  }
  ASSERT_EQ(rate_register(true, nullptr), STATUS_SUCCESS);
  settle();
}

// ---- the render speaker setting ---------------------------------------------------------------

TEST_F(ClassCallbackTest, ASpeakerSetRebuildsOnceUnlessUnchangedOrLocked) {
  Listener listener;
  const struct {
    const char* what;
    uint32_t mask;
    bool render_open;
    NTSTATUS status;
    uint32_t stored;
    size_t reconfigurations;
  } cases[] = {
      {"a new mask", 0x3F, false, STATUS_SUCCESS, 0x3F, 1},
      {"the same mask", 0x3F, false, STATUS_SUCCESS, 0x3F, 0},
      {"a stream holds the bus", 0x3, true, STATUS_UNSUCCESSFUL, 0x3F, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.render_open) {
      WDM_STREAM render = pcm_stream(true, 48000, &listener);
      ASSERT_EQ(open(audio(), render), STATUS_SUCCESS);
    }
    services.clear();
    uint32_t mask = c.mask;
    const Sent sent = send(audio(), kova::kIoctlWdmSpeakerConfigSet, &mask, 0, 4);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.information, 0u);
    EXPECT_EQ(stored(kSettingOutSpeakerConfig), c.stored);
    settle();
    EXPECT_EQ(count("reconfigure"), c.reconfigurations);
    if (c.render_open) close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER);
  }
}

}  // namespace
}  // namespace orvane::testing
