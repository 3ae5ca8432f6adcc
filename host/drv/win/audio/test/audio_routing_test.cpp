// Which pin a device request reaches: the filter's routing of open, close, intersection, cancel
// and time-out by stream index, with recording data pins behind the real bridge pins; and what
// the adapter answers itself (no extension, commands it does not serve, its own data pins).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AudioPins.h"
#include "BridgeStream.h"
#include "audio_fixture.h"
#include "kit/stream/StreamDriver.h"

namespace orvane::audio_test {
namespace {

// ---- a minidriver whose data pins record what reaches them ------------------------------------

struct Journal {
  // Filled from the pins' callbacks and read by the tests, so every access holds the lock.
  std::mutex lock;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard guard(lock);
    entries.push_back(std::move(entry));
  }
  // Hands back the entries so far and empties the journal, so each check sees only what happened
  // since the last take.
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(entries, {});
  }
};
// These are globals because the driver builds its adapter itself and the test has no pointer to
// the pins. routing_kind must be set before plug(), because it is read when the adapter is
// created.
Journal journal;
ULONG routing_kind = kVESK_KOVA_NODE_AUDIO;

// A data pin that answers every routed request with success and writes its name and the request to
// the journal.
class RecordingPin : public kit::StreamPin {
 public:
  explicit RecordingPin(const char* name) : name_(name) {}
  NTSTATUS open(PHW_STREAM_REQUEST_BLOCK srb) override {
    journal.add(name_ + " open");
    attach(srb->StreamObject);
    return STATUS_SUCCESS;
  }
  NTSTATUS close(PHW_STREAM_REQUEST_BLOCK) override {
    journal.add(name_ + " close");
    detach();
    return STATUS_SUCCESS;
  }
  NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK) override {
    journal.add(name_ + " intersect");
    return STATUS_SUCCESS;
  }
  // A cancel is completed as cancelled, which is what the cancel test expects at every index.
  void cancel(PHW_STREAM_REQUEST_BLOCK srb) override {
    journal.add(name_ + " cancel");
    complete(srb, STATUS_CANCELLED);
  }
  // A time-out is not completed here; the pin only signals its stream ready, which the test counts
  // as stream_ready.
  void timeout(PHW_STREAM_REQUEST_BLOCK srb) override {
    journal.add(name_ + " timeout");
    StreamClassStreamNotification(ReadyForNextStreamDataRequest, srb->StreamObject);
  }

 private:
  std::string name_;
};

// Builds the pin table for a kind with audio::pins_for_kind, using recording data pins and real
// bridge streams, and hands each routed command to the audio::route_ functions.
class RoutingAdapter : public kit::StreamAdapter {
 public:
  RoutingAdapter(const PORT_CONFIGURATION_INFORMATION& config, ULONG kind)
      : kit::StreamAdapter(config) {
    // The bridges are set up as render and capture before the table takes them. pins_ is declared
    // after the pins it refers to.
    render_bridge_.init(true);
    capture_bridge_.init(false);
    pins_ = audio::pins_for_kind(kind, render_, render_bridge_, capture_, capture_bridge_);
    // The stream count is the table's: four for the full kind, two for one direction, and none for
    // a kind without pins.
    set_stream_header(pins_.count, 0, nullptr, nullptr);
  }
  kit::StreamPin* stream_at(ULONG index) override { return pins_.pin(index); }
  // Only the four commands the routing covers are served; anything else is answered as not
  // implemented.
  NTSTATUS device_request(PHW_STREAM_REQUEST_BLOCK srb) override {
    switch (srb->Command) {
      case SRB_GET_STREAM_INFO:
        return stream_info(srb);
      case SRB_OPEN_STREAM:
        return audio::route_open(pins_, srb);
      case SRB_CLOSE_STREAM:
        return audio::route_close(pins_, srb);
      case SRB_GET_DATA_INTERSECTION:
        return audio::route_intersection(pins_, srb);
      default:
        return STATUS_NOT_IMPLEMENTED;
    }
  }
  void cancel(PHW_STREAM_REQUEST_BLOCK srb) override { audio::route_cancel(pins_, srb); }
  void timeout(PHW_STREAM_REQUEST_BLOCK srb) override { audio::route_timeout(pins_, srb); }

