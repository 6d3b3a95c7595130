#pragma once
// End-to-end test support: the real `talvik` program in a child process, QQ's open platform
// (token endpoint, bot API and WebSocket gateway) played on loopback, and signed packages of
// the example apps.
//
//   e2e::QqWorld qq;                                     // fakes on 127.0.0.1
//   e2e::Signer signer;  fs::path echo = signer.sign(dir, "echo", e2e::echo_manifest());
//   e2e::Framework fw(dir, {.bots = {{"1001001", "secret1"}}, .env = qq.env()});
//   fw.start();  fw.wait_for_log("Talvik 框架运行中");
//   ...
//   EXPECT_EQ(fw.terminate(), 0);
//
// The child's standard output and error go to files under the test folder and are printed
// when a test fails, so a failure shows what the framework said.

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/testing/temp_dir.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "platform/process.h"
#include "qq/fake_qq.h"
#include "fake_gateway.h"

namespace talvik::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1, below the ephemeral range (see harness.cpp).
std::uint16_t free_port();
std::string slurp(const fs::path& path);
// Polls `pred` every 20 ms until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);

// The value of one sample in a Prometheus text answer: the line that starts with `series`
// (the name and labels as the framework writes them, e.g. `talvik_bot_up{bot="b"}`) followed
// by a space. Nullopt when there is no such line.
std::optional<double> sample(std::string_view metrics_text, std::string_view series);

// The built programs and example apps of this build.
fs::path framework_binary();
fs::path agent_binary();
fs::path example_library(std::string_view name);

using TempDir = core::testing::TempDir;

// QQ's open platform on loopback: FakeQq for tokens and the bot API, with GET /gateway
// answering the FakeGateway's address. Secrets registered with `add_bot` are checked.
class QqWorld {
 public:
  QqWorld();
  ~QqWorld();

  fakes::FakeQq& qq() { return *qq_; }
  fakes::FakeGateway& gateway() { return *gateway_; }
  net::IoRunner& io() { return io_; }

  void add_bot(const std::string& app_id, const std::string& secret);
  // Answers messages sent to `group` as QQ does when it accepts one.
  void accept_group_messages(const std::string& group);
  // The environment entries that point a framework at these fakes.
  std::vector<std::string> env() const;

 private:
  net::IoRunner io_{2, "e2e-qq"};
  std::unique_ptr<fakes::FakeQq> qq_;
  std::unique_ptr<fakes::FakeGateway> gateway_;
};

// Whether the gateway received an Identify carrying "QQBot <token>" as its whole token.
bool identified_with(const fakes::FakeGateway& gateway, std::string_view token);

// A dispatch payload of a group @-message as QQ sends it.
boost::json::object group_at_message(std::string_view message_id, std::string_view group_openid,
                                     std::string_view member_openid, std::string_view content);

// Signs example apps as `.tvk` packages with one fresh key, the way a platform would.
class Signer {
 public:
  Signer();
  ~Signer();
  // The public key (Base64) to trust, e.g. as TALVIK_PLATFORM_PUBKEY.
  const std::string& public_key() const { return public_key_; }
  // Packs `<library>.so` with `manifest` into `<dir>/<name>.tvk` and returns its path.
  fs::path sign(const fs::path& dir, std::string_view library,
                const boost::json::object& manifest) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_key_;
};
boost::json::object echo_manifest();

struct BotEntry {
  std::string id;
  std::string secret;
  std::string transport;  // "websocket" or "webhook"; empty leaves the key out
};

struct FrameworkOptions {
  std::vector<BotEntry> bots;
  std::vector<std::string> env;    // appended to a clean copy of the test's environment
  std::optional<std::string> web;  // --web address
  std::optional<std::string> web_token;
  std::string log_level = "info";
  std::string framework_yaml;  // further lines of the `framework:` section, indented by two
};

// The real framework program in a child process, with its own data folder below `dir`.
class Framework {
 public:
  Framework(fs::path dir, FrameworkOptions options);
  ~Framework();  // kills the child if it still runs

  const fs::path& data_dir() const { return data_; }
  const fs::path& apps_dir() const { return apps_; }
  const fs::path& config_path() const { return config_; }

  // Writes the configuration (on the first call only) and starts the program.
  void start();
  // Everything the program wrote to standard output and error so far.
  std::string output() const;
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 20s) const;
  // SIGTERM, then waits for the exit status (SIGKILL after `grace`).
  int terminate(std::chrono::milliseconds grace = 20s);
  // SIGKILL, as a power cut ends it, and waits for it to be gone.
  void kill_now();
  bool running() const { return child_.pid() > 0 && !exited_; }
  pid_t pid() const { return child_.pid(); }

 private:
  fs::path dir_, data_, apps_, config_, out_;
  FrameworkOptions options_;
  platform::Child child_;
  bool exited_ = false;
};

// A plain HTTP client on its own thread for talking to the framework's servers.
class Http {
 public:
  Http();
  Result<net::Response> request(std::string method, std::string url, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  net::IoRunner io_{1, "e2e-http"};
  std::shared_ptr<net::HttpClient> client_;
};

// The test environment without any TALVIK_ variable, so nothing of the caller's shell leaks in.
std::vector<std::string> clean_environment();

}  // namespace talvik::e2e
