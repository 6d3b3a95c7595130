// The road of one message without QQ: a dispatch enters the event pipeline, the app host hands
// it to the echo app, and the app's passive reply reaches the fake QQ platform through the real
// QQ API client, with the message log recording both sides. Most tests follow the blocking
// reply (ABI version 1's `call`, on the app's own thread); the last ones the non-blocking one.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "framework/qq_ops.h"
#include "host/testing/host_fixture.h"
#include "net/http_client.h"
#include "net/io_runner.h"
#include "pipeline/pipeline.h"
#include "qq/fake_qq.h"
#include "qqapi/qq_api_client.h"

namespace talvik::host {
namespace {
namespace json = boost::json;
using testing::HostFixture;
using testing::manifest;

class MessageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    qq_ = fakes::FakeQq::start(io_.executor()).value();
    auto http = net::HttpClient::create(io_.executor()).value();
    client_ = qqapi::QqApiClient::create(
        http, qqapi::Endpoints{qq_->base_url(), qq_->base_url(), qq_->token_url()});
    client_->register_bot("1001", "secret", false);
    pipeline_ = pipeline::EventPipeline::create(io_.executor(), f_.store_ptr(), nullptr);

    auto& host = f_.host([&](AppHost::Options& o) {
      o.links.qq = framework::make_qq_ops(client_);
      auto p = pipeline_;
      o.links.consume_reply = [p](std::string_view bot, std::string_view id, std::int64_t now) {
        return p->consume_reply(bot, id, now);
      };
      tweak(o);
    });
    for (const std::string& name : echo_apps()) {
      const std::string library = library_of(name);
      json::object m = manifest(name, library + ".so");
      m["subscribe"] = json::array{"GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"};
      m["capabilities"] = json::array{"send"};
      f_.add_app(name, library, m);
      ASSERT_TRUE(host.load_app(f_.apps_dir() / name));
    }
    host.load_all();
    pipeline_->set_sink([&host](const proto::v2::Event& e) { host.dispatch(e); });
  }
  void TearDown() override { f_.host().shutdown(); }

  virtual void tweak(AppHost::Options&) {}
  // Copies of the echo app, each with its event thread.
  virtual std::vector<std::string> echo_apps() const { return {"echo"}; }
  // The example each copy is: the blocking echo, whose replies run on its own event thread
  // (the road these tests follow), unless a test says otherwise.
  virtual std::string library_of(const std::string&) const { return "echo_blocking"; }

  void group_message(std::string_view id, std::string_view group) {
    auto d = json::parse(
        fmt::format(R"({{"id": "{}", "group_openid": "{}", "content": "hi"}})", id, group));
    ASSERT_TRUE(
        pipeline_->handle_dispatch("1001", "GROUP_AT_MESSAGE_CREATE", fmt::format("ev-{}", id), d));
  }

  std::vector<store::LogEntry> rows(std::string direction) {
    store::LogFilter filter;
    filter.direction = std::move(direction);
    filter.limit = 200;
    auto r = f_.store().log_query(filter);
    return r ? *r : std::vector<store::LogEntry>{};
  }

  // The runner goes last: everything below holds sockets and timers on it.
  net::IoRunner io_{2};
  HostFixture f_;
  std::unique_ptr<fakes::FakeQq> qq_;
  std::shared_ptr<qqapi::QqApiClient> client_;
  std::shared_ptr<pipeline::EventPipeline> pipeline_;
};

