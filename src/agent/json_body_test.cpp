/*
 * Checks the lenient field readers on one JSON object, then the tunnel's result encoding and call
 * decoding against literal JSON text.
 */
#include "agent/json_body.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "agent/nodetunnel.h"

namespace talvik::agent {
namespace {

namespace json = boost::json;

TEST(ReadFieldTest, MissingAndNullKeepTheValueWrongTypesFail) {
  json::object obj =
      json::parse(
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
  // "big" is 9223372036854775808, one past the largest signed 64-bit value; "e" equals 1000 but is
  // written with an exponent; "si" holds digits inside a string, which are not converted.
  for (const char* bad : {"big", "f", "e", "si", "s"}) {
    auto st = read_field(obj, bad, i);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().code(), ErrorCode::kInvalidArgument);
  }
  // None of the five failed reads touched the target.
  EXPECT_EQ(i, 42);
}

TEST(NodeTunnelTest, ResultEncodingOrderAndOmissions) {
  nodetunnel::Result r;
  r.Status = 204;
  // Empty headers and an empty body are left out, not written as {} or "".
  EXPECT_EQ(nodetunnel::encode_result(r), R"({"status":204})");
  r.Status = 200;
  // Added first but written second: names come out sorted, while the values under one name keep
  // their order.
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
  // A missing method stays empty and the unknown key "extra" is ignored.
  EXPECT_EQ(c->Method, "");
  EXPECT_EQ(c->Path, "/api/stats");
  EXPECT_EQ(c->Headers.at("x-a"), "1");
  EXPECT_EQ(c->Body, "hi");

  // A bare null decodes to an empty call, unlike the array "[]" below, which is refused.
  auto empty = nodetunnel::decode_call("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ID, "");

  // Refused are text that is not one complete JSON value, fields of the wrong type and a body that
  // is not base64.
  for (const char* bad : {"", "garbage", "[]", R"({"id":5})", R"({"id":"c","body":"***"})",
                          R"({"id":"c","headers":{"a":1}})", R"({"id":"c","headers":[]})",
                          R"({"id":"c"} trailing)"}) {
    EXPECT_FALSE(nodetunnel::decode_call(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvik::agent
