// The channel dialog with the real library, the bus driver and the audio class driver on a
// real-time machine: a layout reaches the driver's stored mask, DirectSound's configuration of
// the system-sounds device and the audio filter; a channel reaches the routing.
#include <wx/combobox.h>
#include <wx/radiobox.h>

#include <cstring>
#include <functional>
#include <thread>

#include "audio/OrvaneFirewireAudio.h"
#include "channel_config_dlg.h"
#include "dsound/emu/Environment.h"
#include "kernel/emu/Pnp.h"
#include "kova/control_codes.h"
#include "ks/emu/StreamFilter.h"
#include "ks/types.h"
#include "list_events.h"
#include "panel_machine_fixture.h"
#include "text.h"
#include "vesk/kova_interface.h"
#include "win32/file.h"
#include "win32/setupapi.h"
#include "window_shot.h"

namespace {

class ChannelMachineTest : public PanelMachineTest {
 protected:
  // The three devices, the bus driver and the audio class driver; the panel started.
  void boot_with_audio() {
    boot({"tamberlo", "quel", "varnisk"});
    as_kernel([&] {
      ASSERT_EQ(machine().kernel().pnp().install_driver(
                    "OrvaneFirewireAudio", orvane::audio::OrvaneFirewireAudioDriverEntry,
                    {u"OrvaneFirewire\\CompatibleAudio"}),
                STATUS_SUCCESS);
    });
    ASSERT_TRUE(wait_gui([&] { return render_interfaces() == 1; }));
    ASSERT_TRUE(start());
  }
  // `work` on a thread of the machine that acts for no process (kernel-side clients).
  void as_kernel(const std::function<void()>& work) {
    std::thread([&] {
      kern::ThreadScope joined(machine().kernel(), "test kernel");
      work();
    }).join();
  }
  size_t render_interfaces() {
    return machine().kernel().pnp().interfaces(&KSCATEGORY_RENDER, false).size();
  }
  // What the audio filter offers for playback; 0 without a filter.
  ULONG render_channels() {
    ULONG channels = 0;
    as_kernel([&] {
      std::vector<ks::StreamFilter> found = ks::StreamFilter::find(KSCATEGORY_AUDIO);
      if (found.size() != 1) return;
      KSDATARANGE_AUDIO range;
      std::memcpy(&range, &found.front().data_range(0), sizeof range);
      channels = range.MaximumChannels;
    });
    return channels;
  }
  // "Speaker Configuration" under the render interface's key, read as any program reads it.
  std::optional<DWORD> direct_sound_config() {
    std::optional<DWORD> value;
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_RENDER, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return value;
    SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &data)) {
      HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
      if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        DWORD stored = 0, size = sizeof stored;
        if (RegQueryValueExA(key, "Speaker Configuration", nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(&stored), &size) == ERROR_SUCCESS)
          value = stored;
        RegCloseKey(key);
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    return value;
  }
  // The General page's dialog for a side, `inside` run within its modal loop, then closed.
  void with_open_dialog(bool output, const std::function<void(ChannelConfigDlg&)>& inside) {
    bool ran = false;
    wxTheApp->CallAfter([&] {
      ChannelConfigDlg* dialog = page()->open_dialog();
      if (dialog == nullptr) return;
      ran = true;
      inside(*dialog);
      wxCommandEvent close(wxEVT_BUTTON, wxID_OK);
      dialog->GetEventHandler()->ProcessEvent(close);
    });
    wxCommandEvent click(wxEVT_BUTTON, output ? GeneralPanel::kOutputId : GeneralPanel::kInputId);
    page()->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(ran);
  }
  std::optional<uint32_t> stored_value(const char* name) {
    const std::string narrow(name);
    return stored(std::u16string(narrow.begin(), narrow.end()).c_str());
  }
};

