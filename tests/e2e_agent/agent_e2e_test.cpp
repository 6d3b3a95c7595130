// A provider's machine as it runs: the real talvik-node-agent, pointed at the fake platform,
// supervises the real talvik program, which talks to fake QQ. A hosting job on the platform
// becomes a bot on the QQ gateway, panel calls come back through the tunnel, and both
// programs are gone when the test ends.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/env.h"
#include "agent/nodetunnel.h"
#include "harness.h"
#include "platform/fake_platform.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;

constexpr const char* kNodeToken = "node-token-e2e";
constexpr const char* kJobs = "/api/v1/node/agent/jobs";
constexpr const char* kJobAccept = "/api/v1/node/agent/jobs/11/accept";
constexpr const char* kJobStatus = "/api/v1/node/agent/jobs/11/status";
constexpr const char* kHeartbeat = "/api/v1/node/agent/heartbeat";
// The job the platform hands this node: user 42 hosts QQ bot 102030 here. The fake platform
// hands out "qq-token-<job id>" as the bot's access token.
constexpr const char* kAppId = "102030";
constexpr const char* kBotToken = "qq-token-11";
constexpr const char* kPanelKey = "panel-sign-key-0123456789abcdef0123456789";

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// Live (not zombie) processes whose program is exactly `exe`: our own copy of the framework,
// never anybody else's talvik.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // A zombie has no program any more, so it does not show here.
    fs::path target = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && target == exe) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A process's environment as the kernel keeps it ("NAME=value" entries).
