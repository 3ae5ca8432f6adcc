// kovasim: boots a simulated machine with FireWire devices, installs and loads the drivers, runs
// for a while and prints what it found.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AsioInstall.h"
#include "ClassDrivers.h"
#include "FilterReport.h"
#include "HostSession.h"
#include "LibraryClient.h"
#include "Options.h"
#include "Report.h"
#include "Scenario.h"
#include "Timeline.h"
#include "MidiSession.h"
#include "Ac3Session.h"
#include "ToneSession.h"
#include "UserClient.h"
#include "audio/OrvaneFirewireAudio.h"
#include "midi/OrvaneFirewireMidi.h"
#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/FirmwareImage.h"
#include "sim/Machine.h"

int main(int argc, char** argv) {
  std::string error;
  bool help = false;
  const auto options = kovasim::parse_options(argc, argv, &error, &help);
  if (help) {
    std::fputs(kovasim::usage(), stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "kovasim: %s\n", kovasim::one_line_error(error).c_str());
    return 2;
  }
  if (options->make_image) {
    const auto& wanted = *options->make_image;
    const auto image = sim::make_firmware_image(
        sim::kova_preset(wanted.model)->identity.rom().model_id, wanted.major, wanted.minor);
    return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
  }

  sim::MachineOptions machine_options;
  machine_options.virtual_time = options->virtual_time;
  machine_options.registry_file = options->registry_file;
  if (options->windows == "vista") machine_options.wdm_version = 0x0600;
  for (int i = 0; i < options->devices; ++i)
    machine_options.devices.push_back(kovasim::model_of(*options, i));
  // Devices lock to a selected clock as a real unit does.
  machine_options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  // Settings that cannot be kept are lost for the next run: the user hears of it, and the run
  // fails.
  std::atomic<bool> registry_unwritten = false;
  machine_options.registry_write_failed = [&registry_unwritten](const std::string& message) {
    std::fprintf(stderr, "kovasim: %s\n", message.c_str());
    registry_unwritten = true;
  };

  kovasim::Report report;
  std::optional<kovasim::ToneReport> tone_report;
  std::optional<kovasim::MidiReport> midi_report;
  std::optional<kovasim::Ac3Report> ac3_report;
  {
    std::optional<sim::Machine> booted;
    try {
      booted.emplace(machine_options);
    } catch (const kern::RegistryFileError& e) {
      std::fprintf(stderr, "kovasim: %s\n", e.what());
      return 2;
    }
    sim::Machine& machine = *booted;
    if (const std::string& refused = machine.kernel().dispatcher().host_priorities_refused();
        !refused.empty())
      std::fprintf(stderr, "kovasim: real-time scheduling not available: %s\n", refused.c_str());
    const std::u16string service =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";
    if (options->rate)
      machine.kernel().registry().set_dword(service, u"Sampling Rate Index", *options->rate);
    if (options->clock_source)
      machine.kernel().registry().set_dword(service, u"Clock Source", *options->clock_source);
    if (options->operation_mode)
      machine.kernel().registry().set_dword(service, u"Operation Mode", *options->operation_mode);
    // XP's new-hardware wizard: the devices already there were installed before.
    if (options->windows == "xp") machine.kernel().pnp().set_new_devices_wait_for_installation(true);
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    const NTSTATUS installed = machine.kernel().pnp().install_driver(
        kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id});
    if (!NT_SUCCESS(installed)) {
      std::fprintf(stderr, "kovasim: installing OrvaneFirewire failed (0x%08X)\n",
                   unsigned(installed));
      return 1;
    }
    if (options->class_drivers) {
      if (const std::string failed = kovasim::install_class_drivers(machine); !failed.empty()) {
        std::fprintf(stderr, "kovasim: %s\n", failed.c_str());
        return 1;
      }
    }
    machine.settle();
    std::optional<kovasim::AsioRegisterReport> asio_register;
    std::optional<kovasim::AsioPanelReport> asio_panel;
    if (options->asio_register || options->asio_panel) {
      kovasim::AsioInstall install(machine, ORVANE_ASIO_MODULE);
      if (options->asio_register) asio_register = install.register_and_unregister();
      if (options->asio_panel) asio_panel = install.panel();
    }
    {
      kovasim::UserClient user(machine);
      std::optional<kovasim::LibraryClient> library;
      if (options->library) {
        library.emplace(machine, *options);
        library->start();
      }
      std::optional<kovasim::HostSession> asio;
      if (options->asio_frames)
        asio.emplace(machine, ORVANE_ASIO_MODULE, int32_t(*options->asio_frames),
                     options->tone_hz ? kovasim::ToneSession::kChannels : 0);
      // Sessions that record the loopback wait for it: the devices loop back before any of
      // them runs, so none records the devices' own test signal (the AC-3 session runs first).
      if (options->asio_frames || options->tone_hz || options->midi)
        for (const auto& device : machine.devices()) kovasim::loop_back(*device);
      // The AC-3 bursts play first, the tone and the MIDI notes together after them.
      std::vector<kovasim::AppSession*> apps;
      std::optional<kovasim::Ac3Session> ac3;
      if (options->ac3_bursts) apps.push_back(&ac3.emplace(machine, *options->ac3_bursts));
      std::optional<kovasim::ToneSession> tone;
      if (options->tone_hz) apps.push_back(&tone.emplace(machine, *options->tone_hz));
      std::optional<kovasim::MidiSession> midi;
      if (options->midi) apps.push_back(&midi.emplace(machine));
      kovasim::run_scenario(machine, *options, user, asio ? &*asio : nullptr, apps,
                            library ? &*library : nullptr);
      // A session that measured nothing in a run cut short by --seconds says so.
      const double ran = options->seconds;
      if (ac3) {
        ac3->finish();
        ac3_report = ac3->report();
        if (ac3_report->error.empty() && ac3_report->bursts_sent < ac3_report->bursts_requested)
          ac3_report->error = options->seconds_given
                                  ? kovasim::too_short(ran, "every AC-3 burst played")
                                  : "the run ended before every AC-3 burst played";
        ac3.reset();
      }
      if (tone) {
        tone->finish();  // the pins close; their last references go while the driver settles
        tone_report = tone->report();
        if (options->seconds_given && !tone_report->found && tone_report->error.empty())
          tone_report->error = kovasim::too_short(ran, "the tone came back");
        tone.reset();
      }
      if (midi) {
        midi->finish();
        midi_report = midi->report();
        if (options->seconds_given && midi_report->received == 0 && midi_report->error.empty())
          midi_report->error = kovasim::too_short(
              ran, midi_report->ports.empty() ? "the MIDI ports appeared" : "a note came back");
        midi.reset();
      }
      if (asio) {
        asio->finish();  // the session lasts the run
        report.asio = asio->report();
        if (options->seconds_given && report.asio->switches == 0 && !asio->refused())
          report.asio->error = kovasim::too_short(ran, "the ASIO session switched a buffer");
        report.asio->operation_mode =
            machine.kernel().registry().dword(service, u"Operation Mode").value_or(1);
        asio.reset();
      }
      kovasim::let_driver_finish(machine);
      kovasim::finish_open(machine, user);
      user.read_records();
      const auto asio_report = report.asio;
      report = kovasim::gather(machine);
      report.asio = asio_report;
      report.asio_register = asio_register;
      report.asio_panel = asio_panel;
      if (options->class_drivers) report.filters = kovasim::gather_filters(machine);
      report.tone = tone_report;
      report.midi_app = midi_report;
      report.ac3 = ac3_report;
      if (library) {
        library->finish();
        report.library = library->report();
      }
      // The report is taken: from here on nobody watches the machine's clock.
      machine.kernel().dispatcher().stop_observing();
      user.close();  // nothing of the user process outlives the machine
      report.user = user.report();
    }
    const auto leaks = machine.shutdown();
    report.leaks = leaks.size();
    report.leak_text = sim::describe(leaks);
  }
  const std::string text =
      options->json ? kovasim::to_json(*options, report) : kovasim::to_text(*options, report);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);  // whole, before any note on standard error
  // A refusal that a later request made good (a rebuild asking before the old streams let go)
  // left nobody silent: said only when a device ended without its streams.
  const bool left_silent =
      std::any_of(report.devices.begin(), report.devices.end(),
                  [](const kovasim::DeviceReport& d) { return d.state == 2; });
  if (report.bandwidth_refused != 0 && left_silent)
    std::fprintf(stderr,
                 "kovasim: the bus refused %llu isochronous bandwidth request(s): the devices' "
                 "streams at this rate need more than a bus cycle carries, and a device left "
                 "without its streams (state 2) carries no audio or MIDI\n",
                 static_cast<unsigned long long>(report.bandwidth_refused));
  const bool tone_ok = !report.tone || report.tone->ok();
  const bool midi_ok = !report.midi_app || report.midi_app->ok();
  const bool ac3_ok = !report.ac3 || report.ac3->ok();
  const bool asio_ok = !report.asio || report.asio->ok();
  return report.leaks == 0 && !registry_unwritten && tone_ok && midi_ok && ac3_ok && asio_ok ? 0
                                                                                             : 1;
}
