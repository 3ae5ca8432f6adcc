// A program that uses the library as the control panel does: it loads the module by its path,
// looks up its two functions, and reaches a machine with two devices only through the facade.
// The program links the platform once and exports it; the module binds to that copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/emu/Registry.h"
#include "kova/registers.h"
#include "system_machine_fixture.h"
#include "vesk/kova_interface.h"
#include "win32/emu/Environment.h"

namespace {

// {kind, object, thread} of every notification, under a mutex; it never blocks.
class ClientSink : public KovaEvent {
 public:
  struct Note {
    int kind;
    void* object;
    DWORD thread;
  };
  // Records the id of the thread that calls notify, so the test can check where notifications are
  // delivered.
  void notify(int kind, void* object) override {
    std::lock_guard guard(lock_);
    notes_.push_back({kind, object, GetCurrentThreadId()});
  }
  std::vector<Note> take() {
    std::lock_guard guard(lock_);
    // Returns the notes collected so far and empties the list.
    return std::exchange(notes_, {});
  }
  // Checks for a kind without clearing, so a later take still returns the note.
  bool has(int kind) {
    std::lock_guard guard(lock_);
    return std::any_of(notes_.begin(), notes_.end(), [kind](const Note& n) { return n.kind == kind; });
  }

 private:
  std::mutex lock_;
  std::vector<Note> notes_;
};

class LibraryClientTest : public SystemMachineTest {
 protected:
  std::string debug_output() {
    return win32::Environment::of(machine->kernel()).take_debug_output();
  }
  bool pump_until(const std::function<bool()>& done) {
    // Pumps and checks, then advances the machine 100 ms, for up to 301 rounds (0 to 30000 in
    // steps of 100). Returns false if `done` never becomes true.
    for (int waited = 0; waited <= 30'000; waited += 100) {
      pump();
      if (done()) return true;
      run_ms(100);
    }
    return false;
  }
  // Counts whole lines only: a match must be followed by a newline and start either the text or a
  // line. So "xKovaInterface DllMain\n" is not counted.
  static int lines(const std::string& text, const std::string& line) {
    int count = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos;
         at = text.find(line + "\n", at + 1))
      count += at == 0 || text[at - 1] == '\n';
    return count;
  }
  std::string registry_nickname(uint64_t guid) {
    char name[32];
    // The value name is "KOVAII " followed by the GUID as 16 lowercase hex digits, under the
    // driver's service key.
    std::snprintf(name, sizeof name, "KOVAII %016llx", static_cast<unsigned long long>(guid));
    const std::string narrow(name);
    const auto text = machine->kernel().registry().string(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire",
        std::u16string(narrow.begin(), narrow.end()));
    return text ? std::string(text->begin(), text->end()) : "(none)";
  }
  sim::KovaDevice& hardware(uint64_t guid) {
    for (const auto& d : machine->devices())
      if (d->guid() == guid) return *d;
    // A missing GUID fails the test but still returns the first device, so the test can go on.
    ADD_FAILURE() << "no device " << guid;
    return *machine->devices().front();
  }
};