TEST_F(MessageRoad, GroupMentionIsAnsweredWithAPassiveReply) {
  qq_->on("POST", "/v2/groups/G1/messages",
          fakes::Answer::json(200, R"({"id":"reply-1","timestamp":"1700000000"})"));
  json::value d = json::parse(R"({
    "id": "m1", "group_openid": "G1", "content": " hello ",
    "author": {"member_openid": "U1"}, "timestamp": "2024-01-01T00:00:00+08:00"})");
  pipeline_->handle_dispatch("1001", "GROUP_AT_MESSAGE_CREATE", "ev-1", d);

  ASSERT_TRUE(HostFixture::eventually(
      [&] { return !qq_->requests("POST", "/v2/groups/G1/messages").empty(); }));
  auto sent = qq_->requests("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(sent.size(), 1u);
  json::value body = sent[0].json();
  EXPECT_EQ(body.at("msg_id"), "m1");
  EXPECT_EQ(body.at("msg_seq"), 1);
  EXPECT_EQ(body.at("msg_type"), 0);
  EXPECT_EQ(body.at("content"), "echo: hello");
  EXPECT_EQ(std::string(sent[0].headers.get("Authorization")),
            fmt::format("QQBot {}", qq_->last_issued_token()));

  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  auto in = rows("in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].scene, "group");
  EXPECT_EQ(in[0].target, "G1");
  EXPECT_EQ(in[0].status, "received");
  auto out = rows("out");
  EXPECT_EQ(out[0].app, std::optional<std::string>("echo"));
  EXPECT_EQ(out[0].scene, "group");
  EXPECT_EQ(out[0].target, "G1");
  EXPECT_EQ(out[0].status, "sent");
  EXPECT_EQ(out[0].correlation_id, std::optional<std::string>("m1"));
}

TEST_F(MessageRoad, ReplyHeldForReviewIsRecordedAsPending) {
  qq_->on("POST", "/v2/users/U9/messages",
          fakes::Answer::json(400, R"({"code":304023,"message":"push message is waiting for audit",
                     "data":{"message_audit":{"audit_id":"A-77"}},"trace_id":"t"})"));
  json::value d = json::parse(R"({"id": "c1", "content": "hi", "author": {"user_openid": "U9"}})");
  pipeline_->handle_dispatch("1001", "C2C_MESSAGE_CREATE", "ev-2", d);
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  auto out = rows("out");
  EXPECT_EQ(out[0].status, "pending");
  EXPECT_EQ(out[0].scene, "c2c");
  EXPECT_EQ(out[0].audit_id, std::optional<std::string>("A-77"));
  EXPECT_EQ(out[0].detail, std::optional<std::string>("等待 QQ 内容审核"));
  // QQ's later audit result settles the row.
  pipeline_->handle_dispatch(
      "1001", "MESSAGE_AUDIT_PASS", "ev-3",
      json::parse(R"({"audit_id": "A-77", "message_id": "reply-9", "audit_time": "1"})"));
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out")[0].status == "sent"; }));
}

TEST_F(MessageRoad, RefusedSendIsRecordedAsAnError) {
  qq_->on(
      "POST", "/v2/groups/G2/messages",
      fakes::Answer::json(400, R"({"code":11255,"message":"invalid request","trace_id":"t1"})"));
  pipeline_->handle_dispatch("1001", "GROUP_AT_MESSAGE_CREATE", "ev-4",
                             json::parse(R"({"id": "m2", "group_openid": "G2", "content": "x"})"));
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  auto out = rows("out");
  EXPECT_EQ(out[0].status, "error");
  EXPECT_EQ(out[0].detail, std::optional<std::string>("invalid request"));
}

// An app's replies go out from its own thread on a keep-alive connection of that thread: after
// the first reply (and the token fetch it needed) no further connection is opened.
TEST_F(MessageRoad, AppThreadKeepsItsConnectionAcrossReplies) {
  qq_->on("POST", "/v2/groups/G5/messages", fakes::Answer::json(200, R"({"id":"r"})"));
  group_message("k0", "G5");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  const std::size_t opened = qq_->connections();
  for (int i = 1; i <= 5; ++i) group_message(fmt::format("k{}", i), "G5");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 6; }));
  for (const auto& row : rows("out")) EXPECT_EQ(row.status, "sent") << *row.correlation_id;
  EXPECT_EQ(qq_->requests("POST", "/v2/groups/G5/messages").size(), 6u);
  EXPECT_EQ(qq_->connections(), opened);
  EXPECT_EQ(qq_->token_requests(), 1u);
}

