#include "agent/node_api.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agent/test_util.h"
#include "core/testing/temp_dir.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "platform/fake_platform.h"
#include "platform/stub_server.h"

namespace talvik::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
namespace json = boost::json;

// The fake platform is started with this token; another one makes login answer 401.
constexpr const char* kToken = "node-token";
constexpr const char* kJobs = "/api/v1/node/agent/jobs";

// A platform, a framework control API and the client, all on loopback.
class NodeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = net::HttpClient::create(io_.executor()).value();
    platform_ = fakes::FakePlatform::start(io_.executor(), kToken).value();
    // The handler gives the same answer on any path, so tests tell the panel key and bot start
    // calls apart by the recorded path. It reads the status under the lock because a test may
    // change it between passes.
    control_ = fakes::StubServer::start(io_.executor(), [this](const net::ServerRequest&) {
                 std::lock_guard lock(mu_);
                 return net::ServerResponse::json(control_status_, R"({"ok":true})");
               }).value();
  }

  // Uses the overload without `retries`, so a job left unstarted here is forgotten when the pass
  // ends.
  void run_pass(std::int64_t capacity = 4) {
    io_.run(loop(http_, platform_->base_url(), kToken, capacity, "node-a"));
  }
  void set_control_status(int s) {
    std::lock_guard lock(mu_);
    control_status_ = s;
  }
  // Gives the bodies in recorded order, so at(0) is the first pass's request and back() the
  // latest.
  std::vector<std::string> bodies(std::string_view method, std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : platform_->requests(method, path)) out.push_back(r.body);
    return out;
  }

  LogCapture logs_;
  // Declared before `control_`, whose handler locks it, so it is destroyed after the stub.
  std::mutex mu_;
  int control_status_ = 200;
  // Declared before the client and both servers, which use its executor, so it is destroyed after
  // them.
  net::IoRunner io_{2};
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<fakes::FakePlatform> platform_;
  std::unique_ptr<fakes::StubServer> control_;
  ScopedEnv panel_{"TALVIK_PANEL_URL", std::nullopt};
  ScopedEnv ctrl_tok_{"TALVIK_CONTROL_TOKEN", "ctrl-tok"};
  // Stays empty until a test points the control URL at the stub, since the stub's address is known
  // only after SetUp.
  std::unique_ptr<ScopedEnv> ctrl_url_;

  void point_control_at_stub() {
    ctrl_url_ = std::make_unique<ScopedEnv>("TALVIK_CONTROL_URL", control_->base_url());
  }
};

// The keys are given as seat_limit, price_fen and arrive as price_fen, seat_limit, which shows
// that they are sorted on encoding.
TEST_F(NodeApiTest, PostAndGetCarryTheDocumentedHeaders) {
  Reply r = io_.run(postJSON(http_, platform_->base_url() + "/api/v1/node/agent/pricing", kToken,
                             json::object{{"seat_limit", 3}, {"price_fen", 150}}));
  EXPECT_EQ(r.status, 200);
  auto req = platform_->requests("POST", "/api/v1/node/agent/pricing").at(0);
  EXPECT_EQ(req.body, R"({"price_fen":150,"seat_limit":3})");
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_EQ(req.authorization, "Bearer node-token");

  // An empty bearer must leave the Authorization header out, as login needs.
  Reply login_reply = io_.run(postJSON(http_, platform_->base_url() + "/api/v1/node/agent/login",
                                       "", json::object{{"token", kToken}}));
  EXPECT_EQ(login_reply.status, 200);
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/login").at(0).authorization, "");

  Reply g = io_.run(getJSON(http_, platform_->base_url() + kJobs, kToken));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, R"({"jobs":[]})");
}

// The platform sends 1,572,864 bytes and the client keeps 1,048,576. The status stays 200, so a
// cut body is not treated as a failure.
TEST_F(NodeApiTest, BodiesAreCutAtOneMebibyteAndTransportFailuresGiveStatusZero) {
  platform_->set("GET", "/big", 200, std::string(1536 * 1024, 'x'));
  Reply big = io_.run(getJSON(http_, platform_->base_url() + "/big", kToken));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), kApiBodyLimit);

  // Starting a stub and letting it go out of scope yields an address that was just valid and now
  // has no server behind it.
  std::string closed_url;
  {
    auto gone = fakes::StubServer::start(io_.executor(), [](const net::ServerRequest&) {
                  return net::ServerResponse::json(200, "{}");
                }).value();
    closed_url = gone->base_url();
  }
  Reply down = io_.run(getJSON(http_, closed_url + "/x", ""));
  EXPECT_EQ(down.status, 0);
  // The body must hold the transport error's text, since that is what callers log.
  EXPECT_FALSE(down.body.empty());
}

