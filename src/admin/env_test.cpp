#include "admin/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvik::admin {
namespace {

TEST(SocketAddressTest, ParsesLiteralAddressesOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8091", "127.0.0.1:8091", true},
      {"127.5.6.7:1", "127.5.6.7:1", true},
      {"0.0.0.0:8091", "0.0.0.0:8091", false},
      {"192.168.1.2:65535", "192.168.1.2:65535", false},
      {"[::1]:8080", "[::1]:8080", true},
      {"[::]:8080", "[::]:8080", false},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", false},
      {"localhost:8080", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:-1", nullptr, false},
      {"127.1:80", nullptr, false},
      {"::1:8080", nullptr, false},
      {"[::1]8080", nullptr, false},
      {" 127.0.0.1:80", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto ep = parse_socket_address(c.text);
    if (!c.formatted) {
      ASSERT_FALSE(ep.has_value()) << c.text;
      EXPECT_EQ(ep.error().message(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << c.text;
    EXPECT_EQ(format_endpoint(*ep), c.formatted);
    EXPECT_EQ(ep->address().is_loopback(), c.loopback) << c.text;
  }
}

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
      unsetenv("TALVIK_CLOUD_HOST");
    }
    EXPECT_EQ(cloud_host_mode(), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TALVIK_CLOUD_HOST");
}

TEST(EnvTest, DefaultsAndOverrides) {
  unsetenv("TALVIK_CONTROL_ADDR");
  unsetenv("TALVIK_CONTROL_TOKEN");
  unsetenv("TALVIK_PLATFORM_ENDPOINT");
  EXPECT_EQ(control_settings().address, "127.0.0.1:8091");
  EXPECT_EQ(control_settings().token, "");
  EXPECT_EQ(platform_endpoint(), kDefaultPlatformEndpoint);

  setenv("TALVIK_CONTROL_ADDR", "127.0.0.1:9", 1);
  setenv("TALVIK_CONTROL_TOKEN", "t0k", 1);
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
