// Registry: key handles and their rights, case-insensitive names, value records and their length
// rules, enumeration, deletion, the Rtl shortcuts, fault injection and persistence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "kernel/emu/Registry.h"
#include "kernel/wdm.h"

namespace {

// Root path that most tests work under. Each RegistryTest owns a fresh Kernel as a member, so this
// key does not exist when a test starts and nothing carries over between tests.
const std::u16string kBase = u"\\Registry\\Machine\\SOFTWARE\\Orvane";

// Wraps text without copying it: Length and MaximumLength are both byte counts with no terminator,
// so "Abc" gives 6 and 6. The result points into text, which must outlive every call that uses it.
UNICODE_STRING counted(const std::u16string& text) {
  const auto bytes = USHORT(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

// Copies the UTF-16 units in host byte order. With terminator on, two zero bytes are added, so
// u"ab" gives 6 bytes; with it off, it gives 4.
std::vector<uint8_t> utf16_bytes(std::u16string_view text, bool terminator = true) {
  std::vector<uint8_t> out((text.size() + (terminator ? 1 : 0)) * 2, 0);
  std::memcpy(out.data(), text.data(), text.size() * 2);
  return out;
}

// Reads a 4-byte field at any offset through memcpy, so fields that are not 4-byte aligned in the
// buffer read correctly; offset + 4 must lie within the buffer.
ULONG ulong_at(const std::vector<uint8_t>& buffer, size_t offset) {
  ULONG v;
  std::memcpy(&v, buffer.data() + offset, 4);
  return v;
}

// Truncates each UTF-16 unit to one char. It is only used for trace labels, where non-ASCII units
// may come out garbled.
std::string narrow(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

// The result of one query into a caller buffer of a given length, prefilled with 0xEE.
struct Query {
  // Status returned by the query call.
  NTSTATUS status;
  // The ResultLength output, preset to 0xDEAD so a call that never writes it shows up.
  ULONG result;
  // Holds length + 8 bytes, all 0xEE, so any write past the length the caller declared shows as a
  // changed guard byte.
  std::vector<uint8_t> buffer;
};

// Fixture giving each test its own kernel plus a thread scope, so the Zw calls below run against
// that kernel.
class RegistryTest : public ::testing::Test {
 protected:
  kern::Kernel kernel;
  // Declared after kernel, so the scope is constructed once the kernel exists and destroyed before
  // it.
  kern::ThreadScope scope{kernel, "test"};

  kern::Registry& registry() { return kernel.registry(); }

  // Always adds OBJ_CASE_INSENSITIVE. With the default OBJ_KERNEL_HANDLE the handle goes to the
  // system process; passing 0 puts it in the current process, as the process test checks. A
  // non-null root makes path relative to that key.
  static NTSTATUS open(HANDLE* key, const std::u16string& path, ACCESS_MASK access,
                       HANDLE root = nullptr, ULONG attributes = OBJ_KERNEL_HANDLE) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | attributes, root, nullptr);
    return ZwOpenKey(key, access, &oa);
  }
  static NTSTATUS create(HANDLE* key, const std::u16string& path,
                         ACCESS_MASK access = KEY_ALL_ACCESS, ULONG* disposition = nullptr,
                         ULONG options = REG_OPTION_NON_VOLATILE, HANDLE root = nullptr) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(key, access, &oa, 0, nullptr, options, disposition);
  }
  // Takes data by value, so the buffer lives for the whole call.
  static NTSTATUS set(HANDLE key, const std::u16string& name, ULONG type,
                      std::vector<uint8_t> data) {
    UNICODE_STRING value_name = counted(name);
    return ZwSetValueKey(key, &value_name, 0, type, data.data(), ULONG(data.size()));
  }
  // Stores the value in host byte order; the length test expects 44 33 22 11 for 0x11223344, which
  // assumes a little-endian host.
  static NTSTATUS set_dword(HANDLE key, const std::u16string& name, ULONG value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    return set(key, name, REG_DWORD, data);
  }
  // Passes length, not the buffer size, so the 8 extra 0xEE bytes act as a guard against overruns.
  static Query query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS info,
                     ULONG length) {
    UNICODE_STRING value_name = counted(name);
    Query q{STATUS_SUCCESS, 0xDEAD, std::vector<uint8_t>(length + 8, 0xEE)};
    q.status = ZwQueryValueKey(key, &value_name, info, q.buffer.data(), length, &q.result);
    return q;
  }
  // Reads NameLength in bytes and copies that many bytes from Name. On failure it returns an empty
  // name and leaves the status for the caller. A name that does not fit in 512 bytes would fail
  // the call.
  static std::u16string enumerated_key_name(HANDLE key, ULONG index, NTSTATUS* status) {
    std::vector<uint8_t> buffer(512);
    ULONG result = 0;
    *status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), ULONG(buffer.size()),
                             &result);
    if (!NT_SUCCESS(*status)) return {};
    const ULONG bytes = ulong_at(buffer, offsetof(KEY_BASIC_INFORMATION, NameLength));
    std::u16string name(bytes / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + offsetof(KEY_BASIC_INFORMATION, Name), bytes);
    return name;
  }
  // Counts live pool blocks tagged "Key ". This returns 0 when the tag has never been used, rather
  // than relying on operator[] on a missing entry.
  size_t key_objects() {
    auto usage = kernel.pool().usage_by_tag();
    return usage.count("Key ") ? usage["Key "].blocks : 0;
  }
};

