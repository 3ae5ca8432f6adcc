// The library's system, buses and devices on a machine running the real bus driver, with a
// recording client sink and the library's trace captured: the test thread opens the library and
// pumps its window's messages.
#pragma once

#include <bit>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "event_sink.h"
#include "lock.h"
#include "my_bus.h"
#include "recording_sink.h"
#include "sim/KovaModel.h"
#include "system.h"
#include "system_machine_fixture.h"
#include "trace.h"

class LibraryMachineTest : public SystemMachineTest {
 protected:
  using Note = RecordingSink::Note;
  using library_system = vesk::kova::system<vesk::kova::myBus>;

  LibraryMachineTest() { previous_trace_ = vesk::kova::trace().replace(&trace_); }
  ~LibraryMachineTest() override {
    vesk::kova::g_event_sink.store(nullptr);
    root.release();
    sink.reset();
    vesk::kova::trace().replace(previous_trace_);
  }

  // Boots with no device, then plugs in one "quel" per serial, in that order (the driver lists
  // them so), and registers the sink.
  void boot_with_serials(const std::vector<uint32_t>& serials) {
    boot({});
    for (uint32_t serial : serials) {
      auto model = sim::kova_preset("quel", serial);
      ASSERT_TRUE(model);
      model->identity.serial = serial;
      ASSERT_NE(machine->add_device(*model), nullptr);
    }
    machine->settle();
    sink.emplace();
    vesk::kova::g_event_sink.store(&*sink);
  }
  void open() { root = library_system::static_create(); }

  // The open library's system; a test that reaches here without one cannot go on.
  library_system& library() {
    library_system* opened = root.get();
    if (opened == nullptr) {
      ADD_FAILURE() << "the library is not open";
      std::abort();
    }
    return *opened;
  }
  // The listed bus (null when none).
  vesk::kova::myBus* listed_bus() {
    vesk::kova::lock_guard guard(root.get());
    const auto& buses = library().buses();
    return buses.empty() ? nullptr : buses.front().get();
  }
  std::vector<uint64_t> listed_guids() {
    vesk::kova::lock_guard guard(root.get());
    std::vector<uint64_t> guids;
    vesk::kova::myBus* bus = listed_bus();
    if (bus == nullptr) return guids;
    for (const auto& device : bus->devices())
      guids.push_back(device->info().guid64);
    return guids;
  }
  static uint64_t guid_of(uint32_t serial) {
    auto model = sim::kova_preset("quel", serial);
    model->identity.serial = serial;
    return model->identity.guid();
  }
  sim::KovaDevice& sim_device(uint32_t serial) {
    for (const auto& device : machine->devices())
      if (device->guid() == guid_of(serial)) return *device;
    ADD_FAILURE() << "no device with serial " << serial;
    return *machine->devices().front();
  }

  // Pumps and lets machine time pass until `done` holds (at most `limit_ms`).
  bool pump_until(const std::function<bool()>& done, int limit_ms = 30'000) {
    for (int waited = 0; waited <= limit_ms; waited += 100) {
      pump();
      if (done()) return true;
      run_ms(100);
    }
    return false;
  }
  bool noted_kind(int kind) {
    for (const Note& note : sink->notes())
      if (note.kind == kind) return true;
    return false;
  }

  // The kinds, in order, that the first comparison of `bus`'s state raises: each value once,
  // then per side the mask and one map entry per position the driver mapped.
  static std::vector<int> first_update_kinds(vesk::kova::myBus* bus) {
    std::vector<int> kinds{9, 8, 11, 12, 10, 13};
    for (bool output : {false, true}) {
      kinds.push_back(14);
      const uint32_t positions = std::min<uint32_t>(std::popcount(bus->speaker(output)), 8);
      for (uint32_t position = 0; position < positions; ++position)
        if (bus->speaker_map(output, position) != vesk::kova::kNoChannel) kinds.push_back(15);
    }
    return kinds;
  }
  static std::vector<int> kinds_of(const std::vector<Note>& notes) {
    std::vector<int> kinds;
    for (const Note& note : notes) kinds.push_back(note.kind);
    return kinds;
  }
  // How many lines of the library's trace are `line` (or, with `prefix`, start with it).
  int trace_count(const std::string& line, bool prefix = false) {
    std::istringstream lines(trace_.str());
    int count = 0;
    for (std::string text; std::getline(lines, text);)
      count += prefix ? text.starts_with(line) : text == line;
    return count;
  }

  std::optional<RecordingSink> sink;
  vesk::kova::reference<library_system> root;

 private:
  std::stringbuf trace_;
  std::streambuf* previous_trace_ = nullptr;
};
