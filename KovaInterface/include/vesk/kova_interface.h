// The library's public face: the two functions a program looks up by name after loading the
// module, and the facade object through which it does everything else. The facade is an
// interface without a key function, so a program needs nothing of the library at link time. Handles are the library's
// own bus and device objects as plain pointers; a null handle, or one the library no longer
// lists, gives each operation's default.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/exception.h"
#include "vesk/kova_event.h"

// Called with the context given and the percentage done of a firmware operation.
using KovaProgressCallback = void (*)(void* context, std::uint32_t percent);

class KovaInterface {
 public:
  // Destroyed through DeleteKovaInterface only.
  virtual ~KovaInterface() = default;

  virtual void open(KovaEvent* sink) = 0;
  virtual void close() = 0;
  virtual void set_master(std::uint32_t guid_lo, std::uint32_t guid_hi) = 0;
  virtual std::uint64_t get_master(const void* bus) = 0;
  virtual int get_sync(const void* bus) = 0;
  virtual void set_sync(int source) = 0;
  virtual int get_clock(const void* bus) = 0;
  virtual void set_clock(int rate_index) = 0;
  virtual int get_io_size(const void* bus) = 0;
  virtual void set_io_size(int samples) = 0;
  virtual std::uint32_t get_speaker(const void* bus, bool out) = 0;
  virtual void set_speaker(bool out, std::uint32_t mask) = 0;
  virtual void set_speaker_map(bool out, int position, int channel) = 0;
  virtual int get_speaker_map(bool out, int position) = 0;
  virtual bool get_wdm(const void* bus) = 0;
  virtual void set_wdm(bool enable) = 0;
  virtual std::uint32_t get_sync_caps(const void* bus) = 0;
  virtual void get_sync_name(const void* bus, int index, char* buffer, int size) = 0;
  virtual std::uint32_t get_device_caps(const void* device) = 0;
  virtual void get_clock_name(const void* bus, int index, char* buffer, int size) = 0;
  virtual int get_channel_count(const void* bus, bool out) = 0;
  virtual void get_channel_name(const void* bus, bool out, int index, char* buffer, int size) = 0;
  virtual int get_op_mode(const void* bus) = 0;
  virtual void set_op_mode(int mode) = 0;
  // Plain pointers that keep nothing alive: a later call with one the library has since let go
  // of gives that call's default.
  virtual void* get_bus() = 0;
  // Throws std::out_of_range for an index at or past the device count.
  virtual void* get_device(int index) = 0;
  // Library failures reach the caller.
  virtual void set_nickname(void* device, const std::string* nickname) = 0;
  // Register access: false on success, true on failure.
  virtual bool async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets, int count) = 0;
  virtual bool async_write(void* device, std::uint32_t offset, const std::uint32_t* quadlets,
                           int count) = 0;
  virtual int get_bus_clock(const void* handle) = 0;
  virtual int get_model_id(const void* device) = 0;
  virtual int get_firmware_vendor(const void* device) = 0;
  virtual int get_firmware_product(const void* device) = 0;
  virtual std::uint32_t get_firmware_version(const void* device) = 0;
  virtual int get_firmware_major(const void* device) = 0;
  virtual int get_firmware_minor(const void* device) = 0;
  virtual std::uint64_t get_guid(const void* device) = 0;
  virtual void get_nickname(const void* device, char* buffer, int size) = 0;
  virtual int get_index(const void* device) = 0;
  virtual void set_progress_callback(void* device, void* context, KovaProgressCallback callback) = 0;
  // The image's size in bytes; 0 when the upload failed. A non-zero checksum32 selects the sum of
  // 32-bit words over the byte sum.
  virtual int firmware_upload(void* device, const std::string* file, const std::string* name,
                              int checksum32) = 0;
  // False on success, true on failure.
  virtual bool firmware_op1(void* device, const std::string* name) = 0;
  virtual bool firmware_op2(void* device, const std::string* name, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c) = 0;
  virtual void firmware_op5(void* device) = 0;

 protected:
  KovaInterface() = default;
  KovaInterface(const KovaInterface&) = delete;
  KovaInterface& operator=(const KovaInterface&) = delete;
};

extern "C" {
// One new facade; std::bad_alloc when it cannot be made.
VESK_EXPORT KovaInterface* NewKovaInterface();
// Destroys a facade (null: nothing). When it returns no library thread runs.
VESK_EXPORT void DeleteKovaInterface(KovaInterface* facade);
}

using NewKovaInterfaceFunction = KovaInterface* (*)();
using DeleteKovaInterfaceFunction = void (*)(KovaInterface*);
