#include "net/browser_guard.h"

#include <gtest/gtest.h>

namespace talvik::net {
namespace {

TEST(BrowserGuard, OnlyTheLoopbackNamesPass) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {" \tlocalhost:80 ", true},
      // A name a hostile name server can point here (rebinding).
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:8080", false},
      // Loopback addresses no browser uses for this machine unasked: the strict rule.
      {"127.0.0.2", false},
      {"[::ffff:127.0.0.1]", false},
      // Malformed: a bare IPv6 literal, an unclosed bracket, junk after it, extra colons.
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"127.0.0.1:80:90", false},
      {"", false},
      {":8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
}

TEST(BrowserGuard, SplitsHostAndPort) {
  EXPECT_EQ(split_host_port("[fe80::1]:8090").host, "fe80::1");
  EXPECT_EQ(split_host_port("[fe80::1]:8090").port, "8090");
  EXPECT_EQ(split_host_port("myhost").port, "");
  EXPECT_EQ(split_host_port(":8090").host, "");
  EXPECT_FALSE(split_host_port("fe80::1").ok);
}

}  // namespace
}  // namespace talvik::net