std::vector<std::string> environment_of(pid_t pid) {
  std::string raw = slurp(fs::path("/proc") / std::to_string(pid) / "environ");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class AgentWithFramework : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher's layout: the program in run/, configuration and data beside it.
    fs::create_directories(dir_.path() / "run");
    framework_ = fs::canonical(dir_.path()) / "run" / "talvik";
    fs::copy_file(framework_binary(), framework_);
    // Apps of a cloud-host node run in worker processes: the worker program sits beside the
    // framework there too.
    fs::copy_file(framework_binary().parent_path() / "talvik-app-worker",
                  framework_.parent_path() / "talvik-app-worker");
    platform_ = fakes::FakePlatform::start(io_.executor(), kNodeToken).value();
    platform_->set_tunnel_hold(200ms);
    web_addr_ = fmt::format("127.0.0.1:{}", free_port());
    control_port_ = free_port();
  }

  void TearDown() override {
    stop_agent();
    stop_framework();
    if (HasFailure()) {
      std::fprintf(stderr, "---- agent and framework output\n%s\n----\n",
                   slurp(dir_.path() / "agent.log").c_str());
    }
  }

  // What the launcher sets, plus the fakes' addresses. The agent hands its environment on to
  // the framework, so the QQ addresses reach it that way. Like the launcher, only the
  // control API's listen address is given: the agent calls it there.
  std::vector<std::string> agent_env(std::optional<std::string> control_url = std::nullopt) {
    std::vector<std::string> extra = world_.env();
    extra.insert(extra.end(),
                 {fmt::format("TALVIK_CLOUD_URL={}", platform_->base_url()),
                  fmt::format("TALVIK_NODE_TOKEN={}", kNodeToken), "TALVIK_NODE_HEARTBEAT=5s",
                  "TALVIK_NODE_ENDPOINT=node-e2e", "TALVIK_PANEL_URL=tunnel",
                  fmt::format("TALVIK_FRAMEWORK_BIN={}", framework_.string()),
                  fmt::format("TALVIK_WEB_ADDR={}", web_addr_),
                  fmt::format("TALVIK_CONTROL_ADDR=127.0.0.1:{}", control_port_),
                  fmt::format("TALVIK_NODE_UI=127.0.0.1:{}", free_port())});
    if (control_url) extra.push_back("TALVIK_CONTROL_URL=" + *control_url);
    return platform::environment_with(clean_environment(), extra);
  }

  // `without_capabilities`: as an account without privileges runs it (the test itself runs
  // as root): setpriv drops every capability, then executes the agent in its own place.
  void start_agent(std::vector<std::string> env, bool without_capabilities = false) {
    platform::SpawnOptions opt;
    opt.env = std::move(env);
    if (without_capabilities) {
      opt.args = {"--bounding-set=-all", "--inh-caps=-all", "--", agent_binary().string()};
    }
    opt.out = platform::Stdio::kFile;
    opt.err = platform::Stdio::kFile;
    opt.out_file = dir_.path() / "agent.log";
    opt.err_file = dir_.path() / "agent.log";
    opt.cwd = dir_.path() / "run";
    auto child =
        platform::spawn(without_capabilities ? fs::path("/usr/bin/setpriv") : agent_binary(), opt);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    agent_ = std::move(*child);
  }

  // The platform moves a job on once the node took it, as the real one does: it is listed as
  // pending only until it is accepted.
  void offer_job() { platform_->offer_job(11, 42, kAppId); }

  // Offers a second job once the first one runs (ids 12 and up), moved on as offer_job does.
  void offer_job_too(int id, const std::string& appid) {
    const std::string path = fmt::format("/api/v1/node/agent/jobs/{}/accept", id);
    platform_->set("GET", kJobs, 200,
                   fmt::format(R"({{"jobs":[{{"id":{},"user_id":42,"appid":"{}",)"
                               R"("status":"pending"}}]}})",
                               id, appid));
    ASSERT_TRUE(
        platform_->wait_until([&] { return !platform_->requests("POST", path).empty(); }, 30s));
    platform_->set("GET", kJobs, 200, R"({"jobs":[]})");
  }

  // Reports of one job whose body is exactly `body`.
  std::size_t reports_of(int id, std::string_view body) {
    std::size_t n = 0;
    for (const auto& r :
         platform_->requests("POST", fmt::format("/api/v1/node/agent/jobs/{}/status", id))) {
      n += r.body == body;
    }
    return n;
  }

  // Identifies the gateway received with the bot's platform token.
  std::size_t identifies_with(std::string_view token) {
    const std::string quoted = fmt::format("\"QQBot {}\"", token);
    std::size_t n = 0;
    for (const auto& f : world_.gateway().frames()) {
      n += f.text.find("\"op\":2") != std::string::npos && f.text.find(quoted) != std::string::npos;
    }
    return n;
  }

  std::vector<std::string> job_reports() {
    std::vector<std::string> out;
    for (const auto& r : platform_->requests("POST", kJobStatus)) out.push_back(r.body);
    return out;
  }

  void stop_agent() {
    if (agent_.pid() > 0 && !agent_reaped_) {
      (void)agent_.kill();
      (void)agent_.wait();
      agent_reaped_ = true;
    }
  }

  // The framework outlives the agent by design; it is ended by its program path, which is
  // this test's own copy. SIGTERM first, so that it closes its gateway sessions in order.
  void stop_framework() {
    for (pid_t pid : processes_of(framework_)) ::kill(pid, SIGTERM);
    if (!eventually([&] { return processes_of(framework_).empty(); }, 10s)) {
      for (pid_t pid : processes_of(framework_)) ::kill(pid, SIGKILL);
      eventually([&] { return processes_of(framework_).empty(); }, 5s);
    }
  }

  std::optional<nodetunnel::Result> tunnel(nodetunnel::Call call) {
    const std::string id = call.ID;
    platform_->queue_call(nodetunnel::encode_call(call));
    auto posted = platform_->wait_result(id, 20s);
    if (!posted) return std::nullopt;
    auto decoded = nodetunnel::decode_result(*posted);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  TempDir dir_{"agent"};
  QqWorld world_;
  net::IoRunner io_{2, "e2e-platform"};
  std::unique_ptr<fakes::FakePlatform> platform_;
  fs::path framework_;
  std::string web_addr_;
  std::uint16_t control_port_ = 0;
  platform::Child agent_;
  bool agent_reaped_ = false;
};