TEST_F(ChannelMachineTest,
       FivePointOneReachesTheDriverDirectSoundAndTheAudioFilterAndAChannelTheRouting) {
  ASSERT_NO_FATAL_FAILURE(boot_with_audio());
  EXPECT_EQ(render_channels(), 2u);
  std::vector<std::string> channels;
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.speaker_config_list()), "stereo");
    ASSERT_GT(dialog.channel_list(3)->GetCount(), 4u);
    for (unsigned i = 0; i < dialog.channel_list(3)->GetCount(); ++i)
      channels.push_back(to_library(dialog.channel_list(3)->GetString(i)));
    select(dialog.speaker_config_list(), 5);
    EXPECT_TRUE(wait_gui([&] { return stored_value("Out Speaker Config") == 0x3Fu; }));
    EXPECT_TRUE(wait_gui([&] { return dialog.position_row_shown(3); })) << "no notification";
    for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
      EXPECT_EQ(dialog.position_row_shown(i), i < 6) << i;
    EXPECT_EQ(direct_sound_config(), DWORD{DSSPEAKER_5POINT1});

    select(dialog.channel_list(3), 4);
    EXPECT_TRUE(wait_gui([&] { return g_kova->get_speaker_map(true, 3) == 4; }));
    // The map notification shows what the driver holds now.
    EXPECT_TRUE(wait_gui([&] { return selected(dialog.channel_list(3)) == channels[4]; }))
        << selected(dialog.channel_list(3));
    EXPECT_TRUE(save_window_shot(dialog, VORN_ARTEFACTS "/channel-dialog-machine-5.1.png"));
  });
  EXPECT_TRUE(wait_gui([&] { return render_channels() == 6u; }))
      << "the filter offers " << render_channels();
  // The routing the driver keeps names the device and the channel of that entry: the first
  // device's fifth channel.
  EXPECT_EQ(channels[4], "Tamberlo Analog 5");
  EXPECT_EQ(stored_value("WDM Out Seq 003 Channel Index"), 4u);
  EXPECT_EQ(stored_value("WDM Out Seq 003 Transciever Index"), 0u);
  const auto device =
      machine().kernel().registry().value(kService, u"WDM Out Seq 003 Device Index");
  ASSERT_TRUE(device.has_value());
  uint64_t guid = 0;
  ASSERT_EQ(device->data.size(), sizeof guid);
  std::memcpy(&guid, device->data.data(), sizeof guid);
  EXPECT_EQ(guid, g_kova->get_guid(g_kova->get_device(0)));

  // Opened again, the dialog shows what was chosen.
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.speaker_config_list()), "5.1");
    EXPECT_EQ(selected(dialog.channel_list(3)), channels[4]);
  });
}

TEST_F(ChannelMachineTest, QuadInTheInputDialogSetsTheInputMaskAndTheOutputDevicesDirectSound) {
  ASSERT_NO_FATAL_FAILURE(boot_with_audio());
  with_open_dialog(false, [&](ChannelConfigDlg& dialog) {
    EXPECT_FALSE(dialog.output());
    select(dialog.speaker_config_list(), 3);
    EXPECT_TRUE(wait_gui([&] { return stored_value("In Speaker Config") == 0x33u; }));
    EXPECT_TRUE(wait_gui([&] { return dialog.position_row_shown(4); }));
  });
  EXPECT_EQ(g_kova->get_speaker(g_kova->get_bus(), false), 0x33u);
  EXPECT_EQ(direct_sound_config(), DWORD{DSSPEAKER_QUAD});
}

TEST_F(ChannelMachineTest, WithSystemSoundsDisabledTheMaskIsSentAndNoDirectSoundDeviceIsFound) {
  ASSERT_NO_FATAL_FAILURE(boot_with_audio());
  wxRadioBox* sounds = page()->system_sounds();
  sounds->SetSelection(1);
  wxCommandEvent choose(wxEVT_RADIOBOX, GeneralPanel::kSystemSoundsId);
  choose.SetEventObject(sounds);
  choose.SetInt(1);
  page()->GetEventHandler()->ProcessEvent(choose);
  ASSERT_TRUE(wait_gui([&] { return render_interfaces() == 0; })) << "the audio node stays";
  auto& sound = dsound::Environment::of(machine().kernel());
  sound.clear_calls();
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    select(dialog.speaker_config_list(), 5);
    EXPECT_TRUE(wait_gui([&] { return stored_value("Out Speaker Config") == 0x3Fu; }));
  });
  EXPECT_EQ(sound.calls(), std::vector<std::string>{"DirectSoundEnumerateA"});
}

