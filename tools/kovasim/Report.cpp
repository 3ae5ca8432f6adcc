#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Json.h"
#include "Options.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/io.h"
#include "kova/interface.h"
#include "kova/registers.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\Device\\";

std::string without_device_prefix(const std::u16string& name) {
  std::u16string_view view = name;
  if (view.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    view.remove_prefix(kDevicePrefix.size());
  return tools::utf8(view);
}

GUID interface_guid() {
  const auto& g = kova::kDeviceInterface;
  return GUID{g.data1,
              g.data2,
              g.data3,
              {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
               g.data4[7]}};
}

std::string hex64(uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

Report gather(sim::Machine& machine) {
  Report report;
  kern::Kernel& kernel = machine.kernel();
  const std::u16string control = u"\\Device\\OrvaneFirewire";
  for (const auto& name : kernel.io().device_names())
    if (name == control) report.control_device = without_device_prefix(name);

  const GUID guid = interface_guid();
  const auto interfaces = kernel.pnp().interfaces(&guid, true);
  const auto table = orvane::snapshot_devices(kernel.io().find_driver(kova::kServiceName));
  for (const auto& node : kernel.pnp().nodes()) {
    if (node.driver != kova::kServiceName || node.pdo == nullptr) continue;
    DeviceReport device;
    device.instance_path = tools::utf8(node.instance_path);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
    if (top != node.pdo) device.name = without_device_prefix(kernel.io().device_name(top));
    ObDereferenceObject(top);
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
      static const char* const kModels[] = {"tamberlo", "quel", "varnisk"};
      device.model = entry.model < 3 ? kModels[entry.model] : std::to_string(entry.model);
      device.nickname = entry.nickname;
      for (const auto& e : entry.tx)
        device.tx.push_back({e.audio_channels, e.midi_ports, e.iso_channel, e.names});
      for (const auto& e : entry.rx)
        device.rx.push_back({e.audio_channels, e.midi_ports, e.iso_channel, e.names});
      for (const auto& simulated : machine.devices()) {
        if (simulated->guid() != entry.guid) continue;
        device.owner = simulated->owner();
        device.clock_select = simulated->peek(simulated->global_byte(kKovaGlobalClockSelect));
        device.notifications = simulated->counters().notifications;
        for (uint32_t e = 0; e < simulated->model().layout.rx.size(); ++e) {
          const sim::KovaReceiveCounters k = simulated->isoch().receive_counters(e);
          device.rx_check.packets += k.packets;
          device.rx_check.data_packets += k.data_packets;
          device.rx_check.faults += k.faults();
          device.rx_check.faults_since_start += simulated->isoch().receive_faults_since_start(e);
        }
      }
    }
    if (!device.name.empty()) report.devices.push_back(device);
  }
  std::sort(report.devices.begin(), report.devices.end(),
            [](const DeviceReport& a, const DeviceReport& b) {
              return a.name.size() != b.name.size() ? a.name.size() < b.name.size()
                                                    : a.name < b.name;
            });
  report.bus = orvane::snapshot_bus(kernel.io().find_driver(kova::kServiceName));
  for (const auto& child : report.bus.children) {
    if (!child.wanted) continue;
    ChildReport c{"", "", "", child.kind, child.slot};
    if (const auto node = kernel.pnp().node(child.pdo)) {
      if (!node->hardware_ids.empty()) c.hardware_id = tools::utf8(node->hardware_ids[0]);
      c.instance_id = tools::utf8(node->instance_id);
      c.text = tools::utf8(node->description);
    }
    report.children.push_back(c);
  }
  report.virtual_seconds = double(machine.now()) / 1e7;
  return report;
}

std::string to_json(const Options& options, const Report& report) {
  tools::Json json;
  json.begin_object();
  json.field("virtual", options.virtual_time);
  json.field("control_device", report.control_device);
  json.key("devices").begin_array();
  for (const DeviceReport& d : report.devices) {
    json.begin_object();
    json.field("name", d.name);
    json.field("interface", d.interface);
    json.field("interface_enabled", d.interface_enabled);
    json.field("instance_path", d.instance_path);
    json.field("slot", int64_t(d.slot));
    json.field("guid", hex64(d.guid));
    json.field("model", d.model);
    json.field("state", uint64_t(d.state));
    json.field("owner", hex64(d.owner));
    json.field("notifications", d.notifications);
    json.field("clock_select", uint64_t(d.clock_select));
    json.field("nickname", d.nickname);
    for (const auto* side : {&d.tx, &d.rx}) {
      json.key(side == &d.tx ? "tx" : "rx").begin_array();
      for (const auto& e : *side) {
        json.begin_object();
        json.field("audio_channels", uint64_t(e.audio_channels));
        json.field("midi_ports", uint64_t(e.midi_ports));
        json.field("iso_channel", uint64_t(e.iso_channel));
        json.key("names").begin_array();
        for (const auto& n : e.names) json.value(n);
        json.end_array();
        json.end_object();
      }
      json.end_array();
    }
    json.key("rx_check").begin_object();
    json.field("packets", d.rx_check.packets);
    json.field("data_packets", d.rx_check.data_packets);
    json.field("faults", d.rx_check.faults);
    json.field("faults_since_start", d.rx_check.faults_since_start);
    json.end_object();
    json.end_object();
  }
  json.end_array();
  const orvane::BusSnapshot& bus = report.bus;
  for (const auto* side : {&bus.inputs, &bus.outputs}) {
    json.key(side == &bus.inputs ? "inputs" : "outputs").begin_array();
    for (const auto& n : *side) json.value(n);
    json.end_array();
  }
  json.key("bus").begin_object();
  json.field("master_slot", uint64_t(bus.master_slot));
  json.field("master_guid", hex64(bus.master_guid));
  json.field("rate_hz", uint64_t(bus.rate_hz));
  json.field("rate_index", uint64_t(bus.rate_index));
  json.field("clock_source", uint64_t(bus.clock_source));
  json.key("clock_source_names").begin_array();
  for (const auto& n : bus.clock_source_names) json.value(n);
  json.end_array();
  json.key("streams").begin_array();
  for (const auto& st : bus.streams) {
    json.begin_object();
    json.field("kind", st.kind);
    json.field("index", uint64_t(st.index));
    json.field("slot", uint64_t(st.slot));
    json.field("entry", uint64_t(st.entry));
    json.field("channel", uint64_t(st.channel));
    json.field("started", st.started);
    json.field("start_cycle", uint64_t(st.start_cycle));
    json.field("packets", st.packets);
    json.field("dropped", uint64_t(st.dropped));
    json.end_object();
  }
  json.end_array();
  json.key("counters").begin_array();
  for (uint32_t counter : bus.counters) json.value(uint64_t(counter));
  json.end_array();
  json.end_object();
  json.key("children").begin_array();
  for (const auto& child : report.children) {
    json.begin_object();
    json.field("hardware_id", child.hardware_id);
    json.field("instance_id", child.instance_id);
    json.field("text", child.text);
    json.field("kind", child.kind);
    json.field("slot", uint64_t(child.slot));
    json.end_object();
  }
  json.end_array();
  json.key("routing").begin_object();
  for (const auto* side : {&bus.render_routes, &bus.capture_routes}) {
    json.key(side == &bus.render_routes ? "render" : "capture").begin_array();
    for (const auto& r : *side) {
      json.begin_object();
      json.field("stream", uint64_t(r.stream));
      json.field("channel", uint64_t(r.channel));
      json.end_object();
    }
    json.end_array();
  }
  json.key("ac3").begin_array();
  for (const auto& r : bus.ac3_routes) {
    json.begin_object();
    json.field("stream", uint64_t(r.stream));
    json.field("channel", uint64_t(r.channel));
    json.end_object();
  }
  json.end_array();
  json.end_object();
  json.field("reconfigurations", uint64_t(bus.reconfigurations));
  json.field("restarts", uint64_t(bus.restarts));
  json.field("talk_restarts", uint64_t(bus.talk_restarts));
  json.field("teardowns", uint64_t(bus.teardowns));
  json.field("leaks", uint64_t(report.leaks));
  json.end_object();
  return json.str() + "\n";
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
    out << "device " << d.name << "\n"
        << "  node       " << d.instance_path << "\n"
        << "  interface  " << d.interface << (d.interface_enabled ? "" : " (disabled)") << "\n"
        << "  slot " << d.slot << ", " << d.model << " " << hex64(d.guid) << ", state " << d.state
        << ", owner " << hex64(d.owner) << ", " << d.notifications << " notification(s)\n";
  }
  const orvane::BusSnapshot& bus = report.bus;
  if (bus.present) {
    out << "bus: master slot " << bus.master_slot << ", " << bus.rate_hz << " Hz (index "
        << bus.rate_index << "), clock source " << bus.clock_source << ", " << bus.streams.size()
        << " stream(s), " << bus.inputs.size() << " input and " << bus.outputs.size()
        << " output channel(s), " << bus.reconfigurations << " reconfiguration(s), "
        << bus.teardowns << " teardown(s)\n";
    for (const auto& child : report.children)
      out << "  child " << child.kind << " of slot " << child.slot << ": " << child.hardware_id
          << " (" << child.text << ")\n";
    for (const auto& st : bus.streams)
      out << "  " << st.kind << " " << st.index << ": slot " << st.slot << " entry " << st.entry
          << ", channel " << st.channel << (st.started ? ", started" : "") << "\n";
  }
  if (report.leaks == 0)
    out << "shutdown: clean, no pool leaked\n";
  else
    out << "shutdown: " << report.leaks << " pool block(s) leaked\n" << report.leak_text;
  return out.str();
}

}  // namespace kovasim