using RegistryDeathTest = RegistryTest;

// Covers disposition, distinct handles, path errors, relative creation and freeing of key objects.
TEST_F(RegistryTest, CreateReportsDispositionAndNeedsAnExistingParent) {
  HANDLE base, again, child, missing;
  ULONG disposition = 0;
  ASSERT_EQ(create(&base, kBase, KEY_ALL_ACCESS, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(create(&again, kBase, KEY_READ, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Two opens of one key still yield two different handles.
  EXPECT_NE(base, again);

  // Create makes only the last component, so a missing intermediate key fails the call.
  EXPECT_EQ(create(&missing, kBase + u"\\Missing\\Leaf"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(&missing, kBase + u"\\Missing", KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(&missing, u"\\Registry\\User\\Anyone", KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
  // Without a root handle, a path must start with a backslash. An empty component (two backslashes
  // in a row) is rejected as an invalid name instead.
  EXPECT_EQ(open(&missing, u"Registry\\Machine", KEY_READ), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(open(&missing, kBase + u"\\\\x", KEY_READ), STATUS_OBJECT_NAME_INVALID);

  // Relative to a key handle, which needs KEY_CREATE_SUB_KEY to create.
  ASSERT_EQ(create(&child, u"Child", KEY_ALL_ACCESS, &disposition, 0, base), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_TRUE(registry().key_exists(kBase + u"\\Child"));
  // again was opened with KEY_READ, which lacks KEY_CREATE_SUB_KEY, so the call is denied and no
  // key is made.
  EXPECT_EQ(create(&missing, u"Other", KEY_ALL_ACCESS, nullptr, 0, again), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(registry().key_exists(kBase + u"\\Other"));

  // Three blocks for three open handles, even though base and again name the same key: each open
  // has its own key object.
  EXPECT_EQ(key_objects(), 3u);
  for (HANDLE h : {base, again, child}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(key_objects(), 0u) << "closing the last handle frees the key object";
}

TEST_F(RegistryTest, KeyHandlesLiveInTheCallersProcessUnlessKernelHandles) {
  registry().create_key(kBase);
  kern::Process& user = kernel.create_process("client");
  // Baseline count, because the system process may already hold other handles.
  const size_t system_before = kernel.system_process().handle_count();
  {
    kern::ProcessScope acting_for(user);
    HANDLE mine, kernel_handle;
    // With attributes 0 the handle lands in the user's table; the OBJ_KERNEL_HANDLE open that
    // follows lands in the system process.
    ASSERT_EQ(open(&mine, kBase, KEY_READ, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(open(&kernel_handle, kBase, KEY_READ, nullptr, OBJ_KERNEL_HANDLE), STATUS_SUCCESS);
    EXPECT_EQ(user.handle_count(), 1u);
    EXPECT_EQ(kernel.system_process().handle_count(), system_before + 1);
    ZwClose(mine);
    ZwClose(kernel_handle);
  }
  // Both closes happened inside the scope, so the user's table is empty again.
  EXPECT_EQ(user.handle_count(), 0u);
  kernel.destroy_process(user);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  HANDLE key, same;
  ASSERT_EQ(create(&key, kBase), STATUS_SUCCESS);
  HANDLE mixed;
  ASSERT_EQ(create(&mixed, u"MixedCase", KEY_ALL_ACCESS, nullptr, 0, key), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(mixed, u"Sampling Rate Index", 2), STATUS_SUCCESS);

  // Every component is spelled differently from its stored form and still resolves.
  ASSERT_EQ(open(&same, u"\\REGISTRY\\MACHINE\\software\\ORVANE\\mixedcase", KEY_READ),
            STATUS_SUCCESS);
  const Query q = query(same, u"SAMPLING rate index", KeyValuePartialInformation, 64);
  EXPECT_EQ(q.status, STATUS_SUCCESS);
  EXPECT_EQ(ulong_at(q.buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)), 2u);

  // Writing under another spelling replaces the value and keeps its first spelling.
  ASSERT_EQ(set_dword(mixed, u"SAMPLING RATE INDEX", 3), STATUS_SUCCESS);
  // The value keeps the spelling it was first written with.
  EXPECT_EQ(registry().value_names(kBase + u"\\MixedCase"),
            std::vector<std::u16string>{u"Sampling Rate Index"});
  EXPECT_EQ(registry().dword(kBase + u"\\mixedCASE", u"sampling rate index"), 3u);

  NTSTATUS status;
  // Enumeration reports the stored spelling, not any spelling used in a lookup.
  EXPECT_EQ(enumerated_key_name(key, 0, &status), u"MixedCase");
  std::vector<uint8_t> buffer(512);
  ULONG result = 0;
  ASSERT_EQ(ZwQueryKey(same, KeyNameInformation, buffer.data(), ULONG(buffer.size()), &result),
            STATUS_SUCCESS);
  // KEY_NAME_INFORMATION is a byte count followed by the name at offset 4. The expected path has
  // the root components in upper case and the rest in their creation spelling, although the key
  // was opened by a different spelling.
  const ULONG bytes = ulong_at(buffer, 0);
  std::u16string full(bytes / 2, u'\0');
  std::memcpy(full.data(), buffer.data() + 4, bytes);
  EXPECT_EQ(full, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Orvane\\MixedCase");
  for (HANDLE h : {key, same, mixed}) ZwClose(h);
}

// Each row lists the expected status of every operation for one access mask.
TEST_F(RegistryTest, HandleRightsDecideWhatACallMayDo) {
  const std::u16string leaf = kBase + u"\\Leaf";
  constexpr NTSTATUS ok = STATUS_SUCCESS;
  constexpr NTSTATUS denied = STATUS_ACCESS_DENIED;
  struct Case {
    const char* name;
    ACCESS_MASK access;
    NTSTATUS query, set, enumerate, create_subkey, remove;
  } cases[] = {
      {"KEY_READ", KEY_READ, ok, denied, ok, denied, denied},
      {"GENERIC_READ", GENERIC_READ, ok, denied, ok, denied, denied},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ok, denied, denied, denied, denied},
      {"KEY_WRITE", KEY_WRITE, denied, ok, denied, ok, denied},
      {"KEY_SET_VALUE", KEY_SET_VALUE, denied, ok, denied, denied, denied},
      {"DELETE", DELETE, denied, denied, denied, denied, ok},
      {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ok, ok, ok, ok, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the leaf and V=1 on each row: an earlier row may have changed V, and the DELETE row
    // removes the leaf, which this control-side call brings back.
    registry().set_dword(leaf, u"V", 1);
    HANDLE key, sub;
    ASSERT_EQ(open(&key, leaf, c.access), STATUS_SUCCESS);
    EXPECT_EQ(query(key, u"V", KeyValuePartialInformation, 64).status, c.query);
    EXPECT_EQ(set_dword(key, u"V", 2), c.set);
    EXPECT_EQ(registry().dword(leaf, u"V"), c.set == ok ? 2u : 1u);
    UNICODE_STRING v = RTL_CONSTANT_STRING(u"V");
    // Deleting a value needs the same right as setting one, so the expected status is the set
    // column.
    EXPECT_EQ(ZwDeleteValueKey(key, &v), c.set);
    NTSTATUS status;
    enumerated_key_name(key, 0, &status);
    // The leaf has no subkeys, so an allowed enumeration at index 0 ends with
    // STATUS_NO_MORE_ENTRIES rather than success.
    EXPECT_EQ(status, c.enumerate == ok ? STATUS_NO_MORE_ENTRIES : denied);
    EXPECT_EQ(create(&sub, u"Sub", KEY_READ, nullptr, 0, key), c.create_subkey);
    // Sub must be removed again, or the leaf would still have a subkey and ZwDeleteKey would fail
    // with STATUS_CANNOT_DELETE.
    if (c.create_subkey == ok) {
      ZwClose(sub);
      registry().delete_key(leaf + u"\\Sub");
    }
    EXPECT_EQ(ZwDeleteKey(key), c.remove);
    // The leaf is gone only in rows whose delete succeeded.
    EXPECT_EQ(registry().key_exists(leaf), c.remove != ok);
    ZwClose(key);
  }
}

TEST_F(RegistryTest, QueriesFollowTheLengthRules) {
  HANDLE key;
  ASSERT_EQ(create(&key, kBase), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(key, u"Abc", 0x11223344), STATUS_SUCCESS);

  // Partial information: 12 fixed bytes, then the data.
  struct Case {
    // Buffer length passed to the query.
    ULONG length;
    NTSTATUS status;
    // Leading data bytes expected in the buffer; the rest must keep 0xEE.
    size_t data_bytes_written;
  } cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0}, {11, STATUS_BUFFER_TOO_SMALL, 0},
      {12, STATUS_BUFFER_OVERFLOW, 0}, {14, STATUS_BUFFER_OVERFLOW, 2},
      {16, STATUS_SUCCESS, 4},         {64, STATUS_SUCCESS, 4},
  };
  // Below 12 bytes the header does not fit and the call writes nothing. From 12 to 15 bytes it
  // returns overflow with the header and as many data bytes as fit (14 leaves 2). From 16 bytes up
  // it succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Query q = query(key, u"Abc", KeyValuePartialInformation, c.length);
    EXPECT_EQ(q.status, c.status);
    // ResultLength is always the full need, 12 + 4 = 16, even when the buffer is too small.
    EXPECT_EQ(q.result, 16u);
    if (c.status == STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(q.buffer, std::vector<uint8_t>(q.buffer.size(), 0xEE)) << "nothing written";
      continue;
    }
    // In the overflow cases the header is still written completely.
    EXPECT_EQ(ulong_at(q.buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), REG_DWORD);
    EXPECT_EQ(ulong_at(q.buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 4u);
    const uint8_t data[4] = {0x44, 0x33, 0x22, 0x11};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(q.buffer[12 + i], i < c.data_bytes_written ? data[i] : 0xEE) << i;
  }

  // Basic: 12 + name. Full: the data start 4-byte aligned after the name (20 + 6 -> 28).
  EXPECT_EQ(query(key, u"Abc", KeyValueBasicInformation, 0).result, 18u);
  // The 20-byte fixed part holds the header but not the name. The call overflows, yet still
  // reports 32 (28 + 4 data bytes) and fills NameLength and DataLength.
  const Query full = query(key, u"Abc", KeyValueFullInformation, 20);
  EXPECT_EQ(full.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(full.result, 32u);
  EXPECT_EQ(ulong_at(full.buffer, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), 6u);
  EXPECT_EQ(ulong_at(full.buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), 4u);
  // 32 bytes is exactly the reported need, so this call succeeds.
  const Query whole = query(key, u"Abc", KeyValueFullInformation, 32);
  EXPECT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(ulong_at(whole.buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 28u);
  EXPECT_EQ(ulong_at(whole.buffer, 28), 0x11223344u);

  // An unknown value name fails lookup whatever the buffer length.
  EXPECT_EQ(query(key, u"Missing", KeyValuePartialInformation, 64).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(RegistryTest, StringValuesAreUtf16AndKeepTheirTerminator) {
  // Non-ASCII units check that every UTF-16 unit is stored and returned unchanged.
  const std::u16string text = u"Varnisk (2) MIDI Port \u00e9\u20ac";
  std::vector<uint8_t> written = utf16_bytes(text);
  // kBase is not created first in this test, yet the write succeeds.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kBase.c_str(), u"FriendlyName", REG_SZ,
                                  written.data(), ULONG(written.size())),
            STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(open(&key, kBase, KEY_READ), STATUS_SUCCESS);
  const Query q = query(key, u"FriendlyName", KeyValuePartialInformation, 256);
  ASSERT_EQ(q.status, STATUS_SUCCESS);
  const ULONG length = ulong_at(q.buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength));
  // DataLength counts the terminator: (length + 1) * 2 bytes.
  EXPECT_EQ(length, (text.size() + 1) * 2);
  EXPECT_EQ(std::vector<uint8_t>(q.buffer.begin() + 12, q.buffer.begin() + 12 + length), written);
  // The control-side reader drops the terminator that was stored.
  EXPECT_EQ(registry().string(kBase, u"FriendlyName"), text);

  // The control side stores strings the way drivers write them.
  registry().set_string(kBase, u"Class", u"MEDIA");
  // "MEDIA" is stored as 5 units plus a terminator, 12 bytes, after the 12-byte header. A
  // zero-length buffer still gets the full need back.
  EXPECT_EQ(query(key, u"Class", KeyValuePartialInformation, 0).result, 12u + 12u);
  ZwClose(key);
}

TEST_F(RegistryTest, EnumerationListsSubkeysByNameAndValuesInCreationOrder) {
  HANDLE key;
  ASSERT_EQ(create(&key, kBase), STATUS_SUCCESS);
  // Created out of order and in mixed case, so the test can tell sorting from creation order.
  for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"})
    registry().create_key(kBase + u"\\" + name);
  // 0 is STATUS_SUCCESS.
  for (const char16_t* name : {u"Zulu", u"alpha", u"Mike"}) ASSERT_EQ(set_dword(key, name, 1), 0);

  std::vector<std::u16string> keys;
  NTSTATUS status;
  // Stops at the first failure; the status after the loop shows how it ended.
  for (ULONG i = 0;; ++i) {
    std::u16string name = enumerated_key_name(key, i, &status);
    if (status != STATUS_SUCCESS) break;
    keys.push_back(name);
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  // Sorted ignoring case. Plain code-unit order would put "GAMMA" before "beta".
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));

  std::vector<std::u16string> values;
  for (ULONG i = 0;; ++i) {
    std::vector<uint8_t> buffer(256);
    ULONG result;
    status = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer.data(),
                                 ULONG(buffer.size()), &result);
    if (status != STATUS_SUCCESS) break;
    // In KEY_VALUE_BASIC_INFORMATION, NameLength sits at offset 8 and the name starts at 12.
    std::u16string name(ulong_at(buffer, 8) / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + 12, name.size() * 2);
    values.push_back(name);
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  // Values keep their write order, and the value "alpha" does not clash with the subkey "Alpha".
  EXPECT_EQ(values, (std::vector<std::u16string>{u"Zulu", u"alpha", u"Mike"}));

  std::vector<uint8_t> info(64);
  ULONG result;
  ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, info.data(), ULONG(info.size()), &result),
            STATUS_SUCCESS);
  // 44 bytes is the fixed part alone, since the key has no class name.
  EXPECT_EQ(result, 44u);
  EXPECT_EQ(ulong_at(info, offsetof(KEY_FULL_INFORMATION, SubKeys)), 3u);
  EXPECT_EQ(ulong_at(info, offsetof(KEY_FULL_INFORMATION, MaxNameLen)), 10u);  // "Alpha", "GAMMA"
  EXPECT_EQ(ulong_at(info, offsetof(KEY_FULL_INFORMATION, Values)), 3u);
  // Every value here is a 4-byte DWORD.
  EXPECT_EQ(ulong_at(info, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen)), 4u);
  ZwClose(key);
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  HANDLE parent, leaf, other;
  ASSERT_EQ(create(&parent, kBase), STATUS_SUCCESS);
  ASSERT_EQ(create(&leaf, u"Leaf", KEY_ALL_ACCESS, nullptr, 0, parent), STATUS_SUCCESS);
  ASSERT_EQ(open(&other, kBase + u"\\Leaf", KEY_READ), STATUS_SUCCESS);
  ASSERT_EQ(set_dword(leaf, u"Gone", 1), STATUS_SUCCESS);

  // The delete uses a spelling that differs only in case.
  UNICODE_STRING gone = RTL_CONSTANT_STRING(u"GONE");
  EXPECT_EQ(ZwDeleteValueKey(leaf, &gone), STATUS_SUCCESS);
  // A second delete of the same name finds nothing.
  EXPECT_EQ(ZwDeleteValueKey(leaf, &gone), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(query(leaf, u"Gone", KeyValuePartialInformation, 64).status,
            STATUS_OBJECT_NAME_NOT_FOUND);

  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "it still has a subkey";
  EXPECT_EQ(ZwDeleteKey(leaf), STATUS_SUCCESS);
  // other was opened separately, yet after the delete through leaf, every call through it fails
  // with STATUS_KEY_DELETED.
  EXPECT_EQ(query(other, u"Gone", KeyValuePartialInformation, 64).status, STATUS_KEY_DELETED);
  EXPECT_EQ(set_dword(leaf, u"Late", 1), STATUS_KEY_DELETED);
  HANDLE reopened;
  // The name is gone from the tree even though handles to the key remain open.
  EXPECT_EQ(open(&reopened, kBase + u"\\Leaf", KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
  // With its only subkey deleted, the parent can now go, even while handles to the deleted leaf
  // are still open.
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
  // Handles to deleted keys still have to be closed to free their key objects.
  for (HANDLE h : {parent, leaf, other}) ZwClose(h);
}

TEST_F(RegistryTest, ServiceKeyAndRtlShortcuts) {
  // Returns the full path of the new service key, which gets a Parameters subkey.
  const std::u16string path = registry().create_service_key("OrvaneFirewire");
  EXPECT_EQ(path, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OrvaneFirewire");
  EXPECT_TRUE(registry().key_exists(path + u"\\Parameters"));
  EXPECT_TRUE(registry().subkey_names(path) == std::vector<std::u16string>{u"Parameters"});

  // RTL_REGISTRY_SERVICES resolves the name below the Services key, ignoring case.
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"orvanefirewire")),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(path.c_str())),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"Nobody")),
            STATUS_OBJECT_NAME_NOT_FOUND);

  ULONG rate = 4;
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"OrvaneFirewire", u"Sampling Rate Index",
                                  REG_DWORD, &rate, sizeof rate),
            STATUS_SUCCESS);
  EXPECT_EQ(registry().dword(path, u"Sampling Rate Index"), 4u);

  // Creating makes the last component only.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OrvaneFirewire\\A")),
            STATUS_SUCCESS);
  EXPECT_TRUE(registry().key_exists(path + u"\\A"));
  // B is missing, so C cannot be made below it.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OrvaneFirewire\\B\\C")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key_objects(), 0u) << "the shortcuts close their handles";
}

TEST_F(RegistryTest, InjectedReadFailuresHitOnlyTheNamedValueAndRunOut) {
  const std::u16string path = registry().create_service_key("OrvaneFirewire");
  registry().set_dword(path, u"Operation Mode", 1);
  registry().set_dword(path, u"Buffer Size In Samples", 512);
  HANDLE key;
  ASSERT_EQ(open(&key, path, KEY_READ), STATUS_SUCCESS);

  // The value name is matched ignoring case, and the count of 2 makes the next two reads of that
  // value fail.
  registry().fail_value_reads(u"operation mode", STATUS_INSUFFICIENT_RESOURCES, 2);
  EXPECT_EQ(query(key, u"Operation Mode", KeyValuePartialInformation, 64).status,
            STATUS_INSUFFICIENT_RESOURCES);
  // Reads of other values neither fail nor use up the count.
  EXPECT_EQ(query(key, u"Buffer Size In Samples", KeyValuePartialInformation, 64).status,
            STATUS_SUCCESS);
  EXPECT_EQ(query(key, u"Operation Mode", KeyValuePartialInformation, 64).status,
            STATUS_INSUFFICIENT_RESOURCES);
  // After two failures the injection has run out.
  EXPECT_EQ(query(key, u"Operation Mode", KeyValuePartialInformation, 64).status, STATUS_SUCCESS);

  // With no count given, every read of the value fails until the failures are cleared.
  registry().fail_value_reads(u"Operation Mode", STATUS_UNSUCCESSFUL);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(query(key, u"Operation Mode", KeyValuePartialInformation, 64).status,
              STATUS_UNSUCCESSFUL);
  registry().clear_read_failures();
  EXPECT_EQ(query(key, u"Operation Mode", KeyValuePartialInformation, 64).status, STATUS_SUCCESS);
  ZwClose(key);
}

TEST_F(RegistryTest, AnInjectedWriteFailureHitsOnlyTheNthWriteAndWritesNothing) {
  const std::u16string path = registry().create_service_key("OrvaneFirewire");
  HANDLE key;
  ASSERT_EQ(open(&key, path, KEY_ALL_ACCESS), STATUS_SUCCESS);
  // Arms a failure for the second value write from now on, counting calls and not value names.
  registry().fail_value_write(2, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(set_dword(key, u"A", 1), STATUS_SUCCESS);
  // Nothing is stored: the later read of B returns 4, from the retry.
  EXPECT_EQ(set_dword(key, u"B", 2), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(set_dword(key, u"C", 3), STATUS_SUCCESS);
  EXPECT_EQ(set_dword(key, u"B", 4), STATUS_SUCCESS);
  EXPECT_EQ(registry().dword(path, u"A"), 1u);
  EXPECT_EQ(registry().dword(path, u"C"), 3u);
  EXPECT_EQ(registry().dword(path, u"B"), 4u);

  // Disarmed before it came: every write goes through.
  registry().fail_value_write(1, STATUS_UNSUCCESSFUL);
  // The newer call replaces the pending one, and 0 arms no failing write.
  registry().fail_value_write(0, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(set_dword(key, u"A", 5), STATUS_SUCCESS);
  EXPECT_EQ(registry().dword(path, u"A"), 5u);
  ZwClose(key);
}

TEST_F(RegistryDeathTest, RegistryCallsAtDispatchLevelAreVerifierStops) {
  // The threadsafe style re-executes the test binary for each death statement instead of a plain
  // fork, the gtest choice when the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  registry().create_key(kBase);
  HANDLE key;
  ASSERT_EQ(open(&key, kBase, KEY_ALL_ACCESS), STATUS_SUCCESS);
  // The IRQL is raised only inside the child process, which must abort with a verifier stop that
  // names the routine and IRQL 2.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE again;
        open(&again, kBase, KEY_READ);
      },
      "VERIFIER STOP: ZwOpenKey at IRQL 2");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        set_dword(key, u"x", 1);
      },
      "VERIFIER STOP: ZwSetValueKey at IRQL 2");
  ZwClose(key);
}

// ---- persistence
// ----------------------------------------------------------------------------------

class RegistryFileTest : public ::testing::Test {
 protected:
  // The file name includes the process id and the test name, so concurrent runs and separate tests
  // never share a file. Any leftover file is removed before the test starts.
  void SetUp() override {
    file_ = ::testing::TempDir() + "registry_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::remove(file_.c_str());
  }
  void TearDown() override { std::remove(file_.c_str()); }
  // Sets only the registry file; every other option keeps its default.
  kern::KernelOptions options() const {
    kern::KernelOptions o;
    o.registry_file = file_;
    return o;
  }
  // Returns an empty string when the file does not exist.
  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
  }
  // A negative interval is relative time in 100 ns units, so sleep_ms(1000) passes -10,000,000.
  static void sleep_ms(int64_t ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  std::string file_;
};

TEST_F(RegistryFileTest, EveryValueSurvivesSaveAndANewKernelExactly) {
  // The key name mixes brackets, a percent sign and a non-ASCII unit, characters the file format
  // also uses, such as the bracketed key header.
  const std::u16string odd_key = kBase + u"\\Odd [Key] %\u00e9";
  struct Stored {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
  };
  // Covers odd lengths, a missing terminator, a short DWORD, a type outside the standard set, an
  // empty name and a newline in a name. Every one must come back byte for byte.
  const std::vector<Stored> values = {
      {u"Sampling Rate Index", REG_DWORD, {2, 0, 0, 0}},
      {u"DisplayName", REG_SZ, utf16_bytes(u"Orvane \"Kova\" 100% [x]\u00e9\u20ac")},
      {u"ImagePath", REG_EXPAND_SZ, utf16_bytes(u"%SystemRoot%\\drivers\\x.sys")},
      {u"CompatibleIDs", REG_MULTI_SZ, utf16_bytes(std::u16string(u"A\0B\0", 4))},
      {u"Blob", REG_BINARY, {0x00, 0xFF, 0x25, 0x22, 0x0A, 0x0D, 0x5B}},
      {u"Nothing", REG_NONE, {}},
      {u"Unterminated", REG_SZ, utf16_bytes(u"ab", false)},
      {u"Odd length", REG_SZ, {0x41}},
      {u"Short dword", REG_DWORD, {1, 2}},
      {u"Type of our own", 0x12345678, {9}},
      {u"", REG_SZ, utf16_bytes(u"default")},
      {u"We%ird \"name\" [x]\n\u00e9", REG_BINARY, {1}},
  };
  {
    // The first kernel lives in its own block, so it is fully destroyed before the second one
    // reads the file.
    kern::Kernel first(options());
    kern::ThreadScope scope(first, "first");
    HANDLE key, temporary;
    UNICODE_STRING name = counted(odd_key);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    first.registry().create_key(kBase);
    // kBase was made just above, because create needs an existing parent.
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    for (const Stored& v : values) {
      UNICODE_STRING value_name = counted(v.name);
      ASSERT_EQ(ZwSetValueKey(key, &value_name, 0, v.type, const_cast<uint8_t*>(v.data.data()),
                              ULONG(v.data.size())),
                STATUS_SUCCESS);
    }
    first.registry().create_key(kBase + u"\\Empty");
    // A volatile child, which must not appear after reloading.
    UNICODE_STRING volatile_name = RTL_CONSTANT_STRING(u"Volatile");
    InitializeObjectAttributes(&oa, &volatile_name, OBJ_KERNEL_HANDLE, key, nullptr);
    ASSERT_EQ(
        ZwCreateKey(&temporary, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, nullptr),
        STATUS_SUCCESS);
    ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);  // writes the file
    ZwClose(key);
    ZwClose(temporary);
  }
  // A new kernel on the same file loads the saved state.
  kern::Kernel second(options());
  kern::ThreadScope scope(second, "second");
  kern::Registry& registry = second.registry();
  std::vector<std::u16string> names;
  for (const Stored& v : values) {
    SCOPED_TRACE(narrow(v.name));
    names.push_back(v.name);
    const auto loaded = registry.value(odd_key, v.name);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->type, v.type);
    EXPECT_EQ(loaded->data, v.data);
  }
  EXPECT_EQ(registry.value_names(odd_key), names) << "creation order survives";
  EXPECT_TRUE(registry.key_exists(kBase + u"\\Empty"));
  EXPECT_FALSE(registry.key_exists(odd_key + u"\\Volatile"));
}

TEST_F(RegistryFileTest, SaveNeedsAFileAndSetPersistentChoosesIt) {
  kern::Kernel kernel;
  kern::ThreadScope scope(kernel, "test");
  // A default kernel has no file configured, so save reports failure.
  EXPECT_FALSE(kernel.registry().save());
  // Chooses the file that later saves write to.
  kernel.registry().set_persistent(file_);
  kernel.registry().set_dword(kBase, u"Operation Mode", 3);
  ASSERT_TRUE(kernel.registry().save());

  kern::Kernel next(options());
  // The new kernel loads the file on construction; the lookup spells the value name differently.
  EXPECT_EQ(next.registry().dword(kBase, u"operation mode"), 3u);
}

TEST_F(RegistryFileTest, AMalformedOrUnreadableFileFailsTheBootAndIsLeftAsItWas) {
  const std::string broken = "; comment\n[\\REGISTRY\\MACHINE\\X]\n\"v\"=dword:12\n";
  std::ofstream(file_) << broken;
  // Construction must throw RegistryFileError; reaching the next line means it started.
  try {
    kern::Kernel kernel(options());
    ADD_FAILURE() << "the kernel started with a broken registry file";
  } catch (const kern::RegistryFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file_ + " line 3"), std::string::npos) << e.what();
  }
  EXPECT_EQ(file_text(), broken) << "never replaced by an empty store";

  // A file that is there but cannot be read is not "no settings yet" either.
  std::remove(file_.c_str());
  // A directory at the file's path means the path exists but cannot be read as a file.
  ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
  try {
    kern::Kernel kernel(options());
    ADD_FAILURE() << "the kernel started with an unreadable registry file";
  } catch (const kern::RegistryFileError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read registry file " + file_), std::string::npos)
        << e.what();
  }
  rmdir(file_.c_str());
}

