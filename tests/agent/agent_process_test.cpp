// The real talvik-node-agent program against the fake platform, a stub control API and web
// panel, and a stand-in framework, all on loopback.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "net/encoding.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "platform/fake_platform.h"
#include "platform/process.h"
#include "platform/stub_server.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "node-token";
// The prefix is 20 characters wide: 10 for the date, a space, 8 for the time, a space. messages()
// cuts exactly that many, so a change to the format has to be made in both places.
const std::regex kLinePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Reads the whole file as it stands. A file that does not exist yet gives an empty string, so
// tests can poll the agent's log or a record without checking for it first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  // A port the kernel never hands out by itself: below the ephemeral range, from which every
  // port-0 listener and every outgoing connection of the parallel tests takes its port. A
  // port taken from that range could be given to one of those between this check and the
  // child's bind. Drawn at random, so two tests rarely draw the same one.
  int ephemeral_low = 32768;
  // Only the first number of the range is read, its lower bound. Where the file cannot be opened,
  // the 32768 set above stays.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeral_low;
  }
  const int low = 10000;
  // With a lower bound of 32768 the draw is from 10000 to 32767. If the ephemeral range starts
  // below 11000, the maximum keeps 1000 candidates, 10000 to 10999, so the distribution never gets
  // an upper bound below its lower one.
  const int high = std::max(low + 1000, ephemeral_low) - 1;
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> pick(low, high);
  boost::asio::io_context ctx;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    // A new acceptor for each attempt: a failed one is dropped with its error, and a bound one
    // closes on return, which frees the port for the child to bind.
    boost::asio::ip::tcp::acceptor acc(ctx);
    boost::system::error_code ec;
    acc.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) acc.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // After 500 failed draws the kernel picks a port from its own range, which gives up the
  // protection described above but still returns a usable number.
  boost::asio::ip::tcp::acceptor acc(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

// One stand-in framework start, as recorded by the stand-in.
struct FrameworkRun {
  // Taken from the end of the record's file name, not from its contents.
  pid_t pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string piped;  // the line read from the control token's descriptor
};

// Turns each "run-" file in the directory into one FrameworkRun by the prefix of its lines. A
// missing directory means no runs. The order is that of the directory iteration, which is
// unspecified, so it says nothing about which run started first.
std::vector<FrameworkRun> framework_runs(const fs::path& dir) {
  std::vector<FrameworkRun> runs;
  if (!fs::exists(dir)) return runs;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("run-")) continue;
    FrameworkRun r;
    // The pid is whatever follows the last dash: "run-7-1234" gives 1234. A name without a number
    // there makes stoi throw.
    r.pid = std::stoi(name.substr(name.rfind('-') + 1));
    std::istringstream in(slurp(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("arg ")) r.args.push_back(line.substr(4));
      if (line.starts_with("env ")) {
        // The first equals sign ends the name, so a value may contain more of them: "env A=b=c"
        // has it at index 5, which gives the name "A" and the value "b=c".
        auto eq = line.find('=');
        r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
      if (line.starts_with("pipe ")) r.piped = line.substr(5);
    }
    runs.push_back(std::move(r));
  }
  return runs;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // files; remove_all clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("talvik-agent-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "records");
    // The binary sits one level down because the tunnel test expects config.yaml in the parent of
    // the binary's directory. That parent is dir_, so the file is removed with the rest.
    framework_ = dir_ / "run" / "talvik";
    fs::copy_file(STANDIN_FRAMEWORK, framework_);
    http_ = net::HttpClient::create(io_.executor()).value();
    platform_ = fakes::FakePlatform::start(io_.executor(), kToken).value();
    platform_->set_tunnel_hold(100ms);
    control_ = fakes::StubServer::start(io_.executor(), [](const net::ServerRequest&) {
                 return net::ServerResponse::json(200, R"({"ok":true})");
               }).value();
    // The reply repeats the request target, so a test can tell from the body which path and query
    // reached the panel. The cookie shows whether response headers make it back through the
    // tunnel.
    panel_ = fakes::StubServer::start(io_.executor(), [](const net::ServerRequest& r) {
               auto res = net::ServerResponse::text(200, "panel:" + r.target);
               res.headers.add("Set-Cookie", "sid=1; Path=/");
               return res;
             }).value();
  }

  // An agent that is still running is killed and reaped before its directory is deleted, since it
  // logs there. A framework it started is not covered: a test that keeps one alive has to end it
  // itself.
  void TearDown() override {
    if (agent_.pid() > 0) {
      (void)agent_.kill();
      (void)agent_.wait();
    }
    fs::remove_all(dir_);
  }

  // The environment of the test process without any of the agent's own variables.
  std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env;
    for (const auto& e : platform::current_environment()) {
      auto eq = e.find('=');
      std::string name = e.substr(0, eq);
      // Settings from the developer's shell would otherwise reach the agent and change what it
      // does. STANDIN_DIR is added after this filter, which would drop it.
      if (name.starts_with("TALVIK_") || name.starts_with("STANDIN_")) continue;
      env[name] = e.substr(eq + 1);
    }
    env["STANDIN_DIR"] = (dir_ / "records").string();
    return env;
  }

  // ASSERT needs a function that returns void, and its failure leaves this helper only, not the
  // test that called it. Standard error goes to agent.log, the file that log_lines() reads.
  void start_agent(const std::map<std::string, std::string>& env) {
    platform::SpawnOptions opt;
    std::vector<std::string> list;
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    opt.env = list;
    opt.err = platform::Stdio::kFile;
    opt.err_file = dir_ / "agent.log";
    opt.out = platform::Stdio::kFile;
    opt.out_file = dir_ / "agent.out";
    auto child = platform::spawn(AGENT_BIN, opt);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    agent_ = std::move(*child);
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "agent.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The messages, with the time prefix checked and removed.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      EXPECT_TRUE(std::regex_search(l, kLinePrefix)) << l;
      // A line shorter than the prefix is kept whole, as substr would throw for a start beyond its
      // end; the expectation above has already reported it.
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
  }
  // Compares whole messages, not parts of them, so an expected text must include every field the
  // agent prints after it.
  bool has_message(const std::string& m) {
    auto all = messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  bool wait_message(const std::string& m, std::chrono::milliseconds timeout) {
    return platform_->wait_until([&] { return has_message(m); }, timeout);
  }
  // Blocks until the agent ends. If waiting fails, the result is -1, so a test that expects a real
  // exit code fails as well.
  int wait_exit() {
    auto rc = agent_.wait();
    EXPECT_TRUE(rc.has_value());
    return rc.value_or(-1);
  }

  fs::path dir_;
  fs::path framework_;
  // Declared before the client and the servers that are built on its executor, so it is destroyed
  // after them.
  net::IoRunner io_{2};
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<fakes::FakePlatform> platform_;
  std::unique_ptr<fakes::StubServer> control_;
  std::unique_ptr<fakes::StubServer> panel_;
  platform::Child agent_;
};

