// Counted strings: capacity and terminator rules, comparison, conversions and their pool use.
#include <gtest/gtest.h>

#include <string>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "kernel/wdm.h"

namespace {

// Length counts bytes, so it is halved to get code units, and only the counted part is read. Any
// terminator or 'x' fill after it is ignored. For example, Length 8 gives four characters.
std::u16string text_of(const UNICODE_STRING& s) {
  return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// A UNICODE_STRING over a buffer of `capacity` bytes prefilled with 'x', to see what is written.
struct Buffer {
  // Storage holds capacity / 2 + 1 units, so the unit just past a full buffer can still be read;
  // capacity 5 gives 3 units. The initial text is copied in and the rest stays 'x'. Length is the
  // initial text in bytes and MaximumLength is the capacity.
  explicit Buffer(USHORT capacity, std::u16string_view initial = u"")
      : storage(capacity / sizeof(WCHAR) + 1, u'x') {
    initial.copy(storage.data(), initial.size());
    string = UNICODE_STRING{USHORT(initial.size() * sizeof(WCHAR)), capacity, storage.data()};
  }
  // Reads the unit right after the counted text. The fill is 'x', so a 0 there can only have been
  // written by the call under test.
  bool terminated() const { return storage[string.Length / sizeof(WCHAR)] == 0; }
  std::u16string storage;
  UNICODE_STRING string;
};

// The terminator counts only towards MaximumLength: u"Kova" is 8 bytes, or 10 with its terminator,
// and "Kova" is 4 and 5. RtlInitUnicodeString sizes u"Orvane" the same way (12 and 14). A null
// source gives an empty string with a null Buffer.
TEST(StringTest, ConstantAndInitialisedStringsCountBytesWithoutTheTerminator) {
  UNICODE_STRING constant = RTL_CONSTANT_STRING(u"Kova");
  EXPECT_EQ(constant.Length, 8);
  EXPECT_EQ(constant.MaximumLength, 10);
  ANSI_STRING narrow = RTL_CONSTANT_STRING("Kova");
  EXPECT_EQ(narrow.Length, 4);
  EXPECT_EQ(narrow.MaximumLength, 5);

  UNICODE_STRING init;
  RtlInitUnicodeString(&init, u"Orvane");
  EXPECT_EQ(init.Length, 12);
  EXPECT_EQ(init.MaximumLength, 14);
  RtlInitUnicodeString(&init, nullptr);
  EXPECT_EQ(init.Length, 0);
  EXPECT_EQ(init.MaximumLength, 0);
  EXPECT_EQ(init.Buffer, nullptr);
}

// The copy takes as many bytes as the capacity allows. At capacity 5 only whole characters fit, so
// "Qu" is copied. At 10 the 8 text bytes and a 2-byte terminator fit; at 8 the text fits but the
// terminator does not.
TEST(StringTest, CopyTruncatesToCapacityAndTerminatesOnlyWhenThereIsRoom) {
  struct Case {
    USHORT capacity;
    std::u16string expected;
    bool terminated;
  } cases[] = {{20, u"Quel", true}, {10, u"Quel", true}, {8, u"Quel", false}, {5, u"Qu", false}};
  UNICODE_STRING source = RTL_CONSTANT_STRING(u"Quel");
  for (const Case& c : cases) {
    // Tags each failure with the capacity of the case that failed.
    SCOPED_TRACE(c.capacity);
    Buffer destination(c.capacity);
    RtlCopyUnicodeString(&destination.string, &source);
    EXPECT_EQ(text_of(destination.string), c.expected);
    EXPECT_EQ(destination.terminated(), c.terminated);
  }
}

// "MIDI " is 10 bytes and "Port" 8, so 18 bytes are needed. With 16 the append returns
// STATUS_BUFFER_TOO_SMALL and leaves the text as it was instead of adding part of the tail.
TEST(StringTest, AppendFailsWholeWhenTheResultDoesNotFit) {
  UNICODE_STRING tail = RTL_CONSTANT_STRING(u"Port");
  struct Case {
    USHORT capacity;
    NTSTATUS status;
    std::u16string expected;
    bool terminated;
  } cases[] = {
      {20, STATUS_SUCCESS, u"MIDI Port", true},
      {18, STATUS_SUCCESS, u"MIDI Port", false},  // exact fit, no room for the terminator
      {16, STATUS_BUFFER_TOO_SMALL, u"MIDI ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Buffer a(c.capacity, u"MIDI ");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&a.string, &tail), c.status);
    EXPECT_EQ(text_of(a.string), c.expected);
    // The terminator is checked only on success; a failed append leaves the 'x' fill after "MIDI "
    // untouched.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(a.terminated(), c.terminated);
    }
    // A fresh buffer is used because the first one was changed. The form taking a terminated
    // source must give the same status and text.
    Buffer b(c.capacity, u"MIDI ");
    EXPECT_EQ(RtlAppendUnicodeToString(&b.string, u"Port"), c.status);
    EXPECT_EQ(text_of(b.string), c.expected);
  }
}

// The first differing code unit decides: 'o' > 'O', so "Kova" > "KOVA" when case counts. A prefix
// sorts before the longer string. Folding goes to upper case, so '_' (0x5F) sorts after 'A'
// (0x41).
TEST(StringTest, CompareOrdersByCodeUnitThenLengthAndFoldsCaseOnRequest) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool case_insensitive;
    int sign;
  } cases[] = {
      {u"Kova", u"Kova", false, 0}, {u"Kova", u"KOVA", false, 1}, {u"Kova", u"KOVA", true, 0},
      {u"Kov", u"Kova", true, -1},  {u"Kovb", u"Kova", false, 1}, {u"", u"", false, 0},
      {u"_", u"a", true, 1},  // folding goes to upper case: '_' sorts after 'A'
  };
  for (const Case& c : cases) {
    // Each char16_t is cast to char, which is enough for these ASCII labels.
    SCOPED_TRACE(std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a)) + " vs " +
                 std::string(c.b, c.b + std::char_traits<char16_t>::length(c.b)));
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    const LONG result = RtlCompareUnicodeString(&a, &b, BOOLEAN(c.case_insensitive));
    // Only the sign of the result matters; (result > 0) - (result < 0) maps it to -1, 0 or 1.
    // Equality must agree with a zero comparison result.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, BOOLEAN(c.case_insensitive)) != 0, c.sign == 0);
  }
}