TEST_F(LibraryClientTest, AProgramLoadsTheModuleUsesEveryOperationAndUnloadsWithNothingLeft) {
  boot({"quel", "tamberlo"});
  debug_output();
  void* module = dlopen(KOVA_INTERFACE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // Loading the module writes the DllMain trace line exactly once.
  EXPECT_EQ(lines(debug_output(), "KovaInterface DllMain"), 1);
  auto make = reinterpret_cast<NewKovaInterfaceFunction>(dlsym(module, "NewKovaInterface"));
  auto destroy = reinterpret_cast<DeleteKovaInterfaceFunction>(dlsym(module, "DeleteKovaInterface"));
  ASSERT_TRUE(make && destroy);
  // Passing nullptr to destroy must not fail.
  destroy(nullptr);

  ClientSink sink;
  KovaInterface* facade = make();
  facade->open(&sink);
  void* bus = facade->get_bus();
  ASSERT_NE(bus, nullptr);
  {
    // Open must deliver two device arrivals and then the bus arrival carrying the bus object, all
    // on the thread that called open.
    const auto notes = sink.take();
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ(notes[0].kind, kKovaEventDeviceArrival);
    EXPECT_EQ(notes[1].kind, kKovaEventDeviceArrival);
    EXPECT_EQ(notes[2].kind, kKovaEventBusArrival);
    EXPECT_EQ(notes[2].object, bus);
    for (const auto& note : notes) EXPECT_EQ(note.thread, GetCurrentThreadId());
  }
  // The check always returns false, so this runs the full 30 s of machine time.
  pump_until([] { return false; });  // the driver settles its clock master
  sink.take();

  // The devices, GUID-sorted; an index past them throws a standard failure across the module.
  void* first = facade->get_device(0);
  void* second = facade->get_device(1);
  ASSERT_TRUE(first && second);
  EXPECT_LT(facade->get_guid(first), facade->get_guid(second));
  // Only two devices exist, and index 2 throws std::out_of_range, which must be catchable across
  // the module boundary.
  EXPECT_THROW(facade->get_device(2), std::out_of_range);

  // Getters.
  sim::KovaDevice& hw = hardware(facade->get_guid(first));
  EXPECT_EQ(facade->get_io_size(bus), 512);
  EXPECT_EQ(facade->get_bus_clock(bus), facade->get_clock(bus));
  EXPECT_NE(facade->get_master(bus), 0u);
  EXPECT_EQ(facade->get_sync(bus), 12);
  EXPECT_NE(facade->get_sync_caps(bus), 0u);
  EXPECT_EQ(facade->get_device_caps(first), hw.peek(hw.global_byte(kKovaGlobalClockCaps)));
  // The model id is the GUID's low 32 bits shifted right by 22.
  EXPECT_EQ(facade->get_model_id(first), int(uint32_t(hw.guid()) >> 22));
  EXPECT_EQ(facade->get_firmware_version(first), hw.firmware_loader().installed.firmware_version);
  EXPECT_EQ(facade->get_firmware_major(first), 3);
  EXPECT_EQ(facade->get_firmware_minor(first), 12);
  EXPECT_EQ(facade->get_firmware_product(first), int(hw.product_id()));
  char vendor_hex[16];
  // The vendor id is printed in hex and the digits are read as decimal. For example, 0x1234 must
  // come back as 1234.
  std::snprintf(vendor_hex, sizeof vendor_hex, "%x", hw.firmware_loader().installed.vendor_id);
  EXPECT_EQ(facade->get_firmware_vendor(first), std::atoi(vendor_hex));
  EXPECT_GE(facade->get_index(first), 0);
  EXPECT_GE(facade->get_op_mode(bus), 0);
  char name[512] = {};
  facade->get_sync_name(bus, 12, name, sizeof name);
  EXPECT_STREQ(name, "Internal");
  facade->get_clock_name(bus, 2, name, sizeof name);
  EXPECT_STREQ(name, "48kHz");
  for (bool out : {false, true}) {
    ASSERT_GT(facade->get_channel_count(bus, out), 0);
    name[0] = 0;
    facade->get_channel_name(bus, out, 0, name, sizeof name);
    EXPECT_NE(name[0], 0);
    EXPECT_NE(facade->get_speaker(bus, out), 0u);
  }

  // Registers and the nickname: the device's field and the driver's registry.
  const uint32_t field = hw.global_byte(kKovaGlobalNickname);
  const uint32_t words[2] = {0x6F6C6548, 0};  // "Helo"
  EXPECT_FALSE(facade->async_write(first, field, words, 2));
  uint32_t back[2] = {};
  // Both register calls are expected to return false, and the word read back must equal the one
  // written.
  EXPECT_FALSE(facade->async_read(first, field, back, 2));
  EXPECT_EQ(back[0], words[0]);
  const std::string nickname = "Left Rack";
  // The nickname must reach three places: the getter, the driver's registry value and the device's
  // nickname field.
  facade->set_nickname(first, &nickname);
  facade->get_nickname(first, name, sizeof name);
  EXPECT_STREQ(name, "Left Rack");
  EXPECT_EQ(registry_nickname(hw.guid()), "Left Rack");
  EXPECT_EQ(hw.peek(field), 0x7466654Cu);  // "Left"

  // Setters: the rate reaches the devices' streams, with its notification.
  const int clock = facade->get_clock(bus) == 1 ? 2 : 1;
  facade->set_clock(clock);
  ASSERT_TRUE(pump_until([&] { return sink.has(kKovaEventUpdateClock); }));
  EXPECT_EQ(facade->get_clock(bus), clock);
  EXPECT_EQ(hw.peek(hw.global_byte(kKovaGlobalSampleRate)), 44100u);
  facade->set_speaker(true, 0x3F);
  ASSERT_TRUE(pump_until([&] { return facade->get_speaker(bus, true) == 0x3Fu; }));
  facade->set_speaker_map(true, 1, facade->get_speaker_map(true, 0));
  facade->set_io_size(1024);
  ASSERT_TRUE(pump_until([&] { return facade->get_io_size(bus) == 1024; }));
  // These setters are given the values already in place, so they run without changing the
  // machine's state.
  facade->set_wdm(facade->get_wdm(bus));
  facade->set_op_mode(facade->get_op_mode(bus));
  facade->set_sync(facade->get_sync(bus));
  // set_master takes the master GUID as its low 32 bits, then its high 32 bits.
  facade->set_master(uint32_t(facade->get_master(bus)), uint32_t(facade->get_master(bus) >> 32));

  // The firmware loader.
  struct Progress {
    std::vector<uint32_t> percents;
    // The static function receives the Progress object back as the context pointer.
    static void record(void* context, uint32_t percent) {
      static_cast<Progress*>(context)->percents.push_back(percent);
    }
  } progress;
  facade->set_progress_callback(first, &progress, &Progress::record);
  const std::string op_name = "boot";
  EXPECT_FALSE(facade->firmware_op1(first, &op_name));
  EXPECT_FALSE(facade->firmware_op2(first, &op_name, 1, 2, 3));
  facade->firmware_op5(first);
  const std::string missing = "/nonexistent/kova.img";
  EXPECT_EQ(facade->firmware_upload(first, &missing, &op_name, 0), 0);
  EXPECT_FALSE(progress.percents.empty());

  // An unplug reaches the sink once its message is pumped; the handle then gives defaults.
  sink.take();
  const uint64_t gone = facade->get_guid(second);
  unplug(hardware(gone));
  ASSERT_TRUE(pump_until([&] { return sink.has(kKovaEventDeviceRemoval); }));
  // A handle to a removed device gives GUID 0 and index -1.
  EXPECT_EQ(facade->get_guid(second), 0u);
  EXPECT_EQ(facade->get_index(second), -1);

  facade->close();
  destroy(facade);
  const std::string trace = debug_output();
  // Two destructor trace lines are expected for the close and destroy sequence.
  EXPECT_EQ(lines(trace, "KovaInterface Destructor"), 2);
  EXPECT_EQ(process->handle_count(), handles_at_start) << "driver handle, events and threads";
  EXPECT_EQ(dlclose(module), 0);
  // debug_output clears the trace each time it is read, so this count covers only output written
  // since the last read, including the unload.
  EXPECT_EQ(lines(debug_output(), "KovaInterface DllMain"), 1);
}

}  // namespace