 private:
  RecordingPin render_{"render"};
  RecordingPin capture_{"capture"};
  audio::BridgeStream render_bridge_;
  audio::BridgeStream capture_bridge_;
  audio::AudioPins pins_;
};

// Reserves room for a RoutingAdapter so that create_adapter can build it in the storage the stream
// class hands over.
class RoutingDriver : public kit::StreamDriver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING path) override {
    return register_adapter(path, sizeof(RoutingAdapter));
  }

 protected:
  NTSTATUS create_adapter(PPORT_CONFIGURATION_INFORMATION config, PVOID storage,
                          PHW_STREAM_REQUEST_BLOCK) override {
    // The kind comes from the global because the driver entry takes no test arguments.
    RoutingAdapter* adapter = construct_adapter<RoutingAdapter>(storage, *config, routing_kind);
    // The descriptor size is derived from the stream count, so it matches the header set in the
    // constructor.
    config->StreamDescriptorSize =
        kit::StreamAdapter::descriptor_size(adapter->number_of_streams());
    return STATUS_SUCCESS;
  }
};

class AudioRoutingTest : public AudioTest {
 protected:
  // Swaps the class driver's entry so that plug() loads RoutingDriver instead of the audio driver.
  AudioRoutingTest() { class_entry = kit::driver_entry<RoutingDriver>; }
  void start_kind(ULONG kind) {
    routing_kind = kind;
    plug();
    // Anything journaled while starting is dropped, so each test sees only its own requests.
    journal.take();
  }
};

using Entries = std::vector<std::string>;