// Covers an accepted token, a refused one, a success status other than 200 and a platform that
// cannot be reached. The log lines carry the answer's body as received.
TEST_F(NodeApiTest, LoginSucceedsOrReportsTheRefusal) {
  EXPECT_TRUE(io_.run(login(http_, platform_->base_url(), kToken)));
  EXPECT_TRUE(logs_.contains(R"(节点已登录 {"node_id":1,"ok":true})"));
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/login").at(0).body,
            R"({"token":"node-token"})");

  EXPECT_FALSE(io_.run(login(http_, platform_->base_url(), "wrong")));
  EXPECT_TRUE(logs_.contains(R"(节点登录失败 HTTP 401 {"error":"invalid node token"})"));

  platform_->set("POST", "/api/v1/node/agent/login", 201, "{}");
  EXPECT_FALSE(io_.run(login(http_, platform_->base_url(), kToken)));  // only 200 counts
  EXPECT_FALSE(io_.run(login(http_, "http://127.0.0.1:1", kToken)));
  // Only the start of the line is checked, because the rest is the transport error's text.
  EXPECT_TRUE(logs_.any_starts_with("节点登录失败 HTTP 0 "));
}

// Follows the key from the heartbeat answer to the framework: it arrives under another name,
// `key`, and is sent with the control token instead of the node token.
TEST_F(NodeApiTest, HeartbeatBodyAndPanelKeyRegistration) {
  point_control_at_stub();
  // The spaces around the URL must be gone from the heartbeat body below.
  ScopedEnv panel("TALVIK_PANEL_URL", " http://203.0.113.5:8080 ");
  platform_->set("POST", "/api/v1/node/agent/heartbeat", 200,
                 R"({"panel_sign_key":"k-0123456789abcdef0123456789abcdef"})");
  run_pass(7);
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/heartbeat").at(0),
            R"({"capacity":7,"endpoint":"node-a","panel_url":"http://203.0.113.5:8080"})");
  auto calls = control_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/panel-key");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer ctrl-tok");
  EXPECT_EQ(calls[0].body, R"({"key":"k-0123456789abcdef0123456789abcdef"})");
  // The job poll still takes place after the key has been registered.
  EXPECT_EQ(platform_->requests("GET", kJobs).size(), 1u);

  // Registered again with every heartbeat that carries it; a refusal is logged.
  set_control_status(401);
  run_pass();
  // One call from each pass: the agent does not remember that it has already sent the key.
  EXPECT_EQ(control_->requests().size(), 2u);
  EXPECT_TRUE(logs_.contains("登记面板签名钥失败 HTTP 401"));
}

// The bodies cover a missing key, an empty key, text that is not JSON, a key of the wrong type and
// a list instead of an object. In all five cases no key is forwarded.
TEST_F(NodeApiTest, HeartbeatWithoutKeyOrWithGarbageSendsNothingToTheFramework) {
  point_control_at_stub();
  for (const char* body :
       {"{}", R"({"panel_sign_key":""})", "not json", R"({"panel_sign_key":5})", "[1,2]"}) {
    platform_->set("POST", "/api/v1/node/agent/heartbeat", 200, body);
    run_pass();
  }
  EXPECT_TRUE(control_->requests().empty());
  // Five passes made five polls, so an unreadable heartbeat answer does not end the pass as a
  // failed status does.
  EXPECT_EQ(platform_->requests("GET", kJobs).size(), 5u);
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/heartbeat").at(0),
            R"({"capacity":4,"endpoint":"node-a","panel_url":"tunnel://local"})");
}