// Base 0 formats as decimal, and hex digits come out upper case. "1234" needs 8 bytes plus 2 for
// the terminator, so capacity 10 succeeds and 8 gives STATUS_BUFFER_OVERFLOW. Base 7 is rejected
// with STATUS_INVALID_PARAMETER.
TEST(StringTest, IntegerToUnicodeStringFormatsEachBaseAndNeedsRoomForTheTerminator) {
  struct Case {
    ULONG value;
    ULONG base;
    USHORT capacity;
    NTSTATUS status;
    std::u16string expected;
  } cases[] = {
      {1234, 0, 32, STATUS_SUCCESS, u"1234"},
      {0, 10, 32, STATUS_SUCCESS, u"0"},
      {0xBEEF, 16, 32, STATUS_SUCCESS, u"BEEF"},
      {8, 8, 32, STATUS_SUCCESS, u"10"},
      {5, 2, 32, STATUS_SUCCESS, u"101"},
      {4294967295u, 10, 32, STATUS_SUCCESS, u"4294967295"},
      {1234, 10, 10, STATUS_SUCCESS, u"1234"},
      {1234, 10, 8, STATUS_BUFFER_OVERFLOW, u""},
      {1234, 7, 32, STATUS_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    Buffer out(c.capacity);
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &out.string), c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(text_of(out.string), c.expected);
      // Unlike copy and append, a successful format must always write the terminator.
      EXPECT_TRUE(out.terminated());
    }
  }
}

