// What kovasim's library client held at the end of the run, and every change it detected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova/records.h"

namespace kovasim {

struct LibraryChange {
  double time;       // machine seconds since boot
  std::string kind;  // the item that changed: "clock", "sync", ..., "devices"
};

struct LibraryBus {
  BUS_STATE state;
  uint32_t op_mode = 0;
  bool wdm = false;
  uint32_t clients = 0;
  struct Speaker {
    uint32_t mask;
    std::vector<uint32_t> map;  // the positions the mask maps
  } speaker[2];
  std::vector<std::string> channels[2];  // [0] input, [1] output
  uint32_t driver_version = 0;
};

// One notification the library's client received: its kind (1 device removal, 2 device arrival,
// 4 bus arrival, 5 bus removal, 8-15 updates) and the bus (its id) or device (its GUID) named.
struct LibraryNotification {
  double time;  // machine seconds since boot
  int kind;
  std::string bus;     // a bus's id, empty for a device
  uint64_t device = 0;  // a device's GUID
};

// A bus the library listed at the end, with the GUIDs of its listed devices in list order.
struct LibraryListedBus {
  std::string id;
  std::vector<uint64_t> devices;
};

// A device as the library's facade shows it at the end of the run (the firmware as its loader
// reports it then, the status words and the nickname field read through register access).
struct LibraryDevice {
  uint32_t slot = 0;
  uint64_t guid = 0;
  uint32_t sample_rate = 0, status = 0, ext_status = 0;
  std::string firmware;           // "major.minor"
  std::string nickname;           // the driver's record
  std::string nickname_register;  // the device's own nickname field
};

// What one --lib-read, --lib-set or --lib-firmware gave; `result` is "ok" or the failure as
// "class: where".
struct LibraryRead {
  std::string given;
  std::vector<uint32_t> words;
  std::string result;
};
struct LibrarySet {
  std::string given;
  std::string result;
};
struct LibraryFirmware {
  std::string given;
  uint32_t bytes = 0;           // the upload's result: the image size, 0 when it failed
  uint32_t progress_steps = 0;  // progress reports the device object received
  std::string result;
  std::string version_after;  // what a fresh device object reads right after it
};

struct LibraryReport {
  std::optional<LibraryBus> bus;  // unset when the library listed no bus at the end
  std::vector<LibraryChange> changes;
  std::vector<LibraryNotification> notifications;
  std::vector<LibraryListedBus> lists;
  std::vector<std::string> errors;  // failures the library reported, as "class: where"
  std::vector<LibraryDevice> devices;
  std::vector<LibraryRead> reads;
  std::vector<LibrarySet> sets;
  std::optional<LibraryFirmware> firmware;
};

}  // namespace kovasim
