// The web panel as an operator meets it: the real `talvik` program with its embedded front end,
// QQ played by fakes on loopback, the echo app installed as a signed package beside one signed
// by an untrusted key, and headless Chromium clicking through the pages (frontend/e2e/run.mjs,
// run here as a child process).
//
// While the browser runs, the fake gateway pushes a group @-message to the newest session every
// few hundred milliseconds, so the events page has real QQ events to show and the echo app has
// something to answer.

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "harness.h"

namespace talvik::e2e {
namespace {

constexpr const char* kBotId = "102000777";
constexpr const char* kBotSecret = "e2e-panel-secret";
constexpr const char* kGroup = "E2EGROUP";
// What the events step of the browser script looks for.
constexpr const char* kPingText = "e2e ping";
constexpr const char* kRefused = "stranger-1.0.0.tvk";

// Why the browser test cannot run here, or nothing when it can.
std::optional<std::string> missing_tools(const fs::path& node, const fs::path& chromium) {
  const fs::path fe = TALVIK_E2E_FRONTEND_DIR;
  if (node.empty() || !fs::exists(node)) return "node was not found when the build was configured";
  if (!fs::exists(fe / "node_modules" / "playwright-core")) {
    return "frontend/node_modules is not installed (npm ci in frontend/)";
  }
  if (!fs::exists(chromium)) {
    return fmt::format("no Chromium at {} (install Debian's chromium)", chromium.string());
  }
  return std::nullopt;
}

std::string random_token() {
  std::random_device rd;
  return fmt::format("panel-{:08x}{:08x}", rd(), rd());
}

bool identified(const fakes::FakeGateway& gw) {
  for (const auto& f : gw.frames()) {
    if (f.text.find("\"op\":2") != std::string::npos) return true;
  }
  return false;
}

// Pushes numbered group messages to the gateway's newest session once a bot has identified.
class MessagePusher {
 public:
  explicit MessagePusher(fakes::FakeGateway& gw)
      : thread_([this, &gw](std::stop_token stop) { run(gw, stop); }) {}
  int pushed() const { return pushed_.load(); }

 private:
  void run(fakes::FakeGateway& gw, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The pace of the live traffic the browser watches, not a wait for a condition.
      std::this_thread::sleep_for(400ms);
      if (gw.live_connections() == 0 || !identified(gw)) continue;
      const int n = ++pushed_;
      gw.dispatch("GROUP_AT_MESSAGE_CREATE",
                  group_at_message(fmt::format("e2e-m-{}", n), kGroup, "E2EUSER",
                                   fmt::format(" {} {}", kPingText, n)),
                  fmt::format("e2e-ev-{}", n));
    }
  }

  std::atomic<int> pushed_{0};
  std::jthread thread_;
};

TEST(PanelBrowserE2e, OperatorDrivesThePanelAgainstTheRealFramework) {
  const fs::path node = TALVIK_E2E_NODE;
  const char* chromium_env = std::getenv("CHROMIUM_PATH");
  const fs::path chromium = chromium_env && *chromium_env ? chromium_env : "/usr/bin/chromium";
  if (auto why = missing_tools(node, chromium)) GTEST_SKIP() << *why;

  TempDir dir("panel");
  QqWorld world;
  world.add_bot(kBotId, kBotSecret);
  world.accept_group_messages(kGroup);
  Signer signer;
  // The echo app with what an author would write about it, so the apps page has something to show.
  boost::json::object manifest = echo_manifest();
  manifest["author"] = "Talvik";
  manifest["description"] = "把群里 @ 机器人的话原样回给发送者（示例应用）。";
  const fs::path echo = signer.sign(dir.path(), "echo", manifest);
  // The same app signed by someone this node does not trust: refused, and the apps page must
  // say why and what to run.
  Signer stranger;
  boost::json::object stranger_manifest = echo_manifest();
  stranger_manifest["name"] = "stranger";
  const fs::path untrusted = stranger.sign(dir.path(), "echo", stranger_manifest);

  const std::uint16_t web_port = free_port();
  const std::string token = random_token();
  std::vector<std::string> env = world.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  Framework fw(dir.path(),
               {.env = env, .web = fmt::format("127.0.0.1:{}", web_port), .web_token = token});
  fs::copy_file(echo, fw.apps_dir() / "echo.tvk");
  fs::copy_file(untrusted, fw.apps_dir() / kRefused);
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(fw.wait_for_output("Web 管理面已启动"));

  const std::string base = fmt::format("http://127.0.0.1:{}/", web_port);
  Http http;
  auto index = http.request("GET", base);
  ASSERT_TRUE(index) << index.error().message();
  if (index->status == 404) GTEST_SKIP() << "this build has no embedded front end: " << index->body;
  ASSERT_EQ(index->status, 200);

  MessagePusher pusher(world.gateway());

  // Screenshots only on request (`make screenshots`): they cost a minute and find nothing.
  const char* shots_env = std::getenv("TALVIK_E2E_SCREENSHOTS");
  const std::string shots = shots_env && *shots_env ? shots_env : "";
  const fs::path script_out = dir.path() / "browser.out";
  platform::SpawnOptions opt;
  opt.args = {"e2e/run.mjs"};
  opt.env = platform::environment_with(
      clean_environment(),
      {"TALVIK_PANEL_URL=" + base, "TALVIK_PANEL_TOKEN=" + token,
       std::string("TALVIK_E2E_BOT_ID=") + kBotId,
       std::string("TALVIK_E2E_BOT_SECRET=") + kBotSecret, "TALVIK_E2E_APP=echo",
       std::string("TALVIK_E2E_EVENT_TEXT=") + kPingText,
       std::string("TALVIK_E2E_REFUSED=") + kRefused, "CHROMIUM_PATH=" + chromium.string(),
       "TALVIK_E2E_SCREENSHOTS=" + shots});
  opt.out = platform::Stdio::kFile;
  opt.err = platform::Stdio::kFile;
  opt.out_file = script_out;
  opt.err_file = script_out;
  opt.cwd = TALVIK_E2E_FRONTEND_DIR;
  auto child = platform::spawn(node, opt);
  ASSERT_TRUE(child) << child.error().message();

  auto waited = std::async(std::launch::async, [&] { return child->wait(); });
  if (waited.wait_for(120s) != std::future_status::ready) {
    (void)child->kill();
    ADD_FAILURE() << "the browser script did not finish within 120 s";
  }
  auto status = waited.get();
  const std::string said = slurp(script_out);
  std::cout << said << std::flush;
  ASSERT_TRUE(status) << status.error().message();
  if (*status == 77) GTEST_SKIP() << said;
  EXPECT_EQ(*status, 0) << said;
  EXPECT_GT(pusher.pushed(), 0) << "no bot session ever identified at the fake gateway";
  // The echo app answered the pushed messages through the QQ API.
  EXPECT_FALSE(world.qq().requests("POST", fmt::format("/v2/groups/{}/messages", kGroup)).empty());

  EXPECT_EQ(fw.terminate(), 0);
}

}  // namespace
}  // namespace talvik::e2e
