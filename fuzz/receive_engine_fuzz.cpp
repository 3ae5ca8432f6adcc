// Hostile packets for the receive engine. One machine lives across inputs: a tamberlo streaming to
// OrvaneFirewire, with a capture stream open on the audio node and three buffers kept queued, every
// MIDI input port registered and enabled, and an ASIO client running on the listen stream the
// input picks. Each input is one listen list handed to the engine at DISPATCH_LEVEL, as a list
// completion would; then a millisecond of machine time lets the capture merge and the real streams
// run. Findings: sanitizer and verifier stops, and the machine's leak check at exit.
//
// Input: byte 0: bits 0-1 pick the listen stream, bit 2 has the ASIO client acknowledge every
// switch, bit 3 forgets the expected DBC, bits 4-5 pick the ASIO buffer (16 to 2048 frames), bit 6
// starts every packet from a well-formed one of the stream (the input's bytes are XORed onto it),
// bit 7 arms the ASIO start alignment. Then up to 16 packets: a cycle step byte, a 16-bit data
// length for the isochronous header (big endian), a quadlet count byte and that many quadlets of
// CIP header and data.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChildNode.h"
#include "ControlDevice.h"
#include "Engines.h"
#include "FirewireDriver.h"
#include "IsochStreams.h"
#include "internal_request.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kit/Device.h"
#include "kova/byte_order.h"
#include "kova/class_interface.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "midi_kernel_client.h"
#include "orvane/OrvaneFirewire.h"
#include "orvane/engine/samples.h"
#include "orvane/format/format.h"
#include "pass_through_class.h"
#include "sim/Machine.h"

namespace {

using namespace orvane;
using std::chrono::milliseconds;
namespace fmt = orvane::format;

constexpr ULONG kMostPackets = 16;
constexpr ULONG kAsioClient = 0;
constexpr ULONG kCaptureFrames = 240;
constexpr size_t kCaptureQueued = 3;
constexpr ULONG kAsioFrames[] = {16, 64, 512, 2048};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

NTSTATUS class_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  testing::pass_through::install(driver);
  return STATUS_SUCCESS;
}

// The capture client: completed buffers come back here and go out again from the fuzzer's thread.
struct Capture {
  std::mutex lock;
  std::vector<PVOID> completed;
  std::vector<std::vector<UCHAR>> memory;
  WDM_STREAM stream{};
  bool open = false;
};

void KOVA_CLASS_CALL capture_completed(PVOID context, PVOID tag, ULONG) {
  auto* c = static_cast<Capture*>(context);
  std::lock_guard guard(c->lock);
  c->completed.push_back(tag);
}
void KOVA_CLASS_CALL capture_position(PVOID, ULONG) {}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "receive_engine_fuzz: %s\n", what);
  std::abort();
}

class Harness {
 public:
  Harness() { boot(); }

  void run(const uint8_t* data, size_t size);

  void shut_down() {
    if (!machine_) return;
    release_clients();
    const auto leaks = machine_->shutdown();
    if (!leaks.empty()) {
      std::fprintf(stderr, "pool leaked at machine shutdown:\n%s", sim::describe(leaks).c_str());
      std::abort();
    }
    machine_.reset();
  }

 private:
  orvane::FirewireDriver& driver() {
    PDRIVER_OBJECT object = machine_->kernel().io().find_driver(kova::kServiceName);
    if (object == nullptr) fail("the driver is not loaded");
    return *static_cast<orvane::FirewireDriver*>(kit::Driver::from(object));
  }
  orvane::SystemObject& sys() { return driver().control()->sys(); }

  CHILD_EXTENSION* child(ULONG type, ULONG kind) {
    return driver().children().find_if([=](const CHILD_EXTENSION& c) {
      return c.type == type && (type != kChildTypeMidi || c.kind == kind) &&
             orvane::child_present(c);
    });
  }

  std::vector<orvane::IsochStream*> listen_streams() {
    std::vector<orvane::IsochStream*> found;
    for (ULONG k = 0; k < orvane::kStreams; ++k)
      if (orvane::IsochStream* s = sys().listen()[k]; s != nullptr && s->started) found.push_back(s);
    return found;
  }

