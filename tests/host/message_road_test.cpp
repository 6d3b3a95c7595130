// The road of one message without QQ: a dispatch enters the event pipeline, the app host hands
// it to the echo app, and the app's passive reply reaches the fake QQ platform through the real
// QQ API client, with the message log recording both sides.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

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
    });
    json::object m = manifest("echo", "echo.so");
    m["subscribe"] = json::array{"GROUP_AT_MESSAGE_CREATE", "C2C_MESSAGE_CREATE"};
    m["capabilities"] = json::array{"send"};
    f_.add_app("echo", "echo", m);
    ASSERT_TRUE(host.load_app(f_.apps_dir() / "echo"));
    host.load_all();
    pipeline_->set_sink([&host](const proto::v2::Event& e) { host.dispatch(e); });
  }
  void TearDown() override { f_.host().shutdown(); }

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

}  // namespace
}  // namespace talvik::host
