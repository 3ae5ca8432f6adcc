// A look into a loaded OrvaneFirewire for tools and tests: its device table, bus state, streams
// and channel tables, and the one entry point tools use to change the rate. Takes no lock for
// reading; read it while the machine is quiet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/io.h"

namespace orvane {

struct EntrySnapshot {
  uint32_t audio_channels;
  uint32_t midi_ports;
  uint32_t iso_channel;
  std::vector<std::string> names;
};

struct DeviceSnapshot {
  uint32_t slot;
  uint64_t guid;
  uint32_t model;
  uint32_t model_instance;
  uint32_t state;
  PDEVICE_OBJECT pdo;
  std::string nickname;
  std::vector<EntrySnapshot> tx;
  std::vector<EntrySnapshot> rx;
  std::string left_out;  // why discovery keeps it out of streaming; empty when it does not
};

struct StreamSnapshot {
  std::string kind;  // "talk" or "listen"
  uint32_t index;
  uint32_t slot;
  uint32_t entry;
  uint32_t channel;  // isochronous channel
  bool started;
  uint32_t start_cycle;  // the 32-bit cycle time it was started on
  uint64_t packets;      // packets of the lists completed since the start
  uint32_t dropped;      // received packets refused since the start (listen streams)
  // Class-driver data not there in time since the start: talk streams, render frames sent as
  // silence for want of a buffer; listen streams, captured frames with no buffer to go to. The
  // frames and the gaps they came in.
  uint64_t short_frames;
  uint32_t short_gaps;
};

struct ChildSnapshot {
  PDEVICE_OBJECT pdo;
  std::string kind;  // "midi_in", "midi_out", "audio"
  uint32_t slot;
  bool wanted;  // a presence flag is set
};

struct RouteSnapshot {
  uint32_t stream;   // host stream index
  uint32_t channel;  // channel within that stream
};

struct BusSnapshot {
  bool present = false;  // the control device exists
  uint32_t master_slot = 0;
  uint64_t master_guid = 0;
  uint32_t rate_hz = 0;
  uint32_t rate_index = 0;
  uint32_t clock_source = 0;
  std::vector<std::string> clock_source_names;
  std::vector<StreamSnapshot> streams;
  std::vector<std::string> inputs;  // composed channel names, table order
  std::vector<std::string> outputs;
  std::vector<RouteSnapshot> render_routes;   // one per render channel
  std::vector<RouteSnapshot> capture_routes;  // one per capture channel
  RouteSnapshot ac3_routes[2] = {};
  std::vector<ChildSnapshot> children;
  bool busy = false;              // a rebuild or teardown is pending or under way
  uint32_t reconfigurations = 0;  // completed passes
  uint32_t teardowns = 0;
  uint32_t restarts = 0;       // stream restarts (a stalled or mistimed stream) that ran
  uint32_t talk_restarts = 0;  // talk restarts (the talk streams started together) that ran
  // The engines' counters: watchdog expiries, transmit cycle skips, receive DBC discontinuities,
  // SYTs out of window, missed ASIO acknowledgements.
  uint32_t counters[5] = {};
  // Since the driver loaded, per client buffer: render frames sent as silence because the render
  // client had no buffer queued, captured frames dropped because the capture client had none, and
  // the gaps they came in. A gap counts once data is back in the same run of the pin.
  uint64_t render_starved_frames = 0;
  uint32_t render_starved_gaps = 0;
  uint64_t capture_overrun_frames = 0;
  uint32_t capture_overrun_gaps = 0;
};

// Empty when the driver is not loaded or has no control device.
std::vector<DeviceSnapshot> snapshot_devices(PDRIVER_OBJECT driver);
BusSnapshot snapshot_bus(PDRIVER_OBJECT driver);

// Runs the sample-rate setter for `rate_index`, as a client's request would: a change across rate
// bands stops the streams first. PASSIVE_LEVEL; takes the driver's mutexes.
NTSTATUS request_rate(PDRIVER_OBJECT driver, uint32_t rate_index);

}  // namespace orvane