  void boot() {
    sim::MachineOptions options;
    options.devices = {"tamberlo"};
    machine_ = std::make_unique<sim::Machine>(options);
    machine_->kernel().pool().set_guarded_limit(0);
    if (!NT_SUCCESS(machine_->kernel().pnp().install_driver(
            "OrvaneTestClass", class_entry,
            {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut",
             u"OrvaneFirewire\\CompatibleAudio"})))
      fail("the class driver did not install");
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    if (!NT_SUCCESS(machine_->kernel().pnp().install_driver(
            kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})))
      fail("the driver did not install");
    machine_->settle();
    // Streams, the audio node and the MIDI nodes: some seconds after boot.
    for (int step = 0; step < 80; ++step) {
      machine_->run_for(milliseconds(250));
      if (!listen_streams().empty() && child(kChildTypeAudio, 0) != nullptr &&
          child(kChildTypeMidi, kChildMidiIn) != nullptr &&
          child(kChildTypeMidi, kChildMidiOut) != nullptr)
        break;
    }
    if (listen_streams().empty()) fail("no listen stream runs");
    open_capture();
    open_midi();
  }

  void open_capture() {
    CHILD_EXTENSION* audio = child(kChildTypeAudio, 0);
    if (audio == nullptr) fail("no audio node");
    WDM_STREAM& s = capture_.stream;
    s = WDM_STREAM{};
    s.completed = capture_completed;
    s.position = capture_position;
    s.context = &capture_;
    s.channels = sys().wdm_capture_channels != 0 ? sys().wdm_capture_channels : 2;
    s.container_bits = 24;
    s.valid_bits = 24;
    s.render = 0;
    s.sample_rate = sys().sample_rate_hz;
    const auto reply = orvane::testing::internal_request(audio->pdo, kova::kIoctlWdmStreamOpen, &s,
                                                         sizeof s, sizeof s);
    if (!NT_SUCCESS(reply.status)) fail("the capture stream did not open");
    capture_.open = true;
    capture_.memory.assign(kCaptureQueued, std::vector<UCHAR>(size_t(kCaptureFrames) *
                                                                  s.channels * 3));
    for (auto& m : capture_.memory)
      if (!s.submit(s.context, m.data(), m.data(), ULONG(m.size())))
        fail("a capture buffer was refused");
    s.run(s.context, TRUE);
  }

  void open_midi() {
    midi_ = std::make_unique<orvane::testing::KernelMidiClient>();
    if (!NT_SUCCESS(midi_->start(child(kChildTypeMidi, kChildMidiOut),
                                 child(kChildTypeMidi, kChildMidiIn))))
      fail("the MIDI client did not start");
    for (ULONG p = 0; p < midi_->in.count && p < kVESK_KOVA_MIDI_PORTS; ++p)
      midi_->enable_in(p, true);
  }

  // Client 0 running on `s` with a double buffer of `frames`, as the session layer leaves it.
  void attach_asio(orvane::IsochStream& s, ULONG frames, bool align) {
    detach_asio();
    ASIO_CLIENT& c = sys().asio[kAsioClient];
    c.open = 1;
    c.running = 1;
    c.buffers = 1;
    c.double_buffer_frames = frames;
    c.buffer_frames = frames / 2;
    c.period_divider = 1;
    c.start_cycle = 0;
    c.words = &words_;
    asio_buffers_.assign(s.audio_channels, std::vector<int32_t>(frames, 0));
    for (ULONG ch = 0; ch < s.audio_channels; ++ch)
      s.asio_channels[kAsioClient][ch] = asio_buffers_[ch].data();
    s.asio_running[kAsioClient] = align ? 0 : 1;
    s.asio_start_marker[kAsioClient] = align ? -1 : 0;
    s.asio_acknowledged[kAsioClient] = 1;
    s.asio_position[kAsioClient] = 0;
    asio_stream_ = &s;
  }
  void detach_asio() {
    if (asio_stream_ == nullptr) return;
    orvane::IsochStream& s = *asio_stream_;
    for (PVOID& channel : s.asio_channels[kAsioClient]) channel = nullptr;
    s.asio_running[kAsioClient] = 0;
    s.asio_start_marker[kAsioClient] = 0;
    sys().asio[kAsioClient] = ASIO_CLIENT{};
    asio_stream_ = nullptr;
  }

  void release_clients() {
    detach_asio();
    if (capture_.open) {
      capture_.stream.run(capture_.stream.context, FALSE);
      ULONG kind = kVESK_KOVA_WDM_STREAM_CAPTURE;
      if (CHILD_EXTENSION* audio = child(kChildTypeAudio, 0); audio != nullptr)
        orvane::testing::internal_request(audio->pdo, kova::kIoctlWdmStreamClose, &kind, 0, 0);
      capture_.open = false;
    }
    midi_.reset();
    machine_->run_for(milliseconds(50));
  }

  // Buffers the capture completed go back to the driver.
  void top_up_capture() {
    std::vector<PVOID> done;
    {
      std::lock_guard guard(capture_.lock);
      done.swap(capture_.completed);
    }
    for (PVOID tag : done) {
      auto* data = static_cast<UCHAR*>(tag);
      const ULONG bytes = ULONG(capture_.memory[0].size());
      capture_.stream.submit(capture_.stream.context, tag, data, bytes);
    }
  }

  // A packet of `s` as its device sends it: the CIP template, one SYT interval of blocks with
  // audio labels and empty MIDI slots. Returns the data length (CIP header and blocks).
  uint32_t well_formed(const orvane::IsochStream& s, uint8_t dbc, ULONG cycle, uint8_t* content) {
    const fmt::StreamFormat f = fmt::stream_format(s.rate_hz, s.audio_channels, s.midi != 0);
    fmt::CIP_HEADER cip = fmt::cip_template(f, 0);
    cip.dbc = dbc;
    fmt::cip_set_syt(cip, uint16_t(((cycle + 2) & 0xF) << 12 | 0x200));
    std::memcpy(content, &cip, sizeof cip);
    const uint32_t blocks = s.syt_interval / f.frames_per_block;
    const orvane::engine::WireLayout layout = orvane::engine::wire_layout(f);
    uint8_t* data = content + sizeof cip;
    for (uint32_t fr = 0; fr < blocks * f.frames_per_block; ++fr)
      for (uint32_t c = 0; c < f.audio_channels; ++c)
        kova::store_be32(data + size_t(layout.audio_index(fr, c)) * 4,
                         fmt::am824_audio(int32_t(c << 16 | fr)));
    for (uint32_t b = 0; f.midi && b < blocks; ++b)
      kova::store_be32(data + size_t(layout.midi_index(b)) * 4, 0x80000000u);
    return uint32_t(sizeof cip + size_t(blocks) * f.dbs * 4);
  }

  std::unique_ptr<sim::Machine> machine_;
  Capture capture_;
  std::unique_ptr<orvane::testing::KernelMidiClient> midi_;
  ASIO_SHARED_WORDS words_{};
  std::vector<std::vector<int32_t>> asio_buffers_;
  orvane::IsochStream* asio_stream_ = nullptr;
  ULONG cycle_ = 0;
};

