/*
 * Runs `accessMode` over a table of typed addresses and compares the panel URL, the listen address
 * and the message for each. Accepted rows expect an empty message, refused rows an empty panel and
 * web address.
 */
#include "launcher/access.h"

#include <gtest/gtest.h>

namespace talvik::launcher {
namespace {

// The originals are local to access.cpp, so these copies have to be changed together with them.
constexpr const char* kFormat = "写成 公网IP:端口，例如 1.2.3.4:8080。没有公网就留空。";
constexpr const char* kBad = "地址不对。没有公网就留空，由平台转发。";

TEST(AccessMode, Table) {
  struct Case {
    const char* in;
    const char* panel;
    const char* web;
    const char* message;
  } cases[] = {
      {"", "tunnel://local", "127.0.0.1:18080", ""},
      {"1.2.3.4:8080", "http://1.2.3.4:8080", "0.0.0.0:8080", ""},
      {"http://1.2.3.4:8080/", "http://1.2.3.4:8080", "0.0.0.0:8080", ""},
      {"https://1.2.3.4:443", "http://1.2.3.4:443", "0.0.0.0:443", ""},
      {"http://https://1.2.3.4:1", "http://1.2.3.4:1", "0.0.0.0:1", ""},  // both, in order
      {"https://http://1.2.3.4:1", "", "", kFormat},                      // not the other way round
      {"1.2.3.4:08080", "http://1.2.3.4:08080", "0.0.0.0:08080", ""},     // port as typed
      {"1.2.3.4:65535", "http://1.2.3.4:65535", "0.0.0.0:65535", ""},
      {"node.example.com:80", "http://node.example.com:80", "0.0.0.0:80", ""},
      {"127.0.0.2:8080", "http://127.0.0.2:8080", "0.0.0.0:8080", ""},
      {"LOCALHOST:8080", "http://LOCALHOST:8080", "0.0.0.0:8080", ""},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080", "0.0.0.0:8080", ""},
      {"[::1]:8080", "http://[::1]:8080", "0.0.0.0:8080", ""},  // only two names are refused
      {"1.2.3.4:8080//", "", "", kBad},                         // one slash only
      {"HTTP://1.2.3.4:80", "", "", kFormat},                   // prefixes are case-sensitive
      {"1.2.3.4", "", "", kFormat},
      {"http://", "", "", kFormat},
      {"2001:db8::1:8080", "", "", kFormat},  // colons in a host need brackets
      {"[2001:db8::1]", "", "", kFormat},
      {"[1.2.3.4]x:80", "", "", kFormat},
      {"a[b:80", "", "", kFormat},
      {"a]b:80", "", "", kFormat},
      {"1.2.3.4:0", "", "", kBad},
      {"1.2.3.4:65536", "", "", kBad},
      {"1.2.3.4:99999999999999999999", "", "", kBad},
      {"1.2.3.4:abc", "", "", kBad},
      {"1.2.3.4:", "", "", kBad},
      {"1.2.3.4:+80", "", "", kBad},
      {"1.2.3.4:-80", "", "", kBad},
      {":8080", "", "", kBad},
      {"[]:8080", "", "", kBad},
      {"1.2.3.4:8080/x", "", "", kBad},
      {"localhost:8080", "", "", kBad},
      {"127.0.0.1:8080", "", "", kBad},
      {"http://localhost:8080/", "", "", kBad},
  };
  for (const Case& c : cases) {
    const Access got = accessMode(c.in);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input names the row
    // that failed.
    EXPECT_EQ(got.panel, c.panel) << c.in;
    EXPECT_EQ(got.web, c.web) << c.in;
    EXPECT_EQ(got.message, c.message) << c.in;
  }
}

}  // namespace
}  // namespace talvik::launcher
