// `make demo` as a newcomer runs it: the script with this build's programs, a message pushed to
// the fake QQ as its banner says, the echo app's answer seen, and everything gone after SIGTERM.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace talvik::e2e {
namespace {

TEST(DemoE2e, RunsThePrintedStepsAndAnswersWithTheEchoApp) {
  TempDir dir("demo");
  const std::uint16_t port = free_port();
  const std::uint16_t qq_port = free_port();
  std::vector<std::string> env = clean_environment();
  env.push_back(fmt::format("DEMO_PORT={}", port));
  env.push_back(fmt::format("DEMO_QQ_PORT={}", qq_port));
  const fs::path out = dir.path() / "out.txt";
  platform::SpawnOptions opt{
      .args = {TALVIK_DEMO_SCRIPT, TALVIK_BUILD_DIR, (dir.path() / "demo").string()},
      .env = env,
      .out = platform::Stdio::kFile,
      .err = platform::Stdio::kFile,
      .out_file = out,
      .err_file = out,
      .cwd = dir.path()};
  auto child = platform::spawn("/bin/bash", opt);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return slurp(out).find("演示已就绪") != std::string::npos; }, 60s))
      << slurp(out);
  const std::string text = slurp(out);
  EXPECT_NE(text.find(fmt::format("面板:        http://127.0.0.1:{}/", port)), std::string::npos)
      << text;
  const std::string push = fmt::format("http://127.0.0.1:{}/_fakeqq/group", qq_port);
  EXPECT_NE(text.find(push), std::string::npos) << text;
  ASSERT_TRUE(eventually([&] { return slurp(out).find("网关会话已建立") != std::string::npos; }))
      << slurp(out);

  Http http;
  auto pushed = http.request("POST", push, R"({"group":"G1","member":"U1","content":"ping"})");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200) << pushed->body;
  const std::string sent_url = fmt::format("http://127.0.0.1:{}/_fakeqq/sent", qq_port);
  std::string sent;
  EXPECT_TRUE(eventually([&] {
    auto r = http.request("GET", sent_url);
    if (r) sent = r->body;
    return sent.find(R"("content":"echo: ping")") != std::string::npos;
  })) << sent
      << "\n"
      << slurp(out);
  // The panel answers on the address the banner named.
  auto panel = http.request("GET", fmt::format("http://127.0.0.1:{}/healthz", port));
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->status, 200);

  ::kill(child->pid(), SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << slurp(out);
  // Nothing it started is left listening.
  EXPECT_TRUE(eventually([&] { return !http.request("GET", sent_url); })) << "talvik-fakeqq left";
  EXPECT_TRUE(eventually([&] {
    return !http.request("GET", fmt::format("http://127.0.0.1:{}/healthz", port));
  })) << "talvik left";
}

}  // namespace
}  // namespace talvik::e2e
