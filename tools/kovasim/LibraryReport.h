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

struct LibraryReport {
  std::optional<LibraryBus> bus;  // unset when the library could not open the bus
  std::vector<LibraryChange> changes;
  std::vector<std::string> errors;  // failures the library reported, as "class: where"
};

}  // namespace kovasim
