// The QQ-facing requests of the app interface: checks, credentials, the limiter, the stream
// table and the outbound message log, with the pipeline's real credential table and a real
// store. QQ itself is played by a scripted QqOps that records what it was asked.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "host/host.h"
#include "host/testing/host_fixture.h"
#include "pipeline/reply_credentials.h"
#include "qqapi/qq_api_client.h"

namespace talvik::host {
namespace {
namespace json = boost::json;
namespace v2 = proto::v2;
using testing::HostFixture;
using testing::manifest;

using qqapi::ApiError;
using qqapi::MessageTarget;
template <class T>
using QqResult = qqapi::ApiResult<T>;

// All six operations funnel through next(), which logs the call and takes one scripted answer
// under a single lock. Answers are handed out in call order whatever the operation is, so a test
// must queue them in the order in which the host will ask.
class ScriptedQq : public QqOps {
 public:
  struct Call {
    // One of "send", "stream", "upload" and "recall", or "group:" or "guild:" followed by the op
    // of the request, which gives for example "group:group.info".
    std::string op;
    std::string bot;
    MessageTarget target;
    // Empty when the host passed no sequence number, and for uploads, recalls and group or guild
    // calls, which have none.
    std::optional<std::uint64_t> msg_seq;
    // For a recall this is the message to withdraw. For a send or a stream chunk it is the message
    // being answered.
    std::string msg_id;
    std::string event_id;
  };

