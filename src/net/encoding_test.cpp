/*
 * Checks the codecs on literal inputs, including broken escapes, empty pairs, repeated names and a
 * byte above 0x7F, then one round trip through form_encode and parse_form.
 */
#include "net/encoding.h"

#include <gtest/gtest.h>

namespace talvik::net {
namespace {

TEST(Percent, DecodesAndKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%e4%b8%ad"), "\xe4\xb8\xad");
  EXPECT_EQ(percent_encode("a b/~-._\xe4"), "a%20b%2F~-._%E4");
}

TEST(Form, ParsesPairsInOrder) {
  // Six pieces between the '&'s give five pairs, as the empty one is dropped.
  Params p = parse_form("a=1&b=x+y&&c&d=%26%3D&a=2");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(p[1].second, "x y");
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(p[3].second, "&=");
  EXPECT_EQ(*find_param(p, "a"), "1");
  EXPECT_EQ(find_param(p, "zz"), nullptr);
}

TEST(Form, EncodesLikeABrowserForm) {
  EXPECT_EQ(form_encode({{"cursor", "a b&c=d"}, {"limit", "5"}, {"x", "*-._~/\xe4"}}),
            "cursor=a+b%26c%3Dd&limit=5&x=*-._%7E%2F%E4");
  // The '+' must travel as %2B, or parsing would turn it into a space.
  EXPECT_EQ(parse_form(form_encode({{"k y", "v+&"}}))[0].second, "v+&");
}

}  // namespace
}  // namespace talvik::net
