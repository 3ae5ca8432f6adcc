// The library's bus: its devices are `myDevice`s, and its mounting and every change its state
// comparison finds reach the client as notifications.
#pragma once

#include "bus.h"
#include "my_device.h"

namespace vesk::kova {

class myBus : public bus<myDevice> {
 public:
  myBus();
  // A notified bus tells of its devices' and its own removal first (nothing reaches a client
  // that has left: the sink is cleared by then).
  ~myBus() override;

  void update_clock() override;
  void update_sync() override;
  void update_io_size() override;
  void update_wdm() override;
  void update_speaker(bool output) override;
  void update_speaker_map(bool output, std::uint32_t position) override;
  void update_master() override;
  void update_op_mode() override;
  // Kind 4; a library failure of the client's handler is written to the trace, and the bus stays
  // mounted and notified.
  void mount() override;
  // Only for a notified bus: kind 1 for each device, then kind 5.
  void unmount() override;

  bool notified() const { return notified_; }

 private:
  bool notified_ = false;
};

}  // namespace vesk::kova
