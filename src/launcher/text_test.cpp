#include "launcher/text.h"

#include <gtest/gtest.h>

namespace talvik::launcher {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n tok \n", "tok"},
      {"\u3000令牌\u3000", "令牌"},  // ideographic space from a Chinese page
      {"\u00A0abc\u2009", "abc"},    // no-break and thin space
      {"a b\u3000c", "a b\u3000c"},  // inner space stays
      {"\xE3\x80 x", "\xE3\x80 x"},  // a cut sequence is not white space
      {"x \xE3\x80", "x \xE3\x80"},
      {"\xC2\xA0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace talvik::launcher