TEST_F(AgentProcessTest, MissingTokenEndsAtOnce) {
  auto env = base_env();
  env["TALVIK_CLOUD_URL"] = platform_->base_url();
  env["TALVIK_NODE_TOKEN"] = "";
  env["TALVIK_FRAMEWORK_BIN"] = framework_.string();
  start_agent(env);
  EXPECT_EQ(wait_exit(), 1);
  // Comparing the complete list also shows that nothing else was logged before the exit.
  EXPECT_EQ(messages(),
            std::vector<std::string>{"TALVIK_NODE_TOKEN 未设置：请向运营索取审核通过后的节点令牌"});
  EXPECT_TRUE(platform_->requests().empty());
  EXPECT_TRUE(framework_runs(dir_ / "records").empty());
}

TEST_F(AgentProcessTest, RefusedLoginEndsTheAgentAndLeavesTheFrameworkRunning) {
  // The refusal is held until the supervisor has started the framework.
  platform_->set("POST", "/api/v1/node/agent/login", 401, R"({"error":"invalid node token"})",
                 std::chrono::hours(1));
  auto env = base_env();
  env["TALVIK_CLOUD_URL"] = platform_->base_url();
  env["TALVIK_NODE_TOKEN"] = "revoked";
  env["TALVIK_FRAMEWORK_BIN"] = framework_.string();
  env["STANDIN_SLEEP_MS"] = "60000";
  start_agent(env);
  ASSERT_TRUE(
      platform_->wait_until([&] { return !framework_runs(dir_ / "records").empty(); }, 30s));
  // Replaces the answer delayed by an hour, so the refusal can reach the agent. Doing this before
  // the framework's record exists could end the agent with no framework to outlive it.
  platform_->set("POST", "/api/v1/node/agent/login", 401, R"({"error":"invalid node token"})");
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_TRUE(has_message(R"(节点登录失败 HTTP 401 {"error":"invalid node token"})"));
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/heartbeat").size(), 0u);
  auto runs = framework_runs(dir_ / "records");
  ASSERT_EQ(runs.size(), 1u);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(runs[0].pid, 0), 0) << "the framework should outlive the agent";
  ::kill(runs[0].pid, SIGKILL);  // still sleeping, so the pid is still its own
}