  // The next answers, in order; when none is queued an answer is {"id":"qq-<n>"}. A send reads
  // a queued answer {"pending": "<audit id>"} as held for review.
  void queue(QqResult<json::value> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy taken under the lock, so a test can walk it without caring about later calls.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  boost::asio::awaitable<QqResult<qqapi::SendOutcome>> send_message(
      std::string bot, MessageTarget target, const v2::SendMessageRequest& m,
      std::optional<std::uint64_t> seq) override {
    // The call is logged before its answer is examined, so failed and held sends show up in
    // calls() too.
    auto a = next({"send", bot, target, seq, m.msg_id(), m.event_id()});
    if (!a) co_return std::unexpected(a.error());
    qqapi::SendOutcome sent;
    // A held message has no id yet, so this branch returns before "id" is read. An answer queued
    // for a send therefore needs either "pending" or "id", as at() throws on a missing key.
    if (const auto* p = a->as_object().if_contains("pending")) {
      sent.pending = true;
      sent.audit_id = std::string(p->as_string());
      co_return sent;
    }
    sent.sent.id = std::string(a->at("id").as_string());
    // Fixed, whatever timestamp a queued answer holds; the first test expects this 1700 back.
    sent.sent.timestamp = 1700;
    co_return sent;
  }
  boost::asio::awaitable<QqResult<json::value>> send_stream_chunk(
      std::string bot, std::string user, v2::StreamSendMessageRequest c,
      std::optional<std::uint64_t> seq) override {
    // The answer is passed on as raw JSON, so reading the fields is left to the host. The target
    // is rebuilt as a user because this operation is given a bare user id.
    co_return next({"stream", bot, {TargetKind::kUser, user}, seq, c.msg_id(), c.event_id()});
  }
  boost::asio::awaitable<QqResult<qqapi::UploadedMedia>> upload_media(std::string bot,
                                                                      MessageTarget target,
                                                                      std::int32_t, std::string,
                                                                      std::string) override {
    // The three unnamed arguments are not logged, so calls() shows that an upload happened and for
    // which target, but not what was uploaded.
    auto a = next({"upload", bot, target, {}, {}, {}});
    if (!a) co_return std::unexpected(a.error());
    qqapi::UploadedMedia media;
    const auto& o = a->as_object();
    // Both fields are optional here: without them, as in the default answer, the media keeps its
    // initial values and no error arises.
    if (const auto* v = o.if_contains("file_uuid")) media.file_uuid = std::string(v->as_string());
    if (const auto* v = o.if_contains("file_info")) media.file_info = std::string(v->as_string());
    media.ttl = qqapi::qq_int(o.if_contains("ttl"));
    co_return media;
  }
  boost::asio::awaitable<qqapi::ApiStatus> recall_message(std::string bot, MessageTarget target,
                                                          std::string id) override {
    // Just the error part of the answer matters. A successful answer is dropped, so the default
    // one serves for a recall that works.
    auto r = next({"recall", bot, target, {}, id, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return qqapi::ApiStatus{};
  }
  boost::asio::awaitable<QqResult<json::value>> group_call(v2::GroupCallRequest r) override {
    co_return next({"group:" + r.op(), r.bot_id(), {}, {}, {}, {}});
  }
  boost::asio::awaitable<QqResult<json::value>> guild_call(v2::GuildCallRequest r) override {
    co_return next({"guild:" + r.op(), r.bot_id(), {}, {}, {}, {}});
  }

 private:
  // Turns a logged call into its answer. Logging and taking the answer happen under one lock, so
  // the order of calls_ matches the order in which answers were given out.
  QqResult<json::value> next(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (answers_.empty()) {
      // The number is the count of all calls so far, this one included. The first call gets
      // "qq-1", and a third call gets "qq-3" even if the first two had queued answers.
      return json::value{{"id", fmt::format("qq-{}", calls_.size())}, {"timestamp", "1700"}};
    }
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  std::mutex mu_;
  std::deque<QqResult<json::value>> answers_;
  std::vector<Call> calls_;
};

// Loads the probe library twice: "app" with five capability groups, and "mute", whose manifest is
// left as the helper makes it and which the tests use for refusals. Credentials are registered
// straight into replies_, the same table that the host consumes from.
class FfiQq : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both objects must exist before the host is set up, because the callback below copies these
    // pointers into its options.
    qq_ = std::make_shared<ScriptedQq>();
    replies_ = std::make_shared<pipeline::ReplyCredentials>();
    auto& host = f_.host([&](AppHost::Options& o) {
      o.links.qq = qq_;
      // The local copy lets the lambda own a share of the table, so the link does not depend on
      // the fixture member.
      auto replies = replies_;
      o.links.consume_reply = [replies](std::string_view bot, std::string_view id,
                                        std::int64_t now) {
        return replies->consume_reply(bot, id, now);
      };
      // Reads now_ afresh on each call, so a test moves the host's time simply by adding to now_.
      o.links.clock = [this] { return now_.load(); };
    });
    json::object m = manifest("app", "probe.so");
    m["capabilities"] = json::array{"send", "media", "recall", "guild", "admin"};
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an app
    // that did not load.
    ASSERT_TRUE(host.load_app(f_.add_app("app", "probe", m)));
    ASSERT_TRUE(host.load_app(f_.add_app("mute", "probe", manifest("mute", "probe.so"))));
  }

  // With both ids left empty the request is an active message, which counts against the limiter.
  // With a msg_id or event_id it is a passive reply, which needs a credential.
  static v2::FfiRequest send(std::string bot, v2::Target target, std::string msg_id = {},
                             std::string event_id = {}) {
    v2::FfiRequest req;
    auto* s = req.mutable_send_message();
    s->set_bot_id(std::move(bot));
    *s->mutable_target() = std::move(target);
    s->set_text("hi");
    s->set_msg_id(std::move(msg_id));
    s->set_event_id(std::move(event_id));
    return req;
  }
  static v2::Target group(std::string id) {
    v2::Target t;
    t.set_group(std::move(id));
    return t;
  }
  static v2::Target c2c(std::string id) {
    v2::Target t;
    t.set_c2c(std::move(id));
    return t;
  }
  // Gives "ok" or "<code> <message>". Besides the top-level error it looks inside send and stream
  // answers alone, so for an upload or a recall "ok" just means that there is no top-level error.
  static std::string verdict(const v2::FfiResponse& r) {
    const v2::FfiError* e = nullptr;
    if (r.has_error()) e = &r.error();
    if (r.has_send_message() && r.send_message().has_error()) e = &r.send_message().error();
    if (r.has_stream_send() && r.stream_send().has_error()) e = &r.stream_send().error();
    return e == nullptr ? "ok" : fmt::format("{} {}", e->code(), e->message());
  }
  std::vector<store::LogEntry> outbound() {
    store::LogFilter filter;
    filter.direction = "out";
    // Well above the 25 rows that the longest check here expects, so no row is cut off.
    filter.limit = 200;
    auto rows = f_.store().log_query(filter);
    // A failed query yields an empty list, which the size assertions in the tests then report.
    return rows ? *rows : std::vector<store::LogEntry>{};
  }

  HostFixture f_;
  std::shared_ptr<ScriptedQq> qq_;
  std::shared_ptr<pipeline::ReplyCredentials> replies_;
  std::atomic<std::int64_t> now_{1'000'000};
};

TEST_F(FfiQq, PassiveRepliesUseTheCredentialInOrder) {
  // A group message credential allows five replies. They carry the sequence numbers 1 to 5, and
  // the sixth attempt is refused with 1101.
  replies_->register_reply("1001", "m1", pipeline::ReplyKind::kGroupMessage, now_);
  for (int i = 1; i <= 5; ++i) {
    auto r = f_.call("app", send("1001", group("G1"), "m1"));
    ASSERT_EQ(verdict(r), "ok");
    EXPECT_EQ(r.send_message().sent().id(), fmt::format("qq-{}", i));
    EXPECT_EQ(r.send_message().sent().timestamp(), 1700);
  }
  EXPECT_EQ(verdict(f_.call("app", send("1001", group("G1"), "m1"))),
            "1101 被动凭证无效（过期/超次/不存在）");
  auto calls = qq_->calls();
  // Five and not six: the refused reply never reached QQ.
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].msg_seq, std::optional<std::uint64_t>(i + 1));
    EXPECT_EQ(calls[i].target.kind, TargetKind::kGroup);
    EXPECT_EQ(calls[i].target.id, "G1");
  }
  // The refused reply was not counted as an active message: twenty still go out.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(verdict(f_.call("app", send("1001", group("G1")))), "ok") << i;
  }
  auto rows = outbound();
  // 5 replies plus 20 active messages. The refused sixth reply leaves no row in the log.
  ASSERT_EQ(rows.size(), 25u);
  const store::LogEntry& reply = rows.back();  // oldest last
  EXPECT_EQ(reply.app, std::optional<std::string>("app"));
  EXPECT_EQ(reply.scene, "group");
  EXPECT_EQ(reply.target, "G1");
  EXPECT_EQ(reply.status, "sent");
  // The first reply is logged with the msg_id it answered, which ties the row to the incoming
  // message.
  EXPECT_EQ(reply.correlation_id, std::optional<std::string>("m1"));
}