// The registration ends with status 0 here, which is kept out of the log, unlike the 401 in the
// test above.
TEST_F(NodeApiTest, UnreachableFrameworkIsNotLoggedForThePanelKey) {
  ScopedEnv url("TALVIK_CONTROL_URL", "http://127.0.0.1:1");
  platform_->set("POST", "/api/v1/node/agent/heartbeat", 200, R"({"panel_sign_key":"k"})");
  run_pass();
  for (const auto& l : logs_.lines()) EXPECT_FALSE(l.starts_with("登记面板签名钥失败")) << l;
}

// Without a good heartbeat neither pass may ask for jobs, and each pass logs the failure once.
TEST_F(NodeApiTest, FailedHeartbeatEndsThePass) {
  platform_->set("POST", "/api/v1/node/agent/heartbeat", 401, R"({"error":"unauthorized"})");
  run_pass();
  run_pass();
  EXPECT_TRUE(platform_->requests("GET", kJobs).empty());
  auto lines = logs_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(心跳失败 HTTP 401 {"error":"unauthorized"})"),
            2);
}

// Job 5 is already running and job 9 differs from "pending" in its capital letter, so both are
// left alone. Job 6 is refused on accept and job 8 after it must still go all the way to a running
// bot.
TEST_F(NodeApiTest, OnlyPendingJobsAreHandledAndAFailedAcceptDoesNotStopTheRest) {
  point_control_at_stub();
  platform_->set("GET", kJobs, 200,
                 R"({"jobs":[{"id":5,"user_id":1,"appid":"101","status":"running"},
                              {"id":6,"user_id":1,"appid":"106","status":"pending"},
                              {"id":8,"user_id":42,"appid":"102","status":"pending"},
                              {"id":9,"user_id":1,"appid":"109","status":"Pending"}]})");
  platform_->set("POST", "/api/v1/node/agent/jobs/6/accept", 409, R"({"error":"taken"})");
  run_pass();

  EXPECT_TRUE(logs_.contains(R"(接单 6 失败 HTTP 409 {"error":"taken"})"));
  EXPECT_TRUE(logs_.contains("已接单 job=8 appid=102"));
  EXPECT_TRUE(logs_.contains("已领取连接凭证 job=8 有效期=7200秒"));
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/jobs/5/accept").empty());
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/jobs/9/accept").empty());
  // A refused accept must stop before the credential is requested.
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/jobs/6/token").empty());
  // Accept and token requests carry an empty JSON object, not an empty body.
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/jobs/8/accept"), std::vector<std::string>{"{}"});
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/jobs/8/token"), std::vector<std::string>{"{}"});

  auto calls = control_->requests();
  // Of the four listed jobs only job 8 reaches the framework.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/bots/start");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer ctrl-tok");
  // The user id goes as text, not as a number.
  EXPECT_EQ(calls[0].body,
            R"({"access_token":"qq-token-8","appid":"102","expires_in":7200,"user_id":"42"})");
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/jobs/8/status"),
            std::vector<std::string>{
                R"({"detail":"websocket up","panel_url":"tunnel://local","status":"running"})"});
}

// On a first try a refusal and an unreachable framework send the platform the same report; only
// the status in the log line tells them apart.
TEST_F(NodeApiTest, RefusedOrUnreachableStartIsReportedAsAccepted) {
  platform_->set("GET", kJobs, 200,
                 R"({"jobs":[{"id":3,"user_id":1,"appid":"1","status":"pending"}]})");
  struct Case {
    bool reachable;
    int control_status;
    std::string log;
  } cases[] = {{true, 409, "启动连接 job=3 失败 HTTP 409"},
               {false, 0, "启动连接 job=3 失败 HTTP 0"}};
  // Both rounds see job 3 as pending, so each accepts it afresh and sends its own report. That
  // makes two equal bodies at the end.
  for (const auto& c : cases) {
    ScopedEnv url("TALVIK_CONTROL_URL",
                  c.reachable ? control_->base_url() : std::string("http://127.0.0.1:1"));
    set_control_status(c.control_status);
    run_pass();
    EXPECT_TRUE(logs_.contains(c.log)) << c.log;
  }
  // The count 2 applies to one string, which is written as two adjoining literals.
  EXPECT_EQ(bodies("POST", "/api/v1/node/agent/jobs/3/status"),
            std::vector<std::string>(
                2, R"({"detail":"框架已开，机器人连接还没起来","panel_url":"tunnel://local",)"
                   R"("status":"accepted"})"));
}

