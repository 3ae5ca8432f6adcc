// The library's device: the device object that tells the client of its arrival and removal and
// passes the firmware loader's progress to the client's callback.
#pragma once

#include <cstdint>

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

 private:
  void* progress_context_ = nullptr;
  progress_callback progress_callback_ = nullptr;
};

}  // namespace vesk::kova
