/*
 * Sets real environment variables and calls the readers directly, which works because they read
 * the environment on each call. The variables belong to the whole process, so each test clears
 * what it touched at its end.
 */
#include "admin/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvik::admin {
namespace {

TEST(EnvTest, CloudHostModeIsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"1", true}, {"true", false}, {"0", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TALVIK_CLOUD_HOST", c.value, 1);
    } else {
      // The null row means unset, which setenv cannot express.
      unsetenv("TALVIK_CLOUD_HOST");
    }
    EXPECT_EQ(cloud_host_mode(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TALVIK_CLOUD_HOST");
}

TEST(EnvTest, DefaultsAndOverrides) {
  // Cleared first, since values inherited from the shell running the tests would hide the
  // defaults.
  unsetenv("TALVIK_CONTROL_ADDR");
  unsetenv("TALVIK_CONTROL_TOKEN");
  unsetenv("TALVIK_PLATFORM_ENDPOINT");
  EXPECT_EQ(control_settings().address, "127.0.0.1:8091");
  EXPECT_EQ(control_settings().token, "");
  EXPECT_EQ(platform_endpoint(), kDefaultPlatformEndpoint);

  setenv("TALVIK_CONTROL_ADDR", "127.0.0.1:9", 1);
  setenv("TALVIK_CONTROL_TOKEN", "t0k", 1);
  // Two slashes, to show that all trailing ones go, not just one.
  setenv("TALVIK_PLATFORM_ENDPOINT", "http://127.0.0.1:5555//", 1);
  EXPECT_EQ(control_settings().address, "127.0.0.1:9");
  EXPECT_EQ(control_settings().token, "t0k");
  EXPECT_EQ(platform_endpoint(), "http://127.0.0.1:5555");
  unsetenv("TALVIK_CONTROL_ADDR");
  unsetenv("TALVIK_CONTROL_TOKEN");
  unsetenv("TALVIK_PLATFORM_ENDPOINT");
}

}  // namespace
}  // namespace talvik::admin