// The framework comes up a moment after the agent, and the platform lists a job as pending
// only until it is accepted: a job whose start found no framework is tried again by the
// following passes, with a fresh credential, until the framework takes it.
TEST_F(NodeApiTest, StartThatFoundNoFrameworkIsTriedAgainByLaterPasses) {
  // Three passes run on one job: two with the framework down, then one with it up. Each requests a
  // credential, but only the first accepts the job and reports it as accepted.
  const std::string status_path = "/api/v1/node/agent/jobs/5/status";
  const std::string token_path = "/api/v1/node/agent/jobs/5/token";
  // Shared by all the passes below; with a new one for each pass the job would be lost after the
  // first.
  StartRetries retries;
  auto pass = [&] { io_.run(loop(http_, platform_->base_url(), kToken, 4, "node-a", retries)); };
  platform_->set("GET", kJobs, 200,
                 R"({"jobs":[{"id":5,"user_id":7,"appid":"105","status":"pending"}]})");
  {
    ScopedEnv down("TALVIK_CONTROL_URL", "http://127.0.0.1:1");
    pass();
    // From here on the poll no longer offers the job, so later starts can come only from
    // `retries`.
    platform_->set("GET", kJobs, 200,
                   R"({"jobs":[{"id":5,"user_id":7,"appid":"105","status":"accepted"}]})");
    pass();  // still starting: tried, not reported again
  }
  EXPECT_TRUE(logs_.contains("框架控制口未就绪，下一轮重试 job=5"));
  EXPECT_TRUE(logs_.contains("重试启动连接 job=5 appid=105"));
  // Still one report after two failed starts, because the second was a retry.
  EXPECT_EQ(bodies("POST", status_path),
            std::vector<std::string>{R"({"detail":"框架已开，机器人连接还没起来",)"
                                     R"("panel_url":"tunnel://local","status":"accepted"})"});
  EXPECT_FALSE(retries.empty());

  point_control_at_stub();
  pass();
  ASSERT_EQ(control_->requests().size(), 1u);
  // user_id 7 and the appid come from the entry saved in the first pass, not from the current job
  // list.
  EXPECT_EQ(control_->requests()[0].body,
            R"({"access_token":"qq-token-5","appid":"105","expires_in":7200,"user_id":"7"})");
  EXPECT_EQ(bodies("POST", status_path).back(),
            R"({"detail":"websocket up","panel_url":"tunnel://local","status":"running"})");
  // One credential for each of the three passes, including the two whose start failed.
  EXPECT_EQ(platform_->requests("POST", token_path).size(), 3u);
  EXPECT_EQ(platform_->requests("POST", "/api/v1/node/agent/jobs/5/accept").size(), 1u);
  EXPECT_TRUE(retries.empty());

  // The job left `retries` when it started, so a further pass requests no credential and makes no
  // start call.
  pass();  // started once, and only once
  EXPECT_EQ(control_->requests().size(), 1u);
  EXPECT_EQ(platform_->requests("POST", token_path).size(), 3u);
}

// A retry ends when the framework answers, even with a refusal, or when the platform no
// longer hands out the job's credential (the job was taken back); a job offered as pending
// again is handled once in the pass, as a new one.
TEST_F(NodeApiTest, RetriesEndWithAnAnswerOrWithoutACredential) {
  // Each case first leaves a job in `retries` with the framework down, then runs a second pass
  // that must empty it. The first pass always sends one report, so `reports` is 1 when the second
  // adds none and 2 when it reports running.
  struct Case {
    const char* what;
    int control_status;   // what the framework answers on the retry
    int token_status;     // what the platform answers for the credential on the retry
    bool pending_again;   // the platform lists the job as pending again
    std::size_t starts;   // start calls that reach the framework
    std::size_t reports;  // status reports in all
  } cases[] = {
      {"framework refuses", 409, 200, false, 1, 1},
      {"credential withdrawn", 200, 404, false, 0, 1},
      {"offered again", 200, 200, true, 1, 2},
  };
  int id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case (21, 22, 23) keeps the recorded requests and the changed token answer
    // of one case away from the next.
    ++id;
    auto listed = [&](const char* status) {
      // Doubled braces are how fmt writes a literal brace, so only the three single pairs are
      // filled in.
      return fmt::format(R"({{"jobs":[{{"id":{},"user_id":1,"appid":"a{}","status":"{}"}}]}})", id,
                         id, status);
    };
    const std::string base = fmt::format("/api/v1/node/agent/jobs/{}/", id);
    StartRetries retries;
    auto pass = [&] { io_.run(loop(http_, platform_->base_url(), kToken, 4, "node-a", retries)); };
    // The stub's record runs through all cases, so starts are counted as the difference from this
    // value.
    std::size_t starts_before = control_->requests().size();

    platform_->set("GET", kJobs, 200, listed("pending"));
    {
      ScopedEnv down("TALVIK_CONTROL_URL", "http://127.0.0.1:1");
      pass();
    }
    // Makes sure the job really waits for a retry; otherwise the empty check after the second pass
    // would prove nothing.
    ASSERT_FALSE(retries.empty());
    point_control_at_stub();
    set_control_status(c.control_status);
    // With 404 for the credential the retry stops before the framework is called, which is why
    // that case expects 0 starts.
    if (c.token_status != 200) platform_->set("POST", base + "token", c.token_status, "gone");
    platform_->set("GET", kJobs, 200, listed(c.pending_again ? "pending" : "accepted"));
    pass();
    EXPECT_TRUE(retries.empty());
    EXPECT_EQ(control_->requests().size() - starts_before, c.starts);
    // A job offered again goes through accept a second time, while a plain retry does not repeat
    // it.
    EXPECT_EQ(platform_->requests("POST", base + "accept").size(), c.pending_again ? 2u : 1u);

    platform_->set("GET", kJobs, 200, listed("accepted"));
    // Taken before the third pass, so that an unchanged count shows that no retry was made.
    std::size_t tokens = platform_->requests("POST", base + "token").size();
    pass();  // nothing left to try
    EXPECT_EQ(platform_->requests("POST", base + "token").size(), tokens);
    EXPECT_EQ(control_->requests().size() - starts_before, c.starts);
    EXPECT_EQ(platform_->requests("POST", base + "status").size(), c.reports);
    set_control_status(200);
  }
}

// The framework has taken the bot, so a platform that answers the report with 500 leads to a log
// line only. The entry has no user_id, which decodes as 0.
TEST_F(NodeApiTest, FailedRunningReportIsLogged) {
  point_control_at_stub();
  platform_->set("GET", kJobs, 200, R"({"jobs":[{"id":4,"appid":"1","status":"pending"}]})");
  platform_->set("POST", "/api/v1/node/agent/jobs/4/status", 500, "oops");
  run_pass();
  EXPECT_TRUE(logs_.contains("回报运行状态 job=4 失败 HTTP 500"));
}

// Job 1 gets an unreadable credential, job 2 a good token with a faulty lifetime, and job 3 a
// refusal. Only job 2 can be started.
TEST_F(NodeApiTest, JobsStayAcceptedWithoutControlTokenOrCredential) {
  point_control_at_stub();
  platform_->set("GET", kJobs, 200,
                 R"({"jobs":[{"id":1,"appid":"a","status":"pending"},
                              {"id":2,"appid":"b","status":"pending"},
                              {"id":3,"appid":"c","status":"pending"}]})");
  platform_->set("POST", "/api/v1/node/agent/jobs/1/token", 200, "not json");
  platform_->set("POST", "/api/v1/node/agent/jobs/2/token", 200,
                 R"({"access_token":"t","expires_in":"soon"})");
  platform_->set("POST", "/api/v1/node/agent/jobs/3/token", 403, "no");
  run_pass();
  EXPECT_TRUE(logs_.contains("已领取连接凭证 job=1 有效期=0秒"));
  // The log names the control token, but the same line is written when the credential is empty, as
  // it is for job 1.
  EXPECT_TRUE(logs_.contains("未配置控制口令牌，连接留在已接单 job=1"));
  // The token decoded before the faulty lifetime is kept.
  EXPECT_TRUE(logs_.contains("已领取连接凭证 job=2 有效期=0秒"));
  EXPECT_TRUE(logs_.contains("领取连接凭证 job=3 失败 HTTP 403"));
  ASSERT_EQ(control_->requests().size(), 1u);
  // The faulty lifetime goes out as 0, and the missing user_id as the text "0".
  EXPECT_EQ(control_->requests()[0].body,
            R"({"access_token":"t","appid":"b","expires_in":0,"user_id":"0"})");

  // With the control token gone even job 2, whose credential is usable, must stop before the
  // framework, so the call count stays at 1.
  ScopedEnv no_tok("TALVIK_CONTROL_TOKEN", std::nullopt);
  run_pass();
  EXPECT_TRUE(logs_.contains("未配置控制口令牌，连接留在已接单 job=2"));
  EXPECT_EQ(control_->requests().size(), 1u);
  // Job 1 was dropped in both passes, and a dropped job sends no status report.
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/jobs/1/status").empty());
}