TEST_F(RegistryFileTest, AChangeReachesTheFileAFewSecondsOfMachineTimeLaterAndAtTeardown) {
  {
    kern::Kernel kernel(options());
    kern::ThreadScope scope(kernel, "test");
    kernel.registry().set_dword(kBase, u"Operation Mode", 3);
    // One second after the change nothing is written yet. After six seconds in all the flush has
    // run, so the delay lies between the two.
    sleep_ms(1000);
    EXPECT_EQ(file_text(), "") << "written lazily, not on every change";
    sleep_ms(5000);
    EXPECT_NE(file_text().find("\"Operation Mode\"=dword:00000003"), std::string::npos)
        << file_text();

    // A killed machine keeps what was set a few seconds before; a later change arms the next
    // flush, through the kernel's own calls as well.
    ULONG mode = 4;
    // A change made through the Rtl call also arms the next flush.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kBase.c_str(), u"Operation Mode",
                                    REG_DWORD, &mode, sizeof mode),
              STATUS_SUCCESS);
    sleep_ms(6000);
    EXPECT_NE(file_text().find("\"Operation Mode\"=dword:00000004"), std::string::npos);

    // What is set at the very end is written at teardown.
    kernel.registry().set_dword(kBase, u"Buffer Size In Samples", 256);
  }
  // The value set just before teardown is read back here, so destruction wrote it.
  kern::Kernel next(options());
  EXPECT_EQ(next.registry().dword(kBase, u"operation mode"), 4u);
  EXPECT_EQ(next.registry().dword(kBase, u"Buffer Size In Samples"), 256u);
}