// Each test gets a fresh Kernel. The ThreadScope is declared after it, so the scope is built after
// the kernel and torn down before it.
class StringPoolTest : public ::testing::Test {
 protected:
  kern::Kernel kernel;
  kern::ThreadScope scope{kernel, "test"};
  size_t string_blocks() {
    auto usage = kernel.pool().usage_by_tag();
    // Reports 0 when no block under "Strg" has been counted.
    return usage.count("Strg") ? usage["Strg"].blocks : 0;
  }
};

// With Allocate TRUE the buffer comes from pool, and MaximumLength is Length + 2 to hold the
// terminator. Byte 0xE9 maps to U+00E9, and each conversion adds one "Strg" block. Freeing both
// conversions returns both blocks and nulls Buffer.
TEST_F(StringPoolTest, ConversionsMapLatin1AndAllocatedBuffersGoBackToThePool) {
  ANSI_STRING ansi = RTL_CONSTANT_STRING("Caf\xe9 1");
  UNICODE_STRING wide{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(text_of(wide), u"Caf\u00e9 1");
  EXPECT_EQ(wide.MaximumLength, wide.Length + 2);
  EXPECT_EQ(wide.Buffer[wide.Length / 2], 0);
  EXPECT_EQ(string_blocks(), 1u);

  // U+20AC has no single-byte form here, so it becomes '?'.
  UNICODE_STRING mixed = RTL_CONSTANT_STRING(u"\u00e9\u20ac!");  // the euro sign is not Latin-1
  ANSI_STRING narrow{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &mixed, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(narrow.Buffer, narrow.Length), "\xe9?!");
  EXPECT_EQ(narrow.Buffer[narrow.Length], 0);
  EXPECT_EQ(string_blocks(), 2u);

  RtlFreeUnicodeString(&wide);
  RtlFreeAnsiString(&narrow);
  EXPECT_EQ(wide.Buffer, nullptr);
  EXPECT_EQ(string_blocks(), 0u);
}

TEST_F(StringPoolTest, ConversionsIntoCallerBuffersReportOverflow) {
  ANSI_STRING ansi = RTL_CONSTANT_STRING("Tamberlo");
  // "Tamberlo" is 8 characters: 16 bytes, plus 2 for the terminator. The 16-byte buffer below is
  // rejected with STATUS_BUFFER_OVERFLOW.
  Buffer exact(18);  // 8 characters and the terminator
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact.string, &ansi, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(text_of(exact.string), u"Tamberlo");
  Buffer short_by_terminator(16);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&short_by_terminator.string, &ansi, FALSE),
            STATUS_BUFFER_OVERFLOW);

  // To ANSI, what fits is converted and terminated, and the status says it was cut.
  UNICODE_STRING wide = RTL_CONSTANT_STRING(u"Varnisk");
  char storage[5] = {'x', 'x', 'x', 'x', 'x'};
  ANSI_STRING narrow{0, sizeof storage, storage};
  // Five bytes hold four characters and the terminator, giving "Varn" with STATUS_BUFFER_OVERFLOW.
  // Caller buffers take no pool blocks.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(narrow.Buffer, narrow.Length), "Varn");
  EXPECT_EQ(storage[4], 0);
  EXPECT_EQ(string_blocks(), 0u);
}

TEST_F(StringPoolTest, AllocationFailureIsNoMemory) {
  // Makes allocations under the RTL string tag fail. The conversion must then report
  // STATUS_NO_MEMORY and leave Buffer null.
  kernel.pool().fail_tag(kRtlStringPoolTag, true);
  ANSI_STRING ansi = RTL_CONSTANT_STRING("x");
  UNICODE_STRING wide{};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
  EXPECT_EQ(wide.Buffer, nullptr);
}

}  // namespace