// A bad status and a bad body have separate log lines. The bodies are text that is not JSON,
// `jobs` as an object, an id as text, a fractional id and a number in place of a job.
TEST_F(NodeApiTest, JobListFailures) {
  platform_->set("GET", kJobs, 500, "down");
  run_pass();
  EXPECT_TRUE(logs_.contains("拉单失败 HTTP 500 down"));
  for (const char* body : {"garbage", R"({"jobs":{}})", R"({"jobs":[{"id":"7"}]})",
                           R"({"jobs":[{"id":1.5}]})", R"({"jobs":[5]})"}) {
    platform_->set("GET", kJobs, 200, body);
    run_pass();
  }
  EXPECT_EQ(
      std::ranges::count_if(logs_.lines(),
                            [](const std::string& l) { return l.starts_with("拉单解析失败: "); }),
      5);
  // The last request seen is a poll, so the last unreadable list did not lead to an accept.
  EXPECT_TRUE(platform_->requests().back().path == kJobs);
}

// After a framework restart every bot of the book is started again with a fresh credential;
// what cannot come back is told to the platform with the reason, and only a job the platform
// disowned leaves the book.
TEST_F(NodeApiTest, RestoreBringsBotsBackAndReportsWhatCouldNot) {
  point_control_at_stub();
  JobBook book;
  StartRetries retries;
  for (int id : {21, 22, 23}) {
    book.add(jobEntry{.id = id, .user_id = 7, .appid = std::to_string(100 + id)});
  }
  platform_->set("POST", "/api/v1/node/agent/jobs/22/token", 404, R"({"error":"no such job"})");
  platform_->set("POST", "/api/v1/node/agent/jobs/23/token", 500, R"({"error":"busy"})");
  io_.run(restore_jobs(http_, platform_->base_url(), kToken, book, retries, 5s));

  struct Case {
    int id;
    const char* report;
    bool kept;
    bool retried;
  };
  const Case cases[] = {
      {21, R"({"detail":"websocket up","panel_url":"tunnel://local","status":"running"})", true,
       false},
      {22,
       R"({"detail":"框架重启后未能恢复机器人：领取连接凭证失败 HTTP 404",)"
       R"("panel_url":"tunnel://local","status":"accepted"})",
       false, false},
      {23,
       R"({"detail":"框架重启后未能恢复机器人：领取连接凭证失败 HTTP 500",)"
       R"("panel_url":"tunnel://local","status":"accepted"})",
       true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodies("POST", fmt::format("/api/v1/node/agent/jobs/{}/status", c.id)),
              std::vector<std::string>{c.report})
        << c.id;
    EXPECT_EQ(book.contains(c.id), c.kept) << c.id;
    EXPECT_EQ(retries.contains(c.id), c.retried) << c.id;
  }
  // One start, for the bot whose credential came.
  std::size_t starts = 0;
  for (const auto& r : control_->requests()) starts += r.path == "/v1/bots/start";
  EXPECT_EQ(starts, 1u);
}