constexpr std::string_view kRunning =
    R"({"detail":"websocket up","panel_url":"tunnel://local","status":"running"})";

// The whole road: job -> bot on the gateway -> "running" on the platform; panel calls
// through the tunnel, with the platform's signed user; then both programs end.
TEST_F(AgentWithFramework, HostsAJobServesThePanelThroughTheTunnelAndLeavesNothingBehind) {
  world_.qq().accept(kBotToken);
  platform_->set("POST", kHeartbeat, 200,
                 fmt::format(R"({{"ok":true,"panel_sign_key":"{}"}})", kPanelKey));
  offer_job();
  start_agent(agent_env());

  // 1. The job is accepted, the bot started in the framework with the platform's token, and
  //    the job reported running.
  ASSERT_TRUE(eventually([&] { return !job_reports().empty(); }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        auto r = job_reports();
        return std::find(r.begin(), r.end(),
                         R"({"detail":"websocket up","panel_url":"tunnel://local",)"
                         R"("status":"running"})") != r.end();
      },
      15s))
      << "reports: " << fmt::format("{}", fmt::join(job_reports(), " | "));
  ASSERT_TRUE(eventually([&] { return identified_with(world_.gateway(), kBotToken); }, 10s));
  EXPECT_EQ(platform_->requests("POST", kJobAccept).size(), 1u);
  // The framework got the agent's first configuration, beside its run folder, and keeps its
  // data to the account that runs it.
  EXPECT_TRUE(fs::exists(dir_.path() / "config.yaml"));
  EXPECT_EQ(mode_of(dir_.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "data" / "talvik.db"), 0600u);

  // The framework's environment, as the kernel holds it: what it needs from the agent, and
  // not the node token, which any app loaded in it could otherwise read and use.
  auto pids = processes_of(framework_);
  ASSERT_EQ(pids.size(), 1u);
  std::vector<std::string> environ_of = environment_of(pids[0]);
  ASSERT_FALSE(environ_of.empty());
  auto has = [&](std::string_view entry) {
    return std::find(environ_of.begin(), environ_of.end(), entry) != environ_of.end();
  };
  EXPECT_TRUE(has("TALVIK_CLOUD_HOST=1"));
  EXPECT_TRUE(has(fmt::format("TALVIK_CONTROL_ADDR=127.0.0.1:{}", control_port_)));
  EXPECT_TRUE(has(world_.env().front())) << "the QQ address the agent was given";
  for (const auto& e : environ_of) {
    EXPECT_FALSE(e.starts_with("TALVIK_NODE_")) << e;
    EXPECT_FALSE(e.starts_with("TALVIK_CLOUD_URL=")) << e;
    EXPECT_EQ(e.find(kNodeToken), std::string::npos) << e;
  }
  // Nor the control token: it came down a pipe, so no child of the framework inherits it.
  EXPECT_TRUE(has("TALVIK_CONTROL_TOKEN_FD=3"));
  EXPECT_EQ(
      std::count_if(environ_of.begin(), environ_of.end(),
                    [](const std::string& e) { return e.starts_with("TALVIK_CONTROL_TOKEN="); }),
      0);

  // The panel key rides on every heartbeat; once a pass that began after the framework was
  // up has finished, the framework has it.
  const auto running_at = platform_->requests("POST", kJobStatus).back().at;
  ASSERT_TRUE(eventually(
      [&] {
        auto polls = platform_->requests("GET", kJobs);
        return !polls.empty() && polls.back().at > running_at;
      },
      10s));

  // 2. Panel calls through the tunnel reach the real panel. The bot is shown only to the
  //    user the platform vouches for.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool sees_bot;
  };
  const std::string sig = hmac_hex(kPanelKey, "42.11");
  const Case cases[] = {
      {"owner, signed by the platform",
       {{"x-talvik-cloud-user", "42"}, {"x-talvik-cloud-job", "11"}, {"x-talvik-cloud-sig", sig}},
       true},
      {"no cloud user", {}, false},
      {"another user with the owner's signature",
       {{"x-talvik-cloud-user", "43"}, {"x-talvik-cloud-job", "11"}, {"x-talvik-cloud-sig", sig}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    nodetunnel::Call call{
        .ID = fmt::format("t{}", ++n), .Path = "/api/overview", .Headers = c.headers};
    auto result = tunnel(call);
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->Status, 200) << c.what;
    EXPECT_EQ(result->Headers["Content-Type"],
              std::vector<std::string>{"application/json; charset=utf-8"})
        << c.what;
    json::value overview = json::parse(result->Body);
    const json::array& bots = overview.at("bots").as_array();
    if (c.sees_bot) {
      ASSERT_EQ(bots.size(), 1u) << c.what << ": " << result->Body;
      EXPECT_EQ(bots[0].at("bot_id"), kAppId);
      EXPECT_EQ(bots[0].at("state"), "running");
    } else {
      EXPECT_TRUE(bots.empty()) << c.what << ": " << result->Body;
    }
  }

  // 3. Shutdown: the agent goes first (as the launcher kills it), the framework stays up on
  //    its own and is then ended by its path; nothing of ours is left running.
  stop_agent();
  auto left = processes_of(framework_);
  ASSERT_EQ(left.size(), 1u) << "the framework outlives the agent";
  stop_framework();
  EXPECT_TRUE(processes_of(framework_).empty());
  EXPECT_TRUE(eventually([&] { return world_.gateway().live_connections() == 0; }, 5s));
  EXPECT_NE(slurp(dir_.path() / "agent.log").find("正在退出：停应用、停会话、停服务…"),
            std::string::npos)
      << "the framework shut down in order";
}