// QQ going away closes the thread's idle connection (and forgets the token): the next reply
// opens a new connection, fetches a new token after the 401 and still goes out.
TEST_F(MessageRoad, ReplyAfterQqClosedTheConnectionStillGoesOut) {
  qq_->on("POST", "/v2/groups/G6/messages", fakes::Answer::json(200, R"({"id":"r1"})"));
  group_message("c1", "G6");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  const unsigned short port = qq_->port();
  // QQ closes the kept-alive connection; the reply comes once that close has reached this
  // side, as after QQ's own idle close (a request written into the close itself is lost for a
  // POST, which is not sent twice).
  qq_->stop();
  ASSERT_TRUE(HostFixture::eventually([&] { return qq_->open_connections() == 0; }));
  qq_.reset();
  fakes::FakeQq::StartOptions again;
  again.port = port;
  // The old listener closes on its own thread; its port is free a moment later.
  ASSERT_TRUE(HostFixture::eventually([&] {
    auto started = fakes::FakeQq::start(io_.executor(), again);
    if (started) qq_ = std::move(*started);
    return qq_ != nullptr;
  }));
  qq_->on("POST", "/v2/groups/G6/messages", fakes::Answer::json(200, R"({"id":"r2"})"));

  group_message("c2", "G6");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 2; }));
  for (const auto& row : rows("out")) EXPECT_EQ(row.status, "sent") << *row.correlation_id;
  auto sent = qq_->requests("POST", "/v2/groups/G6/messages");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().json().at("msg_id"), "c2");
  EXPECT_EQ(std::string(sent.back().headers.get("Authorization")),
            fmt::format("QQBot {}", qq_->last_issued_token()));
}

// The app thread keeps its QQ operations between replies; a bot removed in between is still
// seen at once (the reply is refused and recorded), and one added back is served again.
TEST_F(MessageRoad, BotRemovedBetweenRepliesIsSeenByTheAppThread) {
  qq_->on("POST", "/v2/groups/G7/messages", fakes::Answer::json(200, R"({"id":"r"})"));
  group_message("u1", "G7");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  client_->unregister_bot("1001");
  group_message("u2", "G7");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 2; }));
  client_->register_bot("1001", "secret", false);
  group_message("u3", "G7");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 3; }));
  std::map<std::string, std::string> status;
  for (const auto& row : rows("out")) status[*row.correlation_id] = row.status;
  EXPECT_EQ(status,
            (std::map<std::string, std::string>{{"u1", "sent"}, {"u2", "error"}, {"u3", "sent"}}));
  EXPECT_EQ(qq_->requests("POST", "/v2/groups/G7/messages").size(), 2u);
}

