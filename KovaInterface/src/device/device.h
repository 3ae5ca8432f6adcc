// One Kova device the bus driver lists: the driver's record of it and its status (current and at
// the last change check), what creation read from its register space (sections, clock caps and
// names, firmware information), its stream configuration, register access through the bus
// object's control request, the nickname and the firmware loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_impl.h"
#include "kova/firmware_loader.h"
#include "kova/records.h"
#include "reference.h"

namespace vesk::kova {

// Most quadlets one register request moves.
inline constexpr std::uint32_t kVESK_KOVA_OHCI_MAX_QUADLETS = 0x1000;
// Register byte offsets stay below this: the request adds them to 0xE0000000.
inline constexpr std::uint64_t kVESK_KOVA_REGISTER_LIMIT = 0x20000000;
// Stream entries a device is read for, per direction.
inline constexpr std::uint32_t kVESK_KOVA_RX_STREAMS = 4;
inline constexpr std::uint32_t kVESK_KOVA_TX_STREAMS = 2;
// Names taken from one stream entry.
inline constexpr std::uint32_t kVESK_KOVA_ENTRY_NAMES = 340;

struct device_cache {
  DEVICE_INFO info;
  DEVICE_STATUS status;
};

struct channel_name {
  std::string name;
  std::uint32_t iso_channel;
  std::uint32_t entry;
  bool operator==(const channel_name&) const = default;
};

struct stream_info {
  std::uint32_t audio_channels = 0;
  std::uint32_t midi_ports = 0;
};

// Which stream section.
enum class stream_side { rx, tx };

class device : public base {
 public:
  device();
  virtual ~device();

  virtual void create(bus_impl* bus, const DEVICE_INFO& info);
  virtual void fetch(const DEVICE_INFO& info, std::uint32_t bits);
  virtual bool update();
  virtual void arrival() {}
  virtual void removal() {}
  virtual reference<bus_impl> bus() { return bus_; }
  virtual void rx_config_read();
  virtual void tx_config_read();
  virtual void on_sample_rate() {}
  virtual void on_ext_status() {}
  virtual void on_status() {}
  virtual void on_stream_running() {}
  virtual void on_nickname() {}
  virtual void on_index() {}
  virtual void on_state() {}
  virtual void on_rx_changed() {}
  virtual void on_tx_changed() {}
  virtual void on_notification(std::uint32_t) {}
  virtual void progress(std::uint32_t, std::uint32_t) {}

  // Register access at a byte offset below 0x20000000, quadlets in host order. Each request runs
  // under the library's lock, so the bus cannot re-open its driver handle under it.
  void ohci_read(std::uint32_t offset, std::uint32_t* quadlets, std::uint32_t count);
  void ohci_write(std::uint32_t offset, const std::uint32_t* quadlets, std::uint32_t count);
  void nickname(std::string name);

  // The firmware loader. A caller keeps the device referenced for the whole operation.
  void firmware_package(std::uint32_t opcode, std::uint32_t timeout,
                        const std::uint32_t* parameters, std::uint32_t count,
                        std::uint32_t progress_end, std::uint32_t progress_start);
  void firmware_op1(std::string name);
  void firmware_op2(std::string name, std::uint32_t a, std::uint32_t b, std::uint32_t c);
  std::uint32_t firmware_upload(const std::string& path, const std::string& unused,
                                bool checksum32);

  // What the device holds, for the facade and the tests.
  const DEVICE_INFO& info() const { return cache_[0].info; }
  const DEVICE_STATUS& status() const { return cache_[0].status; }
  std::string nickname() const;
  std::uint32_t clock_caps() const { return clock_caps_; }
  const std::vector<std::string>& clock_names() const { return clock_names_; }
  const std::vector<channel_name>& names(stream_side side) const {
    return side == stream_side::rx ? rx_names_ : tx_names_;
  }
  const stream_info& stream(stream_side side, std::uint32_t i) const {
    return side == stream_side::rx ? rx_streams_[i] : tx_streams_[i];
  }
  std::uint32_t stream_count(stream_side side) const {
    return side == stream_side::rx ? rx_count_ : tx_count_;
  }
  std::uint32_t midi_ports(stream_side side) const {
    return side == stream_side::rx ? rx_midi_ : tx_midi_;
  }
  const FL_FIRMWARE_INFO& firmware() const { return firmware_; }
  // Section offsets in bytes (64 bits: a device may report any quadlet offset), sizes in
  // quadlets: global, TX, RX.
  std::uint64_t section(std::uint32_t i) const { return sections_[i]; }

 protected:
  device_cache cache_[2];  // [0] current, [1] at the last change check
  reference<bus_impl> bus_{nullptr, this};
  std::uint64_t sections_[6] = {};
  std::uint32_t pending_ = 0xFFFFFFFF;
  std::vector<channel_name> rx_names_;
  std::vector<channel_name> tx_names_;
  stream_info rx_streams_[4];
  stream_info tx_streams_[4];
  std::uint32_t clock_caps_ = 0;
  std::vector<std::string> clock_names_;
  std::uint32_t rx_count_ = 0;
  std::uint32_t tx_count_ = 0;
  std::uint32_t rx_midi_ = 0;
  std::uint32_t tx_midi_ = 0;
  FL_FIRMWARE_INFO firmware_ = {};

 private:
  // Register access at a 64-bit byte offset: one past the register space throws xptn_internal.
  void read_at(std::uint64_t offset, std::uint32_t* quadlets, std::uint32_t count);
  // The driver's record (and registry) and this object's cache take the request's name.
  void hold_nickname(const DEVICE_NICKNAME& request);
  void write_at(std::uint64_t offset, const std::uint32_t* quadlets, std::uint32_t count);
  void config_read(stream_side side);
  void clock_names_read();
  void firmware_info_read();
  void firmware_info_fallback();
  std::uint32_t slot() const { return cache_[0].info.idx; }
};

// Splits a KOVA_TEXT list into `count` names: each runs to the next backslash; with no backslash
// left the rest of the text is the name and the next one starts from the beginning again.
std::vector<std::string> split_names(const std::string& text, std::uint32_t count);
// The text of `bytes` up to its first zero byte.
std::string text_of(const void* bytes, std::size_t size);

}  // namespace vesk::kova