// Where the lists differ from the library: every list must hold the library's channel names, and
// each shown row the channel the library routes its position to. Empty when they agree.
std::string difference_from_library(ChannelConfigDlg& dialog) {
  void* bus = g_kova->get_bus();
  if (bus == nullptr) return "no bus";
  const int count = g_kova->get_channel_count(bus, true);
  char name[512] = {};
  for (int row = 0; row < ChannelConfigDlg::kPositions; ++row) {
    if (int(dialog.channel_list(row)->GetCount()) != count)
      return "row " + std::to_string(row) + " lists " +
             std::to_string(dialog.channel_list(row)->GetCount()) + " of " + std::to_string(count);
    for (int i = 0; i < count; ++i) {
      g_kova->get_channel_name(bus, true, i, name, int(sizeof name));
      if (to_library(dialog.channel_list(row)->GetString(unsigned(i))) != name)
        return "row " + std::to_string(row) + " entry " + std::to_string(i);
    }
  }
  const std::uint32_t mask = g_kova->get_speaker(bus, true);
  int position = 0;
  for (int row = 0; row < ChannelConfigDlg::kPositions; ++row) {
    if (!(mask & (1u << row))) continue;
    const int routed = position < 8 ? g_kova->get_speaker_map(true, position) : -1;
    const int expected = routed >= 0 && routed < count ? routed : wxNOT_FOUND;
    if (dialog.channel_list(row)->GetSelection() != expected)
      return "row " + std::to_string(row) + " selects " +
             std::to_string(dialog.channel_list(row)->GetSelection()) + ", routed " +
             std::to_string(expected);
    ++position;
  }
  return {};
}

// The notifications that bring the dialog up to date come after the library's own state.
void expect_lists_follow_the_library(ChannelConfigDlg& dialog) {
  wait_gui([&] { return difference_from_library(dialog).empty(); });
  EXPECT_EQ(difference_from_library(dialog), "");
}

TEST_F(ChannelMachineTest, DevicesThatLeaveAndComeBackWhileTheDialogIsOpenRefillItsLists) {
  ASSERT_NO_FATAL_FAILURE(boot_with_audio());
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    const unsigned before = dialog.channel_list(0)->GetCount();
    ASSERT_GT(before, 0u);
    const std::string last = to_library(dialog.channel_list(0)->GetString(before - 1));
    // The middle device leaves: the names after its own move up.
    machine().unplug(1);
    ASSERT_TRUE(wait_gui([&] {
      return dialog.channel_list(17)->GetCount() < before &&
             int(dialog.channel_list(17)->GetCount()) ==
                 g_kova->get_channel_count(g_kova->get_bus(), true);
    })) << dialog.channel_list(17)->GetCount()
        << " of " << before;
    expect_lists_follow_the_library(dialog);
    plug("quel");
    ASSERT_TRUE(wait_gui([&] { return dialog.channel_list(17)->GetCount() == before; }));
    ASSERT_TRUE(wait_gui(
        [&] { return g_kova->get_channel_count(g_kova->get_bus(), true) == int(before); }));
    pump_gui();
    expect_lists_follow_the_library(dialog);
    EXPECT_EQ(to_library(dialog.channel_list(0)->GetString(before - 1)), last);
  });
}

TEST_F(ChannelMachineTest, AMaskSetFromOutsideThatNoLayoutHasShowsItsRowsAndStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(boot_with_audio());
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    // Another program sets the published 5.1-surround mask, which the driver counts as stereo.
    kern::Process& other = machine().create_process("other");
    DWORD error = 0;
    std::thread([&] {
      kern::ThreadScope joined(machine().kernel(), "other");
      kern::ProcessScope acting_for(other);
      HANDLE device = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
      if (device == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return;
      }
      uint32_t record[2] = {0x60F, 1};
      DWORD bytes = 0;
      if (!DeviceIoControl(device, kova::kIoctlBusSpeakerConfigSet, record, sizeof record, nullptr,
                           0, &bytes, nullptr))
        error = GetLastError();
      CloseHandle(device);
    }).join();
    machine().kernel().destroy_process(other);
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(wait_gui([&] { return dialog.position_row_shown(9); }));
    for (int i = 0; i < ChannelConfigDlg::kPositions; ++i)
      EXPECT_EQ(dialog.position_row_shown(i), i < 4 || i == 9 || i == 10) << i;
    EXPECT_EQ(selected(dialog.speaker_config_list()), "stereo")
        << "the choice stays until reopened";
    // The first positions take a choice.
    select(dialog.channel_list(1), 3);
    EXPECT_TRUE(wait_gui([&] { return g_kova->get_speaker_map(true, 1) == 3; }));
    select(dialog.channel_list(10), 2);  // position 5: whatever the driver makes of it
    pump_gui();
    expect_lists_follow_the_library(dialog);
  });
  with_open_dialog(true, [&](ChannelConfigDlg& dialog) {
    EXPECT_EQ(selected(dialog.speaker_config_list()), "(none)");
    EXPECT_TRUE(dialog.speaker_config_list()->IsEnabled());
    EXPECT_TRUE(dialog.position_row_shown(10));
  });
}

}  // namespace