TEST_F(AgentProcessTest, TunnelModeRunsEverything) {
  platform_->set("GET", "/api/v1/node/agent/jobs", 200,
                 R"({"jobs":[{"id":11,"user_id":42,"appid":"555","status":"pending"}]})");
  std::uint16_t ui_port = free_port();
  std::string ui = "127.0.0.1:" + std::to_string(ui_port);
  std::string web = "127.0.0.1:" + std::to_string(panel_->port());
  auto env = base_env();
  env["TALVIK_CLOUD_URL"] = platform_->base_url();
  env["TALVIK_NODE_TOKEN"] = kToken;
  env["TALVIK_NODE_PRICE_FEN"] = "150";
  env["TALVIK_NODE_SEAT_LIMIT"] = "2";
  env["TALVIK_NODE_ENDPOINT"] = "node-e2e";
  env["TALVIK_NODE_HEARTBEAT"] = "5s";
  env["TALVIK_FRAMEWORK_BIN"] = framework_.string();
  env["TALVIK_WEB_ADDR"] = web;
  env["TALVIK_CONTROL_URL"] = control_->base_url();
  // Only handed on to the framework, which is checked further down. The agent's own control calls
  // go to the stub at TALVIK_CONTROL_URL.
  env["TALVIK_CONTROL_ADDR"] = "127.0.0.1:9999";
  env["TALVIK_NODE_UI"] = ui;
  env["TALVIK_PANEL_URL"] = " tunnel ";
  start_agent(env);

  // The job is started in the framework with the generated control token and reported.
  ASSERT_TRUE(platform_->wait_until(
      [&] { return !platform_->requests("POST", "/api/v1/node/agent/jobs/11/status").empty(); },
      20s))
      << slurp(dir_ / "agent.log");
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/jobs/11/status").at(0).body,
            R"({"detail":"websocket up","panel_url":"tunnel://local","status":"running"})");
  auto start = control_->requests().at(0);
  EXPECT_EQ(start.path, "/v1/bots/start");
  // The platform sent user_id as the number 42; the control API gets it as a string.
  EXPECT_EQ(start.body,
            R"({"access_token":"qq-token-11","appid":"555","expires_in":7200,"user_id":"42"})");
  std::string bearer(start.header("Authorization"));
  // No control token is set in this environment, so the agent makes one: 48 hex digits, that is 24
  // bytes.
  ASSERT_TRUE(std::regex_match(bearer, std::regex("Bearer [0-9a-f]{48}"))) << bearer;

  // Login, pricing, then the first heartbeat at once rather than one interval later.
  auto all = platform_->requests();
  std::vector<std::string> order;
  for (const auto& r : all) {
    // Tunnel requests run alongside the others and could land anywhere between them, so they are
    // left out before the order is checked.
    if (r.path != "/api/v1/node/agent/tunnel") order.push_back(r.method + " " + r.path);
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "POST /api/v1/node/agent/login");
  EXPECT_EQ(order[1], "POST /api/v1/node/agent/pricing");
  EXPECT_EQ(order[2], "POST /api/v1/node/agent/heartbeat");
  auto beats = platform_->requests("POST", "/api/v1/node/agent/heartbeat");
  EXPECT_EQ(beats.at(0).body,
            R"({"capacity":4,"endpoint":"node-e2e","panel_url":"tunnel://local"})");
  // The interval is 5 seconds, so a first beat within 3 seconds of the first request cannot have
  // waited for it.
  EXPECT_LT(beats.at(0).at - all.at(0).at, 3s);
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/pricing").at(0).body,
            R"({"price_fen":150,"seat_limit":2})");

  // The framework got its command line, the same control token and its listen address. The
  // stand-in writes its record when it has started, which may come after the job's start.
  ASSERT_TRUE(
      platform_->wait_until([&] { return !framework_runs(dir_ / "records").empty(); }, 30s));
  auto runs = framework_runs(dir_ / "records");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-c", (dir_ / "config.yaml").string(), "--web", web}));
  // The token came down the pipe, not through the environment.
  EXPECT_EQ("Bearer " + runs[0].piped, bearer);
  EXPECT_FALSE(runs[0].env.contains("TALVIK_CONTROL_TOKEN"));
  EXPECT_EQ(runs[0].env["TALVIK_CLOUD_HOST"], "1");
  EXPECT_EQ(runs[0].env["TALVIK_CONTROL_ADDR"], "127.0.0.1:9999");
  EXPECT_TRUE(fs::exists(dir_ / "config.yaml"));

  // A tunnelled panel call comes back.
  platform_->queue_call(R"({"id":"t1","path":"/api/ping?x=1"})");
  auto result = platform_->wait_result("t1", 20s);
  ASSERT_TRUE(result.has_value());
  // The body is base64 of the stub's echo, query included, and each header carries a list of
  // values.
  EXPECT_EQ(*result, R"({"status":200,"headers":{"Content-Type":["text/plain; charset=utf-8"],)"
                     R"("Set-Cookie":["sid=1; Path=/"]},"body":")" +
                         net::base64_encode("panel:/api/ping?x=1") + "\"}");

  // The local page serves and saves; capacity reaches the platform with the next heartbeat.
  net::Request get{.method = "GET", .url = "http://" + ui + "/"};
  auto page = io_.run(http_->send(get));
  ASSERT_TRUE(page.has_value());
  // The price of 150 fen is shown in yuan, as 1.50.
  EXPECT_NE(page->body.find(R"(value="1.50")"), std::string::npos);
  net::Request post{.method = "POST", .url = "http://" + ui + "/", .body = "capacity=9"};
  post.headers.set("Content-Type", "application/x-www-form-urlencoded");
  auto saved = io_.run(http_->send(post));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, 303);
  ASSERT_TRUE(platform_->wait_until(
      [&] {
        // The list is not empty, since its first beat was checked above. The 15 seconds allow for
        // three intervals of 5.
        auto b = platform_->requests("POST", "/api/v1/node/agent/heartbeat");
        return b.back().body.starts_with(R"({"capacity":9,)");
      },
      15s));

  for (const char* m :
       {"节点已登录 {\"node_id\":1,\"ok\":true}", "定价已同步 price_fen=150 seat_limit=2",
        "已接单 job=11 appid=555", "已领取连接凭证 job=11 有效期=7200秒"}) {
    EXPECT_TRUE(has_message(m)) << m;
  }
  EXPECT_TRUE(has_message("管理后台 http://" + ui));
  EXPECT_TRUE(has_message("启动框架 " + framework_.string() + " " + web));
  EXPECT_TRUE(has_message("talvik-node-agent 启动 cloud=" + platform_->base_url() +
                          " capacity=4 endpoint=node-e2e"));
}

