// SetupAPI's interface enumeration: the paths of a class's interfaces, present ones or all, with
// the two-call sizing of the detail record and the checks of each record's size.
#include <algorithm>
#include <string>
#include <vector>

#include "pnp_fixture.h"
#include "win32/emu/Environment.h"
#include "win32/setupapi.h"

namespace {

class SetupApiTest : public PnpWin32Test {
 protected:

  // The paths of the set's interfaces, as a program walks them; the flags of each.
  std::vector<std::string> paths(HDEVINFO set, std::vector<DWORD>* flags = nullptr) {
    std::vector<std::string> found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Indices count up from 0 until the enumeration returns FALSE. data is reused for each entry.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &testbus::kWidgetInterface, i, &data);
         ++i) {
      DWORD required = 0;
      // The first call, with no buffer, only reports the size needed and fails with
      // ERROR_INSUFFICIENT_BUFFER.
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      std::vector<char> memory(required);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(memory.data());
      // cbSize must be the size of the fixed part, not of the whole allocation. required covers
      // the fixed part and the path.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
      found.emplace_back(detail->DevicePath);
      if (flags != nullptr) flags->push_back(data.Flags);
    }
    // The loop must have stopped because the set ran out of entries, not because of some other
    // failure.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return found;
  }

};

TEST_F(SetupApiTest, ASetListsTheClassesInterfacesAsTheyWereWhenMade) {
  // This set is made before any widget is plugged, so it lists nothing.
  HDEVINFO empty = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(empty, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(paths(empty).empty());

  PDEVICE_OBJECT a = plug("A");
  plug("B");
  // The handle count is taken after the plugs, so the check below sees only the set's own handle.
  const size_t handles = process.handle_count();
  HDEVINFO set = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_EQ(process.handle_count(), handles + 1);
  std::vector<DWORD> flags;
  const std::vector<std::string> both = paths(set, &flags);
  ASSERT_EQ(both.size(), 2u);
  for (const std::string& path : both) {
    // Each path starts with the "\\?\" prefix and the bus and device names joined by '#', and ends
    // with "\ctl".
    EXPECT_EQ(path.rfind("\\\\?\\TestBus#Widget#", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), "\\ctl");
  }
  EXPECT_EQ(flags, (std::vector<DWORD>{SPINT_ACTIVE, SPINT_ACTIVE}));

  // A snapshot: the unplug shows in a new set only; without DIGCF_PRESENT the removed one stays.
  unplug(a);
  // The set made before the unplug still lists both paths, unchanged.
  EXPECT_EQ(paths(set), both);
  HDEVINFO present = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(paths(present).size(), 1u);
  HDEVINFO all = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE);
  flags.clear();
  // Without DIGCF_PRESENT, the removed widget's interface is still listed, but it is not marked
  // SPINT_ACTIVE.
  EXPECT_EQ(paths(all, &flags).size(), 2u);
  EXPECT_EQ(flags.size(), 2u);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), SPINT_ACTIVE), 1);

  for (HDEVINFO s : {empty, set, present, all}) EXPECT_TRUE(SetupDiDestroyDeviceInfoList(s));
  // handles was counted when empty already existed, so destroying all four sets leaves one handle
  // fewer than at that count.
  EXPECT_EQ(process.handle_count(), handles - 1);
  // The handle of a set that was already destroyed is rejected.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApiTest, RecordSizesAndArgumentsAreChecked) {
  plug("A");
  HDEVINFO set = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  // A cbSize one byte short is refused as an invalid user buffer.
  data.cbSize = sizeof data - 1;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &testbus::kWidgetInterface, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  data.cbSize = sizeof data;
  const GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // An interface class other than the one the set was made for yields no entries.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &testbus::kWidgetInterface, 0, &data));

  DWORD required = 0;
  // Only required is wanted from this call. memory gets 8 extra bytes of 'x' so that any write
  // past the given size would show.
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
  std::vector<char> memory(required + 8, 'x');
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(memory.data());
  detail->cbSize = required;  // the whole size, not the fixed part's
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  // A buffer one byte short fails with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(memory[required - 1], 'x');  // nothing written past what was given
  EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
  // A call with the full size writes no further than required bytes.
  EXPECT_EQ(memory[required], 'x');

  // Only interface classes; a planned failure hits the next set once.
  EXPECT_EQ(SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr, DIGCF_PRESENT),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The planned failure is used up by the next SetupDiGetClassDevsA call only. set was made
  // earlier, stays valid and is destroyed at the end.
  win32::Environment::of(kernel).fail_next_call("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace

namespace {

TEST_F(SetupApiTest, TheInterfaceKeyIsDeviceParametersUnderTheClassAndTheLinkWithHashes) {
  plug("7");
  HDEVINFO set = SetupDiGetClassDevsA(&testbus::kWidgetInterface, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  const std::vector<std::string> found = paths(set);
  ASSERT_EQ(found.size(), 1u);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &testbus::kWidgetInterface, 0, &data));

  // Nothing made the key yet.
  SetLastError(0);
  // The open fails with ERROR_FILE_NOT_FOUND until something creates the key.
  EXPECT_EQ(SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Where a driver keeps it: "\\?\X\ctl" is "\??\X\ctl" to the kernel, its backslashes '#'.
  std::string link = "\\??\\" + found[0].substr(4);
  std::replace(link.begin(), link.end(), '\\', '#');
  ASSERT_EQ(link.substr(0, 4), "#??#");
  ASSERT_EQ(link.substr(link.size() - 4), "#ctl");
  // The key is built by hand under DeviceClasses: the class's subkey, then the link's subkey, then
  // Device Parameters. SetupDiOpenDeviceInterfaceRegKey must find this same key.
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{A1B2C3D4-0102-4304-8506-0708090A0B0C}\\" +
      link + "\\Device Parameters";
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &made, nullptr),
            ERROR_SUCCESS);
  const char name[] = "Widget 7";
  ASSERT_EQ(RegSetValueExA(made, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                           sizeof name),
            ERROR_SUCCESS);
  RegCloseKey(made);

  // Now that the key exists, the open succeeds and the value written through the registry API
  // reads back.
  HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  char value[32] = {};
  DWORD size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(value, name);
  RegCloseKey(key);

  // With Reserved changed, the record no longer names an entry of the set, and the open must
  // refuse it with ERROR_INVALID_PARAMETER.
  data.Reserved = 99;  // not an entry of the set
  SetLastError(0);
  EXPECT_EQ(SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