// A job the platform lists as over stops its bot in the framework and leaves the book, so
// that no restart brings it back.
TEST_F(NodeApiTest, AJobThePlatformEndedIsStoppedAndForgotten) {
  point_control_at_stub();
  JobBook book;
  StartRetries retries;
  book.add(jobEntry{.id = 31, .user_id = 7, .appid = "131"});
  book.add(jobEntry{.id = 32, .user_id = 7, .appid = "132"});
  platform_->set("GET", kJobs, 200,
                 R"({"jobs":[{"id":31,"user_id":7,"appid":"131","status":"stopped"},)"
                 R"({"id":32,"user_id":7,"appid":"132","status":"running"},)"
                 R"({"id":33,"user_id":7,"appid":"133","status":"stopped"}]})");
  io_.run(loop(http_, platform_->base_url(), kToken, 4, "node-a", retries, book));
  ASSERT_EQ(control_->requests().size(), 1u) << "only the job this node ran";
  EXPECT_EQ(control_->requests()[0].path, "/v1/bots/stop");
  EXPECT_EQ(control_->requests()[0].body, R"({"appid":"131"})");
  EXPECT_FALSE(book.contains(31));
  EXPECT_TRUE(book.contains(32));
  io_.run(restore_jobs(http_, platform_->base_url(), kToken, book, retries, 5s));
  EXPECT_TRUE(platform_->requests("POST", "/api/v1/node/agent/jobs/31/token").empty());
}