// Sends a series of requests that each fail one check, most of them with the valid credential m1,
// and then proves that m1 is still unspent.
TEST_F(FfiQq, ChecksBeforeAnythingIsSpent) {
  replies_->register_reply("1001", "m1", pipeline::ReplyKind::kGroupMessage, now_);
  // Binds the app to another bot, so a request for 1001 is refused although its credential is
  // good.
  ASSERT_TRUE(f_.host().set_binding("app", {"1002"}));
  EXPECT_EQ(verdict(f_.call("app", send("1001", group("G1"), "m1"))),
            "1001 机器人 1001 未装配到本应用");
  // An empty list lifts the restriction again. Otherwise the later cases for this app could stop
  // at the binding check and not reach their own.
  ASSERT_TRUE(f_.host().set_binding("app", {}));
  EXPECT_EQ(verdict(f_.call("mute", send("1001", group("G1"), "m1"))),
            "1201 未声明 send 能力组（manifest.capabilities）");
  EXPECT_EQ(verdict(f_.call("app", send("1001", v2::Target(), "m1"))), "1004 缺少发送目标");
  // No msg_id is given, so the unknown event id has to serve as the credential. The refusal has
  // its own wording, with the same code as for a message id.
  EXPECT_EQ(verdict(f_.call("app", send("1001", group("G1"), "", "e9"))),
            "1101 事件被动凭证无效（过期/超次/不存在）");
  EXPECT_TRUE(qq_->calls().empty());
  // None of the refusals used the credential.
  EXPECT_EQ(replies_->consume_reply("1001", "m1", now_), std::optional<std::uint64_t>(1));
}

TEST_F(FfiQq, ActiveMessagesAreLimitedPerTarget) {
  // The clock stands still during the loop, so all twenty messages fall on the same moment and use
  // up the allowance of the group.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(verdict(f_.call("app", send("1001", group("G")))), "ok");
  EXPECT_EQ(verdict(f_.call("app", send("1001", group("G")))), "1102 主动消息配额已满（稍后再试）");
  // The same id "G" as a private chat has its own count, so the limiter tells targets apart by
  // kind as well as by id.
  EXPECT_EQ(verdict(f_.call("app", send("1001", c2c("G")))), "ok");
  // Moving the clock on by 60000 lets the group be written to again.
  now_ += 60000;
  EXPECT_EQ(verdict(f_.call("app", send("1001", group("G")))), "ok");
  v2::Target direct;
  // A direct message is addressed by its guild id, with the direct flag set and no channel id. Its
  // allowance is much smaller: two pass and the third is refused.
  direct.mutable_channel()->set_guild_id("guild");
  direct.mutable_channel()->set_direct(true);
  EXPECT_EQ(verdict(f_.call("app", send("1001", direct))), "ok");
  EXPECT_EQ(verdict(f_.call("app", send("1001", direct))), "ok");
  EXPECT_EQ(verdict(f_.call("app", send("1001", direct))), "1102 主动消息配额已满（稍后再试）");
  // The refused third message was not sent, so the last call is the second direct message.
  EXPECT_EQ(qq_->calls().back().target.kind, TargetKind::kDirect);
  EXPECT_EQ(qq_->calls().back().target.id, "guild");
}