TEST_F(RegistryFileTest, AFileThatCannotBeWrittenIsReportedOnceNamingIt) {
  // The parent directory does not exist, so every write of this file fails.
  const std::string unwritable = file_ + ".missing/registry.txt";
  std::vector<std::string> reports;
  kern::KernelOptions o;
  o.registry_file = unwritable;
  // Collects every write-failure report instead of letting it go elsewhere.
  o.registry_write_failed = [&](const std::string& message) { reports.push_back(message); };
  {
    kern::Kernel kernel(o);
    kern::ThreadScope scope(kernel, "test");
    kernel.registry().set_dword(kBase, u"Operation Mode", 3);
    sleep_ms(6000);  // the lazy flush fails
    UNICODE_STRING name = counted(kBase);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    // An explicit flush also fails and returns STATUS_UNSUCCESSFUL. Together with the lazy flush
    // and teardown, that makes three failed writes in a row.
    EXPECT_EQ(ZwFlushKey(key), STATUS_UNSUCCESSFUL);
    ZwClose(key);
  }  // and so does the write at teardown
  ASSERT_EQ(reports.size(), 1u) << "one report per run of failures";
  EXPECT_NE(reports[0].find("cannot write registry file " + unwritable + ": "), std::string::npos)
      << reports[0];
}

}  // namespace