// Holds each thread that passed it at that thread's exit until it is opened: whatever the
// thread would let go of only at its exit is still held meanwhile.
class ExitGate {
 public:
  static void pass(const std::shared_ptr<ExitGate>& gate) { thread_local Held held(gate); }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Held {
    std::shared_ptr<ExitGate> gate;
    explicit Held(std::shared_ptr<ExitGate> g) : gate(std::move(g)) {}
    ~Held() {
      std::unique_lock lock(gate->mu_);
      gate->cv_.wait(lock, [this] { return gate->open_; });
    }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The QQ client's operations as the host is given them, keeping track of the forms the app
// threads take for their own connections (`through`, on the app's thread), and holding those
// threads at their exit at `gate`.
class WatchedOps : public QqOps {
 public:
  WatchedOps(std::shared_ptr<QqOps> inner, std::shared_ptr<ExitGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  std::shared_ptr<net::HttpClient> local_http(boost::asio::any_io_executor ex) const override {
    return inner_->local_http(std::move(ex));
  }
  std::shared_ptr<QqOps> through(std::shared_ptr<net::HttpClient> http) const override {
    ExitGate::pass(gate_);
    auto local = inner_->through(std::move(http));
    std::lock_guard lock(mu_);
    taken_.push_back(local);
    return local;
  }
  // How many forms taken by app threads are still kept.
  std::size_t kept() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(taken_.begin(), taken_.end(), [](const auto& w) { return !w.expired(); }));
  }

  boost::asio::awaitable<qqapi::ApiResult<qqapi::SendOutcome>> send_message(
      std::string bot, qqapi::MessageTarget target, const proto::v2::SendMessageRequest& m,
      std::optional<std::uint64_t> seq) override {
    return inner_->send_message(std::move(bot), std::move(target), m, seq);
  }
  boost::asio::awaitable<qqapi::ApiResult<json::value>> send_stream_chunk(
      std::string bot, std::string user, proto::v2::StreamSendMessageRequest c,
      std::optional<std::uint64_t> seq) override {
    return inner_->send_stream_chunk(std::move(bot), std::move(user), std::move(c), seq);
  }
  boost::asio::awaitable<qqapi::ApiResult<qqapi::UploadedMedia>> upload_media(
      std::string bot, qqapi::MessageTarget target, std::int32_t type, std::string url,
      std::string data) override {
    return inner_->upload_media(std::move(bot), std::move(target), type, std::move(url),
                                std::move(data));
  }
  boost::asio::awaitable<qqapi::ApiStatus> recall_message(std::string bot,
                                                          qqapi::MessageTarget target,
                                                          std::string id) override {
    return inner_->recall_message(std::move(bot), std::move(target), std::move(id));
  }
  boost::asio::awaitable<qqapi::ApiResult<json::value>> group_call(
      proto::v2::GroupCallRequest r) override {
    return inner_->group_call(std::move(r));
  }
  boost::asio::awaitable<qqapi::ApiResult<json::value>> guild_call(
      proto::v2::GuildCallRequest r) override {
    return inner_->guild_call(std::move(r));
  }

 private:
  std::shared_ptr<QqOps> inner_;
  std::shared_ptr<ExitGate> gate_;
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<QqOps>> taken_;
};

class WatchedAppThreads : public MessageRoad {
 protected:
  void tweak(AppHost::Options& o) override {
    ops_ = std::make_shared<WatchedOps>(o.links.qq, gate_);
    o.links.qq = ops_;
  }
  void TearDown() override {
    MessageRoad::TearDown();
    gate_->open();
  }
  // Shared with the app thread, which may pass its exit after the test has ended.
  std::shared_ptr<ExitGate> gate_ = std::make_shared<ExitGate>();
  std::shared_ptr<WatchedOps> ops_;
};

// What an app thread keeps for its replies (its I/O context, its connections to QQ, its form
// of the QQ client) is let go before the host's shutdown returns, as is everything else of
// the host the thread held: once the host is down, its owner may free the QQ client and the
// runner under it, and nothing of theirs may still be let go on the app's thread after that.
TEST_F(WatchedAppThreads, ShutdownEndsWhatTheAppThreadsKept) {
  qq_->on("POST", "/v2/groups/GW/messages", fakes::Answer::json(200, R"({"id":"r"})"));
  group_message("z1", "GW");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 1; }));
  EXPECT_EQ(ops_->kept(), 1u);
  // The app thread is held at its exit from here on: what it had not let go of by then, it
  // still holds when the shutdown returns.
  f_.host().shutdown();
  const std::size_t kept = ops_->kept();
  gate_->open();
  EXPECT_EQ(kept, 0u);
}

class TwoEchoApps : public MessageRoad {
 protected:
  std::vector<std::string> echo_apps() const override { return {"echo", "echo2"}; }
};

// Two app threads send at the same time, each on its own connection, and both get their
// answers; the token both need is fetched once.
TEST_F(TwoEchoApps, BothAppThreadsGetTheirAnswers) {
  auto slow = fakes::Answer::json(200, R"({"id":"r"})");
  slow.delay = std::chrono::milliseconds(50);
  qq_->on("POST", "/v2/groups/G7/messages", slow);
  for (int i = 0; i < 4; ++i) group_message(fmt::format("t{}", i), "G7");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 8; }));
  std::map<std::string, int> per_app;
  for (const auto& row : rows("out")) {
    EXPECT_EQ(row.status, "sent") << *row.app << " " << *row.correlation_id;
    ++per_app[*row.app];
  }
  EXPECT_EQ(per_app, (std::map<std::string, int>{{"echo", 4}, {"echo2", 4}}));
  // Each message was answered twice, with the passive reply's two sequence numbers.
  std::map<std::string, std::set<std::int64_t>> seqs;
  for (const auto& r : qq_->requests("POST", "/v2/groups/G7/messages")) {
    json::value body = r.json();
    seqs[std::string(body.at("msg_id").as_string())].insert(body.at("msg_seq").as_int64());
  }
  ASSERT_EQ(seqs.size(), 4u);
  for (const auto& [id, s] : seqs) EXPECT_EQ(s, (std::set<std::int64_t>{1, 2})) << id;
  EXPECT_EQ(qq_->token_requests(), 1u);
  // One connection for the token, one per app thread.
  EXPECT_EQ(qq_->connections(), 3u);
}