TEST_F(FfiQq, ReviewHoldsAndFailuresAreRecorded) {
  // Being held for review counts as success for the app: the verdict is "ok", pending is set, and
  // the audit id takes the place of the message id.
  qq_->queue(json::value{{"pending", "audit-7"}});
  auto held = f_.call("app", send("1001", c2c("U1")));
  ASSERT_EQ(verdict(held), "ok");
  EXPECT_TRUE(held.send_message().sent().pending());
  EXPECT_EQ(held.send_message().sent().audit_id(), "audit-7");
  EXPECT_EQ(held.send_message().sent().id(), "");

  // The two errors in this test have opposite last flags. With false, true the app sees kind 1;
  // with true, false it sees kind 2 and retryable set. The trace id arrives as the detail.
  qq_->queue(std::unexpected(ApiError{"无权限", "trace-2", 11255, false, true}));
  auto failed = f_.call("app", send("1001", c2c("U1")));
  ASSERT_TRUE(failed.send_message().has_error());
  const auto& e = failed.send_message().error();
  EXPECT_EQ(e.code(), 11255);
  EXPECT_EQ(e.message(), "无权限");
  EXPECT_EQ(e.detail(), "trace-2");
  EXPECT_EQ(e.kind(), 1);

  qq_->queue(std::unexpected(ApiError{"网络错误", "", 1003, true, false}));
  auto transient = f_.call("app", send("1001", c2c("U1")));
  EXPECT_EQ(transient.send_message().error().kind(), 2);
  EXPECT_TRUE(transient.send_message().error().retryable());

  auto rows = outbound();
  // Newest first: rows[2] is the held message, rows[1] the refusal with 11255 and rows[0] the
  // network error. Failed sends are logged too.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].status, "pending");
  EXPECT_EQ(rows[2].detail, std::optional<std::string>("等待 QQ 内容审核"));
  EXPECT_EQ(rows[2].audit_id, std::optional<std::string>("audit-7"));
  EXPECT_EQ(rows[1].status, "error");
  EXPECT_EQ(rows[1].detail, std::optional<std::string>("无权限"));
  EXPECT_EQ(rows[1].scene, "c2c");
}

// Builds a chunk for user U1. The first chunk has index 0 and no stream id; later ones carry the
// id that QQ returned. State 1 keeps the stream open, and the test below ends it with 10.
v2::FfiRequest chunk(int index, std::string stream_id, std::string msg_id, int state = 1) {
  v2::FfiRequest req;
  auto* c = req.mutable_stream_send();
  c->set_bot_id("1001");
  c->mutable_target()->set_c2c("U1");
  c->set_index(index);
  c->set_stream_msg_id(std::move(stream_id));
  c->set_msg_id(std::move(msg_id));
  c->set_input_state(state);
  c->set_content("part");
  return req;
}

TEST_F(FfiQq, StreamedReplyUsesOneCredentialForAllChunks) {
  replies_->register_reply("1001", "m1", pipeline::ReplyKind::kC2cMessage, now_);
  // The remaining length is given as a string and the timestamp as a number; the host must still
  // report 300 as an integer.
  qq_->queue(json::value{{"id", "S1"}, {"timestamp", 5}, {"remain_msg_len", "300"}});
  auto first = f_.call("app", chunk(0, "", "m1"));
  ASSERT_EQ(verdict(first), "ok");
  EXPECT_EQ(first.stream_send().chunk().stream_msg_id(), "S1");
  EXPECT_EQ(first.stream_send().chunk().remain_msg_len(), 300);
  qq_->queue(json::value{{"id", "S1"}});
  // Sent without a msg_id. The host finds the stream by "S1" and fills in m1 and sequence number
  // 1, as the recorded calls show below.
  auto second = f_.call("app", chunk(1, "S1", ""));
  ASSERT_EQ(verdict(second), "ok");
  // The scripted answer holds nothing but the id, so the index comes from the request.
  EXPECT_EQ(second.stream_send().chunk().index(), 1);
  qq_->queue(json::value{{"id", "S1"}});
  ASSERT_EQ(verdict(f_.call("app", chunk(2, "S1", "", 10))), "ok");
  // After the last chunk the entry is gone: a further chunk goes out unchanged.
  qq_->queue(json::value{{"id", "S1"}});
  ASSERT_EQ(verdict(f_.call("app", chunk(3, "S1", ""))), "ok");

  auto calls = qq_->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].msg_seq, std::optional<std::uint64_t>(1));
  EXPECT_EQ(calls[1].msg_seq, std::optional<std::uint64_t>(1));
  EXPECT_EQ(calls[1].msg_id, "m1");
  EXPECT_EQ(calls[2].msg_seq, std::optional<std::uint64_t>(1));
  // With the table entry gone the host has nothing to fill in, so both the sequence number and the
  // msg_id stay empty.
  EXPECT_EQ(calls[3].msg_seq, std::nullopt);
  EXPECT_EQ(calls[3].msg_id, "");
  // Only the first chunk used the credential.
  EXPECT_EQ(replies_->consume_reply("1001", "m1", now_), std::optional<std::uint64_t>(2));
}

