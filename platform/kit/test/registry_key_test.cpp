// kit::RegistryKey against the machine's registry.
#include <gmock/gmock.h>

#include <cstring>

#include "kernel/emu/Registry.h"
#include "kit/RegistryKey.h"
#include "kit_test.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;

// The fixture constructor creates this key before each test. Tests add values and subkeys under
// it.
constexpr char16_t kPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KitReg";

class KitRegistryTest : public KitTest {
 protected:
  KitRegistryTest() { kernel.registry().create_key(kPath); }
  kern::Registry& registry() { return kernel.registry(); }
};

// Each read targets a sentinel. The check after each read shows that a failed read leaves the
// output untouched.
TEST_F(KitRegistryTest, DwordReadsReportMissingWrongTypeAndWrongSize) {
  registry().set_dword(kPath, u"Good", 0x01020304);
  // "Long" (8 bytes) and "Short" (2 bytes) carry the right type but the wrong size. "Binary" has
  // the right size but the wrong type. This shows the type and the size are checked separately,
  // each with its own status.
  registry().set_value(kPath, u"Long", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  registry().set_value(kPath, u"Short", REG_DWORD, {1, 2});
  registry().set_value(kPath, u"Binary", REG_BINARY, {1, 2, 3, 4});
  kit::RegistryKey key;
  ASSERT_EQ(key.open(kPath, KEY_READ), STATUS_SUCCESS);
  struct Case {
    const char16_t* name;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {u"Good", STATUS_SUCCESS},
      {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Long", STATUS_INFO_LENGTH_MISMATCH},
      {u"Short", STATUS_INFO_LENGTH_MISMATCH},
      {u"Binary", STATUS_OBJECT_TYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(key.read_dword(c.name, &value), c.expected);
    EXPECT_EQ(value, c.expected == STATUS_SUCCESS ? 0x01020304u : 0xDEADBEEFu);
  }
}

TEST_F(KitRegistryTest, BinaryValuesHaveExactlyTheirSize) {
  kit::RegistryKey key;
  // create() succeeds on a key that already exists, since the fixture made it.
  ASSERT_EQ(key.create(kPath, KEY_READ | KEY_WRITE), STATUS_SUCCESS);
  const uint64_t guid = 0x0001020304050607;
  ASSERT_EQ(key.write_binary(u"Guid", &guid, sizeof guid), STATUS_SUCCESS);
  const std::optional<kern::RegistryValue> stored = registry().value(kPath, u"Guid");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, REG_BINARY);
  // These are the uint64's bytes in memory order: lowest byte first.
  EXPECT_THAT(stored->data, ElementsAre(7, 6, 5, 4, 3, 2, 1, 0));  // little-endian

  uint64_t back = 0;
  EXPECT_EQ(key.read_binary(u"Guid", &back, sizeof back), STATUS_SUCCESS);
  EXPECT_EQ(back, guid);
  // A read must match the stored size exactly. A 7-byte buffer and a 9-byte buffer are both
  // refused for 8 stored bytes.
  unsigned char wrong[7] = {};
  EXPECT_EQ(key.read_binary(u"Guid", wrong, sizeof wrong), STATUS_INFO_LENGTH_MISMATCH);
  unsigned char longer[9] = {};
  EXPECT_EQ(key.read_binary(u"Guid", longer, sizeof longer), STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(KitRegistryTest, StringsAreUtf16WithTheirTerminatorAndReadsAreBounded) {
  kit::RegistryKey key;
  ASSERT_EQ(key.open(kPath, KEY_READ | KEY_WRITE), STATUS_SUCCESS);
  ASSERT_EQ(key.write_string(u"Nickname", "Studio A"), STATUS_SUCCESS);
  const std::optional<kern::RegistryValue> stored = registry().value(kPath, u"Nickname");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, REG_SZ);
  // 8 characters plus the terminator give 9 UTF-16 units, which is 18 bytes stored.
  const std::u16string utf16(u"Studio A", 9);  // with its terminator
  ASSERT_EQ(stored->data.size(), utf16.size() * sizeof(char16_t));
  EXPECT_EQ(std::memcmp(stored->data.data(), utf16.data(), stored->data.size()), 0);

  char text[16];
  // The UTF-16 value is read back into a char buffer.
  EXPECT_EQ(key.read_string(u"Nickname", text, sizeof text), STATUS_SUCCESS);
  EXPECT_STREQ(text, "Studio A");
  char short_text[5];
  // A 5-byte buffer takes 4 characters and a terminator. The read reports overflow, but the buffer
  // still holds the terminated prefix "Stud".
  EXPECT_EQ(key.read_string(u"Nickname", short_text, sizeof short_text), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(short_text, "Stud");

  // Written by someone else without a terminator, and with a character beyond Latin-1.
  registry().set_value(kPath, u"Bare", REG_SZ, {'O', 0, 'K', 0, 0x3A, 0x26});
  // "Bare" holds 3 UTF-16 units with no terminator. The reader terminates the text itself, and the
  // unit beyond Latin-1 comes back as '?'.
  EXPECT_EQ(key.read_string(u"Bare", text, sizeof text), STATUS_SUCCESS);
  EXPECT_STREQ(text, "OK?");
  EXPECT_EQ(key.read_string(u"Missing", text, sizeof text), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KitRegistryTest, AccessRightsSubkeysAndDeletion) {
  registry().create_key(std::u16string(kPath) + u"\\Parameters");
  registry().create_key(std::u16string(kPath) + u"\\Enum");
  kit::RegistryKey reader;
  ASSERT_EQ(reader.open(kPath, KEY_READ), STATUS_SUCCESS);
  // A key opened with only KEY_READ refuses writes.
  EXPECT_EQ(reader.write_dword(u"Value", 1), STATUS_ACCESS_DENIED);

  kit::UnicodeString name;
  std::vector<std::u16string> names;
  ULONG index = 0;
  // Indices are walked until the first failure. The names come back as "Enum" then "Parameters",
  // not in creation order.
  while (NT_SUCCESS(reader.enumerate_subkey(index, &name))) {
    names.emplace_back(name.c_str(), name.length());
    ++index;
  }
  EXPECT_THAT(names, ElementsAre(u"Enum", u"Parameters"));
  EXPECT_EQ(reader.enumerate_subkey(index, &name), STATUS_NO_MORE_ENTRIES);

  kit::RegistryKey parameters;
  // This open is relative to an already open key.
  ASSERT_EQ(parameters.open(reader, u"Parameters", KEY_READ | KEY_WRITE), STATUS_SUCCESS);
  ASSERT_EQ(parameters.write_dword(u"BreakOnEntry", 1), STATUS_SUCCESS);
  EXPECT_EQ(parameters.delete_value(u"BreakOnEntry"), STATUS_SUCCESS);
  // Deleting the same value a second time reports not found.
  EXPECT_EQ(parameters.delete_value(u"BreakOnEntry"), STATUS_OBJECT_NAME_NOT_FOUND);

  // Handles are closed by the destructor or by close(), and a closed key can be reopened.
  const size_t handles = kernel.system_process().handle_count();
  {
    kit::RegistryKey scoped;
    // The open key holds one handle in the system process, and the destructor closes it at the end
    // of the block.
    ASSERT_EQ(scoped.open(kPath, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(kernel.system_process().handle_count(), handles + 1);
  }
  EXPECT_EQ(kernel.system_process().handle_count(), handles);
  reader.close();
  // After close() the object is reusable. The failed reopen below shows a missing subkey reports
  // STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.open(std::u16string(kPath).append(u"\\Missing").c_str(), KEY_READ),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace kit_test
