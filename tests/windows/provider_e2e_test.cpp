// What a provider does on Windows, under Wine: the launcher talvik-provider.exe, driven through
// its form, writes the real talvik.exe and talvik-node-agent.exe into its run folder, stops
// running copies and starts the agent hidden. Against the fake platform and fake QQ on
// loopback (this build's code, as Linux processes), the agent logs in and takes a job, the
// framework starts, and a signed package holding the echo app as a DLL answers a group
// @-message with its msg_id. The launcher's next start stops both programs; ending the agent
// ends the framework with it.
//
// The Windows programs come from the Windows build named by TALVIK_WIN_BUILD
// (`scripts/windows.sh test` sets it); they run in a Wine prefix of this test's own, so that
// the launcher's `taskkill` by image name reaches nothing but them.

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "harness.h"
#include "platform/fake_platform.h"
#include "platform/process.h"
#include "tvk/crypto.h"
#include "tvk/package.h"
#include "tvk/trust.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;

constexpr const char* kNodeToken = "node-token-wine";
constexpr const char* kJobAccept = "/api/v1/node/agent/jobs/11/accept";
constexpr const char* kJobStatus = "/api/v1/node/agent/jobs/11/status";
constexpr const char* kHeartbeat = "/api/v1/node/agent/heartbeat";
constexpr const char* kAppId = "102030";
constexpr const char* kBotToken = "qq-token-11";
constexpr const char* kStarted = "已用平台转发启动，不需要公网。这个窗口可以关掉。";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Live processes of the Wine prefix `prefix` whose program is named `image`.
std::vector<pid_t> wine_processes(const fs::path& prefix, std::string_view image) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string want_prefix = "WINEPREFIX=" + prefix.string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = slurp(entry.path() / "cmdline");
    std::string program = cmdline.substr(0, cmdline.find('\0'));
    program = program.substr(program.find_last_of("\\/") + 1);
    if (lower(program) != image) continue;
    const std::string environ_text = slurp(entry.path() / "environ");
    std::size_t start = 0;
    bool ours = false;
    while (start < environ_text.size() && !ours) {
      std::size_t end = environ_text.find('\0', start);
      if (end == std::string::npos) end = environ_text.size();
      ours = environ_text.compare(start, end - start, want_prefix) == 0;
      start = end + 1;
    }
    if (ours) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool alive(pid_t pid) {
  return fs::exists(fs::path("/proc") / std::to_string(pid) / "cmdline") &&
         !slurp(fs::path("/proc") / std::to_string(pid) / "cmdline").empty();
}

class ProviderUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TALVIK_WIN_BUILD");
    if (build == nullptr || *build == '\0') {
      GTEST_SKIP() << "needs the Windows build in TALVIK_WIN_BUILD (scripts/windows.sh test)";
    }
    win_ = build;
    prefix_ = win_ / "wine-prefix-provider";
    platform_ = fakes::FakePlatform::start(io_.executor(), kNodeToken).value();
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    // Nothing of this prefix outlives the test.
    end_prefix();
    if (HasFailure()) {
      for (int i = 1; i <= launches_; ++i) {
        std::fprintf(stderr, "---- launcher output %d\n%s\n----\n", i,
                     slurp(dir_.path() / fmt::format("launcher-{}.log", i)).c_str());
      }
    }
  }

  // The environment the Windows programs start with: the fakes' addresses, the key the
  // package is signed with, and this test's prefix.
  std::vector<std::string> env() const {
    std::vector<std::string> extra = world_.env();
    extra.insert(extra.end(),
                 {fmt::format("TALVIK_CLOUD_URL={}", platform_->base_url()),
                  "TALVIK_NODE_HEARTBEAT=5s", "TALVIK_NODE_ENDPOINT=node-wine",
                  "TALVIK_PLATFORM_PUBKEY=" + pubkey_, "TALVIK_WINEPREFIX=" + prefix_.string()});
    return platform::environment_with(clean_environment(), extra);
  }

  // Runs a Windows program of the prefix to its end through scripts/wine-run.sh and returns
  // what it printed, or nullopt when it failed (what it printed then in `last_failure_`).
  std::optional<std::string> wine(std::vector<std::string> args) const {
    platform::SpawnOptions opt;
    opt.env = env();
    opt.args = std::move(args);
    opt.in = platform::Stdio::kNull;
    opt.out = platform::Stdio::kFile;
    opt.err = platform::Stdio::kFile;
    const fs::path out = dir_.path() / fmt::format("wine-{}.out", ++runs_);
    opt.out_file = out;
    opt.err_file = out;
    auto child = platform::spawn(fs::path(TALVIK_WINE_RUN), opt);
    if (!child) {
      last_failure_ = child.error().message();
      return std::nullopt;
    }
    auto status = child->wait();
    std::string text = slurp(out);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (!status || *status != 0) {
      last_failure_ = text;
      return std::nullopt;
    }
    return text;
  }

  // Ends the prefix's Wine server, and with it every program it serves.
  void end_prefix() const {
    platform::SpawnOptions opt;
    opt.env = platform::environment_with(clean_environment(), {"WINEPREFIX=" + prefix_.string()});
    opt.args = {"-k"};
    if (auto child = platform::spawn(fs::path("/usr/bin/wineserver"), opt)) (void)child->wait();
  }

  // The launcher with its form, until the form closes.
  Result<platform::Child> start_launcher() {
    platform::SpawnOptions opt;
    opt.env = env();
    opt.args = {(win_ / "src/launcher/talvik-provider.exe").string()};
    opt.in = platform::Stdio::kNull;
    opt.out = platform::Stdio::kFile;
    opt.err = platform::Stdio::kFile;
    opt.out_file = dir_.path() / fmt::format("launcher-{}.log", ++launches_);
    opt.err_file = opt.out_file;
    return platform::spawn(fs::path(TALVIK_WINE_RUN), opt);
  }

  std::optional<std::string> probe(std::vector<std::string> args) const {
    args.insert(args.begin(), (win_ / "src/launcher/form_probe.exe").string());
    return wine(std::move(args));
  }

  // The platform moves a job on once the node took it, as the real one does.
  void offer_job() { platform_->offer_job(11, 42, kAppId); }

  std::vector<std::string> job_reports() const {
    std::vector<std::string> out;
    for (const auto& r : platform_->requests("POST", kJobStatus)) out.push_back(r.body);
    return out;
  }

  // The echo app as a DLL, packed and signed with a key of this test, into `apps`.
  void place_signed_echo(const fs::path& apps) {
    const fs::path src = dir_.path() / "echo-src";
    fs::create_directories(src);
    fs::copy_file(win_ / "apps/examples/echo/echo.dll", src / "echo.dll");
    json::object manifest = echo_manifest();
    manifest["entry"] = json::object{{"windows", "echo.dll"}};
    std::ofstream(src / "manifest.json", std::ios::binary) << json::serialize(manifest);
    auto key = tvk::load_or_create_dev_key(dir_.path() / "signer");
    ASSERT_TRUE(key);
    fs::create_directories(apps);
    auto packed = tvk::pack_dir(src, apps / "echo.tvk", *key);
    ASSERT_TRUE(packed) << packed.error().message();
    pubkey_ = packed->signature.pubkey;
  }

  TempDir dir_{"provider-wine"};
  QqWorld world_;
  net::IoRunner io_{2, "e2e-platform"};
  std::unique_ptr<fakes::FakePlatform> platform_;
  fs::path win_, prefix_;
  std::string pubkey_;
  mutable int runs_ = 0;
  int launches_ = 0;
  mutable std::string last_failure_;
};

