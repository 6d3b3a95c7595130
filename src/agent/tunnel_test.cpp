/*
 * Checks the tunnel from its text helpers up to the full worker loop, against real HTTP servers on
 * the loopback interface. The single-call tests run doLocal to completion against an echoing
 * panel, then compare both ends: the result that would go to the platform, and the request the
 * panel recorded. The loop tests add a fake platform that queues calls and records polls and
 * posted results, while detached workers run in the background. Those tests wait for a recorded
 * event instead of sleeping for a guessed time. The fixtures' I/O runner drives the client,
 * servers and workers, so it has to outlive them.
 */
#include "agent/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "agent/test_util.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "platform/fake_platform.h"
#include "platform/stub_server.h"

namespace talvik::agent {
namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "node-token";
constexpr const char* kPoll = "/api/v1/node/agent/tunnel";

// The wildcard host is rewritten only when a port follows it: with ":18080" it becomes loopback,
// while the bare host merely gains a scheme. An address that already has a scheme still gets the
// rewrite and loses its trailing slash.
TEST(TunnelTest, LocalBaseUrl) {
  struct Case {
    const char* addr;
    const char* base;
  } cases[] = {
      {"127.0.0.1:18080", "http://127.0.0.1:18080"},
      {"0.0.0.0:18080", "http://127.0.0.1:18080"},
      {"0.0.0.0", "http://0.0.0.0"},
      {"[::]:8080", "http://[::1]:8080"},
      {"localhost:80", "http://localhost:80"},
      {"http://0.0.0.0:1", "http://127.0.0.1:1"},
      {"https://panel.local:8443/", "https://panel.local:8443"},
      {"127.0.0.1:18080/", "http://127.0.0.1:18080"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_base_url(c.addr), c.base) << c.addr;
}

// A letter is raised at the start and after each hyphen, and the others are lowered, so
// "CONTENT-TYPE" becomes "Content-Type". An underscore is a legal name character but starts no new
// word, hence "X_y". The space and the non-ASCII letters are not legal in names, so those two
// inputs must come back byte for byte.
TEST(TunnelTest, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x-real-ip", "X-Real-Ip"},
      {"CONTENT-TYPE", "Content-Type"},
      {"cookie", "Cookie"},
      {"x--a", "X--A"},
      {"a1-b2", "A1-B2"},
      {"bad name", "bad name"},
      {"x_y", "X_y"},
      {"-x", "-X"},
      {"ünï", "ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_header_name(c.in), c.out) << c.in;
}

// A local panel that echoes what it got and serves a few fixed answers.
class DoLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = net::HttpClient::create(io_.executor()).value();
    panel_ =
        fakes::StubServer::start(io_.executor(), [](const net::ServerRequest& r) {
          // Repeats Set-Cookie, so that a relay which joins or overwrites equal names shows up,
          // and adds X-Extra as a header that must not be passed on.
          if (r.path == "/cookies") {
            auto res = net::ServerResponse::text(200, "ok");
            res.headers.add("Set-Cookie", "a=1; Path=/");
            res.headers.add("Set-Cookie", "b=2");
            res.headers.add("X-Extra", "no");
            res.headers.add("Cache-Control", "no-store");
            return res;
          }
          if (r.path == "/empty") {
            net::ServerResponse res;
            res.status = 204;
            return res;
          }
          // One byte over the limit here and exactly the limit in the next route, so the two
          // together pin the boundary.
          if (r.path == "/big") {
            return net::ServerResponse::text(200, std::string(kLocalBodyLimit + 1, 'b'));
          }
          if (r.path == "/limit") {
            return net::ServerResponse::text(200, std::string(kLocalBodyLimit, 'l'));
          }
          // Counts down one redirect per request: "/hop/2" leads to "/hop/1", "/hop/0" and then
          // "/final", which is three redirects. In general "/hop/n" costs n + 1 of them.
          if (r.path.starts_with("/hop/")) {
            int n = std::stoi(r.path.substr(5));
            net::ServerResponse res;
            res.status = 302;
            res.headers.set("Location", n == 0 ? "/final" : "/hop/" + std::to_string(n - 1));
            return res;
          }
          // A 3xx answer that carries a Location but is no redirect, for checking that the status
          // decides whether to follow, not the header.
          if (r.path == "/notmodified") {
            net::ServerResponse res;
            res.status = 304;
            res.headers.set("Location", "/elsewhere?x=1");
            return res;
          }
          // Status 201 and an unusual content type mark an answer as coming from this fallback.
          // The raw target is echoed instead of the decoded path, so a test can see how the path
          // was escaped on the wire.
          return net::ServerResponse::text(201, "seen:" + r.method + " " + r.target, "text/x-echo");
        }).value();
  }

  // Blocks the test thread until the coroutine has finished, with the default time limit of 60
  // seconds.
  nodetunnel::Result replay(nodetunnel::Call call) {
    return io_.run(doLocal(http_, panel_->base_url(), std::move(call)));
  }

  // Declared first so that it is destroyed last: the client and the panel were created on its
  // executor and go before it.
  net::IoRunner io_{2};
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<fakes::StubServer> panel_;
};

TEST_F(DoLocalTest, ReplaysMethodPathHeadersAndBody) {
  nodetunnel::Call call;
  call.ID = "c1";
  call.Method = "PUT";
  call.Path = "/api/x%20y?a=1&b=2";
  // The first two headers must reach the panel. The host and length must not: they describe the
  // user's request to the platform, and the replay needs the panel's own address and the real body
  // length, 2 for "hi".
  call.Headers = {{"x-cloud-user", "u1"},
                  {"cookie", "s=1"},
                  {"host", "evil.example"},
                  {"content-length", "999"}};
  call.Body = "hi";
  nodetunnel::Result r = replay(call);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "seen:PUT /api/x%20y?a=1&b=2");
  // Compares the whole map, so any additional header the panel's server put on its answer would
  // fail the test.
  EXPECT_EQ(r.Headers,
            (std::map<std::string, std::vector<std::string>>{{"Content-Type", {"text/x-echo"}}}));
  auto seen = panel_->requests().at(0);
  EXPECT_EQ(seen.body, "hi");
  EXPECT_EQ(seen.header("X-Cloud-User"), "u1");
  EXPECT_EQ(seen.header("Cookie"), "s=1");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(panel_->port()));
  EXPECT_EQ(seen.header("Content-Length"), "2");
  // Names reach the panel in canonical form.
  bool canonical = false;
  // Compares the recorded names byte for byte, so a name sent on as "x-cloud-user" would not
  // count.
  for (const auto& h : seen.headers) canonical = canonical || h.name == "X-Cloud-User";
  EXPECT_TRUE(canonical);
}

