// The library's device: the device object that tells the client of its arrival and removal and
// passes the firmware loader's progress to the client's callback.
#pragma once

#include <cstdint>
#include <string>

#include "device.h"

namespace vesk::kova {

using progress_callback = void (*)(void* context, std::uint32_t percent);

class myDevice : public device {
 public:
  myDevice();
  ~myDevice() override;

  // Creation from the driver's record (register sections, clock names, firmware information).
  virtual void create_device(bus_impl* bus, const DEVICE_INFO& info);
  void arrival() override;
  void removal() override;
  void progress(std::uint32_t percent, std::uint32_t opcode) override;

  void set_progress_callback(progress_callback callback, void* context);

  using device::firmware_op1;
  using device::firmware_op2;
  using device::firmware_upload;
  // What the facade offers: failures of the library come back as results (false or a size on
  // success, true or 0 on failure); other failures pass on. The caller keeps the device
  // referenced for the call.
  bool async_read(std::uint32_t offset, std::uint32_t* quadlets, int count);
  bool async_write(std::uint32_t offset, const std::uint32_t* quadlets, int count);
  std::uint32_t firmware_upload(const std::string* file, const std::string* name, int checksum32);
  bool firmware_op1(const std::string* name);
  bool firmware_op2(const std::string* name, std::uint32_t a, std::uint32_t b, std::uint32_t c);
  // Starts the loader's unpolled operation and returns at once.
  void firmware_op5();

 private:
  void* progress_context_ = nullptr;
  progress_callback progress_callback_ = nullptr;
};

}  // namespace vesk::kova