void Harness::run(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.byte();
  const std::vector<orvane::IsochStream*> streams = listen_streams();
  if (streams.empty()) fail("the listen streams are gone");
  orvane::IsochStream& s = *streams[(flags & 3) % streams.size()];
  attach_asio(s, kAsioFrames[flags >> 4 & 3], (flags & 0x80) != 0);
  if (flags & 0x80) sys().asio[kAsioClient].start_cycle = cycle_;
  if (flags & 4) words_.ack_count = words_.switch_count;
  if (flags & 8) s.expected_dbc = orvane::kExpectedDbcNone;
  const bool formed = (flags & 0x40) != 0;

  // Each buffer exactly as long as the stream's packets: the engine may read no further.
  const size_t room = s.max_packet_bytes;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<PUCHAR> pointers;
  uint8_t dbc = uint8_t(s.expected_dbc);
  while (in.more() && buffers.size() < kMostPackets) {
    cycle_ = (cycle_ + in.byte()) % fmt::kCycleCircle;
    uint32_t length = uint32_t(in.byte()) << 8;
    length |= in.byte();
    const size_t quadlets = in.byte();
    auto buffer = std::make_unique<uint8_t[]>(room);
    std::memset(buffer.get(), 0, room);
    // CIP header and data follow the arrival stamp and the isochronous header.
    const size_t content_room = room > 8 ? room - 8 : 0;
    uint8_t* content = buffer.get() + 8;
    if (formed) {
      std::vector<uint8_t> valid(size_t(8) + size_t(s.syt_interval) * s.dbs * 4, 0);
      const uint32_t valid_length = well_formed(s, dbc, cycle_, valid.data());
      std::memcpy(content, valid.data(), std::min(content_room, size_t(valid_length)));
      length ^= valid_length;
      dbc = uint8_t(dbc + s.syt_interval / fmt::frames_per_wire_block(s.rate_hz));
    }
    for (size_t i = 0; i < quadlets * 4 && in.more(); ++i) {
      const uint8_t b = in.byte();
      if (i < content_room) content[i] ^= b;
    }
    const uint32_t stamp = fmt::receive_stamp(fmt::packed_cycle(cycle_));
    const uint32_t header = fmt::iso_packet_header(length, s.channel);
    std::memcpy(buffer.get(), &stamp, 4);
    std::memcpy(buffer.get() + 4, &header, 4);
    pointers.push_back(buffer.get());
    buffers.push_back(std::move(buffer));
  }
  if (!buffers.empty()) {
    IsochList list{};
    list.count = ULONG(pointers.size());
    list.buffers = pointers.data();
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    orvane::receive_list(sys(), s, list);
    KeLowerIrql(old);
  }
  detach_asio();
  machine_->run_for(milliseconds(1));
  top_up_capture();
  midi_->take();
}

Harness* harness = nullptr;

void shut_down_at_exit() {
  if (harness != nullptr) harness->shut_down();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  std::atexit(shut_down_at_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness->run(data, size);
  return 0;
}
