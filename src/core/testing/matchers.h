#pragma once
// gMock matchers for Result and Status values: a test names the exact failure it expects.
//
//   EXPECT_THAT(store.kv_set("", "k", "v"), HasError(ErrorCode::kInvalidArgument));
//   EXPECT_THAT(open(path), HasError(ErrorCode::kDataLoss, "数据库文件已损坏"));
//   EXPECT_THAT(read(), HasError(ErrorCode::kNotFound, testing::HasSubstr("missing")));
//
// A value that succeeded, or failed otherwise, is explained with its code name and message.

#include <gmock/gmock.h>

#include <string>

#include "core/error.h"

namespace talvik::core::testing {

MATCHER_P(HasError, code,
          std::string(negation ? "does not fail" : "fails") + " with " +
              std::string(::talvik::error_code_name(code))) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with " << ::talvik::error_code_name(arg.error().code()) << " \""
                   << arg.error().message() << "\"";
  return arg.error().code() == code;
}

MATCHER_P2(HasError, code, message,
           std::string(negation ? "does not fail" : "fails") + " with " +
               std::string(::talvik::error_code_name(code)) + " and a message that " +
               ::testing::DescribeMatcher<const std::string&>(message)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with " << ::talvik::error_code_name(arg.error().code()) << " \""
                   << arg.error().message() << "\"";
  return arg.error().code() == code &&
         ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(message))(
             arg.error().message());
}

}  // namespace talvik::core::testing
