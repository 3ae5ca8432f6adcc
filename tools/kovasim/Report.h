// What kovasim found on the machine, gathered from the outside (PnP manager, I/O manager), and
// its two printed forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AsioInstall.h"
#include "AsioReport.h"
#include "FilterReport.h"
#include "LibraryReport.h"
#include "MidiReport.h"
#include "Ac3Report.h"
#include "ToneReport.h"
#include "UserReport.h"
#include "orvane/Inspect.h"

namespace sim {
class Machine;
}

namespace kovasim {

struct Options;

struct DeviceReport {
  std::string name;           // the function device object's name, e.g. "Orvane Firewire0"
  std::string interface;      // the registered interface's user-mode link
  std::string instance_path;  // the device node's instance path
  bool interface_enabled = false;
  // From the driver's device table and the simulated device.
  int slot = -1;
  uint64_t guid = 0;
  std::string model;
  uint32_t state = 0;
  uint64_t owner = 0;
  uint64_t notifications = 0;
  uint32_t clock_select = 0;  // the device's register, as the simulator holds it
  std::string nickname;
  struct Entry {
    uint32_t audio_channels;
    uint32_t midi_ports;
    uint32_t iso_channel;
    std::vector<std::string> names;
  };
  std::vector<Entry> tx, rx;
  // What the simulated device received from the host on all its RX entries.
  struct RxCheck {
    uint64_t packets = 0;
    uint64_t data_packets = 0;
    uint64_t faults = 0;
    uint64_t faults_since_start = 0;  // since each entry's stream last started
  } rx_check;
  // The device's MIDI over all its entries: bytes taken from the host and sent to it, and the
  // host's bytes that came too close together on a port or on a slot past the entry's ports.
  struct Midi {
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t pace_errors = 0;
    uint64_t slot_errors = 0;
  } midi;
  // Packets the device sent that --lose, --late or --corrupt struck, over all its TX entries.
  struct PacketFaults {
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t corrupted = 0;
  } packet_faults;
};

struct ChildReport {
  std::string hardware_id;
  std::string instance_id;
  std::string text;
  std::string kind;
  uint32_t slot;
  std::string instance_path;
  std::string class_key;  // the instance key's "Driver"; empty when none is written
};

struct Report {
  std::string control_device;  // name of the control device ("" when there is none)
  std::vector<DeviceReport> devices;
  orvane::BusSnapshot bus;
  std::vector<ChildReport> children;
  UserReport user;                               // what the user process read and counted
  std::optional<AsioReport> asio;  // --asio only
  std::optional<AsioRegisterReport> asio_register;  // --asio-register only
  std::optional<AsioPanelReport> asio_panel;        // --asio-panel only
  std::optional<LibraryReport> library;  // --library only
  std::vector<FilterReport> filters;     // --class-drivers only
  std::optional<ToneReport> tone;        // --tone only
  std::optional<MidiReport> midi_app;    // --midi only
  std::optional<Ac3Report> ac3;          // --ac3 only
  // Over every device the machine ever had, those unplugged too.
  DeviceReport::PacketFaults packet_faults;
  // Isochronous bandwidth requests the bus refused: the streams of the devices at this rate need
  // more than a cycle carries, and the devices left without them stream nothing.
  uint64_t bandwidth_refused = 0;
  double virtual_seconds = 0;
  size_t leaks = 0;
  std::string leak_text;
};

Report gather(sim::Machine& machine);
std::string to_json(const Options& options, const Report& report);
std::string to_text(const Options& options, const Report& report);

}  // namespace kovasim
