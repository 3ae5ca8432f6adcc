// The user-mode registry API over the kernel's store: what a program writes under the machine
// hive or the Classes branch is what the kernel reads, strings widened on the way in and narrowed
// on the way out.
#include <string>
#include <vector>

#include "kernel/emu/Registry.h"
#include "win32/registry.h"
#include "win32_fixture.h"

namespace {

// The kernel-side path of the key the first test creates under HKEY_LOCAL_MACHINE, used to read
// values back through kernel.registry().
constexpr char16_t kAsioKey[] = u"\\Registry\\Machine\\SOFTWARE\\ASIO\\OrvaneFirewire";

class RegistryTest : public Win32Test {
 protected:
  // Creates or opens a key with full access. A failure is reported with the path and leaves the
  // returned key null. disposition may be null when the caller does not need it.
  HKEY create(HKEY root, const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  void set_string(HKEY key, const char* name, const std::string& text) {
    // The length passed counts the terminator, so the stored REG_SZ ends in a zero. A null name
    // sets the key's default value.
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD(text.size() + 1)),
              ERROR_SUCCESS);
  }
};

TEST_F(RegistryTest, KeysAndStringsReachTheKernelsStore) {
  const size_t handles = process.handle_count();
  DWORD disposition = 0;
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\OrvaneFirewire", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The create passes through several path parts, but only the final key's handle stays open in
  // the process.
  EXPECT_EQ(process.handle_count(), handles + 1);  // the steps' handles are closed again
  set_string(key, "Description", "ASIO Orvane Firewire");
  const DWORD word = 0x12345678;
  EXPECT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
            ERROR_SUCCESS);
  // The kernel reads the ANSI text as UTF-16 and reads the DWORD unchanged.
  EXPECT_EQ(kernel.registry().string(kAsioKey, u"Description"), u"ASIO Orvane Firewire");
  EXPECT_EQ(kernel.registry().dword(kAsioKey, u"Count"), 0x12345678u);

  // Read back: the size alone, too small a buffer, the whole string with its terminator.
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // 21 is the twenty characters of the description plus the terminator stored with them.
  EXPECT_EQ(size, 21u);
  std::vector<BYTE> buffer(8, 'x');
  size = DWORD(buffer.size());
  // With only 8 bytes offered, the call fails with ERROR_MORE_DATA. It still reports the full 21
  // in size and writes nothing, as the unchanged first byte shows.
  EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, &type, buffer.data(), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 21u);
  EXPECT_EQ(buffer[0], 'x');
  buffer.assign(260, 'x');
  size = DWORD(buffer.size());
  EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, &type, buffer.data(), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "ASIO Orvane Firewire");
  DWORD back = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(back, word);
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // Open again, by another spelling; a second create opens.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\asio\\ORVANEFIREWIRE", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A second create of a key that exists opens it and reports that through disposition.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\OrvaneFirewire", &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // A failed open sets the output key to null.
  EXPECT_EQ(key, nullptr);
  // Every key handle opened here has been closed, so the count is back where the test began.
  EXPECT_EQ(process.handle_count(), handles);
}

TEST_F(RegistryTest, ClassesRootIsTheMachinesClassesBranch) {
  HKEY server = create(HKEY_CLASSES_ROOT, "CLSID\\{2967943C-0E6A-403E-BE72-64D703D5CCB3}\\InprocServer32");
  set_string(server, nullptr, "c:\\windows\\system32\\orvanefirewireasio.dll");
  set_string(server, "ThreadingModel", "Apartment");
  RegCloseKey(server);
  const std::u16string path =
      u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{2967943C-0E6A-403E-BE72-64D703D5CCB3}"
      u"\\InprocServer32";
  // A value set with a null name is the default value, which the kernel names with the empty
  // string.
  EXPECT_EQ(kernel.registry().string(path, u""), u"c:\\windows\\system32\\orvanefirewireasio.dll");
  EXPECT_EQ(kernel.registry().string(path, u"ThreadingModel"), u"Apartment");
}

// Subkeys come in name order; a key with subkeys stays until they are gone.
TEST_F(RegistryTest, SubkeysEnumerateInOrderAndDeleteLeafFirst) {
  HKEY asio = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
  // The subkeys are created out of order, so the name order seen below must come from the
  // enumeration itself.
  for (const char* name : {"Zeta", "Alpha", "OrvaneFirewire"}) RegCloseKey(create(asio, name));
  RegCloseKey(create(asio, "Alpha\\Inner"));
  std::vector<std::string> names;
  char name[64];
  // Indices run from 0 until ERROR_NO_MORE_ITEMS. The size returned counts the name without its
  // terminator.
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    const LSTATUS result = RegEnumKeyExA(asio, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(size, std::string(name).size());
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "OrvaneFirewire", "Zeta"}));
  DWORD small = 5;  // "Alpha" and no room for its terminator
  // A size of 5 fits "Alpha" but not its terminator, so the call fails with ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyExA(asio, 0, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  // A key that still has a subkey cannot be deleted. Once the leaf is deleted it can, and a third
  // delete finds nothing.
  EXPECT_EQ(RegDeleteKeyA(asio, "Alpha"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(asio, "Alpha\\Inner"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(asio, "Alpha"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(asio, "Alpha"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(kernel.registry().key_exists(u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Alpha"));
  // Deleting Alpha left its parent and its sibling keys in place.
  EXPECT_TRUE(kernel.registry().key_exists(kAsioKey));
  set_string(asio, "Gone", "x");
  EXPECT_EQ(RegDeleteValueA(asio, "Gone"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(asio, "Gone"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(asio);
}

}  // namespace
