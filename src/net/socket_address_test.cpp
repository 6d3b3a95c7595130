/*
 * Checks which literal addresses parse, and how they are formatted again. The first test runs one
 * table through both syntaxes, so it can hold only inputs on which they agree. Inputs that the
 * lenient syntax alone accepts belong in the second test, which expects the strict one to refuse
 * them.
 */
#include "net/socket_address.h"

#include <gtest/gtest.h>

namespace talvik::net {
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
      {"127.9.9.9:1", "127.9.9.9:1", true},
      {"10.0.0.1:1", "10.0.0.1:1", false},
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
      {"1.2.3:80", nullptr, false},
      {"127.0.0.1:70000", nullptr, false},
      {"::1:8080", nullptr, false},
      {"[::1]8080", nullptr, false},
      {" 127.0.0.1:80", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    for (auto syntax : {SocketAddressSyntax::kStrict, SocketAddressSyntax::kLenient}) {
      auto ep = parse_socket_address(c.text, syntax);
      if (!c.formatted) {
        ASSERT_FALSE(ep.has_value()) << c.text;
        EXPECT_EQ(ep.error().message(), "invalid socket address syntax");
        continue;
      }
      // Must be an ASSERT: the lines after it dereference the result, which holds no endpoint on
      // failure.
      ASSERT_TRUE(ep.has_value()) << c.text;
      EXPECT_EQ(format_endpoint(*ep), c.formatted);
      EXPECT_EQ(ep->address().is_loopback(), c.loopback) << c.text;
    }
  }
}

// The command line has always taken these; the control port's setting never has.
TEST(SocketAddressTest, OnlyTheLenientSyntaxTakesZonesAndPaddedPorts) {
  struct Case {
    const char* text;
    unsigned short port;
  };
  // Each row breaks one strict rule: a zone, then ports of six and seven digits whose values are
  // in range.
  const Case cases[] = {
      {"[fe80::1%1]:8080", 8080}, {"127.0.0.1:000080", 80}, {"[::1]:0008080", 8080}};
  for (const auto& c : cases) {
    auto lenient = parse_socket_address(c.text, SocketAddressSyntax::kLenient);
    ASSERT_TRUE(lenient.has_value()) << c.text;
    EXPECT_EQ(lenient->port(), c.port) << c.text;
    EXPECT_FALSE(parse_socket_address(c.text, SocketAddressSyntax::kStrict).has_value()) << c.text;
  }
}

}  // namespace
}  // namespace talvik::net
