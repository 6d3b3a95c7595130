#include "agent/json_body.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "agent/nodetunnel.h"

namespace talvik::agent {
namespace {

namespace json = boost::json;

TEST(EncodeSortedTest, CompactWithKeysInByteOrderAtEveryLevel) {
  json::value v = json::parse(
      R"({"status":"running","panel_url":"tunnel://local","detail":"x",
          "b":{"z":1,"a":[{"y":true,"x":null}]},"A":-5,"e":1.5})");
  EXPECT_EQ(encode_sorted(v),
            R"({"A":-5,"b":{"a":[{"x":null,"y":true}],"z":1},"detail":"x","e":1.5,)"
            R"("panel_url":"tunnel://local","status":"running"})");
  EXPECT_EQ(encode_sorted(json::object{}), "{}");
}

TEST(EncodeSortedTest, StringsAreEscapedAsThePlatformEncoderDoes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFutf8\xC3", "\"bad\xEF\xBF\xBDutf8\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a lone surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(ReadFieldTest, MissingAndNullKeepTheValueWrongTypesFail) {
  json::object obj = json::parse(
      R"({"s":"x","n":null,"i":42,"big":9223372036854775808,"f":1.5,"e":1e3,"si":"42"})")
      .as_object();
  std::string s = "keep";
  EXPECT_TRUE(read_field(obj, "missing", s).has_value());
  EXPECT_TRUE(read_field(obj, "n", s).has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(read_field(obj, "s", s).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(read_field(obj, "i", s).has_value());

  std::int64_t i = 7;
  EXPECT_TRUE(read_field(obj, "i", i).has_value());
  EXPECT_EQ(i, 42);
  for (const char* bad : {"big", "f", "e", "si", "s"}) {
    auto st = read_field(obj, bad, i);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(i, 42);
}

TEST(NodeTunnelTest, ResultEncodingOrderAndOmissions) {
  nodetunnel::Result r;
  r.Status = 204;
  EXPECT_EQ(nodetunnel::encode_result(r), R"({"status":204})");
  r.Status = 200;
  r.Headers["Set-Cookie"] = {"a=1; Path=/", "b=2"};
  r.Headers["Content-Type"] = {"text/html"};
  r.Body = "hi";
  EXPECT_EQ(nodetunnel::encode_result(r),
            R"({"status":200,"headers":{"Content-Type":["text/html"],)"
            R"("Set-Cookie":["a=1; Path=/","b=2"]},"body":"aGk="})");
  auto back = nodetunnel::decode_result(nodetunnel::encode_result(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Headers, r.Headers);
  EXPECT_EQ(back->Body, "hi");
}

TEST(NodeTunnelTest, CallDecoding) {
  auto c = nodetunnel::decode_call(
      R"({"id":"c1","path":"/api/stats","headers":{"x-a":"1"},"body":"aGk=","extra":5})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ID, "c1");
  EXPECT_EQ(c->Method, "");
  EXPECT_EQ(c->Path, "/api/stats");
  EXPECT_EQ(c->Headers.at("x-a"), "1");
  EXPECT_EQ(c->Body, "hi");

  auto empty = nodetunnel::decode_call("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ID, "");

  for (const char* bad : {"", "garbage", "[]", R"({"id":5})", R"({"id":"c","body":"***"})",
                          R"({"id":"c","headers":{"a":1}})", R"({"id":"c","headers":[]})",
                          R"({"id":"c"} trailing)"}) {
    EXPECT_FALSE(nodetunnel::decode_call(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvik::agent
