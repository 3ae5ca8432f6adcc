// kit::UnicodeString: owned UTF-16 text in the kit's pool.
#include <gmock/gmock.h>

#include "kernel/emu/Pool.h"
#include "kit/PoolObject.h"
#include "kit/UnicodeString.h"
#include "kit_test.h"

namespace kit_test {
namespace {

using KitStringTest = KitTest;

// The text is built from exactly length() characters, so comparisons do not rely on the
// terminator.
std::u16string text_of(const kit::UnicodeString& s) {
  return std::u16string(s.c_str(), s.length());
}

TEST_F(KitStringTest, FormatProducesUtf16) {
  struct Case {
    kit::UnicodeString formatted;
    std::u16string expected;
  };
  // "%03d" with 1234 shows that the width is a minimum and never truncates. The 0xE9 byte shows
  // Latin-1 widening to U+00E9, and the empty case must still succeed.
  const Case cases[] = {
      {kit::UnicodeString::format("%s%d", "Orvane Firewire", 0), u"Orvane Firewire0"},
      {kit::UnicodeString::format("%016llX", 0x0001020304050607ull), u"0001020304050607"},
      {kit::UnicodeString::format("%016llx", 0x8001ABCDEF050607ull), u"8001abcdef050607"},
      {kit::UnicodeString::format("%03d", 7), u"007"},
      {kit::UnicodeString::format("%03d", 1234), u"1234"},
      {kit::UnicodeString::format("%s", "caf\xe9"), u"caf\u00e9"},  // Latin-1 widens as is
      {kit::UnicodeString::format("%s", ""), u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.formatted.status(), STATUS_SUCCESS);
    EXPECT_EQ(text_of(c.formatted), c.expected);
    EXPECT_EQ(c.formatted.c_str()[c.formatted.length()], 0);  // terminated for PCWSTR callers
    // Length counts bytes, not characters: "007" is three characters, so Length is 6.
    EXPECT_EQ(c.formatted.get().Length, c.expected.size() * sizeof(char16_t));
  }
}

TEST_F(KitStringTest, AppendCompareAndNarrow) {
  kit::UnicodeString path = kit::UnicodeString::from_ascii("\\Registry\\Machine");
  ASSERT_EQ(path.append(u"\\System"), STATUS_SUCCESS);
  // Appends "\Set1", giving the path that the next check expects.
  ASSERT_EQ(path.append_format("\\%s%u", "Set", 1u), STATUS_SUCCESS);
  EXPECT_EQ(text_of(path), u"\\Registry\\Machine\\System\\Set1");

  EXPECT_TRUE(path.equals_ignore_case(u"\\REGISTRY\\machine\\SYSTEM\\set1"));
  EXPECT_FALSE(path.equals(u"\\REGISTRY\\machine\\SYSTEM\\set1"));
  EXPECT_FALSE(path.equals_ignore_case(u"\\Registry\\Machine\\System\\Set"));
  // The true argument makes the comparison ignore case, so "set1" sorts before "set2" and the
  // result is negative.
  EXPECT_LT(path.compare(u"\\registry\\machine\\system\\set2", true), 0);

  char narrow[8];
  // The result is the whole string's length, not the characters copied. An eight-byte buffer
  // receives the first seven characters, "\Regist", and a terminator.
  EXPECT_EQ(path.to_ascii(narrow, sizeof narrow), path.length());
  EXPECT_STREQ(narrow, "\\Regist");
  kit::UnicodeString wide;
  ASSERT_EQ(wide.assign(u"\u263A!"), STATUS_SUCCESS);
  // A character outside ASCII narrows to '?', so U+263A followed by "!" gives "?!" with a count of
  // 2.
  EXPECT_EQ(wide.to_ascii(narrow, sizeof narrow), 2u);
  EXPECT_STREQ(narrow, "?!");
}

TEST_F(KitStringTest, TextLivesInTheKitPoolAndFailuresLeaveItUnchanged) {
  // kit_blocks counts the blocks allocated under the kit's pool tag. Each string with text holds
  // one.
  const size_t before = kit_blocks();
  {
    kit::UnicodeString name = kit::UnicodeString::from_ascii("KitTest");
    EXPECT_EQ(kit_blocks(), before + 1);

    // While the tag fails, append must leave the existing text intact, and format must return an
    // empty string carrying the failure status.
    kernel.pool().fail_tag(kit::kPoolTag, true);
    EXPECT_EQ(name.append("0"), STATUS_INSUFFICIENT_RESOURCES);
    const kit::UnicodeString failed = kit::UnicodeString::format("%d", 1);
    kernel.pool().clear_faults();
    EXPECT_EQ(text_of(name), u"KitTest");
    EXPECT_EQ(failed.status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(failed.empty());

    // A move hands the block over instead of allocating: the count stays at before + 1 and drops
    // back when the scope ends.
    kit::UnicodeString moved = std::move(name);
    EXPECT_EQ(text_of(moved), u"KitTest");
    EXPECT_EQ(kit_blocks(), before + 1);
  }
  EXPECT_EQ(kit_blocks(), before);
}

}  // namespace
}  // namespace kit_test
