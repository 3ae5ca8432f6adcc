// A timed run of the panel, for a machine without a user: how long it stays up, whether it
// prints what its General page shows, and where it photographs its frame. Message boxes are then
// answered at once, their title and text printed.
#pragma once

#include <string>

class VornFrame;

namespace vorn {

struct RunOptions {
  double exit_after_seconds = 0;  // 0: until the user closes it
  bool report = false;
  std::string screenshot;  // a PNG file; empty: none
};

RunOptions& run_options();
// Before the first dialog.
void apply_run_options_at_start();
// Once the library is open: the timer that reports, photographs and closes the frame.
void apply_run_options_after_start(VornFrame& frame);
// The pages' titles and the General page's lists, selections and enabled controls.
std::string describe_panel();
// Photographs the frame through the X server into `file`; false when that failed.
bool save_screenshot(VornFrame& frame, const std::string& file);

}  // namespace vorn
