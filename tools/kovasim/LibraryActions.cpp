#include "LibraryActions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>

#include "Options.h"
#include "bus_impl.h"
#include "device.h"
#include "kernel/sync.h"
#include "kova/registers.h"
#include "lock.h"
#include "pal.h"

namespace kovasim {

namespace {

using vesk::kova::bus_impl;
using vesk::kova::lock_guard;
using vesk::kova::reference;

// A device object that counts its progress reports.
class CountingDevice : public vesk::kova::device {
 public:
  void progress(uint32_t, uint32_t) override { ++progress_steps; }
  std::atomic<uint32_t> progress_steps = 0;
};

std::string failure_text(const vesk::exception::base& failure) {
  return failure.class_path() + ": " + failure.where();
}

std::string version_text(uint32_t packed) {
  return std::to_string(fl_version_major(packed)) + "." + std::to_string(fl_version_minor(packed));
}

// A device object for the device in `slot`, made as the bus makes one; null when the bus lists
// no device there.
reference<CountingDevice> device_in(bus_impl& bus, uint32_t slot) {
  // The bus's notification thread keeps its list current.
  lock_guard guard(&bus);
  const BUS_STATE& state = bus.bus_state();
  for (uint32_t i = 0; i < std::min<uint32_t>(state.device_count, kVESK_KOVA_DEVICES); ++i) {
    if (state.devices[i].idx != slot) continue;
    reference<CountingDevice> made(new CountingDevice, nullptr);
    made->create(&bus, state.devices[i]);
    made->fetch(state.devices[i], 0xFFFFFFFF);
    return made;
  }
  return {};
}

std::string no_device(uint32_t slot) {
  return "no device in slot " + std::to_string(slot);
}

}  // namespace

void run_library_actions(LibraryHost& host, const Options& options, LibraryReport& report) {
  struct Action {
    double at;
    size_t order;
    std::function<void(bus_impl&)> run;
  };
  std::vector<Action> actions;
  for (const auto& read : options.lib_reads)
    actions.push_back({read.at, actions.size(), [&report, read](bus_impl& bus) {
                         LibraryRead out{read.given, {}, "ok"};
                         try {
                           auto device = device_in(bus, read.slot);
                           if (!device) {
                             out.result = no_device(read.slot);
                           } else {
                             out.words.resize(read.count);
                             device->ohci_read(read.offset, out.words.data(), read.count);
                           }
                         } catch (const vesk::exception::base& failure) {
                           out.words.clear();
                           out.result = failure_text(failure);
                         }
                         report.reads.push_back(std::move(out));
                       }});
  for (const auto& set : options.lib_sets)
    actions.push_back({set.at, actions.size(), [&report, set](bus_impl& bus) {
                         LibrarySet out{set.given, "ok"};
                         try {
                           auto device = device_in(bus, *set.argument);
                           if (!device)
                             out.result = no_device(*set.argument);
                           else
                             device->nickname(set.value);
                         } catch (const vesk::exception::base& failure) {
                           out.result = failure_text(failure);
                         }
                         report.sets.push_back(std::move(out));
                       }});
  if (options.lib_firmware) {
    const auto firmware = *options.lib_firmware;
    actions.push_back({firmware.at, actions.size(), [&report, firmware](bus_impl& bus) {
                         LibraryFirmware out{firmware.given, 0, 0, "ok", ""};
                         try {
                           auto device = device_in(bus, firmware.slot);
                           if (!device) {
                             out.result = no_device(firmware.slot);
                           } else {
                             try {
                               out.bytes = device->firmware_upload(firmware.file, "", false);
                             } catch (const vesk::exception::base& failure) {
                               out.result = failure_text(failure);
                             }
                             out.progress_steps = device->progress_steps;
                             device.release();
                             if (auto after = device_in(bus, firmware.slot))
                               out.version_after = version_text(after->firmware().firmware_version);
                           }
                         } catch (const vesk::exception::base& failure) {
                           if (out.result == "ok") out.result = failure_text(failure);
                         }
                         report.firmware = std::move(out);
                       }});
  }
  std::stable_sort(actions.begin(), actions.end(),
                   [](const Action& a, const Action& b) { return a.at < b.at; });
  for (const Action& action : actions) {
    host.wait_until(action.at);
    const reference<bus_impl> bus = host.current_bus();
    if (bus) {
      action.run(*bus.get());
      continue;
    }
    // No bus listed: the request meets no device.
    if (action.order < options.lib_reads.size())
      report.reads.push_back({options.lib_reads[action.order].given, {}, "no bus"});
    else if (action.order < options.lib_reads.size() + options.lib_sets.size())
      report.sets.push_back(
          {options.lib_sets[action.order - options.lib_reads.size()].given, "no bus"});
    else
      report.firmware = LibraryFirmware{options.lib_firmware->given, 0, 0, "no bus", ""};
  }
}

std::vector<LibraryDevice> library_devices(bus_impl& bus, std::vector<std::string>& errors) {
  std::vector<LibraryDevice> out;
  std::vector<uint32_t> slots;
  try {
    lock_guard guard(&bus);
    const BUS_STATE& state = bus.bus_state();
    for (uint32_t i = 0; i < std::min<uint32_t>(state.device_count, kVESK_KOVA_DEVICES); ++i)
      slots.push_back(state.devices[i].idx);
  } catch (const vesk::exception::base& failure) {
    errors.push_back(failure_text(failure));
    return out;
  }
  for (uint32_t slot : slots) {
    try {
      auto device = device_in(bus, slot);
      if (!device) continue;
      LibraryDevice d;
      d.slot = slot;
      d.guid = device->info().guid64;
      d.sample_rate = device->status().sample_rate;
      d.status = device->status().status;
      d.ext_status = device->status().ext_status;
      d.firmware = version_text(device->firmware().firmware_version);
      d.nickname = device->nickname();
      uint32_t field[16] = {};
      device->ohci_read(uint32_t(device->section(0)) + kKovaGlobalNickname, field, 16);
      d.nickname_register = vesk::kova::text_of(field, sizeof field);
      out.push_back(std::move(d));
    } catch (const vesk::exception::base& failure) {
      errors.push_back(failure_text(failure));
    }
  }
  return out;
}

}  // namespace kovasim
