/*
 * Runs argument lists through the parser and, for the token tests, hands the parsed result on to
 * the token lookup with a chosen environment value. Most checks are tables of cases, so a new form
 * of an argument usually needs only a new row. The token test works on real files in a temporary
 * folder.
 */
#include "framework/cli.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace talvik::framework {
namespace {

// Takes a vector so that tests can pass braced lists. The vector dies on return, which is fine
// because the outcome holds its own strings.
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
    // An empty `web` column means that the endpoint must be absent, not that it prints as nothing.
    if (c.web.empty()) {
      EXPECT_FALSE(cl->web);
    } else {
      ASSERT_TRUE(cl->web);
      // An IPv6 address prints without brackets, so they are added to match the argument's form,
      // as in "[::1]:8081".
      std::string shown =
          cl->web->address().is_v6()
              ? "[" + cl->web->address().to_string() + "]:" + std::to_string(cl->web->port())
              : cl->web->address().to_string() + ":" + std::to_string(cl->web->port());
      EXPECT_EQ(shown, c.web);
    }
    // This comparison treats an absent token and an empty one alike.
    EXPECT_EQ(cl->web_token.value_or(""), c.token);
  }
}

TEST(CommandLineTest, UnknownArgumentsAreListed) {
  auto out = parse({"--frob", "-c", "x.yaml", "--web-tokn", "t", "--web-token-file=/run/t"});
  auto* cl = std::get_if<CommandLine>(&out);
  ASSERT_NE(cl, nullptr);
  // A misspelt option does not consume its value, so "t" is listed as unknown in its own right.
  EXPECT_EQ(cl->unknown, (std::vector<std::string>{"--frob", "--web-tokn", "t"}));
  EXPECT_EQ(cl->config_path, "x.yaml");
  EXPECT_EQ(cl->web_token_file.value_or(""), "/run/t");
}

// The token from the command line, a file or the environment, in that order.
TEST(CommandLineTest, WebTokenFromTheCommandLineAFileOrTheEnvironment) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("cli_token_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The CRLF ending and the second line show that only "from-file" is kept. The temporary stream
  // closes at the end of the statement, so the text is on disk before it is read.
  std::ofstream(dir / "token") << "from-file\r\nsecond line\n";
  std::ofstream(dir / "empty") << "\n";
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    const char* env;
    std::optional<std::string> token;  // nullopt with `error` set: refused
    std::string error;
  };
  // The cases hold views into these strings, so the strings must be declared first and outlive the
  // table.
  const std::string file = (dir / "token").string();
  const std::string empty = (dir / "empty").string();
  const std::string missing = (dir / "missing").string();
  const Case cases[] = {
      {"none", {}, nullptr, std::nullopt, ""},
      {"empty environment", {}, "", std::nullopt, ""},
      {"environment", {}, "from-env", "from-env", ""},
      {"file over environment", {"--web-token-file", file}, "from-env", "from-file", ""},
      {"argument over file",
       {"--web-token", "from-arg", "--web-token-file", file},
       "e",
       "from-arg",
       ""},
      {"missing file",
       {"--web-token-file", missing},
       "from-env",
       std::nullopt,
       "无法读取 --web-token-file " + missing + ": No such file or directory"},
      {"empty file",
       {"--web-token-file", empty},
       nullptr,
       std::nullopt,
       "--web-token-file " + empty + " 的第一行为空：文件里应是访问令牌"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    auto* cl = std::get_if<CommandLine>(&out);
    ASSERT_NE(cl, nullptr) << c.name;
    auto token = resolve_web_token(*cl, c.env);
    // A non-empty `error` marks a case that must fail. The missing-file case also sets the
    // environment, which proves that there is no fallback to it.
    if (!c.error.empty()) {
      ASSERT_FALSE(token) << c.name;
      EXPECT_EQ(token.error().message(), c.error) << c.name;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(token) << c.name << ": " << token.error().message();
    // Compares optionals, so here no token and an empty token do differ.
    EXPECT_EQ(*token, c.token) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(CommandLineTest, HelpAndBadAddresses) {
  // Help wins although "bad" would be refused as an address, because parsing stops before reaching
  // it.
  EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"-c", "x", "--help", "--web", "bad"})));
  // In turn: a host name, a missing port, a port above 65535, IPv6 without brackets, and IPv4 with
  // three parts.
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