class ShortCallLimit : public MessageRoad {
 protected:
  void tweak(AppHost::Options& o) override {
    o.links.call_timeout = std::chrono::milliseconds(300);
  }
};

// A reply that QQ answers after the call limit: the app is told 1003 at the limit, its next
// reply goes out on the same thread, and the late one still runs to its end.
TEST_F(ShortCallLimit, LateAnswerEndsTheCallAndTheThreadGoesOn) {
  auto late = fakes::Answer::json(200, R"({"id":"late"})");
  late.delay = std::chrono::milliseconds(1200);
  qq_->enqueue("POST", "/v2/groups/G8/messages", late);
  qq_->on("POST", "/v2/groups/G8/messages", fakes::Answer::json(200, R"({"id":"quick"})"));
  group_message("s1", "G8");
  auto app_said = [&](std::string_view text) {
    for (const auto& r : f_.host().app_log().recent()) {
      if (r.app == "echo" && r.message == text) return true;
    }
    return false;
  };
  ASSERT_TRUE(
      HostFixture::eventually([&] { return app_said("reply failed: 1003 宿主调用超时（60s）"); }));
  EXPECT_TRUE(rows("out").empty());

  group_message("s2", "G8");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 2; }));
  std::map<std::string, std::string> status;
  for (const auto& row : rows("out")) status[*row.correlation_id] = row.status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"s1", "sent"}, {"s2", "sent"}}));
}

// An app of each table version side by side: the non-blocking echo (version 2) and the blocking
// one (version 1), both bound to the bot, answer the same message.
class BothTableVersions : public MessageRoad {
 protected:
  std::vector<std::string> echo_apps() const override { return {"echo", "echo_v1"}; }
  std::string library_of(const std::string& name) const override {
    return name == "echo" ? "echo" : "echo_blocking";
  }
};

TEST_F(BothTableVersions, AppsOfBothVersionsReply) {
  qq_->on("POST", "/v2/groups/G9/messages", fakes::Answer::json(200, R"({"id":"r"})"));
  group_message("v1", "G9");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 2; }));
  std::map<std::string, std::string> status;
  for (const auto& row : rows("out")) status[*row.app] = row.status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"echo", "sent"}, {"echo_v1", "sent"}}));
  std::set<std::int64_t> seqs;
  for (const auto& r : qq_->requests("POST", "/v2/groups/G9/messages")) {
    json::value body = r.json();
    EXPECT_EQ(body.at("content"), "echo: hi");
    EXPECT_EQ(body.at("msg_id"), "v1");
    seqs.insert(body.at("msg_seq").as_int64());
  }
  EXPECT_EQ(seqs, (std::set<std::int64_t>{1, 2}));
}

class NonBlockingEcho : public MessageRoad {
 protected:
  std::string library_of(const std::string&) const override { return "echo"; }
};

// Messages that arrive while QQ still holds the first replies are all taken at once: the app's
// sends overlap instead of queueing behind each other, and every one is answered and logged.
TEST_F(NonBlockingEcho, RepliesOverlapAndKeepTheirConnections) {
  auto slow = fakes::Answer::json(200, R"({"id":"r"})");
  slow.delay = std::chrono::milliseconds(20);
  qq_->on("POST", "/v2/groups/GA/messages", slow);
  // One message first: the token and the connections of the runtime are then there.
  for (int i = 0; i < 2; ++i) {
    group_message(fmt::format("w{}", i), "GA");
    ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == std::size_t(i + 1); }));
  }
  const std::size_t opened = qq_->connections();
  for (int i = 0; i < 20; ++i) group_message(fmt::format("n{}", i), "GA");
  ASSERT_TRUE(HostFixture::eventually([&] { return rows("out").size() == 22; }));
  for (const auto& row : rows("out")) EXPECT_EQ(row.status, "sent") << *row.correlation_id;
  EXPECT_EQ(qq_->token_requests(), 1u);
  // More connections only for replies that ran at the same time; none is opened per reply.
  EXPECT_LE(qq_->connections(), opened + 20);
  EXPECT_GT(qq_->connections(), opened);
}

}  // namespace
}  // namespace talvik::host