// A panel token the provider gives the agent reaches the framework through the agent's
// environment, and a tunnelled call passes only with it: the agent adds no credentials of its
// own and hands the call's headers on.
TEST_F(AgentWithFramework, GivenPanelTokenGuardsTunnelledCalls) {
  constexpr const char* kWebToken = "web-token-for-the-panel";
  auto env = agent_env();
  env.push_back(std::string("TALVIK_WEB_TOKEN=") + kWebToken);
  start_agent(env);
  int n = 0;
  // The panel is up once the tunnel stops answering 502 for it.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = tunnel({.ID = fmt::format("probe{}", ++n), .Path = "/api/panel/bootstrap"});
        return r && r->Status != 502;
      },
      20s));

  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"panel token header", {{"x-panel-token", kWebToken}}, 200},
      {"bearer", {{"authorization", std::string("Bearer ") + kWebToken}}, 200},
      {"no token", {}, 401},
      {"wrong token", {{"x-panel-token", "guess"}}, 401},
  };
  for (const auto& c : cases) {
    auto r = tunnel({.ID = fmt::format("c{}", ++n), .Path = "/api/overview", .Headers = c.headers});
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->Status, c.status) << c.what << ": " << r->Body;
    if (c.status == 401) {
      EXPECT_EQ(r->Body, "未授权：缺少或错误的访问令牌") << c.what;
    }
  }
}

// A framework the agent cannot reach: the start call fails at the transport level and the
// job is reported as accepted, not running.
TEST_F(AgentWithFramework, UnreachableFrameworkLeavesTheJobAccepted) {
  offer_job();
  // The framework runs, but the agent is pointed at a port where nothing listens.
  start_agent(agent_env(fmt::format("http://127.0.0.1:{}", free_port())));
  ASSERT_TRUE(eventually([&] { return !job_reports().empty(); }, 20s));
  EXPECT_EQ(job_reports().front(),
            R"({"detail":"框架已开，机器人连接还没起来","panel_url":"tunnel://local",)"
            R"("status":"accepted"})");
  EXPECT_NE(slurp(dir_.path() / "agent.log").find("启动连接 job=11 失败 HTTP 0"),
            std::string::npos);
  EXPECT_EQ(world_.gateway().connections(), 0);
}

