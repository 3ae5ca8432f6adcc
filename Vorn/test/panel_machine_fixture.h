// The panel started as the program starts it, on a real-time machine with the bus driver: the
// test thread is the GUI thread and acts for the process "Vorn"; the library is the real module,
// found beside the test. Dialogs are answered and recorded; the panel is taken down as the
// program's exit does, and the machine must then find nothing left over.
#pragma once

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "general_panel.h"
#include "globals.h"
#include "gui_wait.h"
#include "host_machine.h"
#include "kernel/emu/Registry.h"
#include "message_pump.h"
#include "text.h"
#include "vorn_app.h"
#include "vorn_frame.h"
#include "win32/emu/Environment.h"

// A list's entries and its selection as the library's bytes.
inline std::vector<std::string> entries(const wxComboBox* list) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(to_library(list->GetString(i)));
  return out;
}

inline std::string selected(const wxComboBox* list) {
  const int at = list->GetSelection();
  return at == wxNOT_FOUND ? "(none)" : to_library(list->GetString(unsigned(at)));
}

// How often `line` stands as a whole line in `text`.
inline int lines(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    count += at == 0 || text[at - 1] == '\n';
  return count;
}

class AnsweredDialogs : public wxModalDialogHook {
 public:
  struct Shown {
    std::string title;
    std::string text;
  };
  std::vector<Shown> shown;

 protected:
  int Enter(wxDialog* dialog) override {
    auto* message = dynamic_cast<wxMessageDialogBase*>(dialog);
    if (message == nullptr) return wxID_NONE;  // the panel's own dialogs really run
    shown.push_back({message->GetCaption().utf8_string(), message->GetMessage().utf8_string()});
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

class PanelMachineTest : public ::testing::Test {
 protected:
  static constexpr char16_t kService[] =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

  ~PanelMachineTest() override {
    stop();
    dialogs.Unregister();
  }

  // `before_driver` sets what the driver reads as it starts.
  void boot(std::vector<std::string> models,
            const std::function<void(sim::Machine&)>& before_driver = {}) {
    kovasim::Options options;
    options.devices = int(models.size());
    options.models = std::move(models);
    boot_options(options, before_driver);
  }
  void boot_options(const kovasim::Options& options,
                    const std::function<void(sim::Machine&)>& before_driver = {}) {
    host.emplace(options, sim::MachineOptions{}, before_driver);
    acting.emplace(host->process());
    pump.emplace(host->machine().kernel());
    dialogs.Register();
  }
  // The program's start-up; false as OnInit gives it.
  bool start() {
    app = &wxGetApp();
    started = app->OnInit();
    return started;
  }
  void stop() {
    if (!host) return;
    if (started) {
      if (wxWindow* top = app->GetTopWindow()) top->Destroy();
      wait_gui([] { return wxTopLevelWindows.empty(); });
      app->OnExit();
      started = false;
    }
    pump.reset();
    acting.reset();
    EXPECT_EQ(host->shutdown(), "");
    host.reset();
  }

  sim::Machine& machine() { return host->machine(); }
  VornFrame* frame() const { return dynamic_cast<VornFrame*>(wxTheApp->GetTopWindow()); }
  GeneralPanel* page() const { return g_general; }
  std::string debug_output() { return win32::Environment::of(machine().kernel()).take_debug_output(); }
  std::optional<uint32_t> stored(const char16_t* name) {
    return machine().kernel().registry().dword(kService, name);
  }
  // The stored clock master (eight little-endian bytes); 0 when none is stored.
  uint64_t stored_master() {
    const auto value = machine().kernel().registry().value(kService, u"Master Device Unique ID");
    uint64_t guid = 0;
    if (value && value->data.size() == sizeof guid) std::memcpy(&guid, value->data.data(), sizeof guid);
    return guid;
  }
  void plug(const std::string& model) {
    ASSERT_NE(machine().add_device(model), nullptr);
  }

  std::optional<vorn_host::HostMachine> host;
  std::optional<kern::ProcessScope> acting;
  std::optional<vorn_host::MessagePump> pump;
  AnsweredDialogs dialogs;
  VornApp* app = nullptr;
  bool started = false;
};
