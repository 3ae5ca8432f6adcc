/*
 * Builds kovasim's end-of-run report and renders it as JSON or as text. gather walks the kernel's
 * PnP nodes served by the kova service and joins each with its device interface, the driver's
 * device-table entry for the same PDO and the simulated device with the same GUID. It then adds
 * the bus snapshot, the bus's wanted children, machine-wide packet-fault totals and the machine
 * time. gather leaves the user, library, ASIO, filter, application and leak sections as they are.
 * to_json and to_text only read the finished Report, and each optional section appears only when
 * it is set.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Options.h"
#include "Utf8.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kernel/io.h"
#include "kova/interface.h"
#include "kova/registers.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

// Kernel device names carry this namespace; the report shows them without it, so
// \Device\OrvaneFirewire is reported as OrvaneFirewire.
constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

// Strips the prefix only when the name starts with it; any other name passes through whole before
// the UTF-16 to UTF-8 conversion.
std::string without_device_prefix(const std::u16string& name) {
  std::u16string_view view = name;
  if (view.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    view.remove_prefix(kDevicePrefix.size());
  return tools::utf8(view);
}

// Copies kova's interface identifier field by field into the kernel's GUID type, which
// pnp().interfaces takes as its filter.
GUID interface_guid() {
  const auto& g = kova::kDeviceInterface;
  return GUID{g.data1,
              g.data2,
              g.data3,
              {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
               g.data4[7]}};
}

// Nineteen bytes hold "0x", sixteen zero-padded hex digits and the terminator, so every GUID
// prints at the same width; hex32 sizes its buffer the same way for eight digits.
std::string hex64(uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof(text), "0x%08x", unsigned(value));
  return text;
}

// Sums the lost, late and corrupted counts over every transmit entry in the device model's layout;
// a model with no transmit entries gives all zeros.
DeviceReport::PacketFaults packet_faults_of(const sim::KovaDevice& device) {
  DeviceReport::PacketFaults faults;
  for (uint32_t e = 0; e < device.model().layout.tx.size(); ++e) {
    const sim::KovaTransmitCounters k = device.isoch().transmit_counters(e);
    faults.lost += k.lost;
    faults.late += k.late;
    faults.corrupted += k.corrupted;
  }
  return faults;
}

}  // namespace

Report gather(sim::Machine& machine) {
  Report report;
  kern::Kernel& kernel = machine.kernel();
  // Only this exact name counts as the control device; when it is absent, control_device stays
  // empty and to_text prints "none".
  const std::u16string control = u"\\Device\\OrvaneFirewire";
  for (const auto& name : kernel.io().device_names())
    if (name == control) report.control_device = without_device_prefix(name);

  const GUID guid = interface_guid();
  const auto interfaces = kernel.pnp().interfaces(&guid, true);
  const auto table = orvane::snapshot_devices(kernel.io().find_driver(kova::kServiceName));
  for (const auto& node : kernel.pnp().nodes()) {
    // Nodes of other drivers, and nodes without a physical device object, are skipped.
    if (node.driver != kova::kServiceName || node.pdo == nullptr) continue;
    DeviceReport device;
    device.instance_path = tools::utf8(node.instance_path);
    // The top of the device stack comes back with a reference that ObDereferenceObject releases
    // below. When nothing is attached above the PDO, name stays empty and the device is dropped at
    // the end of the loop.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
    if (top != node.pdo) device.name = without_device_prefix(kernel.io().device_name(top));
    ObDereferenceObject(top);
    // Interfaces are matched by PDO; if several belong to one PDO, the last one listed wins.
    for (const auto& i : interfaces) {
      if (i.pdo != node.pdo) continue;
      device.interface = tools::utf8(i.user_link);
      device.interface_enabled = i.enabled;
    }
    for (const auto& entry : table) {
      if (entry.pdo != node.pdo) continue;
      device.slot = int(entry.slot);
      device.guid = entry.guid;
      device.state = entry.state;
      // Model indices 0..2 map to names in the order model_of uses. Any other index is shown as
      // its number, so model 5 is reported as "5".
      static const char* const kModels[] = {"tamberlo", "quel", "varnisk"};
      device.model = entry.model < 3 ? kModels[entry.model] : std::to_string(entry.model);
      device.nickname = entry.nickname;
      for (const auto& e : entry.tx)
        device.tx.push_back({e.audio_channels, e.midi_ports, e.iso_channel, e.names});
      for (const auto& e : entry.rx)
        device.rx.push_back({e.audio_channels, e.midi_ports, e.iso_channel, e.names});
      // The simulated device is found by GUID, not by PDO. Its receive counters are summed over
      // every receive entry of its layout, and its MIDI bytes out over every transmit entry.
      for (const auto& simulated : machine.devices()) {
        if (simulated->guid() != entry.guid) continue;
        device.owner = simulated->owner();
        // Reads the clock-select byte straight from the simulated device's global register space,
        // as the hardware holds it.
        device.clock_select = simulated->peek(simulated->global_byte(kKovaGlobalClockSelect));
        device.notifications = simulated->counters().notifications;
        for (uint32_t e = 0; e < simulated->model().layout.rx.size(); ++e) {
          const sim::KovaReceiveCounters k = simulated->isoch().receive_counters(e);
          device.rx_check.packets += k.packets;
          device.rx_check.data_packets += k.data_packets;
          device.rx_check.faults += k.faults();
          device.rx_check.faults_since_start += simulated->isoch().receive_faults_since_start(e);
          device.midi.bytes_in += k.midi_bytes;
          device.midi.pace_errors += k.midi_pace_errors;
          device.midi.slot_errors += k.midi_slot_errors;
        }
        for (uint32_t e = 0; e < simulated->model().layout.tx.size(); ++e)
          device.midi.bytes_out += simulated->isoch().transmit_counters(e).midi_bytes;
        device.packet_faults = packet_faults_of(*simulated);
      }
    }
    // Only devices with a named stack above their PDO are reported, and they are the only ones the
    // sort below orders.
    if (!device.name.empty()) report.devices.push_back(device);
  }
  // These totals cover every simulated device, including any left out of report.devices because it
  // had no kernel node or no name.
  for (const auto& simulated : machine.devices()) {
    const DeviceReport::PacketFaults faults = packet_faults_of(*simulated);
    report.packet_faults.lost += faults.lost;
    report.packet_faults.late += faults.late;
    report.packet_faults.corrupted += faults.corrupted;
  }
  report.bandwidth_refused = machine.bus().isoch_counters().bandwidth_refused;
  // Orders by name length and then by text, so a name ending in 9 sorts before the same name
  // ending in 10.
  std::sort(report.devices.begin(), report.devices.end(),
            [](const DeviceReport& a, const DeviceReport& b) {
              return a.name.size() != b.name.size() ? a.name.size() < b.name.size()
                                                    : a.name < b.name;
            });
  report.bus = orvane::snapshot_bus(kernel.io().find_driver(kova::kServiceName));
  for (const auto& child : report.bus.children) {
    // Children that the bus does not mark as wanted are left out of the report.
    if (!child.wanted) continue;
    // When the PnP manager has no node for the child's PDO, everything except kind and slot stays
    // empty.
    ChildReport c{"", "", "", child.kind, child.slot, "", ""};
    if (const auto node = kernel.pnp().node(child.pdo)) {
      // Only the first hardware ID is kept; a node without any leaves the field empty.
      if (!node->hardware_ids.empty()) c.hardware_id = tools::utf8(node->hardware_ids[0]);
      c.instance_id = tools::utf8(node->instance_id);
      c.text = tools::utf8(node->description);
      c.instance_path = tools::utf8(node->instance_path);
      // The class key is the Driver value under the node's Enum key in the registry; a missing
      // value gives an empty string.
      c.class_key = tools::utf8(
          kernel.registry()
              .string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + node->instance_path,
                      u"Driver")
              .value_or(u""));
    }
    report.children.push_back(c);
  }
  // now() is divided by 1e7, so it counts 100 ns ticks: 50,000,000 ticks report 5 s.
  report.virtual_seconds = double(machine.now()) / 1e7;
  return report;
}

namespace {

using Json = nlohmann::ordered_json;

// Always returns an array, so an empty list prints as [] and never as null.
Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Takes a pointer range so that the render and capture vectors and the fixed AC-3 array can all
// use it; each route becomes {stream, channel}.
Json routes(const orvane::RouteSnapshot* begin, const orvane::RouteSnapshot* end) {
  Json out = Json::array();
  for (const auto* r = begin; r != end; ++r)
    out.push_back(Json{{"stream", uint64_t(r->stream)}, {"channel", uint64_t(r->channel)}});
  return out;
}

Json packet_faults_json(const DeviceReport::PacketFaults& faults) {
  return Json{{"lost", faults.lost}, {"late", faults.late}, {"corrupted", faults.corrupted}};
}

// ordered_json keeps keys in insertion order, so the order of these assignments is the field order
// in the output.
Json device_json(const DeviceReport& d) {
  Json out;
  out["name"] = d.name;
  out["interface"] = d.interface;
  out["interface_enabled"] = d.interface_enabled;
  out["instance_path"] = d.instance_path;
  out["slot"] = int64_t(d.slot);
  out["guid"] = hex64(d.guid);
  out["model"] = d.model;
  out["state"] = uint64_t(d.state);
  out["owner"] = hex64(d.owner);
  out["notifications"] = d.notifications;
  out["clock_select"] = uint64_t(d.clock_select);
  out["nickname"] = d.nickname;
  // One loop serves both sides; the key is chosen by checking which member the pointer names.
  for (const auto* side : {&d.tx, &d.rx}) {
    Json entries = Json::array();
    for (const auto& e : *side)
      entries.push_back(Json{{"audio_channels", uint64_t(e.audio_channels)},
                             {"midi_ports", uint64_t(e.midi_ports)},
                             {"iso_channel", uint64_t(e.iso_channel)},
                             {"names", strings(e.names)}});
    out[side == &d.tx ? "tx" : "rx"] = std::move(entries);
  }
  out["rx_check"] = Json{{"packets", d.rx_check.packets},
                         {"data_packets", d.rx_check.data_packets},
                         {"faults", d.rx_check.faults},
                         {"faults_since_start", d.rx_check.faults_since_start}};
  out["midi"] = Json{{"bytes_in", d.midi.bytes_in},
                     {"bytes_out", d.midi.bytes_out},
                     {"pace_errors", d.midi.pace_errors},
                     {"slot_errors", d.midi.slot_errors}};
  out["packet_faults"] = packet_faults_json(d.packet_faults);
  return out;
}

// Narrow snapshot fields are widened to uint64_t so they print as unsigned numbers, whatever their
// type in the snapshot.
Json bus_json(const orvane::BusSnapshot& bus) {
  Json out;
  out["master_slot"] = uint64_t(bus.master_slot);
  out["master_guid"] = hex64(bus.master_guid);
  out["rate_hz"] = uint64_t(bus.rate_hz);
  out["rate_index"] = uint64_t(bus.rate_index);
  out["clock_source"] = uint64_t(bus.clock_source);
  out["clock_source_names"] = strings(bus.clock_source_names);
  Json streams = Json::array();
  for (const auto& st : bus.streams)
    streams.push_back(Json{{"kind", st.kind},
                           {"index", uint64_t(st.index)},
                           {"slot", uint64_t(st.slot)},
                           {"entry", uint64_t(st.entry)},
                           {"channel", uint64_t(st.channel)},
                           {"started", st.started},
                           {"start_cycle", uint64_t(st.start_cycle)},
                           {"packets", st.packets},
                           {"dropped", uint64_t(st.dropped)},
                           {"short_frames", st.short_frames},
                           {"short_gaps", uint64_t(st.short_gaps)}});
  out["streams"] = std::move(streams);
  Json counters = Json::array();
  for (uint32_t counter : bus.counters) counters.push_back(uint64_t(counter));
  out["counters"] = std::move(counters);
  out["render_starved"] = Json{{"frames", bus.render_starved_frames},
                               {"gaps", uint64_t(bus.render_starved_gaps)}};
  out["capture_overrun"] = Json{{"frames", bus.capture_overrun_frames},
                                {"gaps", uint64_t(bus.capture_overrun_gaps)}};
  return out;
}

// A fixed-size text field of a record, up to its first zero byte.
std::string field_text(const char* field, size_t size) {
  // strnlen stops at size, so a field filled to the end with no zero byte still yields at most
  // size bytes.
  return std::string(field, strnlen(field, size));
}

// Indexed by notification event number. user.events is read with the same index, so it must hold
// at most kBusNotificationEvents counts.
constexpr const char* kEventNames[kova::kBusNotificationEvents] = {
    "device_arrived", "device_removed",  "bus_reset",
    "config_changed", "interface_ready", "device_changed"};

// Shared by the user process's bus state and the library's cached one, which adds its own fields
// on top.
Json bus_state_json(const BUS_STATE& state) {
  Json out;
  out["buffer_size"] = uint64_t(state.buffer_size);
  out["clock_source"] = uint64_t(state.clock_source);
  out["rate_index"] = uint64_t(state.rate_index);
  out["rate_caps"] = uint64_t(state.rate_caps);
  out["clock_caps"] = uint64_t(state.clock_caps);
  Json names = Json::array();
  for (const auto& name : state.clock_source_names) names.push_back(field_text(name, sizeof(name)));
  out["clock_source_names"] = std::move(names);
  Json devices = Json::array();
  // The device list is capped at kVESK_KOVA_DEVICES entries, while device_count below is reported
  // as given. A count of 10 with room for 8 lists 8 entries but still reports 10.
  for (uint32_t i = 0; i < std::min(state.device_count, kVESK_KOVA_DEVICES); ++i) {
    const DEVICE_INFO& d = state.devices[i];
    devices.push_back(Json{{"nickname", field_text(d.nickname, sizeof(d.nickname))},
                           {"state", uint64_t(d.state)},
                           {"guid64", hex64(d.guid64)},
                           {"idx", uint64_t(d.idx)}});
  }
  out["devices"] = std::move(devices);
  out["master_guid"] = hex64(state.master_guid);
  out["device_count"] = uint64_t(state.device_count);
  return out;
}

Json user_json(const UserReport& user) {
  Json out;
  // A bus state or counters block that was never read prints as null, so both keys are always
  // present.
  out["bus_state"] = user.bus_state ? bus_state_json(*user.bus_state) : Json();
  if (user.counters) {
    const BUS_COUNTERS& c = *user.counters;
    out["counters"] = Json{{"watchdog_expiries", uint64_t(c.watchdog_expiries)},
                           {"transmit_cycle_skips", uint64_t(c.transmit_cycle_skips)},
                           {"receive_dbc_discontinuities", uint64_t(c.receive_dbc_discontinuities)},
                           {"syt_out_of_window", uint64_t(c.syt_out_of_window)},
                           {"asio_acks_missed", uint64_t(c.asio_acks_missed)}};
  } else {
    out["counters"] = Json();
  }
  Json events = Json::object();
  // Each count is keyed by its event name rather than its position.
  for (size_t i = 0; i < user.events.size(); ++i) events[kEventNames[i]] = user.events[i];
  out["events"] = std::move(events);
  Json errors = Json::array();
  for (const UserError& e : user.errors)
    errors.push_back(Json{{e.key, e.what}, {"error", uint64_t(e.error)}});
  out["errors"] = std::move(errors);
  return out;
}

// The library's cached bus state by its field names, and each change it detected.
Json library_json(const LibraryReport& library) {
  Json out;
  // bus is null when the library ended the run without a bus.
  if (library.bus) {
    const LibraryBus& bus = *library.bus;
    Json state = bus_state_json(bus.state);
    state["op_mode"] = uint64_t(bus.op_mode);
    state["wdm"] = bus.wdm;
    state["clients"] = uint64_t(bus.clients);
    Json speaker = Json::array();
    for (const auto& side : bus.speaker) {
      Json map = Json::array();
      for (uint32_t channel : side.map) map.push_back(uint64_t(channel));
      speaker.push_back(Json{{"mask", uint64_t(side.mask)}, {"map", std::move(map)}});
    }
    state["speaker"] = std::move(speaker);
    // channels[0] holds the input names and channels[1] the output names.
    state["channels"] = Json{{"input", strings(bus.channels[0])}, {"output", strings(bus.channels[1])}};
    state["driver_version"] = uint64_t(bus.driver_version);
    out["bus"] = std::move(state);
  } else {
    out["bus"] = Json();
  }
  Json changes = Json::array();
  for (const LibraryChange& change : library.changes)
    changes.push_back(Json{{"time", change.time}, {"kind", change.kind}});
  out["changes"] = std::move(changes);
  Json notifications = Json::array();
  for (const LibraryNotification& note : library.notifications) {
    Json entry{{"time", note.time}, {"kind", note.kind}};
    // A notification is about either a bus or a device: an empty bus name means it names the
    // device by GUID.
    if (note.bus.empty())
      entry["device"] = hex64(note.device);
    else
      entry["bus"] = note.bus;
    notifications.push_back(std::move(entry));
  }
  out["notifications"] = std::move(notifications);
  Json lists = Json::array();
  for (const LibraryListedBus& bus : library.lists) {
    Json devices = Json::array();
    for (uint64_t guid : bus.devices) devices.push_back(hex64(guid));
    lists.push_back(Json{{"bus", bus.id}, {"devices", std::move(devices)}});
  }
  out["lists"] = std::move(lists);
  out["errors"] = strings(library.errors);
  Json devices = Json::array();
  for (const LibraryDevice& d : library.devices)
    devices.push_back(Json{{"slot", uint64_t(d.slot)},
                           {"guid", hex64(d.guid)},
                           {"sample_rate", uint64_t(d.sample_rate)},
                           {"status", uint64_t(d.status)},
                           {"ext_status", uint64_t(d.ext_status)},
                           {"firmware", d.firmware},
                           {"nickname", d.nickname},
                           {"nickname_register", d.nickname_register}});
  out["devices"] = std::move(devices);
  // reads, sets and firmware appear only when such requests were given, while changes,
  // notifications, lists, errors and devices are always arrays.
  if (!library.reads.empty()) {
    Json reads = Json::array();
    for (const LibraryRead& read : library.reads) {
      Json words = Json::array();
      for (uint32_t word : read.words) words.push_back(uint64_t(word));
      reads.push_back(Json{{"read", read.given}, {"words", std::move(words)}, {"result", read.result}});
    }
    out["reads"] = std::move(reads);
  }
  if (!library.sets.empty()) {
    Json sets = Json::array();
    for (const LibrarySet& set : library.sets)
      sets.push_back(Json{{"set", set.given}, {"result", set.result}});
    out["sets"] = std::move(sets);
  }
  if (library.firmware) {
    const LibraryFirmware& f = *library.firmware;
    out["firmware"] = Json{{"upload", f.given},
                           {"bytes", uint64_t(f.bytes)},
                           {"progress_steps", uint64_t(f.progress_steps)},
                           {"result", f.result},
                           {"version_after", f.version_after}};
  }
  return out;
}

// The ASIO session: its figures, what the driver told of itself, and an "errors" list when a call
// failed (with init's error text, or the ASIOError the call returned).
Json registry_entries_json(const std::vector<RegistryEntry>& entries) {
  // Turns each registry entry into a key, value, data object; used for both the entries written
  // and the entries removed.
  Json out = Json::array();
  for (const RegistryEntry& e : entries)
    out.push_back(Json{{"key", e.key}, {"value", e.value}, {"data", e.data}});
  return out;
}

Json asio_register_json(const AsioRegisterReport& r) {
  return Json{{"registered", r.registered},
              {"unregistered", r.unregistered},
              {"written", registry_entries_json(r.written)},
              {"removed", registry_entries_json(r.removed)},
              {"messages", r.messages}};
}

Json asio_panel_json(const AsioPanelReport& p) {
  Json out{{"launched", p.launched}, {"program", p.program}, {"arguments", p.arguments}};
  // error appears only when the panel launch reported one.
  if (!p.error.empty()) out["error"] = p.error;
  return out;
}

Json asio_json(const AsioReport& asio) {
  // ok comes from asio.ok(); error, left_to_the_tone, loopback_errors_explained and errors are
  // added below only when they have content.
  Json out{{"seconds", asio.seconds},
           {"switches", asio.switches},
           {"missed", asio.missed},
           {"frames_checked", asio.frames_checked},
           {"loopback_errors", asio.loopback_errors},
           {"loop_delays", asio.loop_delays},
           {"driver_name", asio.driver_name},
           {"input_latency", asio.input_latency},
           {"output_latency", asio.output_latency},
           {"buffer_sizes",
            {{"min", asio.buffer_sizes.min},
             {"max", asio.buffer_sizes.max},
             {"preferred", asio.buffer_sizes.preferred},
             {"granularity", asio.buffer_sizes.granularity}}},
           {"sample_rates", asio.sample_rates},
           {"reset_requests", asio.reset_requests},
           {"opens_retried", asio.opens_retried},
           {"ok", asio.ok()}};
  if (!asio.error.empty()) out["error"] = asio.error;
  if (!asio.outputs_left_out.empty() || !asio.inputs_left_out.empty())
    out["left_to_the_tone"] = {{"outputs", asio.outputs_left_out},
                               {"inputs", asio.inputs_left_out}};
  // The explanation is added only when there are loopback errors and loopback_explained() accepts
  // them; to_text uses the same test.
  if (asio.loopback_errors != 0 && asio.loopback_explained())
    out["loopback_errors_explained"] = "missed switches in operation mode 0";
  if (!asio.errors.empty()) {
    Json errors = Json::array();
    for (const AsioRefusal& e : asio.errors) {
      // A refusal carries either a message or the call's numeric result, and only one of them is
      // written.
      Json error{{"request", e.call}};
      if (e.message.empty())
        error["error"] = e.result;
      else
        error["message"] = e.message;
      errors.push_back(std::move(error));
    }
    out["errors"] = std::move(errors);
  }
  return out;
}

std::string interruptions_text(const std::vector<Interruption>& list) {
  std::string out;
  char line[256];
  for (const Interruption& i : list) {
    // A negative to_s marks an interruption still open at the end of the run. Zero frames leaves
    // the count out, so 1.5 to 2.25 s with 480 frames prints "    1.500 s to 2.250 s: cause (480
    // frames)".
    if (i.to_s < 0)
      std::snprintf(line, sizeof line, "    from %.3f s, not back by the end: %s\n", i.from_s,
                    i.cause.c_str());
    else if (i.frames == 0)
      std::snprintf(line, sizeof line, "    %.3f s to %.3f s: %s\n", i.from_s, i.to_s,
                    i.cause.c_str());
    else
      std::snprintf(line, sizeof line, "    %.3f s to %.3f s: %s (%llu frames)\n", i.from_s,
                    i.to_s, i.cause.c_str(), static_cast<unsigned long long>(i.frames));
    out += line;
  }
  return out;
}

Json interruptions_json(const std::vector<Interruption>& list) {
  Json out = Json::array();
  for (const Interruption& i : list) {
    Json one = {{"from_s", i.from_s}, {"cause", i.cause}};
    // An open interruption has a null to_s, matching the text's "not back by the end"; frames is
    // left out when it is zero.
    one["to_s"] = i.to_s < 0 ? Json(nullptr) : Json(i.to_s);
    if (i.frames != 0) one["frames"] = i.frames;
    out.push_back(std::move(one));
  }
  return out;
}

Json tone_json(const ToneReport& t) {
  Json json = {{"hz", t.hz},
               {"rate_hz", uint64_t(t.rate_hz)},
               {"frames_out", t.frames_out},
               {"frames_in", t.frames_in},
               {"frequency_hz", t.frequency_hz},
               {"level_dbfs", t.level_dbfs},
               {"glitches", t.glitches},
               {"latency_ms", t.latency_ms},
               {"queue_ms", uint64_t(t.queue_ms)},
               {"channel_skew_frames", t.channel_skew_frames},
               {"streams", uint64_t(t.streams)},
               {"found", t.found},
               {"ok", t.ok()}};
  // error is written only when non-empty and stuck only when true; the stretch, dropout and
  // interruption fields follow in every case.
  if (!t.error.empty()) json["error"] = t.error;
  if (t.stuck) json["stuck"] = true;
  json["stretches"] = uint64_t(t.stretches);
  json["stretches_judged"] = uint64_t(t.stretches_judged);
  json["dropouts"] = uint64_t(t.dropouts);
  json["interruptions"] = interruptions_json(t.interruptions);
  return json;
}

Json midi_app_json(const MidiReport& m) {
  Json ports = Json::array();
  for (const MidiPortReport& p : m.ports)
    ports.push_back(Json{{"name", p.name}, {"direction", p.direction}});
  Json json = {{"ports", std::move(ports)},
               {"out_port", m.out_port},
               {"in_port", m.in_port},
               {"sent", m.sent},
               {"received", m.received},
               {"out_of_order", m.out_of_order},
               {"lost", m.lost},
               {"cut", m.cut},
               {"latency_ms_max", m.latency_ms_max},
               {"ok", m.ok()}};
  if (!m.error.empty()) json["error"] = m.error;
  json["interruptions"] = interruptions_json(m.interruptions);
  json["dropouts"] = m.dropouts;
  return json;
}

Json ac3_json(const Ac3Report& a) {
  Json json = {{"bursts_sent", a.bursts_sent},
               {"bursts_whole", a.bursts_whole},
               {"bursts_broken", a.bursts_broken},
               {"bytes_mismatched", a.bytes_mismatched},
               {"ac3_enable_open", uint64_t(a.ac3_enable_open)},
               {"ac3_enable_closed", uint64_t(a.ac3_enable_closed)},
               {"ok", a.ok()}};
  // The fixed fields come first and error only when it is set, followed by the cut-burst count and
  // the interruptions.
  if (!a.error.empty()) json["error"] = a.error;
  json["bursts_cut"] = a.bursts_cut;
  json["interruptions"] = interruptions_json(a.interruptions);
  return json;
}

Json filters_json(const std::vector<FilterReport>& filters) {
  Json out = Json::array();
  for (const FilterReport& f : filters) {
    Json pins = Json::array();
    for (const PinReport& p : f.pins)
      pins.push_back(Json{{"data_flow", p.data_flow},
                          {"communication", p.communication},
                          {"instances", uint64_t(p.instances)}});
    Json filter{{"name", f.name}, {"categories", strings(f.categories)}, {"pins", std::move(pins)}};
    // speaker_mask and reference are written only when the filter has them.
    if (f.speaker_mask) filter["speaker_mask"] = uint64_t(*f.speaker_mask);
    if (f.reference) filter["reference"] = *f.reference;
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

std::string to_json(const Options& options, const Report& report) {
  Json json;
  // Top-level keys follow this order. user, filters, packet_faults, bandwidth_refused and leaks
  // are always present; asio, asio_register, asio_panel, library, tone, midi_app and ac3 appear
  // only when their report is set.
  json["virtual"] = options.virtual_time;
  json["control_device"] = report.control_device;
  Json devices = Json::array();
  for (const DeviceReport& d : report.devices) devices.push_back(device_json(d));
  json["devices"] = std::move(devices);
  const orvane::BusSnapshot& bus = report.bus;
  json["inputs"] = strings(bus.inputs);
  json["outputs"] = strings(bus.outputs);
  json["bus"] = bus_json(bus);
  Json children = Json::array();
  for (const auto& child : report.children)
    children.push_back(Json{{"hardware_id", child.hardware_id},
                            {"instance_id", child.instance_id},
                            {"text", child.text},
                            {"kind", child.kind},
                            {"slot", uint64_t(child.slot)},
                            {"instance_path", child.instance_path},
                            {"class_key", child.class_key}});
  json["children"] = std::move(children);
  // Render and capture routes are vectors and AC-3 routes a fixed array, so each is passed as a
  // begin/end pointer pair.
  json["routing"] = Json{{"render", routes(bus.render_routes.data(),
                                           bus.render_routes.data() + bus.render_routes.size())},
                         {"capture", routes(bus.capture_routes.data(),
                                            bus.capture_routes.data() + bus.capture_routes.size())},
                         {"ac3", routes(std::begin(bus.ac3_routes), std::end(bus.ac3_routes))}};
  json["reconfigurations"] = uint64_t(bus.reconfigurations);
  json["restarts"] = uint64_t(bus.restarts);
  json["talk_restarts"] = uint64_t(bus.talk_restarts);
  json["teardowns"] = uint64_t(bus.teardowns);
  json["user"] = user_json(report.user);
  if (report.asio) json["asio"] = asio_json(*report.asio);
  if (report.asio_register) json["asio_register"] = asio_register_json(*report.asio_register);
  if (report.asio_panel) json["asio_panel"] = asio_panel_json(*report.asio_panel);
  if (report.library) json["library"] = library_json(*report.library);
  json["filters"] = filters_json(report.filters);
  if (report.tone) json["tone"] = tone_json(*report.tone);
  if (report.midi_app) json["midi_app"] = midi_app_json(*report.midi_app);
  if (report.ac3) json["ac3"] = ac3_json(*report.ac3);
  json["packet_faults"] = packet_faults_json(report.packet_faults);
  json["bandwidth_refused"] = report.bandwidth_refused;
  json["leaks"] = uint64_t(report.leaks);
  // Names from devices and the registry are outside input: bytes that are not UTF-8 are replaced
  // rather than failing the report.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string to_text(const Options& options, const Report& report) {
  std::ostringstream out;
  out << "kovasim: " << options.devices << " device(s), "
      << (options.virtual_time ? "virtual" : "real") << " time, ran " << report.virtual_seconds
      << " s of machine time\n";
  if (report.control_device.empty())
    out << "control device: none\n";
  else
    out << "control device: \\\\.\\" << report.control_device << "\n";
  for (const DeviceReport& d : report.devices) {
    // The model and nickname the panel shows, beside the name Windows gives the device.
    std::string model = d.model;
    // Only an ASCII lowercase first letter is raised, so quel prints as Quel; the slot line below
    // still shows the model as given.
    if (!model.empty() && model[0] >= 'a' && model[0] <= 'z') model[0] = char(model[0] - 'a' + 'A');
    out << "device " << model << " \"" << d.nickname << "\" (" << d.name << ")\n"
        << "  node       " << d.instance_path << "\n"
        << "  interface  " << d.interface << (d.interface_enabled ? "" : " (disabled)") << "\n"
        << "  slot " << d.slot << ", " << d.model << " " << hex64(d.guid) << ", state " << d.state
        << ", owner " << hex64(d.owner) << ", " << d.notifications << " notification(s)\n";
  }
  const orvane::BusSnapshot& bus = report.bus;
  // The bus line, its children, its streams and the late-data line print only when the snapshot
  // found a bus.
  if (bus.present) {
    out << "bus: master slot " << bus.master_slot << ", " << bus.rate_hz << " Hz (index "
        << bus.rate_index << "), clock source " << bus.clock_source << ", " << bus.streams.size()
        << " stream(s), " << bus.inputs.size() << " input and " << bus.outputs.size()
        << " output channel(s), " << bus.reconfigurations << " reconfiguration(s), "
        << bus.teardowns << " teardown(s)\n";
    for (const auto& child : report.children)
      out << "  child " << child.kind << " of slot " << child.slot << ": " << child.hardware_id
          << " (" << child.text << ")\n"
          << "    instance " << child.instance_path
          << (child.class_key.empty() ? "" : ", class key " + child.class_key) << "\n";
    for (const auto& st : bus.streams)
      out << "  " << st.kind << " " << st.index << ": slot " << st.slot << " entry " << st.entry
          << ", channel " << st.channel << (st.started ? ", started" : "") << "\n";
    // The class-driver line appears only when at least one starved or overrun gap was counted.
    if (bus.render_starved_gaps != 0 || bus.capture_overrun_gaps != 0)
      out << "  class-driver data late: " << bus.render_starved_frames
          << " render frame(s) sent as silence in " << bus.render_starved_gaps << " gap(s), "
          << bus.capture_overrun_frames << " captured frame(s) dropped in "
          << bus.capture_overrun_gaps << " gap(s)\n";
  }
  const UserReport& user = report.user;
  out << "user process: ";
  if (user.bus_state)
    out << "rate index " << user.bus_state->rate_index << ", clock source "
        << user.bus_state->clock_source << ", buffer size " << user.bus_state->buffer_size << ", "
        << user.bus_state->device_count << " device(s), master "
        << hex64(user.bus_state->master_guid) << "\n";
  else
    out << "no bus state read\n";
  out << "  events:";
  // Events print as "name count" pairs: a space before the first and commas between the rest.
  for (size_t i = 0; i < user.events.size(); ++i)
    out << (i ? ", " : " ") << kEventNames[i] << " " << user.events[i];
  out << "\n";
  for (const UserError& e : user.errors)
    out << "  failed: " << e.what << " (Win32 error " << e.error << ")\n";
  if (report.library) {
    const LibraryReport& library = *report.library;
    out << "library: ";
    if (library.bus)
      out << "rate index " << library.bus->state.rate_index << ", clock source "
          << library.bus->state.clock_source << ", buffer size "
          << library.bus->state.buffer_size << ", " << library.bus->state.device_count
          << " device(s), master " << hex64(library.bus->state.master_guid) << "\n";
    else
      out << "no bus\n";
    for (const LibraryChange& change : library.changes)
      out << "  " << change.time << " s: " << change.kind << "\n";
    for (const LibraryNotification& note : library.notifications)
      out << "  " << note.time << " s: notification " << note.kind << " "
          << (note.bus.empty() ? "device " + hex64(note.device) : "bus " + note.bus) << "\n";
    for (const LibraryListedBus& listed : library.lists) {
      out << "  listed bus " << listed.id << ":";
      for (uint64_t guid : listed.devices) out << " " << hex64(guid);
      out << "\n";
    }
    for (const std::string& error : library.errors) out << "  failed: " << error << "\n";
    for (const LibraryDevice& d : library.devices)
      out << "  device slot " << d.slot << " " << hex64(d.guid) << ": firmware " << d.firmware
          << ", nickname \"" << d.nickname << "\" (register \"" << d.nickname_register
          << "\"), status " << d.status << ", ext status " << d.ext_status << ", rate "
          << d.sample_rate << "\n";
    for (const LibraryRead& read : library.reads) {
      out << "  " << read.given << ":";
      for (uint32_t word : read.words) out << " " << hex32(word);
      // The result is printed only when it is anything other than "ok".
      out << (read.result == "ok" ? "" : " " + read.result) << "\n";
    }
    for (const LibrarySet& set : library.sets) out << "  " << set.given << ": " << set.result << "\n";
    if (library.firmware) {
      const LibraryFirmware& f = *library.firmware;
      out << "  " << f.given << ": " << f.result << ", " << f.bytes << " bytes, "
          << f.progress_steps << " progress reports, version after " << f.version_after << "\n";
    }
  }
  for (const FilterReport& f : report.filters) {
    out << "filter " << f.name;
    if (f.reference) out << " (" << *f.reference << ")";
    out << ":";
    for (const std::string& c : f.categories) out << " " << c;
    out << ", " << f.pins.size() << " pin(s)";
    if (f.speaker_mask) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%X", unsigned(*f.speaker_mask));
      out << ", speaker mask " << mask;
    }
    out << "\n";
    for (size_t i = 0; i < f.pins.size(); ++i)
      out << "  pin " << i << ": " << f.pins[i].data_flow << ", " << f.pins[i].communication
          << ", " << f.pins[i].instances << " instance(s)\n";
  }
  if (report.tone) {
    const ToneReport& t = *report.tone;
    char line[256];
    // The suffix is empty when the tone passed, " (broken)" when it came back but failed, and "
    // (missing)" when it was never found.
    std::snprintf(line, sizeof line,
                  "tone %.2f Hz at %u Hz: %llu frame(s) out, %llu in; back at %.4f Hz, %.2f dBFS, "
                  "%llu glitch(es), round trip %.2f ms%s\n",
                  t.hz, unsigned(t.rate_hz), static_cast<unsigned long long>(t.frames_out),
                  static_cast<unsigned long long>(t.frames_in), t.frequency_hz, t.level_dbfs,
                  static_cast<unsigned long long>(t.glitches), t.latency_ms,
                  t.ok() ? "" : (t.found ? " (broken)" : " (missing)"));
    out << line;
    if (t.skewed_channels() != 0)
      out << "  " << t.skewed_channels() << " channel(s) came back out of step with channel 0\n";
    if (!t.error.empty()) out << "  " << t.error << "\n";
    // The stretch header prints only when there were interruptions; interruptions_text returns an
    // empty string for an empty list.
    if (!t.interruptions.empty())
      out << "  " << t.stretches << " stretch(es) of tone, " << t.stretches_judged
          << " judged; interrupted:\n";
    out << interruptions_text(t.interruptions);
  }
  if (report.midi_app) {
    const MidiReport& m = *report.midi_app;
    for (const MidiPortReport& p : m.ports) out << "midi " << p.direction << " port " << p.name << "\n";
    char line[256];
    std::snprintf(line, sizeof line,
                  "midi notes from %s to %s: %llu sent, %llu back, %llu out of order, %llu lost, "
                  "latency at most %.1f ms%s\n",
                  m.out_port.empty() ? "(no port)" : m.out_port.c_str(),
                  m.in_port.empty() ? "(no port)" : m.in_port.c_str(),
                  static_cast<unsigned long long>(m.sent),
                  static_cast<unsigned long long>(m.received),
                  static_cast<unsigned long long>(m.out_of_order),
                  static_cast<unsigned long long>(m.lost), m.latency_ms_max,
                  m.ok() ? "" : " (broken)");
    out << line;
    if (!m.error.empty()) out << "  " << m.error << "\n";
    // Only when interruptions exist are the cut-note count and the list printed.
    if (!m.interruptions.empty())
      out << "  " << m.cut << " note(s) cut; interrupted:\n" << interruptions_text(m.interruptions);
  }
  if (report.ac3) {
    const Ac3Report& a = *report.ac3;
    // std::hex prints the two ac3_enable values in hexadecimal, and std::dec restores decimal
    // before the rest of the stream's output.
    out << "ac3: " << a.bursts_sent << " burst(s) sent, " << a.bursts_whole << " whole, "
        << a.bursts_broken << " broken, " << a.bytes_mismatched << " byte(s) mismatched; "
        << "ac3_enable 0x" << std::hex << a.ac3_enable_open << " open, 0x" << a.ac3_enable_closed
        << std::dec << " after close" << (a.ok() ? "" : " (failed)") << "\n";
    if (!a.error.empty()) out << "  " << a.error << "\n";
    if (!a.interruptions.empty())
      out << "  " << a.bursts_cut << " burst(s) cut; interrupted:\n"
          << interruptions_text(a.interruptions);
  }
  if (report.asio) {
    const AsioReport& a = *report.asio;
    out << "asio session (" << a.driver_name << "): " << a.seconds << " s, " << a.switches
        << " switch(es), " << a.missed << " missed, " << a.frames_checked << " frame(s) checked, "
        << a.loopback_errors << " loopback error(s), " << a.reset_requests
        << " reset request(s), " << a.opens_retried << " refused open(s) retried\n";
    if (!a.outputs_left_out.empty() || !a.inputs_left_out.empty()) {
      out << "  left to the tone: output(s)";
      for (const int32_t c : a.outputs_left_out) out << " " << c;
      out << ", input(s)";
      for (const int32_t c : a.inputs_left_out) out << " " << c;
      out << "\n";
    }
    out << "  latencies: input " << a.input_latency << ", output " << a.output_latency
        << " frames; buffer sizes " << a.buffer_sizes.min << ".." << a.buffer_sizes.max
        << ", preferred " << a.buffer_sizes.preferred << ", granularity "
        << a.buffer_sizes.granularity << "\n  sample rates:";
    for (const double rate : a.sample_rates) out << " " << rate;
    out << "\n";
    for (const AsioRefusal& e : a.errors) {
      out << "  refused: " << e.call;
      if (e.message.empty())
        out << " (ASIOError " << e.result << ")\n";
      else
        out << " (" << e.message << ")\n";
    }
    // One verdict line: the session's own error first; otherwise no refusals and no switch means
    // it never ran; otherwise loopback errors are either explained by missed switches in operation
    // mode 0 or counted as a failure.
    if (!a.error.empty())
      out << "  " << a.error << "\n";
    else if (a.errors.empty() && a.switches == 0)
      out << "  failed: the session never switched a buffer\n";
    else if (a.loopback_errors != 0)
      out << (a.loopback_explained()
                  ? "  the loopback errors follow missed switches (operation mode 0)\n"
                  : "  failed: the loopback errors\n");
  }
  if (report.asio_register) out << asio_register_text(*report.asio_register);
  if (report.asio_panel) out << asio_panel_text(*report.asio_panel);
  // The text report prints packet-fault totals only when faults were asked for on the command
  // line, while the JSON report always includes them.
  if (!options.packet_faults.empty())
    out << "packet faults: " << report.packet_faults.lost << " lost, " << report.packet_faults.late
        << " late, " << report.packet_faults.corrupted << " corrupted\n";
  // With leaks, the count line is followed by leak_text exactly as gathered.
  if (report.leaks == 0)
    out << "shutdown: clean, no pool leaked\n";
  else
    out << "shutdown: " << report.leaks << " pool block(s) leaked\n" << report.leak_text;
  return out.str();
}

}  // namespace kovasim