// The framework dies under the agent (SIGKILL, as the kernel's OOM killer ends it): the agent
// starts it again, fetches each job's credential afresh and starts its bot, and the bot
// answers messages again. The platform hears "running" again, not silence.
TEST_F(AgentWithFramework, AFrameworkKilledUnderTheAgentComesBackWithItsBot) {
  world_.qq().accept(kBotToken);
  world_.accept_group_messages("G1");
  Signer signer;
  fs::create_directories(dir_.path() / "apps");
  signer.sign(dir_.path() / "apps", "echo", echo_manifest());
  offer_job();
  auto env = agent_env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  start_agent(env);
  ASSERT_TRUE(eventually([&] { return reports_of(11, kRunning) == 1; }, 30s));
  ASSERT_TRUE(eventually([&] { return identifies_with(kBotToken) == 1; }, 10s));

  auto answered = [&](std::size_t n) {
    return eventually(
        [&] { return world_.qq().requests("POST", "/v2/groups/G1/messages").size() >= n; }, 20s);
  };
  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-1", "G1", "M1", " before"), "ev-1");
  ASSERT_TRUE(answered(1));

  auto first = processes_of(framework_);
  ASSERT_EQ(first.size(), 1u);
  const std::size_t credentials =
      platform_->requests("POST", "/api/v1/node/agent/jobs/11/token").size();
  // The killed framework's last log lines may die with it (its console writer gathers lines for
  // a moment): the new session is looked for after what the log held at the kill.
  const std::size_t log_at_kill = slurp(dir_.path() / "agent.log").size();
  ::kill(first[0], SIGKILL);

  // A new framework, the bot identified on it with a credential fetched again, "running" told
  // to the platform again.
  ASSERT_TRUE(eventually(
      [&] {
        auto now = processes_of(framework_);
        return now.size() == 1 && now[0] != first[0];
      },
      20s));
  ASSERT_TRUE(eventually([&] { return identifies_with(kBotToken) == 2; }, 30s));
  ASSERT_TRUE(eventually([&] { return reports_of(11, kRunning) == 2; }, 10s));
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/jobs/11/token").size(),
            credentials + 1);
  EXPECT_EQ(platform_->requests("POST", kJobAccept).size(), 1u) << "the job was not taken twice";

  // The session on the new framework is up before the message is pushed to it.
  ASSERT_TRUE(eventually([&] {
    return slurp(dir_.path() / "agent.log").find("网关会话已建立", log_at_kill) !=
           std::string::npos;
  }));
  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-2", "G1", "M1", " after"), "ev-2");
  ASSERT_TRUE(answered(2)) << "the bot answers again";
  EXPECT_EQ(world_.qq().requests("POST", "/v2/groups/G1/messages").back().json().at("content"),
            "echo: after");
}