TEST_F(AudioRoutingTest, OpenAndCloseReachThePinOfTheirIndex) {
  install();
  start_kind(kVESK_KOVA_NODE_AUDIO);
  ks::StreamFilter f = filter();
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = stereo_format();
  NTSTATUS status = STATUS_PENDING;
  // Index 4 is one past the last pin.
  EXPECT_EQ(f.open_pin(4, &format.DataFormat, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  // Bridges refuse an open as too many nodes, yet a close of a bridge succeeds. Neither reaches a
  // data pin.
  for (ULONG bridge : {1u, 3u}) {
    EXPECT_EQ(f.open_pin(bridge, &format.DataFormat, &status), nullptr);
    EXPECT_EQ(status, STATUS_TOO_MANY_NODES);
    EXPECT_EQ(f.close_pin(f.raw_stream(bridge)), STATUS_SUCCESS);
  }
  EXPECT_EQ(journal.take(), Entries{});
  ks::StreamObjectPtr render = f.open_pin(0, &format.DataFormat, &status);
  ks::StreamObjectPtr capture = f.open_pin(2, &format.DataFormat, &status);
  EXPECT_EQ(f.close_pin(std::move(capture)), STATUS_SUCCESS);
  EXPECT_EQ(f.close_pin(std::move(render)), STATUS_SUCCESS);
  // Each open and close reaches the pin of its index in the order sent, and the closes run in
  // reverse order of the opens.
  EXPECT_EQ(journal.take(),
            (Entries{"render open", "capture open", "capture close", "render close"}));
  // A close that names no stream object reaches no pin.
  EXPECT_EQ(f.raw(SRB_CLOSE_STREAM).status, STATUS_INVALID_PARAMETER);
  unplug();

  // With capture only, the data pin is index 0 and index 2 lies past the two pins.
  start_kind(kVESK_KOVA_NODE_AUDIO_IN);
  ks::StreamFilter g = filter();
  ks::StreamObjectPtr only = g.open_pin(0, &format.DataFormat, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(g.open_pin(2, &format.DataFormat, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(g.close_pin(std::move(only)), STATUS_SUCCESS);
  EXPECT_EQ(journal.take(), (Entries{"capture open", "capture close"}));
}

// Intersection and cancel go to the data pin of the index. Bridges, indices past the last pin and
// a kind without pins reach no pin.
TEST_F(AudioRoutingTest, IntersectionAndCancelReachTheDataPinOfTheirIndex) {
  struct Case {
    ULONG kind;
    ULONG index;
    const char* pin;  // the data pin reached, or null
  };
  // For the render-only kind, index 2 lies past its two pins. For the capture-only kind, index 1
  // is its bridge.
  const Case cases[] = {
      {kVESK_KOVA_NODE_AUDIO, 0, "render"},     {kVESK_KOVA_NODE_AUDIO, 1, nullptr},
      {kVESK_KOVA_NODE_AUDIO, 2, "capture"},    {kVESK_KOVA_NODE_AUDIO, 3, nullptr},
      {kVESK_KOVA_NODE_AUDIO, 4, nullptr},      {kVESK_KOVA_NODE_AUDIO_OUT, 0, "render"},
      {kVESK_KOVA_NODE_AUDIO_OUT, 2, nullptr},  {kVESK_KOVA_NODE_AUDIO_IN, 0, "capture"},
      {kVESK_KOVA_NODE_AUDIO_IN, 1, nullptr},   {kVESK_KOVA_NODE_AUDIO_IN, 2, nullptr},
      {0x99, 0, nullptr},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " index " + std::to_string(c.index));
    start_kind(c.kind);
    ks::StreamFilter f = filter();
    KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                      KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    ULONG buffer[32] = {};
    ULONG returned = 0;
    EXPECT_EQ(f.intersect(c.index, &range, buffer, sizeof(buffer), &returned),
              c.pin != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    // The cancel completes as cancelled in every case, whether or not a data pin ended it.
    const ks::SrbOutcome cancelled = f.cancel(SRB_READ_DATA, f.raw_stream(c.index).get());
    EXPECT_TRUE(cancelled.completed);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    const std::string pin = c.pin != nullptr ? c.pin : "";
    // The intersection is journaled before the cancel. Cases that reach no pin leave the journal
    // empty.
    EXPECT_EQ(journal.take(), c.pin != nullptr ? (Entries{pin + " intersect", pin + " cancel"})
                                               : Entries{});
    unplug();
  }
}

TEST_F(AudioRoutingTest, TimeOutsOfBridgeAndDeviceRequestsOnlySignalReady) {
  install();
  start_kind(kVESK_KOVA_NODE_AUDIO);
  ks::StreamFilter f = filter();
  // A timed-out device request is not completed; it only signals the device ready, once.
  const ks::SrbOutcome device = f.time_out(SRB_GET_DEVICE_PROPERTY);
  EXPECT_FALSE(device.completed);
  EXPECT_EQ(device.device_ready, 1);
  for (ULONG bridge : {1u, 3u}) {
    // Bridge time-outs likewise only signal their stream ready, without touching a data pin.
    const ks::SrbOutcome overdue = f.time_out(SRB_READ_DATA, f.raw_stream(bridge).get());
    EXPECT_FALSE(overdue.completed);
    EXPECT_EQ(overdue.stream_ready, 1);
  }
  EXPECT_EQ(journal.take(), Entries{});
  // A data pin's time-out is handed to that pin, which signals ready itself.
  const ks::SrbOutcome data = f.time_out(SRB_WRITE_DATA, f.raw_stream(0).get());
  EXPECT_EQ(journal.take(), Entries{"render timeout"});
  EXPECT_EQ(data.stream_ready, 1);
  // A cancelled device request is ended as cancelled, without reading a stream object.
  const ks::SrbOutcome cancelled = f.cancel(SRB_GET_DEVICE_PROPERTY);
  EXPECT_TRUE(cancelled.completed);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
}

// ---- the audio driver's own answers -----------------------------------------------------------

TEST_F(AudioTest, ARequestWithoutADeviceExtensionIsADeviceError) {
  start();
  ks::StreamFilter f = filter();
  // Clears the device extension. Every request then completes as a device error, cancel and
  // time-out included, unlike a device time-out with an extension, which is left uncompleted.
  const auto no_extension = [](HW_STREAM_REQUEST_BLOCK& srb) { srb.HwDeviceExtension = nullptr; };
  for (SRB_COMMAND command : {SRB_GET_STREAM_INFO, SRB_GET_DEVICE_PROPERTY, SRB_OPEN_STREAM}) {
    SCOPED_TRACE(command);
    const ks::SrbOutcome received = f.raw(command, nullptr, no_extension);
    EXPECT_TRUE(received.completed);
    EXPECT_EQ(received.status, STATUS_IO_DEVICE_ERROR);
  }
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    const ks::SrbOutcome outcome = cancel ? f.cancel(SRB_GET_DEVICE_PROPERTY, nullptr, no_extension)
                                          : f.time_out(SRB_GET_DEVICE_PROPERTY, nullptr, no_extension);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, STATUS_IO_DEVICE_ERROR);
  }
}

// Every command outside the adapter's set is not implemented, including an out-of-range command
// value; paging out succeeds.
TEST_F(AudioTest, CommandsTheAdapterDoesNotServeAreNotImplemented) {
  start();
  ks::StreamFilter f = filter();
  struct Case {
    SRB_COMMAND command;
    NTSTATUS status;
  };
  const Case cases[] = {
      {SRB_OPEN_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_CLOSE_DEVICE_INSTANCE, STATUS_NOT_IMPLEMENTED},
      {SRB_CHANGE_POWER_STATE, STATUS_NOT_IMPLEMENTED},
      {SRB_INITIALIZATION_COMPLETE, STATUS_NOT_IMPLEMENTED},
      {SRB_SURPRISE_REMOVAL, STATUS_NOT_IMPLEMENTED},
      {SRB_UNKNOWN_DEVICE_COMMAND, STATUS_NOT_IMPLEMENTED},
      {SRB_COMMAND(0x1FF), STATUS_NOT_IMPLEMENTED},
      {SRB_PAGING_OUT_DRIVER, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ks::SrbOutcome outcome = f.raw(c.command);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status, c.status);
  }
  EXPECT_TRUE(f.started());  // none of them took the adapter down
}

// A data pin takes one instance. A second open, or a close that names another stream object of the
// index, is refused as too many nodes, and each accepted open and close sends one request to the
// child.
TEST_F(AudioTest, DataPinsRegisterWithTheBusDriverWhileOpen) {
  start();
  child.take();
  ks::StreamFilter f = filter();
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = stereo_format();
  EXPECT_EQ(f.close_pin(f.raw_stream(0)), STATUS_TOO_MANY_NODES);  // not open
  NTSTATUS status = STATUS_PENDING;
  for (const ULONG index : {0u, 2u}) {
    SCOPED_TRACE(index);
    const bool render = index == 0;
    ks::StreamObjectPtr pin = f.open_pin(index, &format.DataFormat, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(f.open_pin(index, &format.DataFormat, &status), nullptr);
    EXPECT_EQ(status, STATUS_TOO_MANY_NODES);
    // A close naming another stream object of the index leaves the pin open.
    EXPECT_EQ(f.close_pin(f.raw_stream(index)), STATUS_TOO_MANY_NODES);
    EXPECT_EQ(instances(index).second.CurrentCount, 1u);
    EXPECT_EQ(f.close_pin(std::move(pin)), STATUS_SUCCESS);
    // The open sends the format from stereo_format(): 2 channels, 16-bit containers and 48000 Hz.
    // The close sends no buffers and names only the direction in its record.
    const std::vector<ChildRequest> sent = child.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, kova::kIoctlWdmStreamOpen);
    WDM_STREAM opened;
    std::memcpy(&opened, sent[0].record.data(), sizeof(opened));
    EXPECT_EQ(opened.render, render ? 1u : 0u);
    EXPECT_EQ(opened.channels, 2u);
    EXPECT_EQ(opened.container_bits, 16u);
    EXPECT_EQ(opened.sample_rate, 48000u);
    EXPECT_EQ(sent[1].code, kova::kIoctlWdmStreamClose);
    EXPECT_EQ(sent[1].in + sent[1].out, 0u);
    // Starts away from both kinds, so a record that was never written fails the check.
    uint32_t kind = 0xFF;
    std::memcpy(&kind, sent[1].record.data(), sizeof(kind));
    EXPECT_EQ(kind, render ? kVESK_KOVA_WDM_STREAM_RENDER : kVESK_KOVA_WDM_STREAM_CAPTURE);
  }
  // A refused open leaves the pin closed.
  child.open_status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(f.open_pin(0, &format.DataFormat, &status), nullptr);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(instances(0).second.CurrentCount, 0u);
}

}  // namespace
}  // namespace orvane::audio_test
