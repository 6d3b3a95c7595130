#include "admin/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace talvik::admin {
namespace {

namespace json = boost::json;

TEST(JsonWriterTest, DoublesInPlainDecimalForm) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(json::value(c.in)), c.want) << c.want;
  }
}

// Whatever the size, a correctly rounding reader (browsers, strtod) gets the very same double
// back. Boost.JSON 1.81's own reader is not correctly rounding near the ends of the range, so it
// only has to see a number with decimals.
TEST(JsonWriterTest, DoublesReadBackExactly) {
  const double values[] = {0.1 + 0.2,
                           1.0 / 3.0,
                           6.02214076e23,
                           -2.2250738585072014e-308,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           9007199254740993.0};
  for (double d : values) {
    std::string text = to_json_text(json::value(d));
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    EXPECT_TRUE(json::parse(text).is_double()) << text;
  }
}

// Apart from doubles the text is what Boost.JSON writes, escapes included.
TEST(JsonWriterTest, EverythingElseAsBoostWritesIt) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  json::value v = {
      {"text", "quote \" backslash \\ slash / 中文 \x7f"},
      {"controls", all_controls},
      {"ke\"y\n", nullptr},
      {"numbers", json::array{0, -1, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::uint64_t>::max()}},
      {"flags", json::array{true, false}},
      {"empty", json::object{}},
      {"nested", json::array{json::array{}, json::object{{"a", json::array{1, "b"}}}}},
  };
  EXPECT_EQ(to_json_text(v), json::serialize(v));
  EXPECT_EQ(json::parse(to_json_text(v)), v);
}

TEST(JsonWriterTest, DoublesInsideContainers) {
  json::value v = {{"sys", {{"cpu_percent", 0.0}, {"proc_cpu", 7.5}, {"cpu_cores", 2}}},
                   {"series", json::array{1.0, 2.25}}};
  EXPECT_EQ(to_json_text(v),
            R"({"sys":{"cpu_percent":0.0,"proc_cpu":7.5,"cpu_cores":2},"series":[1.0,2.25]})");
}

}  // namespace
}  // namespace talvik::admin
