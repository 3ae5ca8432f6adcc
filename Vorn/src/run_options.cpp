/*
 * Holds the timed-run settings and carries them out in two steps. apply_run_options_at_start
 * registers a hook that answers each message box with OK and prints it.
 * apply_run_options_after_start arms a one-shot timer that can print describe_panel's report,
 * photograph the frame and then closes it. Both do nothing when exit_after_seconds is zero or
 * less. describe_panel reads the shared book and General page, so it needs the frame built, with
 * the General page at index 0 and the device pages after it.
 */
#include "run_options.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/radiobox.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "device_panel.h"
#include "general_panel.h"
#include "globals.h"
#include "text.h"
#include "vorn_frame.h"

namespace vorn {
namespace {

class AnsweringHook : public wxModalDialogHook {
 protected:
  int Enter(wxDialog* dialog) override {
    auto* message = dynamic_cast<wxMessageDialogBase*>(dialog);
    // Returning wxID_NONE lets any other dialog show as usual; message boxes get OK in place of
    // the user's answer.
    if (message == nullptr) return wxID_NONE;
    std::cout << "dialog \"" << message->GetCaption().utf8_string() << "\": "
              << message->GetMessage().utf8_string() << std::endl;
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

void describe_list(std::ostream& out, const char* name, const wxComboBox* list) {
  out << name << ":";
  for (unsigned i = 0; i < list->GetCount(); ++i)
    out << (i == 0 ? " " : ", ") << to_library(list->GetString(i));
  // An empty selection (wxNOT_FOUND) prints as none: a list holding a and b with nothing chosen
  // gives "Name: a, b | selected: none".
  const int selected = list->GetSelection();
  out << " | selected: "
      << (selected == wxNOT_FOUND ? std::string("none") : to_library(list->GetString(unsigned(selected))))
      << "\n";
}

void describe_radio(std::ostream& out, const char* name, const wxRadioBox* box) {
  const int selected = box->GetSelection();
  out << name << ": "
      << (selected == wxNOT_FOUND ? std::string("none") : box->GetString(unsigned(selected)).utf8_string())
      << (box->IsEnabled() ? "" : " (disabled)") << "\n";
}

}  // namespace

RunOptions& run_options() {
  static RunOptions options;
  return options;
}

void apply_run_options_at_start() {
  if (run_options().exit_after_seconds <= 0) return;
  // Static, so the hook lives on after Register for the rest of the program.
  static AnsweringHook hook;
  hook.Register();
}

void apply_run_options_after_start(VornFrame& frame) {
  const RunOptions& options = run_options();
  if (options.exit_after_seconds <= 0) return;
  auto* timer = new wxTimer;
  timer->Bind(wxEVT_TIMER, [&frame, timer](wxTimerEvent&) {
    const RunOptions& o = run_options();
    if (o.report) std::cout << describe_panel() << std::flush;
    if (!o.screenshot.empty() && !save_screenshot(frame, o.screenshot))
      std::cerr << "Vorn: no screenshot in " << o.screenshot << std::endl;
    // Close(true) forces the close, so the run ends even if the frame would veto it.
    frame.Close(true);
    wxTheApp->CallAfter([timer] { delete timer; });  // not inside its own handler
  });
  // Seconds to milliseconds, truncated: 2.5 becomes 2500, and fractions of a millisecond are
  // dropped.
  timer->StartOnce(int(options.exit_after_seconds * 1000));
}

std::string describe_panel() {
  std::ostringstream out;
  out << "pages:";
  for (size_t i = 0; i < g_book->GetPageCount(); ++i)
    out << (i == 0 ? " " : ", ") << to_library(g_book->GetPageText(i));
  out << "\n";
  describe_list(out, "Master Device", g_general->master_list());
  describe_list(out, "Master's Clock Source", g_general->clock_source_list());
  describe_list(out, "Sampling Rate", g_general->sample_rate_list());
  describe_list(out, "Buffer Size in Samples", g_general->buffer_size_list());
  describe_radio(out, "System Sounds", g_general->system_sounds());
  describe_radio(out, "Latency Compensation", g_general->latency());
  out << "Input/Output: " << (g_general->input_button()->IsEnabled() ? "enabled" : "disabled")
      << "\n";
  // From 1: page 0 is the General page, and each later page is a DevicePanel.
  for (size_t i = 1; i < g_book->GetPageCount(); ++i) {
    const auto* page = static_cast<const DevicePanel*>(g_book->GetPage(i));
    out << "device page " << to_library(g_book->GetPageText(i)) << ": firmware version "
        << page->firmware_version()->GetLabel().utf8_string() << "\n";
  }
  return out.str();
}

bool save_screenshot(VornFrame& frame, const std::string& file) {
  // Update and wxYield let the frame paint before it is captured.
  frame.Update();
  wxYield();
  // The X server holds what the frame shows; the window is found by its title.
  const std::string command = "import -window \"$(xdotool search --sync --name '^" +
                              frame.GetTitle().utf8_string() + "$' | head -n 1)\" '" + file + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace vorn
