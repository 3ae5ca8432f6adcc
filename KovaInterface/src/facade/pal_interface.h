// What the facade does with the current bus: it holds the library's one root reference to the
// system, opens and closes the client's session, and runs the bus setters, each inside a handler
// that writes the library's failure as a trace line and goes on.
#pragma once

#include <cstdint>
#include <string>

#include "my_bus.h"
#include "reference.h"
#include "system.h"
#include "vesk/kova_event.h"

using library_system = vesk::kova::system<vesk::kova::myBus>;

class CPALInterface {
 public:
  CPALInterface();
  virtual ~CPALInterface();
  CPALInterface(const CPALInterface&) = delete;
  CPALInterface& operator=(const CPALInterface&) = delete;

  // Registers `sink` and creates the system. A library failure leaves no system: its trace line
  // is the only report, and the facade goes on without a bus.
  virtual void open(KovaEvent* sink);
  virtual void close();
  virtual void set_master(std::uint32_t guid_lo, std::uint32_t guid_hi);
  virtual void set_sync(int source);
  virtual void set_clock(int rate_index);
  virtual void set_io_size(int samples);
  virtual void set_speaker(bool out, std::uint32_t mask);
  virtual void set_speaker_map(bool out, int position, int channel);
  virtual int get_speaker_map(bool out, int position);
  virtual void set_wdm(bool enable);
  virtual void set_op_mode(int mode);
  // The system's first bus; empty without a system or bus.
  virtual vesk::kova::reference<vesk::kova::myBus> get_bus();
  // Entry `index` of the first bus's GUID-sorted device list; empty without a bus or with no
  // device; std::out_of_range for an index at or past the device count.
  virtual vesk::kova::reference<vesk::kova::myDevice> get_device(int index);
  virtual void set_nickname(void* device, const std::string* nickname);
  virtual bool async_read(void* device, std::uint32_t offset, std::uint32_t* quadlets, int count);
  virtual bool async_write(void* device, std::uint32_t offset, const std::uint32_t* quadlets,
                           int count);
  virtual int get_bus_clock(const void* handle);
  virtual int get_model_id(const void* device);

 private:
  // Runs `operation` on the first bus under the lock; a library failure writes `failure_line`.
  template <class Operation>
  void bus_setter(const char* failure_line, Operation operation);

  vesk::kova::reference<library_system> system_;
};
