#include "core/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/testing/matchers.h"

namespace talvik::core {
namespace {

using core::testing::HasError;

namespace json = boost::json;

// One value through each option; every other option stays at its default.
TEST(JsonWriterTest, EachOptionOnItsOwn) {
  const json::value v = json::parse(R"({"b":[1,{"z":null,"a":"<&>"}],"a":{},"c":[],"d":1.5})");
  const struct {
    const char* name;
    JsonStyle style;
    std::string want;
  } cases[] = {
      {"defaults", {}, R"({"b":[1,{"z":null,"a":"<&>"}],"a":{},"c":[],"d":1.5E0})"},
      {"sorted",
       {.keys = JsonKeys::kSorted},
       R"({"a":{},"b":[1,{"a":"<&>","z":null}],"c":[],"d":1.5E0})"},
      {"indent 2",
       {.indent = 2},
       "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": \"<&>\"\n    }\n  ],\n"
       "  \"a\": {},\n  \"c\": [],\n  \"d\": 1.5E0\n}"},
      {"indent 4",
       {.indent = 4},
       "{\n    \"b\": [\n        1,\n        {\n            \"z\": null,\n"
       "            \"a\": \"<&>\"\n        }\n    ],\n    \"a\": {},\n    \"c\": [],\n"
       "    \"d\": 1.5E0\n}"},
      {"go escapes",
       {.escape = JsonEscape::kGo},
       R"({"b":[1,{"z":null,"a":"\u003c\u0026\u003e"}],"a":{},"c":[],"d":1.5E0})"},
      {"plain decimals",
       {.doubles = JsonDoubles::kPlainDecimal},
       R"({"b":[1,{"z":null,"a":"<&>"}],"a":{},"c":[],"d":1.5})"},
      {"shortest",
       {.doubles = JsonDoubles::kShortest},
       R"({"b":[1,{"z":null,"a":"<&>"}],"a":{},"c":[],"d":1.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(v, c.style), c.want) << c.name;
}

// The styles in use, as their readers rely on them.
TEST(JsonWriterTest, NamedStyles) {
  const json::value v = json::parse(R"({"b":[1,{"z":null,"a":"x"}],"a":{},"c":[],"n":0.0})");
  EXPECT_EQ(write_json(v, kPrettySortedJson),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"a\": \"x\",\n      \"z\": null\n"
            "    }\n  ],\n  \"c\": [],\n  \"n\": 0E0\n}");
  EXPECT_EQ(write_json(v, kCompactSortedJson),
            R"({"a":{},"b":[1,{"a":"x","z":null}],"c":[],"n":0E0})");
  EXPECT_EQ(write_json(v, kPrettyJson),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": \"x\"\n    }\n  ],\n"
            "  \"a\": {},\n  \"c\": [],\n  \"n\": 0E0\n}");
  EXPECT_EQ(write_json(v, kPanelJson), R"({"b":[1,{"z":null,"a":"x"}],"a":{},"c":[],"n":0.0})");
  EXPECT_EQ(write_json(v, kGoJson), R"({"a":{},"b":[1,{"a":"x","z":null}],"c":[],"n":0})");
  EXPECT_EQ(write_json(json::object{}, kGoJson), "{}");
  EXPECT_EQ(write_json(json::object{}, kPrettyJson), "{}");
}

// Panel figures: plain decimal form with a fractional part; not finite: null.
TEST(JsonWriterTest, PlainDecimalDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {15.0, "15.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {std::round(33.349 * 10) / 10, "33.3"},  // a figure rounded to one decimal
      {100.0, "100.0"},
      {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_json(json::value(c.in), kPanelJson), c.want) << c.want;
}

// Whatever the size, a correctly rounding reader (browsers, strtod) gets the very same double
// back. Boost.JSON 1.81's own reader is not correctly rounding near the ends of the range, so it
// only has to see a number with decimals.
TEST(JsonWriterTest, PlainDecimalDoublesReadBackExactly) {
  const double values[] = {0.1 + 0.2,
                           1.0 / 3.0,
                           6.02214076e23,
                           -2.2250738585072014e-308,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           9007199254740993.0};
  for (double d : values) {
    std::string text = write_json(json::value(d), kPanelJson);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    EXPECT_TRUE(json::parse(text).is_double()) << text;
  }
}

TEST(JsonWriterTest, ShortestDoubles) {
  const struct {
    double in;
    const char* want;
  } cases[] = {{1.5, "1.5"},
               {0.0, "0"},
               {-2.0, "-2"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e21, "1e+21"},
               {std::nan(""), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.in, JsonDoubles::kShortest);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Apart from doubles, the standard style is what Boost.JSON writes, escapes included.
TEST(JsonWriterTest, StandardStyleIsWhatBoostWrites) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  json::value v = {
      {"text", "quote \" backslash \\ slash / 中文 \x7f <&>"},
      {"controls", all_controls},
      {"ke\"y\n", nullptr},
      {"numbers", json::array{0, -1, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::uint64_t>::max()}},
      {"doubles", json::array{0.0, 12.5, -3.0}},
      {"flags", json::array{true, false}},
      {"empty", json::object{}},
      {"nested", json::array{json::array{}, json::object{{"a", json::array{1, "b"}}}}},
  };
  EXPECT_EQ(write_json(v), json::serialize(v));
  EXPECT_EQ(json::parse(write_json(v, kPanelJson)), v);
  // Bytes that are not UTF-8 pass through as they are.
  json::value bad = {{"bad utf8", "\xff\xc3"}};
  EXPECT_EQ(write_json(bad), json::serialize(bad));
}

TEST(JsonWriterTest, EscapeSets) {
  const struct {
    std::string in;
    std::string standard, log, go;
  } cases[] = {
      {"plain 中文", R"("plain 中文")", R"("plain 中文")", R"("plain 中文")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"<b>&", R"("<b>&")", R"("<b>&")", R"("\u003cb\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"", "\"\xE2\x80\xA8\xE2\x80\xA9\"",
       R"("\u2028\u2029")"},
      {"bad\xFFutf8\xC3", "\"bad\xFFutf8\xC3\"", "\"bad\xFFutf8\xC3\"",
       "\"bad\xEF\xBF\xBDutf8\xEF\xBF\xBD\""},
      // A lone surrogate: one replacement a byte, as Go writes it.
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", "\"\xED\xA0\x80\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string standard, log, go;
    append_json_string(standard, c.in, JsonEscape::kStandard);
    append_json_string(log, c.in, JsonEscape::kLog);
    append_json_string(go, c.in, JsonEscape::kGo);
    EXPECT_EQ(standard, c.standard) << c.in;
    EXPECT_EQ(log, c.log) << c.in;
    EXPECT_EQ(go, c.go) << c.in;
  }
}

TEST(JsonWriterTest, KeysAreEscapedAndSortedByteWise) {
  const json::value v = json::parse(R"({"b":1,"B":2,"<":3,"a\n":4})");
  EXPECT_EQ(write_json(v, kGoJson), R"({"\u003c":3,"B":2,"a\n":4,"b":1})");
}

TEST(JsonParseTest, ErrorsCarryTheParsersText) {
  auto ok = parse_json(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a").as_array().size(), 2u);
  for (const char* bad : {"", "{", "[1,]", R"({"a":1} x)"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r, HasError(ErrorCode::kInvalidArgument));
    EXPECT_FALSE(r.error().message().empty());
  }
}

// The panel, the control API and the manifest reader name a wrong value the same way; a string
// is quoted as JSON, so a hostile value cannot break the message's own quoting.
TEST(JsonDescribeTest, NamesEachKind) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"0.5", "floating point `0.5`"},
      {R"("yes")", R"(string "yes")"},
      {R"("a\"b\nc")", R"(string "a\"b\nc")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(describe_json_value(*v), c.want) << c.json;
  }
}

// A number too large for a double reads as infinity; every style writes it back as JSON (Boost
// 1.81's own serializer writes "Infinity", which no reader takes).
TEST(JsonWriterTest, NumbersBeyondADoubleStayJson) {
  auto v = parse_json(R"({"w":42e94967297,"n":-1e400,"ok":1.5})");
  ASSERT_TRUE(v);
  const struct {
    JsonStyle style;
    const char* want;
  } cases[] = {
      {JsonStyle{}, R"({"w":1e99999,"n":-1e99999,"ok":1.5E0})"},
      {kPanelJson, R"({"w":null,"n":null,"ok":1.5})"},
      {kGoJson, R"({"n":null,"ok":1.5,"w":null})"},
  };
  for (const auto& c : cases) {
    const std::string text = write_json(*v, c.style);
    EXPECT_EQ(text, c.want);
    EXPECT_TRUE(parse_json(text)) << text;
  }
  std::string nan;
  append_json_double(nan, std::nan(""), JsonDoubles::kBoost);
  EXPECT_EQ(nan, "null");
}

}  // namespace
}  // namespace talvik::core
