// kovasim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovasim {

struct Options {
  int devices = 2;
  std::vector<std::string> models;  // one per device, in slot order; the rest default
  bool virtual_time = false;
  // Without --seconds the run lasts `seconds`, a second past its last timed request, and until
  // every session has measured kDefaultMeasuredSeconds of data and the library has made its
  // requests (at most kLongestDefaultRun after the last request, or after boot).
  double seconds = 5;
  bool seconds_given = false;
  std::string registry_file;
  bool json = false;
  // A user process runs the device-access library's bus object for the whole run.
  bool library = false;
  // The class drivers are installed for the child nodes' identifiers.
  bool class_drivers = false;
  // --tone HZ: an application plays a sine of HZ through the audio filter and records it back,
  // the devices looping their inputs back (needs --class-drivers).
  std::optional<double> tone_hz;
  // --midi: an application sends notes on the first MIDI output port and reads them back on the
  // first input port, the devices looping their MIDI back (needs --class-drivers).
  bool midi = false;
  // --ac3 N: an application writes N IEC 61937 bursts to the AC-3 filter (needs --class-drivers).
  std::optional<uint32_t> ac3_bursts;
  std::vector<double> bus_resets;  // seconds after boot
  // Settings written before boot (unset: the registry's own or the defaults).
  std::optional<uint32_t> rate;
  std::optional<uint32_t> clock_source;
  std::optional<uint32_t> operation_mode;  // "Operation Mode" (0..3)
  // An ASIO session with this many frames per half runs for the whole run, the devices looping
  // their inputs back.
  std::optional<uint32_t> asio_frames;
  std::optional<double> asio_at;  // --asio-at: seconds after boot of the host's first open
  // --windows xp|vista: the Windows version the drivers see (empty: XP's WDM version, with every
  // matching device installed at once); xp adds its new-hardware wizard, which installs no new
  // device by itself.
  std::string windows;
  // --asio-register: the ASIO driver registers and unregisters itself; --asio-panel: a host asks
  // it for its control panel.
  // --progress: once a second of machine time, one line on standard error with the machine
  // time, the process's resident memory and the sessions' figures so far (for the soak).
  bool progress = false;
  bool asio_register = false;
  bool asio_panel = false;
  // Timed events: what (slot or model) and when (seconds after boot).
  struct Timed {
    std::string what;
    double at;
  };
  std::vector<Timed> unplugs, plugs, removes;
  // --replug SLOT@S: the device an earlier --unplug took out of SLOT comes back.
  std::vector<Timed> replugs;
  // A setter the user process sends through the control device at `at` seconds after boot.
  struct Setter {
    enum class Kind { kRate, kClockSource, kMaster, kBufferSize, kNickname };
    Kind kind;
    uint32_t value;        // rate index, clock source, slot, buffer size in samples, nickname slot
    std::string nickname;  // kNickname: the text, at most 64 characters
    double at;
    std::string given;  // the option as given, e.g. "--rate 4@3", to name it in the report
  };
  std::vector<Setter> setters;  // in command-line order
  // Sample-clock crystals off nominal: (driver slot, parts per million).
  struct Crystal {
    int device;
    int32_t ppm;
  };
  std::vector<Crystal> crystals;
  // The device in driver slot `device` sends no isochronous packet from `at` seconds after boot
  // for `seconds`.
  struct Stall {
    int device;
    double at;
    double seconds;
  };
  std::vector<Stall> stalls;
  // --lose, --late, --corrupt SLOT:PERCENT@S:D: PERCENT of the isochronous packets the device in
  // driver slot SLOT sends are lost, sent late or corrupted, from `at` seconds after boot for
  // `seconds`; the packets are picked by a generator seeded from the option's place on the
  // command line, so a run replays exactly.
  struct PacketFault {
    enum class Kind { kLose, kLate, kCorrupt };
    Kind kind;
    int device;
    double percent;
    double at;
    double seconds;
  };
  std::vector<PacketFault> packet_faults;  // in command-line order
  // The library's own requests, each at `at` seconds after boot (any of them implies --library).
  // --lib-read SLOT:OFFSET:COUNT@S: COUNT register quadlets from byte OFFSET.
  struct LibraryRead {
    uint32_t slot;
    uint32_t offset;
    uint32_t count;
    double at;
    std::string given;
  };
  std::vector<LibraryRead> lib_reads;
  // --lib-set NAME[:ARGUMENT]=VALUE@S: a setter of the library by name; "nickname" takes the slot
  // as its argument and the text as its value.
  struct LibrarySet {
    std::string name;
    std::optional<uint32_t> argument;
    std::string value;
    double at;
    std::string given;
  };
  std::vector<LibrarySet> lib_sets;
  // --lib-firmware SLOT=FILE@S: an upload of the image in FILE (once per run).
  struct LibraryFirmware {
    uint32_t slot;
    std::string file;
    double at;
    std::string given;
  };
  std::optional<LibraryFirmware> lib_firmware;
  // --make-image MODEL:MAJOR.MINOR: write a valid firmware image for that model to standard
  // output and do nothing else.
  struct MakeImage {
    std::string model;
    uint32_t major;
    uint32_t minor;
  };
  std::optional<MakeImage> make_image;
};

inline constexpr size_t kNicknameCharacters = 64;
inline constexpr double kDefaultMeasuredSeconds = 5;
inline constexpr double kLongestDefaultRun = 60;

// Parses argv; on a bad argument returns nothing and sets `error`; `--help` sets `help`.
std::optional<Options> parse_options(int argc, char** argv, std::string* error, bool* help);
const char* usage();
// A parse error as the one line kovasim prints: no line breaks, ending with the pointer to
// --help.
std::string one_line_error(const std::string& error);

// Seconds after boot of the last timed event, setter or library request (0 when there is none):
// a run without --seconds lasts a second longer, so that none of them is dropped.
double last_timed_request(const Options& options);
// With --seconds, the first machine event, setter or ASIO open timed after the run's end, as an
// option error (empty when none is): such an event would never happen. Library requests are
// reported as not made instead.
std::string check_events_within_run(const Options& options);

// The model of device `index`: the --model list, then tamberlo, quel, varnisk in turn.
std::string model_of(const Options& options, int index);

}  // namespace kovasim