// The agent dies (SIGKILL) and is started again while its framework keeps serving: the new
// agent takes the framework over (it derives the same control token from the node token)
// rather than start a second one that could not bind, and a job offered to it reaches running.
TEST_F(AgentWithFramework, ARestartedAgentTakesOverTheRunningFramework) {
  world_.qq().accept(kBotToken);
  world_.qq().accept("qq-token-12");
  offer_job();
  start_agent(agent_env());
  ASSERT_TRUE(eventually([&] { return reports_of(11, kRunning) == 1; }, 30s));
  auto before = processes_of(framework_);
  ASSERT_EQ(before.size(), 1u);

  stop_agent();
  ASSERT_EQ(processes_of(framework_), before) << "the framework outlives its agent";
  ASSERT_TRUE(eventually([&] {
    return slurp(dir_.path() / "agent.log").find("节点代理已退出") != std::string::npos;
  })) << "and learns that its agent has gone";

  agent_reaped_ = false;
  start_agent(agent_env());
  ASSERT_TRUE(eventually(
      [&] {
        return slurp(dir_.path() / "agent.log")
                   .find(fmt::format("接管已在运行的框架 pid={}", before[0])) != std::string::npos;
      },
      30s));
  offer_job_too(12, "102031");
  ASSERT_TRUE(eventually([&] { return reports_of(12, kRunning) == 1; }, 30s))
      << fmt::format("{}", fmt::join(job_reports(), " | "));
  EXPECT_EQ(processes_of(framework_), before) << "one framework, the same one";
  // Its first bot never stopped: one session for it, from the first agent's start.
  EXPECT_EQ(identifies_with(kBotToken), 1u);
}

// Nothing inside the framework's account reads the node's credentials: not the agent's
// environment (the node token), not the framework's memory or environment (no control token
// there), not a file. Agent, framework and reader run as one account without capabilities, as
// a provider's machine runs them, the reader standing in for a child process an app starts;
// the test itself keeps its capabilities, so it can look at everything.
TEST_F(AgentWithFramework, TheFrameworksAccountReadsNeitherTheNodeTokenNorAControlToken) {
  world_.qq().accept(kBotToken);
  offer_job();
  auto env = agent_env();
  // LeakSanitizer inspects its own process from outside, which an undumpable process without
  // capabilities forbids it.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  start_agent(env, true);
  ASSERT_TRUE(eventually([&] { return reports_of(11, kRunning) == 1; }, 30s));
  auto fw = processes_of(framework_);
  ASSERT_EQ(fw.size(), 1u);

  auto read_as_account = [&](const fs::path& file) {
    platform::SpawnOptions opt;
    opt.args = {"--bounding-set=-all", "--inh-caps=-all", "--", "/bin/cat", file.string()};
    opt.out = platform::Stdio::kFile;
    opt.out_file = dir_.path() / "read.out";
    opt.err = platform::Stdio::kNull;
    fs::remove(opt.out_file);
    auto child = platform::spawn("/usr/bin/setpriv", opt);
    EXPECT_TRUE(child) << child.error().message();
    const bool ok = child && child->wait().value_or(1) == 0;
    return ok ? std::optional<std::string>(slurp(opt.out_file)) : std::nullopt;
  };
  // The check can tell: a plain process of the account is readable to it.
  platform::SpawnOptions plain;
  plain.args = {"--bounding-set=-all", "--inh-caps=-all", "--", "/bin/sleep", "60"};
  auto sleeper = platform::spawn("/usr/bin/setpriv", plain);
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(read_as_account(fs::path("/proc") / std::to_string(sleeper->pid()) / "environ"));
  (void)sleeper->kill();
  (void)sleeper->wait();

  EXPECT_FALSE(read_as_account(fs::path("/proc") / std::to_string(agent_.pid()) / "environ"))
      << "the agent's environment holds the node token";
  EXPECT_FALSE(read_as_account(fs::path("/proc") / std::to_string(fw[0]) / "environ"));
  EXPECT_FALSE(read_as_account(fs::path("/proc") / std::to_string(fw[0]) / "mem"));
  // What a child of the framework inherits: the framework's environment, without the token.
  const std::string ctrl_tok = agent::control_token_for(kNodeToken);
  ASSERT_EQ(ctrl_tok.size(), 48u);
  for (const auto& e : environment_of(fw[0])) {
    EXPECT_EQ(e.find(ctrl_tok), std::string::npos) << e;
    EXPECT_EQ(e.find(kNodeToken), std::string::npos) << e;
  }
  // And no file beside its data holds either.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "run") continue;
    const std::string text = slurp(entry.path());
    EXPECT_EQ(text.find(ctrl_tok), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kNodeToken), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace talvik::e2e
