#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace talvik::core {
namespace {

TEST(Utf8Test, AcceptsWellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"中文 ✓ \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},  // a byte that leads nothing
      {"\xe4\xb8", false},          // cut short
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8Test, DecodesCodePoints) {
  const struct {
    std::string text;
    std::size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc2\xa0", 2, 0xA0},
      {"\xe3\x80\x80", 3, 0x3000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8_decode(c.text, 0, cp), c.len) << c.text;
    EXPECT_EQ(cp, c.cp) << c.text;
  }
}

TEST(Utf8Test, LossyRepairReplacesSubpartsOrBytes) {
  const struct {
    std::string in;
    std::string subparts;  // Utf8Repair::kMaximalSubpart
    std::string bytes;     // Utf8Repair::kEachByte
  } cases[] = {
      {"ok 令牌", "ok 令牌", "ok 令牌"},
      {"a\xff"
       "z",
       "a\uFFFDz", "a\uFFFDz"},
      // A truncated three-byte sequence is one replacement as a subpart, two as bytes.
      {"\xe5\xad", "\uFFFD", "\uFFFD\uFFFD"},
      {"\xe4\xbb"
       "x",
       "\uFFFDx", "\uFFFD\uFFFDx"},
      // A surrogate encoded in UTF-8 and an overlong form are invalid byte by byte.
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      // A byte that leads no sequence takes no continuation bytes with it.
      {"\xf5\x80", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.subparts) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Repair::kEachByte), c.bytes) << c.in;
  }
  EXPECT_EQ(utf8_char_count("字a"), 2u);
  EXPECT_EQ(utf8_char_count("\xff\xfe"
                            "a"),
            3u);
}

TEST(Utf8Test, PrefixEndsOnACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("ab字", 4), "ab");
  EXPECT_EQ(utf8_prefix("ab字", 5), "ab字");
  EXPECT_EQ(utf8_prefix("字", 0), "");
}

}  // namespace
}  // namespace talvik::core
