/*
 * Checks how QQ answers become error records and how records become text. The table feeds a status
 * and a body to `api_error` and compares the whole result, so each row also fixes the retry flag
 * and the trace id. The text test covers both source labels and the argument factory.
 */
#include "qqapi/api_error.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace talvik::qqapi {
namespace {

namespace json = boost::json;

TEST(ApiError, DecodesQqErrorBodies) {
  struct Case {
    std::uint16_t status;
    // Rows with a string or array body show that anything but an object leaves only the status to
    // report.
    const char* body;  // JSON, or "" for null
    ApiError want;
  } cases[] = {
      {404, R"({"code":11244,"message":"x","trace_id":"t"})", {"x", "t", 11244, false, true}},
      {502, "", {"HTTP 502", "", 502, true, true}},
      {502, R"("<html>bad gateway</html>")", {"HTTP 502", "", 502, true, true}},
      {429, R"({"message":"slow down"})", {"slow down", "", 429, true, true}},
      {400, R"({"code":22009,"message":"m"})", {"m", "", 22009, true, true}},
      {400, R"({"code":304018,"message":"m"})", {"m", "", 304018, true, true}},
      {400, R"({"code":50002,"message":"m"})", {"m", "", 50002, true, true}},
      {500, R"({"code":0,"message":"m"})", {"m", "", 0, true, true}},
      // A code that is not a non-negative integer (or does not fit) leaves the status.
      {403, R"({"code":-1,"message":7,"trace_id":5})", {"HTTP 403", "", 403, false, true}},
      {403, R"({"code":"11244"})", {"HTTP 403", "", 403, false, true}},
      {403, R"({"code":11244.0})", {"HTTP 403", "", 403, false, true}},
      {403, R"({"code":99999999999})", {"HTTP 403", "", 403, false, true}},
      {401, R"([1,2])", {"HTTP 401", "", 401, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsing an empty text would throw, so "" is turned into a null value by hand.
    json::value body = *c.body ? json::parse(c.body) : json::value();
    EXPECT_EQ(api_error(c.status, body), c.want);
  }
}

TEST(ApiError, TextForm) {
  // The order is message, trace id, code, retryable, from_api; swapping the two flags would still
  // compile.
  ApiError qq{"x", "t", 11244, false, true};
  EXPECT_EQ(qq.to_string(), "平台错误 code=11244: x (trace_id=t)");
  EXPECT_EQ(ApiError::internal(1001, "机器人 7 未注册", false).to_string(),
            "框架错误 code=1001: 机器人 7 未注册 (trace_id=)");
  auto bad = ApiError::invalid_argument("缺少 message_id");
  EXPECT_EQ(bad.code, 1004u);
  EXPECT_FALSE(bad.retryable);
  EXPECT_FALSE(bad.from_api);
}

}  // namespace
}  // namespace talvik::qqapi