TEST_F(DoLocalTest, EmptyMethodIsGetWithoutBody) {
  nodetunnel::Call call;
  call.ID = "c1";
  call.Path = "/api/stats";
  EXPECT_EQ(replay(call).Body, "seen:GET /api/stats");
  EXPECT_EQ(panel_->requests().at(0).body, "");
}

TEST_F(DoLocalTest, RelaysOnlyTheFourHeadersWithAllTheirValues) {
  nodetunnel::Call call{.ID = "c", .Path = "/cookies"};
  nodetunnel::Result r = replay(call);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.at("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(r.Headers.at("Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_FALSE(r.Headers.contains("X-Extra"));
  // An answer without relayed headers or body is encoded with neither key, not with empty values.
  EXPECT_EQ(nodetunnel::encode_result(replay({.ID = "c", .Path = "/empty"})), R"({"status":204})");
}

// A body over the limit is not cut and passed on as if whole: the platform gets 502 with the
// reason, and the agent's log says so. One at the limit goes through whole.
TEST_F(DoLocalTest, BodiesOverTheLimitAnswer502WithAReason) {
  // Must be in place before the replay, whose log line it is meant to catch.
  testing::LogCapture logs;
  nodetunnel::Result r = replay({.ID = "c", .Path = "/big"});
  EXPECT_EQ(r.Status, 502);
  EXPECT_NE(r.Body.find("超过隧道上限"), std::string::npos) << r.Body;
  EXPECT_EQ(r.Headers.at("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_TRUE(logs.any_starts_with("本机面板应答超过隧道上限"));

  nodetunnel::Result whole = replay({.ID = "c", .Path = "/limit"});
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, std::string(kLocalBodyLimit, 'l'));
}

// Streaming calls would hold a worker until the user leaves; they are refused before they
// reach the panel. Look-alikes are replayed as usual.
TEST_F(DoLocalTest, StreamingCallsAreRefusedWithoutReachingThePanel) {
  // The path is judged after percent-decoding ("%73" is "s"), without regard to case or a trailing
  // slash. The look-alikes each miss one condition: a last segment that is longer than "stream" or
  // merely starts with it, a path outside "/api/", or another Accept type.
  struct Case {
    nodetunnel::Call call;
    bool refused;
  } cases[] = {
      {{.ID = "c", .Path = "/api/logs/stream"}, true},
      {{.ID = "c", .Path = "/api/logs/stream?token=t&last=1"}, true},
      {{.ID = "c", .Path = "/api/logs/%73tream"}, true},
      {{.ID = "c", .Path = "/api/events/STREAM/"}, true},
      {{.ID = "c", .Path = "/api/x", .Headers = {{"accept", "Text/Event-Stream"}}}, true},
      {{.ID = "c", .Path = "/api/logs/streams"}, false},
      {{.ID = "c", .Path = "/api/stream-settings"}, false},
      {{.ID = "c", .Path = "/assets/stream"}, false},
      {{.ID = "c", .Path = "/api/x", .Headers = {{"Accept", "application/json"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.Path);
    // The panel's record grows over the whole loop, so each case is measured against the count
    // just before it.
    const std::size_t seen_before = panel_->requests().size();
    nodetunnel::Result r = replay(c.call);
    if (c.refused) {
      EXPECT_EQ(r.Status, kStreamRefusedStatus);
      EXPECT_FALSE(r.Body.empty());
      EXPECT_EQ(panel_->requests().size(), seen_before);
    } else {
      EXPECT_EQ(r.Status, 201);
      EXPECT_EQ(panel_->requests().size(), seen_before + 1);
    }
  }
}

TEST_F(DoLocalTest, RedirectsAreFollowedUpToTen) {
  // The hops run from "/hop/9" down to "/hop/0", ten answers with status 302, and the last one
  // names "/final". Starting at 10 adds one more and crosses kLocalMaxRedirects.
  nodetunnel::Result r = replay({.ID = "c", .Path = "/hop/9"});  // ten redirects
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "seen:GET /final");
  EXPECT_FALSE(r.Headers.contains("Location"));
  EXPECT_EQ(replay({.ID = "c", .Path = "/hop/10"}).Status, 502);  // eleven
  // A status that is not followed keeps its Location verbatim.
  nodetunnel::Result kept = replay({.ID = "c", .Path = "/notmodified"});
  EXPECT_EQ(kept.Status, 304);
  EXPECT_EQ(kept.Headers.at("Location"), std::vector<std::string>{"/elsewhere?x=1"});
}

TEST_F(DoLocalTest, UnbuildableRequestsGive500AndUnreachablePanels502) {
  struct Case {
    nodetunnel::Call call;
    int status;
  } cases[] = {
      {{.ID = "c", .Method = "GE T", .Path = "/"}, 500},
      {{.ID = "c", .Method = "GET\r\nX: y", .Path = "/"}, 500},
      {{.ID = "c", .Path = "@evil.example/"}, 500},  // would name another host
      {{.ID = "c", .Path = "/a\r\nHost: x"}, 500},
      {{.ID = "c", .Path = "/", .Headers = {{"X-A", "v\r\nInjected: 1"}}}, 502},
  };
  for (const auto& c : cases) {
    nodetunnel::Result r = replay(c.call);
    EXPECT_EQ(r.Status, c.status) << c.call.Method << " " << c.call.Path;
    // Unlike the 502 for an oversized body, these failures carry no reason text and no
    // Content-Type.
    EXPECT_TRUE(r.Headers.empty());
    EXPECT_TRUE(r.Body.empty());
  }
  // Has to come before the replay below, which does reach the panel and would be recorded.
  EXPECT_TRUE(panel_->requests().empty());
  // Spaces and non-ASCII text in the path are sent escaped rather than refused.
  EXPECT_EQ(replay({.ID = "c", .Path = "/a b/中"}).Body, "seen:GET /a%20b/%E4%B8%AD");
  EXPECT_EQ(io_.run(doLocal(http_, "http://127.0.0.1:1", {.ID = "c", .Path = "/"})).Status, 502);
}

TEST_F(DoLocalTest, EndlessAnswersGive502AfterTheTimeLimit) {
  // Headers at once, then a body that never ends, as the panel's log stream does.
  auto streaming = net::HttpServer::create(
      io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, {},
      [](net::ServerRequest&) -> boost::asio::awaitable<net::ServerResponse> {
        net::ServerResponse res;
        res.headers.set("Content-Type", "text/event-stream");
        res.stream = [](net::StreamWriter& w) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
          // A chunk arrives every 50 ms, about six within the 300 ms limit. The connection is
          // therefore never idle for long, and only a limit on the whole exchange can end the
          // call.
          while (w.is_open()) {
            if (!co_await w.write("data: tick\n\n")) co_return;
            t.expires_after(50ms);
            (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
        };
        co_return res;
      });
  ASSERT_TRUE(streaming.has_value());
  (*streaming)->start();
  std::string base = "http://127.0.0.1:" + std::to_string((*streaming)->local_endpoint().port());
  // "/api/slow" does not look like a streaming call, so it is really sent. A path ending in
  // "/stream" would be refused up front and would never test the time limit.
  auto r = io_.run(doLocal(http_, base, {.ID = "c", .Path = "/api/slow"}, 300ms));
  EXPECT_EQ(r.Status, 502);
  (*streaming)->stop();
}

// The whole loop against the fake platform and a local panel.
class TunnelLoopTest : public DoLocalTest {
 protected:
  // The base set-up comes first because the platform runs on the same executor and the workers
  // need the panel's port. The short hold keeps empty polls turning over quickly.
  void SetUp() override {
    DoLocalTest::SetUp();
    platform_ = fakes::FakePlatform::start(io_.executor(), kToken).value();
    platform_->set_tunnel_hold(50ms);
  }
  void start_workers(int n, TunnelOptions opt) {
    std::string addr = "127.0.0.1:" + std::to_string(panel_->port());
    // The workers are detached and loop for ever, so nothing waits for them; they stay active in
    // the background until the fixture is torn down.
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(io_.executor(),
                            tunnelLoop(http_, platform_->base_url(), kToken, addr, opt),
                            boost::asio::detached);
    }
  }
  std::vector<std::chrono::steady_clock::time_point> poll_times() {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& r : platform_->requests("GET", kPoll)) out.push_back(r.at);
    return out;
  }

  std::unique_ptr<fakes::FakePlatform> platform_;
};

TEST_F(TunnelLoopTest, CallsAreReplayedAndTheirResultsPosted) {
  start_workers(4, {});
  platform_->queue_call(R"({"id":"c1","path":"/api/stats"})");
  // Bodies travel in Base64 in both directions: "aGk=" is "hi", which the panel must receive
  // decoded. The call before it names no method and must be replayed as GET.
  platform_->queue_call(R"({"id":"c2","method":"POST","path":"/x","body":"aGk="})");
  auto r1 = platform_->wait_result("c1", 10s);
  auto r2 = platform_->wait_result("c2", 10s);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, R"({"status":201,"headers":{"Content-Type":["text/x-echo"]},"body":")" +
                     net::base64_encode("seen:GET /api/stats") + "\"}");
  auto posted = platform_->requests("POST", "/api/v1/node/agent/tunnel/c1").at(0);
  EXPECT_EQ(posted.authorization, "Bearer node-token");
  EXPECT_EQ(posted.content_type, "application/json");
  EXPECT_EQ(platform_->requests("GET", kPoll).at(0).authorization, "Bearer node-token");
  bool saw_hi = false;
  // Four workers may replay the two calls in either order, so the request is searched for instead
  // of being expected at a fixed position.
  for (const auto& req : panel_->requests())
    saw_hi = saw_hi || (req.path == "/x" && req.body == "hi");
  EXPECT_TRUE(saw_hi);
}

TEST_F(TunnelLoopTest, MalformedCallsAreDroppedWithoutAResult) {
  // One worker means the calls are handled one at a time, so a result for "ok" shows that the loop
  // survived the bad calls.
  start_workers(1, {});
  platform_->queue_call("garbage");
  platform_->queue_call(R"({"path":"/no-id"})");
  platform_->queue_call(R"({"id":"..","path":"/dots"})");
  platform_->queue_call(R"({"id":"a/b?c","path":"/odd-id"})");
  platform_->queue_call(R"({"id":"ok","path":"/after"})");
  ASSERT_TRUE(platform_->wait_result("ok", 10s));
  // The odd id went out escaped, as one path segment.
  auto all = platform_->requests();
  bool escaped = false;
  for (const auto& r : all) {
    escaped = escaped || r.target == "/api/v1/node/agent/tunnel/a%2Fb%3Fc";
    // These targets are what an unescaped ".." and an empty id would produce; the first would
    // climb out of the tunnel path once normalised.
    EXPECT_NE(r.target, "/api/v1/node/agent/tunnel/..");
    EXPECT_NE(r.target, "/api/v1/node/agent/tunnel/");
  }
  EXPECT_TRUE(escaped);
  for (const auto& req : panel_->requests()) {
    EXPECT_NE(req.path, "/no-id");
    EXPECT_NE(req.path, "/dots");
  }
}

// With an hour's pause, further polls can only come when empty polls are not paused after.
TEST_F(TunnelLoopTest, EmptyPollsRepeatAtOnce) {
  start_workers(1, {.request_timeout = 25s, .retry_pause = std::chrono::hours(1)});
  EXPECT_TRUE(platform_->wait_until([&] { return poll_times().size() >= 4; }, 60s));
}

TEST_F(TunnelLoopTest, OtherStatusesRepeatAfterThePause) {
  const auto pause = 600ms;
  platform_->set("GET", kPoll, 503, "busy");
  start_workers(1, {.request_timeout = 25s, .retry_pause = pause});
  ASSERT_TRUE(platform_->wait_until([&] { return poll_times().size() >= 3; }, 60s));
  auto times = poll_times();
  // Checks each gap between neighbouring polls, starting at 1 because the first poll has no
  // predecessor. Three polls give two gaps of at least 600 ms.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], pause) << i;
  }
}

// The platform holds the poll for an hour: a second poll can only come from the time limit.
TEST_F(TunnelLoopTest, SlowPlatformCountsAsAFailedPoll) {
  platform_->set_tunnel_hold(std::chrono::hours(1));
  start_workers(1, {.request_timeout = 200ms, .retry_pause = 300ms});
  ASSERT_TRUE(platform_->wait_until([&] { return poll_times().size() >= 2; }, 60s));
  auto times = poll_times();
  // The two waits add up to 500 ms; the bound leaves 50 ms of slack for the difference between the
  // worker's timers and the recorded poll times.
  EXPECT_GE(times[1] - times[0], 450ms);  // the time limit (200 ms), then the pause
}

}  // namespace
}  // namespace talvik::agent