TEST_F(FfiQq, StreamChecks) {
  auto to_group = chunk(0, "", "");
  to_group.mutable_stream_send()->mutable_target()->set_group("G");
  // Index and stream id must agree: index 0 with an id is refused, and so is index 3 without one.
  // The last case is well formed and fails on its credential instead.
  const std::pair<v2::FfiRequest, std::string> cases[] = {
      {to_group, "1004 流式分片仅支持单聊场景（官方限制）"},
      {chunk(0, "S", ""), "1004 首片不应携带 stream_msg_id"},
      {chunk(3, "", ""), "1004 续片缺少 stream_msg_id"},
      {chunk(0, "", "unknown"), "1101 被动凭证无效（过期/超次/不存在）"},
  };
  for (const auto& [req, expected] : cases) EXPECT_EQ(verdict(f_.call("app", req)), expected);
  EXPECT_TRUE(qq_->calls().empty());
}

TEST_F(FfiQq, UploadRecallAndAdministration) {
  auto upload = [](int type, std::string url, v2::Target t) {
    v2::FfiRequest req;
    auto* u = req.mutable_upload_media();
    u->set_bot_id("1001");
    *u->mutable_target() = std::move(t);
    u->set_file_type(type);
    u->set_url(std::move(url));
    return req;
  };
  v2::Target channel;
  channel.mutable_channel()->set_channel_id("C");
  // The file type must lie between 1 and 4, so 5 is the first value above the range.
  EXPECT_EQ(verdict(f_.call("app", upload(5, "u", c2c("U")))),
            "1004 file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件");
  EXPECT_EQ(verdict(f_.call("app", upload(1, "", c2c("U")))), "1004 url 与 file_data 至少提供一项");
  EXPECT_EQ(verdict(f_.call("app", upload(1, "u", channel))),
            "1004 频道场景无需预上传（消息内直接携带 image/file_image）");
  // Queued after the refused uploads on purpose: an answer goes to whichever call comes next, so
  // an upload that slipped through above would have taken it.
  qq_->queue(json::value{{"file_uuid", "F"}, {"file_info", "INFO"}, {"ttl", 3600}});
  auto up = f_.call("app", upload(1, "u", group("G")));
  EXPECT_EQ(up.upload_media().media().file_info(), "INFO");
  EXPECT_EQ(up.upload_media().media().ttl(), 3600);

  v2::FfiRequest recall;
  recall.mutable_recall_message()->set_bot_id("1001");
  *recall.mutable_recall_message()->mutable_target() = channel;
  // The target is set but the id is not, so the recall is refused; the same request passes once
  // the id is added.
  EXPECT_EQ(verdict(f_.call("app", recall)), "1004 缺少 message_id");
  recall.mutable_recall_message()->set_message_id("M");
  auto recalled = f_.call("app", recall);
  EXPECT_EQ(recalled.result_case(), v2::FfiResponse::kRecallMessage);
  // verdict() does not look inside recall answers, so the error field is checked directly.
  EXPECT_FALSE(recalled.recall_message().has_error());

  v2::FfiRequest g;
  g.mutable_group_call()->set_bot_id("1001");
  g.mutable_group_call()->set_op("group.info");
  qq_->queue(json::value{{"name", "g"}});
  // The app receives QQ's answer as JSON text.
  EXPECT_EQ(f_.call("app", g).group_call().data(), R"({"name":"g"})");
  EXPECT_EQ(f_.call("mute", g).error().message(), "未声明 admin 能力组（manifest.capabilities）");
  v2::FfiRequest gu;
  gu.mutable_guild_call()->set_bot_id("1001");
  gu.mutable_guild_call()->set_op("guild.info");
  EXPECT_EQ(f_.call("mute", gu).error().code(), 1201);
  // The last logged call is still the one made by "app", so neither request from "mute" got as far
  // as QQ.
  EXPECT_EQ(qq_->calls().back().op, "group:group.info");
}

}  // namespace
}  // namespace talvik::host