TEST_F(AgentProcessTest, PublicPanelWithoutFramework) {
  platform_->set("GET", "/api/v1/node/agent/jobs", 200,
                 R"({"jobs":[{"id":3,"user_id":1,"appid":"9","status":"pending"}]})");
  auto env = base_env();
  env["TALVIK_CLOUD_URL"] = platform_->base_url();
  env["TALVIK_NODE_TOKEN"] = kToken;
  env["TALVIK_PANEL_URL"] = " http://203.0.113.5:8080 ";
  env["TALVIK_CONTROL_URL"] = control_->base_url();
  // A token given from outside must be used as it is, instead of a generated one.
  env["TALVIK_CONTROL_TOKEN"] = "given-token";
  env["TALVIK_NODE_UI"] = "127.0.0.1:" + std::to_string(free_port());
  start_agent(env);
  ASSERT_TRUE(platform_->wait_until(
      [&] { return !platform_->requests("POST", "/api/v1/node/agent/jobs/3/status").empty(); },
      20s))
      << slurp(dir_ / "agent.log");
  EXPECT_EQ(control_->requests().at(0).header("Authorization"), "Bearer given-token");
  // No endpoint is set here, so the agent reports the machine's host name, and the panel's address
  // arrives without its surrounding spaces.
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/heartbeat").at(0).body,
            R"({"capacity":4,"endpoint":")" + boost::asio::ip::host_name() +
                R"(","panel_url":"http://203.0.113.5:8080"})");
  // Each absence follows from a setting: a public panel address needs no tunnel, no price means no
  // pricing call, and no framework binary means nothing to start.
  EXPECT_TRUE(platform_->requests("GET", "/api/v1/node/agent/tunnel").empty());
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/pricing").empty());
  EXPECT_TRUE(framework_runs(dir_ / "records").empty());
}

}  // namespace
}  // namespace talvik