TEST(JobBookTest, KeptInAnOwnerOnlyFileForTheNextAgent) {
  core::testing::TempDir dir;
  const std::string file = (dir.path() / "node-jobs.json").string();
  {
    JobBook book(file);
    book.add(jobEntry{.id = 11, .user_id = 42, .appid = "102030"});
    book.add(jobEntry{.id = 12, .user_id = 43, .appid = "102031"});
    book.remove(12);
  }
#ifndef _WIN32  // Windows keeps access rules, not modes
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto jobs = JobBook(file).jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, 11);
  EXPECT_EQ(jobs[0].user_id, 42);
  EXPECT_EQ(jobs[0].appid, "102030");

  LogCapture logs;
  std::ofstream(file, std::ios::trunc) << "{not json";
  EXPECT_TRUE(JobBook(file).jobs().empty());
  EXPECT_TRUE(logs.any_starts_with("任务记录已损坏，忽略: "));
}

// Shows what decoding forgives: unknown keys, missing keys, and null for an entry, for the list or
// for the whole answer. The null entry is kept as a zero job, so the list has three.
TEST(DecodeTest, JobListLeniency) {
  auto list = decode_jobs(R"({"jobs":[{"id":1,"extra":[1],"status":"pending"},null,{}],"x":1})");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->jobs.size(), 3u);
  EXPECT_EQ(list->jobs[0].id, 1);
  EXPECT_EQ(list->jobs[0].appid, "");
  EXPECT_EQ(list->jobs[1].status, "");
  for (const char* ok : {"{}", "null", R"({"jobs":null})"}) {
    auto l = decode_jobs(ok);
    ASSERT_TRUE(l.has_value()) << ok;
    EXPECT_TRUE(l->jobs.empty());
  }
  // A list at the top level is an error, unlike null.
  EXPECT_FALSE(decode_jobs("[]").has_value());
  // The number is one above the largest 64-bit signed value and must be rejected, not wrapped to a
  // negative id.
  EXPECT_FALSE(decode_jobs(R"({"jobs":[{"user_id":9223372036854775808}]})").has_value());
}

TEST(TickerTest, SlowPassesRunNextAtOnceAndDropTheTicksTheyMissed) {
  using Clock = Ticker::Clock;
  // The clock's zero point serves as the start, so times in the table read as seconds since then.
  const Clock::time_point t0{};
  Ticker t(10s, t0);
  // The steps share one ticker and depend on their order, since each call moves its tick count
  // forward.
  struct Step {
    std::chrono::seconds pass_ends;  // when the previous pass ended
    std::chrono::seconds next;       // when the next one may start
  } steps[] = {
      {1s, 10s},   // fast pass: wait for the tick
      {10s, 20s},  // ended right on the tick that started it
      {31s, 31s},  // the pass from 20 s overran the tick at 30 s: run at once
      {32s, 40s},  // back on the grid
      {85s, 85s},  // the pass from 40 s overran four ticks: one run at once, the rest dropped
      {86s, 90s},
  };
  // The tick count goes 1, 2, 3, 4, 8, 9. At 85 s tick 8 is due while 4 was the last handed out,
  // so the pass runs at once and ticks 5 to 7 are lost; at 86 s nothing new is due and tick 9
  // gives 90 s.
  for (const auto& s : steps) {
    EXPECT_EQ(t.next(t0 + s.pass_ends) - t0, Clock::duration(s.next)) << s.pass_ends.count();
  }
}

}  // namespace
}  // namespace talvik::agent
