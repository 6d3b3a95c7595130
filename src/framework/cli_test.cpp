/*
 * Checks the command line parser through its three outcomes: a table of accepted forms compared
 * field by field, the usage request, and the exact message for addresses it must refuse.
 */
#include "framework/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvik::framework {
namespace {

// Lets the tests pass a braced list. The vector lives until the call returns, and the outcome
// holds strings of its own, so nothing in it points back into the arguments.
ParseOutcome parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLineTest, FormsOfTheArguments) {
  struct Case {
    std::vector<std::string_view> args;
    std::string config;
    std::string web;  // "" when no panel
    std::string token;
  };
  const Case cases[] = {
      {{}, "config.yaml", "", ""},
      {{"-c", "x.yaml"}, "x.yaml", "", ""},
      {{"--config", "a.yaml", "-c", "b.yaml"}, "b.yaml", "", ""},
      {{"--web"}, "config.yaml", "127.0.0.1:8080", ""},
      {{"--web", "--web-token", "t1"}, "config.yaml", "127.0.0.1:8080", "t1"},
      {{"--web", "0.0.0.0:9000", "--web-token=t2"}, "config.yaml", "0.0.0.0:9000", "t2"},
      {{"--web=[::1]:8081"}, "config.yaml", "[::1]:8081", ""},
      {{"--web", "-c", "c.yaml"}, "c.yaml", "127.0.0.1:8080", ""},
      {{"--unknown", "-c"}, "config.yaml", "", ""},  // unknown ignored, trailing -c ignored
      {{"--web-token"}, "config.yaml", "", ""},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    auto* cl = std::get_if<CommandLine>(&out);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->config_path, c.config);
    if (c.web.empty()) {
      EXPECT_FALSE(cl->web);
    } else {
      ASSERT_TRUE(cl->web);
      // to_string() gives an IPv6 address without brackets, so they are added here: ::1 with port
      // 8081 becomes "[::1]:8081", the form the table uses.
      std::string shown =
          cl->web->address().is_v6()
              ? "[" + cl->web->address().to_string() + "]:" + std::to_string(cl->web->port())
              : cl->web->address().to_string() + ":" + std::to_string(cl->web->port());
      EXPECT_EQ(shown, c.web);
    }
    // An absent token and an empty one look the same in this comparison.
    EXPECT_EQ(cl->web_token.value_or(""), c.token);
  }
}

TEST(CommandLineTest, HelpAndBadAddresses) {
  // The bad address after --help is never reached; if it were, the outcome would be BadWebAddress.
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"-c", "x", "--help", "--web", "bad"})));
  // Each address fails for its own reason: a host name, no port, a port above 65535, IPv6 without
  // brackets, and three octets instead of four.
  for (std::string_view addr :
       {"localhost:8080", "127.0.0.1", "127.0.0.1:70000", "::1:80", "1.2.3:80"}) {
    auto out = parse({"--web", addr});
    auto* bad = std::get_if<BadWebAddress>(&out);
    ASSERT_NE(bad, nullptr) << addr;
    EXPECT_EQ(bad->message, "--web 监听地址非法 \"" + std::string(addr) +
                                "\": invalid socket address syntax（示例 127.0.0.1:8080）");
  }
}

}  // namespace
}  // namespace talvik::framework
