// The library's public face: the two functions a program looks up by name after loading the
// module, and the facade object through which it does everything else. Handles are the library's
// own bus and device objects as plain pointers; a null handle, or one the library no longer
// lists, gives each operation's default.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

#include "vesk/exception.h"
#include "vesk/kova_event.h"

class CPALInterface;

// Called with the context given and the percentage done of a firmware operation.
using KovaProgressCallback = void (*)(void* context, std::uint32_t percent);

class KovaInterface {
 public:
  KovaInterface();
  virtual ~KovaInterface();
  KovaInterface(const KovaInterface&) = delete;
  KovaInterface& operator=(const KovaInterface&) = delete;

  virtual void open(KovaEvent* sink);
  virtual void close();
  virtual void set_master(std::uint32_t guid_lo, std::uint32_t guid_hi);
  virtual std::uint64_t get_master(const void* bus);
  virtual int get_sync(const void* bus);
  virtual void set_sync(int source);
  virtual int get_clock(const void* bus);
  virtual void set_clock(int rate_index);
  virtual int get_io_size(const void* bus);
  virtual void set_io_size(int samples);
  virtual std::uint32_t get_speaker(const void* bus, bool out);
  virtual void set_speaker(bool out, std::uint32_t mask);
  virtual void set_speaker_map(bool out, int position, int channel);
  virtual int get_speaker_map(bool out, int position);
  virtual bool get_wdm(const void* bus);
  virtual void set_wdm(bool enable);
  virtual std::uint32_t get_sync_caps(const void* bus);
  virtual void get_sync_name(const void* bus, int index, char* buffer, int size);
  virtual std::uint32_t get_device_caps(const void* device);
  virtual void get_clock_name(const void* bus, int index, char* buffer, int size);
  virtual int get_channel_count(const void* bus, bool out);
  virtual void get_channel_name(const void* bus, bool out, int index, char* buffer, int size);
  virtual int get_op_mode(const void* bus);
  virtual void set_op_mode(int mode);
  // Plain pointers that keep nothing alive: a later call with one the library has since let go
  // of gives that call's default.
  virtual void* get_bus();
  // Throws std::out_of_range for an index at or past the device count.
  virtual void* get_device(int index);
  // Library failures reach the caller.
  virtual void set_nickname(void* device, const std::string* nickname);
  // Register access: false on success, true on failure.
  virtual bool async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets, int count);
  virtual bool async_write(void* device, std::uint32_t offset, const std::uint32_t* quadlets,
                           int count);
  virtual int get_bus_clock(const void* handle);
  virtual int get_model_id(const void* device);
  virtual int get_firmware_vendor(const void* device);
  virtual int get_firmware_product(const void* device);
  virtual std::uint32_t get_firmware_version(const void* device);
  virtual int get_firmware_major(const void* device);
  virtual int get_firmware_minor(const void* device);
  virtual std::uint64_t get_guid(const void* device);
  virtual void get_nickname(const void* device, char* buffer, int size);
  virtual int get_index(const void* device);
  virtual void set_progress_callback(void* device, void* context, KovaProgressCallback callback);
  // The image's size in bytes; 0 when the upload failed. A non-zero checksum32 selects the sum of
  // 32-bit words over the byte sum.
  virtual int firmware_upload(void* device, const std::string* file, const std::string* name,
                              int checksum32);
  // False on success, true on failure.
  virtual bool firmware_op1(void* device, const std::string* name);
  virtual bool firmware_op2(void* device, const std::string* name, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c);
  virtual void firmware_op5(void* device);

 private:
  CPALInterface* pal_;
  std::streambuf* previous_buffer_;  // the trace stream's buffer before this facade
};

extern "C" {
// One new facade; std::bad_alloc when it cannot be made.
VESK_EXPORT KovaInterface* NewKovaInterface();
// Destroys a facade (null: nothing). When it returns no library thread runs.
VESK_EXPORT void DeleteKovaInterface(KovaInterface* facade);
}

using NewKovaInterfaceFunction = KovaInterface* (*)();
using DeleteKovaInterfaceFunction = void (*)(KovaInterface*);
