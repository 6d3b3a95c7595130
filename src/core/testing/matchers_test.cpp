/*
 * Checks HasError against a failed Status, a successful one and a Result holding a value, in both
 * its forms: code alone, and code with a message given as exact text or as a matcher.
 */
#include "core/testing/matchers.h"

#include <gtest/gtest.h>

namespace talvik::core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A matcher that passed everything would hide the faults the tests look for.
TEST(HasError, NamesTheCodeAndTheMessage) {
  Status ok;
  Status not_found = make_error(ErrorCode::kNotFound, "应用 x 不存在");
  Result<int> value = 7;

  EXPECT_THAT(not_found, HasError(ErrorCode::kNotFound));
  EXPECT_THAT(not_found, HasError(ErrorCode::kNotFound, "应用 x 不存在"));
  EXPECT_THAT(not_found, HasError(ErrorCode::kNotFound, HasSubstr("不存在")));
  EXPECT_THAT(not_found, Not(HasError(ErrorCode::kInvalidArgument)));
  EXPECT_THAT(not_found, Not(HasError(ErrorCode::kNotFound, "应用 y 不存在")));
  // Success must not match, whichever code is asked for.
  EXPECT_THAT(ok, Not(HasError(ErrorCode::kNotFound)));
  EXPECT_THAT(value, Not(HasError(ErrorCode::kNotFound)));

  ::testing::StringMatchResultListener why;
  // Run by hand to capture the explanation that a failing EXPECT_THAT would print.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasError(ErrorCode::kInternal), not_found, &why));
  EXPECT_EQ(why.str(), "which failed with not_found \"应用 x 不存在\"");
}

}  // namespace
}  // namespace talvik::core::testing