TEST_F(ProviderUnderWine, LauncherStartsTheNodeWhoseSignedDllAppAnswersAndTheNextStartEndsIt) {
  // The launcher's settings folder in the prefix, as Windows names it and as this side sees it.
  auto appdata = wine({"cmd", "/c", "echo", "%APPDATA%"});
  ASSERT_TRUE(appdata) << last_failure_;
  std::string windows_path = appdata->substr(0, appdata->find('\n'));
  ASSERT_TRUE(windows_path.starts_with("C:\\")) << windows_path;
  std::replace(windows_path.begin(), windows_path.end(), '\\', '/');
  const fs::path settings = prefix_ / "drive_c" / windows_path.substr(3) / "TalvikProvider";
  fs::remove_all(settings);
  place_signed_echo(settings / "apps");
  ASSERT_FALSE(HasFatalFailure());

  world_.qq().accept(kBotToken);
  world_.accept_group_messages("G1");
  platform_->set("POST", kHeartbeat, 200, R"({"ok":true})");
  offer_job();

  // 1. The form, filled in and started as a provider does: a token, no inbound address.
  auto launcher = start_launcher();
  ASSERT_TRUE(launcher) << launcher.error().message();
  ASSERT_TRUE(probe({"layout"})) << last_failure_;
  ASSERT_TRUE(probe({"set-field", "0", kNodeToken})) << last_failure_;
  ASSERT_TRUE(probe({"set-field", "1", ""})) << last_failure_;
  ASSERT_TRUE(probe({"press-start"})) << last_failure_;
  ASSERT_TRUE(probe({"wait-status", kStarted, "60000"})) << last_failure_;
  // The window may close now: the agent runs on without it.
  ASSERT_TRUE(probe({"close"})) << last_failure_;
  EXPECT_TRUE(launcher->wait());

  // Both programs written out byte for byte, the real ones.
  for (const auto& [written, built] :
       {std::pair{"talvik.exe", "src/framework/talvik.exe"},
        std::pair{"talvik-node-agent.exe", "src/agent/talvik-node-agent.exe"}}) {
    EXPECT_EQ(slurp(settings / "run" / written), slurp(win_ / built)) << written;
  }

  // 2. The agent logs in and takes the job; the framework runs the bot with the platform's
  //    token and reports it running.
  ASSERT_TRUE(eventually([&] { return !platform_->requests("POST", kJobAccept).empty(); }, 90s))
      << "the agent took no job";
  ASSERT_TRUE(eventually(
      [&] {
        auto r = job_reports();
        return std::any_of(r.begin(), r.end(), [](const std::string& b) {
          return b.find(R"("status":"running")") != std::string::npos;
        });
      },
      90s))
      << "reports: " << fmt::format("{}", fmt::join(job_reports(), " | "));
  ASSERT_TRUE(eventually([&] { return identified_with(world_.gateway(), kBotToken); }, 30s));
  const auto agents = wine_processes(prefix_, "talvik-node-agent.exe");
  const auto frameworks = wine_processes(prefix_, "talvik.exe");
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(frameworks.size(), 1u);

  // 3. The signed DLL app answers a group @-message, as a passive reply to it.
  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-1", "G1", "M1", " hello"), "ev-1");
  ASSERT_TRUE(eventually(
      [&] { return !world_.qq().requests("POST", "/v2/groups/G1/messages").empty(); }, 30s));
  auto sent = world_.qq().requests("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(sent.size(), 1u);
  json::value body = sent[0].json();
  EXPECT_EQ(body.at("content"), "echo: hello");
  EXPECT_EQ(body.at("msg_id"), "m-1");

  // 4. The launcher's next start stops the running copies before it starts the agent again
  //    (the form comes back with the saved token).
  auto again = start_launcher();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(probe({"layout"})) << last_failure_;
  ASSERT_TRUE(probe({"press-start"})) << last_failure_;
  ASSERT_TRUE(eventually(
      [&] {
        return std::none_of(agents.begin(), agents.end(), alive) &&
               std::none_of(frameworks.begin(), frameworks.end(), alive);
      },
      60s))
      << "the old agent or framework still runs";
  ASSERT_TRUE(probe({"wait-status", kStarted, "60000"})) << last_failure_;
  ASSERT_TRUE(eventually(
      [&] { return wine_processes(prefix_, "talvik-node-agent.exe").size() == 1; }, 30s));

  // 5. Ending the agent ends whatever framework it runs (its job object), and the bot's session
  //    with it.
  ASSERT_TRUE(probe({"close"})) << last_failure_;
  EXPECT_TRUE(again->wait());
  ASSERT_TRUE(wine({"taskkill", "/F", "/IM", "talvik-node-agent.exe"})) << last_failure_;
  EXPECT_TRUE(eventually(
      [&] {
        return wine_processes(prefix_, "talvik-node-agent.exe").empty() &&
               wine_processes(prefix_, "talvik.exe").empty();
      },
      30s));
  EXPECT_TRUE(eventually([&] { return world_.gateway().live_connections() == 0; }, 30s));
}

}  // namespace
}  // namespace talvik::e2e
