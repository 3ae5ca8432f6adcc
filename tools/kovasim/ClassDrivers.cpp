/*
 * Installs the two class drivers with the kernel's plug and play manager, the audio driver first
 * for the CompatibleAudio hardware ID in the MEDIA setup class, then the MIDI driver for its two
 * hardware IDs with default options. A failed audio install returns at once, so the MIDI driver is
 * not attempted; the returned line names the first driver that failed.
 */
#include "ClassDrivers.h"

#include <cstdio>

#include "audio/OrvaneFirewireAudio.h"
#include "kernel/emu/Pnp.h"
#include "midi/OrvaneFirewireMidi.h"

namespace kovasim {

namespace {

std::string failed(const char* driver, NTSTATUS status) {
  // Ninety-six characters fit the longest driver name here with the status as eight uppercase hex
  // digits, e.g. "installing OrvaneFirewireMidi failed (0xC0000001)".
  char line[96];
  std::snprintf(line, sizeof line, "installing %s failed (0x%08X)", driver, unsigned(status));
  return line;
}

}  // namespace

std::string install_class_drivers(sim::Machine& machine) {
  kern::DriverInstallOptions media;  // the MEDIA setup class
  media.class_guid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  const NTSTATUS audio = machine.kernel().pnp().install_driver(
      "OrvaneFirewireAudio", orvane::audio::OrvaneFirewireAudioDriverEntry,
      {u"OrvaneFirewire\\CompatibleAudio"}, media);
  if (!NT_SUCCESS(audio)) return failed("OrvaneFirewireAudio", audio);
  const NTSTATUS midi = machine.kernel().pnp().install_driver(
      "OrvaneFirewireMidi", orvane::midi::OrvaneFirewireMidiDriverEntry,
      {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut"});
  if (!NT_SUCCESS(midi)) return failed("OrvaneFirewireMidi", midi);
  return {};
}

}  // namespace kovasim
