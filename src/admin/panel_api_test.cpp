#include "admin/panel_api.h"

#include <gtest/gtest.h>

namespace talvik::admin {
namespace {

TEST(QueryParamTest, FirstPairWinsAndEscapesAreDecoded) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name=weather", "name", "weather"},
      {"a=1&name=x&name=y", "name", "x"},
      {"name", "name", ""},
      {"name=", "name", ""},
      {"names=x", "name", std::nullopt},
      {"", "name", std::nullopt},
      {"name=a=b", "name", "a=b"},
      // The panel percent-encodes values; names with non-ASCII letters or &=%+# only reach
      // the route that way. Plain values stay as they are, '+' included.
      {"name=%E5%A4%A9%E6%B0%94", "name", "天气"},
      {"name=a%26b%3Dc%25d%2Be%23f", "name", "a&b=c%d+e#f"},
      {"name=a+b", "name", "a+b"},
      {"name=100%", "name", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query;
}

}  // namespace
}  // namespace talvik::admin
