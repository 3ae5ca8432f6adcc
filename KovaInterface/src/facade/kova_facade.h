// The library's facade behind the public interface: it owns the CPALInterface and holds the
// trace stream's buffer from before it.
#pragma once

#include <streambuf>

#include "vesk/kova_interface.h"

// Only pointed to here; the full class is needed only where pal_ is created and deleted.
class CPALInterface;

// Implements each KovaInterface method. Bus and device getters read through handle checks under
// the global lock, setters and enumeration go to the owned CPALInterface, and firmware calls pin
// the device first.
class kova_facade final : public KovaInterface {
 public:
  // Redirects the library trace to the debug output, then creates the CPALInterface; throws if
  // that creation fails, with the trace restored.
  kova_facade();
  // Deletes the CPALInterface, then puts the earlier trace buffer back.
  ~kova_facade() override;

  // Registers the client's event sink and creates the library system.
  void open(KovaEvent* sink) override;
  void close() override;
  void set_master(std::uint32_t guid_lo, std::uint32_t guid_hi) override;
  std::uint64_t get_master(const void* bus) override;
  int get_sync(const void* bus) override;
  void set_sync(int source) override;
  int get_clock(const void* bus) override;
  void set_clock(int rate_index) override;
  int get_io_size(const void* bus) override;
  void set_io_size(int samples) override;
  std::uint32_t get_speaker(const void* bus, bool out) override;
  void set_speaker(bool out, std::uint32_t mask) override;
  void set_speaker_map(bool out, int position, int channel) override;
  int get_speaker_map(bool out, int position) override;
  bool get_wdm(const void* bus) override;
  void set_wdm(bool enable) override;
  std::uint32_t get_sync_caps(const void* bus) override;
  void get_sync_name(const void* bus, int index, char* buffer, int size) override;
  std::uint32_t get_device_caps(const void* device) override;
  void get_clock_name(const void* bus, int index, char* buffer, int size) override;
  int get_channel_count(const void* bus, bool out) override;
  void get_channel_name(const void* bus, bool out, int index, char* buffer, int size) override;
  int get_op_mode(const void* bus) override;
  void set_op_mode(int mode) override;
  // These return raw handles; each later call that takes one checks it against the live handles.
  void* get_bus() override;
  void* get_device(int index) override;
  void set_nickname(void* device, const std::string* nickname) override;
  bool async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets, int count) override;
  bool async_write(void* device, std::uint32_t offset, const std::uint32_t* quadlets, int count) override;
  int get_bus_clock(const void* handle) override;
  int get_model_id(const void* device) override;
  int get_firmware_vendor(const void* device) override;
  int get_firmware_product(const void* device) override;
  std::uint32_t get_firmware_version(const void* device) override;
  int get_firmware_major(const void* device) override;
  int get_firmware_minor(const void* device) override;
  std::uint64_t get_guid(const void* device) override;
  void get_nickname(const void* device, char* buffer, int size) override;
  int get_index(const void* device) override;
  void set_progress_callback(void* device, void* context, KovaProgressCallback callback) override;
  int firmware_upload(void* device, const std::string* file, const std::string* name, int checksum32) override;
  bool firmware_op1(void* device, const std::string* name) override;
  bool firmware_op2(void* device, const std::string* name, std::uint32_t a, std::uint32_t b, std::uint32_t c) override;
  void firmware_op5(void* device) override;

 private:
  // Owned: created in the constructor and deleted in the destructor, so it is never null between
  // them.
  CPALInterface* pal_;
  // The trace stream's buffer from before construction, put back by the destructor or by a failed
  // constructor.
  std::streambuf* previous_buffer_;
};
