/*
 * Drives the event pipeline against a store opened in a temporary directory, with scripted QQ
 * answers, captured log lines and a clock that moves only when a test sets it. The fixture's
 * dispatch helper parses one payload, hands it to the pipeline on the test's own thread and then
 * runs the io_context until the spawned tasks are done, so the sink, the log rows, the credentials
 * and the log lines can be checked right after it. The tests of `run` feed a channel instead and
 * end it by closing the channel or by a cancellation signal. Captured lines and received events
 * are consumed by reading them, so the order of the checks matters, and a test must subscribe
 * before the dispatches whose events it wants to see.
 */
#include "pipeline/pipeline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "core/log.h"
#include "core/testing/matchers.h"
#include "gateway/frames.h"
#include "proto/app.h"
#include "store/store.h"
#include "store/testing/raw_db.h"
#include "core/testing/temp_dir.h"

namespace talvik::pipeline {
namespace {

using core::testing::HasError;

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// Start of the fake clock, in milliseconds since the Unix epoch. Expiry checks are written as
// offsets from it, so a boundary such as 300'000 ms can be hit exactly.
constexpr std::int64_t kT0 = 1'700'000'000'000;

using core::testing::TempDir;

// Records what reaches the log, for the texts and fields the panel and operators rely on.
class Capture final : public log::Layer {
 public:
  // Owns copies of the record's text and fields, so a line stays valid after the logging call that
  // produced it has returned.
  struct Line {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view key) const {
      for (const auto& [k, v] : fields) {
        if (k == key) return v;
      }
      return "<none>";
    }
  };
  // Records of other targets are dropped here, so the exact line counts in the tests cover the
  // pipeline alone. The line is built before the lock is taken, which then covers only the append.
  void on_record(const log::Record& r) override {
    if (r.target != kLogTarget) return;
    Line line{r.level, std::string(r.message), {}};
    for (const auto& f : r.fields)
      line.fields.emplace_back(std::string(f.key), f.value.to_string());
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Hands over the lines and leaves the list empty, so each call sees only what was logged since
  // the previous one.
  std::vector<Line> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Goes through take(), so the lines that do not match are discarded too. A test that needs two
  // prefixes from the same dispatch must call take() once and sort the lines itself.
  std::vector<Line> with_prefix(std::string_view prefix) {
    std::vector<Line> out;
    for (auto& l : take()) {
      if (l.message.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Plays QQ's side of the two calls; the real client is exercised against the fake QQ server
// in the cross-module tests.
class ScriptedQq final : public QqCalls {
 public:
  // The call is noted as "bot/interaction/code", for example "b1/I11/0", before the outcome is
  // decided, so failed calls are counted as well. Being a coroutine, it notes nothing until the
  // spawned task has run on the io_context.
  asio::awaitable<Status> ack_interaction(std::string bot_id, std::string interaction_id,
                                          std::int32_t code) override {
    acks.push_back(bot_id + "/" + interaction_id + "/" + std::to_string(code));
    if (interaction_id.empty()) {
      co_return make_error(ErrorCode::kInvalidArgument, "缺少 interaction_id");
    }
    co_return Status{};
  }
  asio::awaitable<Result<json::value>> bot_profile(std::string bot_id) override {
    profile_calls.push_back(bot_id);
    // An unset `profile` plays an API outage; the call has already been counted by then.
    if (!profile) co_return make_error(ErrorCode::kUnavailable, "网络错误");
    co_return *profile;
  }
  std::vector<std::string> acks;
  std::vector<std::string> profile_calls;
  std::optional<json::value> profile;
};

using Raw = store::testing::RawDb;

// What reached the pipeline's sink, in order.
struct Delivered {
  enum class Kind { kEvent };
  Kind kind = Kind::kEvent;
  std::shared_ptr<const v2::Event> event;
};
// A queue of the events given to the sink. Each event is copied on arrival, since the sink only
// gets a reference, and try_recv removes the oldest one or returns nullopt when none is left.
class Received {
 public:
  void push(const v2::Event& e) {
    items_.push_back({Delivered::Kind::kEvent, std::make_shared<const v2::Event>(e)});
  }
  std::size_t size() const { return items_.size(); }
  std::optional<Delivered> try_recv() {
    if (items_.empty()) return std::nullopt;
    Delivered d = std::move(items_.front());
    items_.pop_front();
    return d;
  }

 private:
  std::deque<Delivered> items_;
};

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, gateway::GatewayEvent)>;

// The pipeline's run on `channel`, setting `ended` once it returns. A plain coroutine: a lambda
// coroutine's captures die with the lambda, before the run ends.
asio::awaitable<void> run_and_mark(EventPipeline& pipeline, Channel& channel, bool& ended) {
  // Both references must outlive the spawned task. `ended` is set only on a normal return; if an
  // exception leaves `run`, it stays false.
  co_await pipeline.run(channel);
  ended = true;
}

class PipelineTest : public ::testing::Test {
 protected:
  // Installs a sink that collects what the pipeline hands on from now on.
  Received& subscribe() {
    // The sink captures the fixture and belongs to the current pipeline object. Events dispatched
    // before this call are not collected, and a test that replaces `pipeline_` would have to
    // subscribe again.
    pipeline_->set_sink([this](const v2::Event& e) { received_.push(e); });
    return received_;
  }

  void SetUp() override {
    // The filter is "debug" because the notices about repeats and unknown types are logged at that
    // level and would otherwise never reach the capture.
    capture_ = std::make_shared<Capture>();
    log::install(log::Filter::parse("debug"), {capture_});
    // The store and the pipeline read the same `now_`, so a time written to a row can be compared
    // with the time a test set.
    auto opened =
        store::Store::open(dir_.path() / "talvik.db", {.clock = [this] { return now_.load(); }});
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    qq_ = std::make_shared<ScriptedQq>();
    // No store executor is given, so the profile's store write falls back to this io_context and
    // is finished once io_.run() returns.
    pipeline_ = EventPipeline::create(io_.get_executor(), store_, qq_,
                                      {.clock = [this] { return now_.load(); }});
  }
  // Swaps the capture out of the shared logging setup, so that records logged after this test no
  // longer go to it.
  void TearDown() override { log::install(log::Filter::parse("warn"), {}); }

  void dispatch(std::string_view bot, std::string_view t, std::string_view id, std::string_view d) {
    // The returned status is dropped here, so a refusal goes unnoticed; the test of over-long ids
    // calls handle_dispatch itself for that reason.
    pipeline_->handle_dispatch(bot, t, id, json::parse(d));
    // A context whose run() has ended for lack of work stays stopped, and the next run() would
    // return at once without running the new tasks. Hence the restart before every run.
    io_.restart();
    io_.run();  // the acknowledgement and profile tasks
  }

  std::vector<store::LogEntry> rows(std::optional<std::string> direction = "in") {
    store::LogFilter f;
    f.direction = std::move(direction);
    f.limit = 200;
    auto r = store_->log_query(f);
    // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and cannot be
    // used in a function that returns one. A failed query is reported and yields no rows.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<store::LogEntry>{};
  }

  // Members are destroyed in reverse order, so the pipeline and the store go before the clock
  // value their callbacks read, and the store goes before the directory that holds its file.
  TempDir dir_;
  std::atomic<std::int64_t> now_{kT0};
  asio::io_context io_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ScriptedQq> qq_;
  std::shared_ptr<EventPipeline> pipeline_;
  Received received_;
};

TEST_F(PipelineTest, GroupMessageFlowsToLogCredentialLineAndSink) {
  auto& rx = subscribe();
  dispatch("b1", "GROUP_AT_MESSAGE_CREATE", "E1",
           R"({"author":{"member_openid":"M1"},"content":" hi","group_openid":"G1","id":"m1"})");

  auto item = rx.try_recv();
  ASSERT_TRUE(item && item->kind == Delivered::Kind::kEvent);
  EXPECT_EQ(item->event->group_message().content(), "hi");
  // The payload carries no time, so the event's timestamp can only come from the fake clock.
  EXPECT_EQ(item->event->timestamp(), static_cast<std::uint64_t>(kT0));

  auto log_rows = rows();
  ASSERT_EQ(log_rows.size(), 1u);
  const auto& row = log_rows[0];
  EXPECT_EQ(row.bot_id, "b1");
  EXPECT_EQ(row.app, std::nullopt);
  EXPECT_EQ(row.scene, "group");
  EXPECT_EQ(row.target, "G1");
  EXPECT_EQ(row.status, "received");
  EXPECT_EQ(row.detail, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(row.correlation_id, "m1");
  EXPECT_EQ(row.audit_id, std::nullopt);

  // Five replies within five minutes, then none.
  now_ += 299'999;
  // The numbers returned are the msg_seq of each reply, counting from 1. The clock stands 1 ms
  // short of the 300'000 ms at which a group credential expires, so the sixth call fails because
  // the uses are spent, not because of age.
  for (std::uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(pipeline_->consume_reply("b1", "m1", now_), i);
  EXPECT_EQ(pipeline_->consume_reply("b1", "m1", now_), std::nullopt);

  auto lines = capture_->with_prefix("EVENT ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  auto o = json::parse(lines[0].message.substr(lines[0].message.find('{'))).as_object();
  EXPECT_EQ(o.at("target").as_string(), "G1");
  EXPECT_EQ(o.at("summary").as_string(), "hi");
}

TEST_F(PipelineTest, RepeatsAreDroppedPerBot) {
  auto& rx = subscribe();
  const char* d = R"({"author":{"user_openid":"U"},"content":"x","id":"m"})";
  dispatch("b1", "C2C_MESSAGE_CREATE", "E", d);
  // 599'000 ms is one second short of the ten minutes an id is remembered.
  now_ += 599'000;
  dispatch("b1", "C2C_MESSAGE_CREATE", "E", d);  // repeat within 10 minutes
  dispatch("b2", "C2C_MESSAGE_CREATE", "E", d);  // same id, another bot
  dispatch("b1", "C2C_MESSAGE_CREATE", "", d);   // no event id: never a repeat
  dispatch("b1", "C2C_MESSAGE_CREATE", "", d);

  // Of the five dispatches only the second is dropped: the first "E" of b1, the "E" of b2 and the
  // two without an id each leave a row.
  EXPECT_EQ(rows().size(), 4u);
  int events = 0;
  while (auto item = rx.try_recv()) events += item->kind == Delivered::Kind::kEvent;
  EXPECT_EQ(events, 4);
  auto dups = capture_->with_prefix("重复事件已去重");
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0].level, log::Level::kDebug);
  EXPECT_EQ(dups[0].field("bot"), "b1");
  EXPECT_EQ(dups[0].field("id"), "E");

  // The entry outlives its ten minutes until the tick removes it.
  now_ = kT0 + 700'000;
  dispatch("b1", "C2C_MESSAGE_CREATE", "E", d);
  EXPECT_EQ(rows().size(), 4u);
  // The entry dates from kT0, so it is 700'000 ms old and goes, although repeats arrived at
  // 599'000 and 700'000 ms. A repeat therefore does not renew the entry; if it did, the next
  // dispatch would still be dropped.
  pipeline_->purge(now_);
  dispatch("b1", "C2C_MESSAGE_CREATE", "E", d);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(PipelineTest, UnknownTypeIsSkippedButRemembered) {
  auto& rx = subscribe();
  dispatch("b1", "PUBLIC_MESSAGE_DELETE", "E9", "{}");
  dispatch("b1", "PUBLIC_MESSAGE_DELETE", "E9", "{}");
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(rx.try_recv());
  // take() keeps every line, which also proves their order. The second dispatch logs only the
  // repeat, so the duplicate check comes before the type is looked at, and an unknown type is
  // entered in the table all the same.
  auto lines = capture_->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "未识别事件类型，跳过");
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_EQ(lines[0].field("bot"), "b1");
  EXPECT_EQ(lines[0].field("t"), "PUBLIC_MESSAGE_DELETE");
  EXPECT_EQ(lines[1].message, "重复事件已去重");
}

TEST_F(PipelineTest, InteractionsOfType11And12AreAcknowledged) {
  struct Case {
    const char* d;
    bool acked;
  };
  // The last case carries the type as a string, which does not count as 11. The loop gives the
  // cases the event ids E0 to E3, so none is taken for a repeat.
  const Case cases[] = {
      {R"({"id":"I11","type":11,"group_openid":"G"})", true},
      {R"({"id":"I12","type":12,"user_openid":"U"})", true},
      {R"({"id":"I13","type":13,"group_openid":"G"})", false},
      {R"({"id":"I0","type":"11"})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    qq_->acks.clear();
    dispatch("b1", "INTERACTION_CREATE", "E" + std::to_string(n++), c.d);
    EXPECT_EQ(qq_->acks.size(), c.acked ? 1u : 0u) << c.d;
  }
  EXPECT_TRUE(capture_->with_prefix("互动自动").empty());

  // An interaction without an id fails in the QQ client; the pipeline logs it and goes on.
  auto& rx = subscribe();
  qq_->acks.clear();
  dispatch("b1", "INTERACTION_CREATE", "E-noid", R"({"type":11,"group_openid":"G"})");
  // The middle part is empty because the payload has no id: the pipeline still makes the call and
  // leaves the refusal to the QQ client.
  ASSERT_EQ(qq_->acks, std::vector<std::string>{"b1//0"});
  auto warn = capture_->with_prefix("互动自动 ACK 失败");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::kWarn);
  EXPECT_EQ(warn[0].message, "互动自动 ACK 失败: 缺少 interaction_id");
  EXPECT_EQ(warn[0].field("bot"), "b1");
  EXPECT_EQ(warn[0].field("interaction"), "");
  EXPECT_TRUE(rx.try_recv());

  // The event id is the reply credential of an interaction.
  EXPECT_EQ(pipeline_->consume_reply("b1", "E0", now_), 1u);
}

TEST_F(PipelineTest, AuditResultSettlesPendingOutgoingRows) {
  // An outgoing message still waiting for its audit. It shares the audit id A1 with the event
  // dispatched below, whose rejection must turn the row's status from "pending" to "error" and
  // replace its detail.
  store::LogEntry out;
  out.bot_id = "b1";
  out.app = "weather";
  out.direction = "out";
  out.scene = "group";
  out.target = "G";
  out.status = "pending";
  out.detail = "等待 QQ 内容审核";
  out.audit_id = "A1";
  ASSERT_TRUE(store_->log_record(out));

  dispatch("b1", "MESSAGE_AUDIT_REJECT", "E-audit",
           R"({"audit_id":"A1","message_id":"M1","audit_time":"1700000000"})");

  auto outgoing = rows("out");
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].status, "error");
  EXPECT_EQ(outgoing[0].detail, "QQ 内容审核未通过");
  auto incoming = rows("in");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].scene, "audit");
  EXPECT_EQ(incoming[0].target, "");
  EXPECT_EQ(incoming[0].detail, "MESSAGE_AUDIT_REJECT");
  EXPECT_EQ(incoming[0].audit_id, "A1");
  EXPECT_EQ(incoming[0].correlation_id, "M1");
  // An audit result opens no credential.
  EXPECT_EQ(pipeline_->replies()->size(), 0u);
}

TEST_F(PipelineTest, StorageFailureDoesNotStopEvents) {
  auto& rx = subscribe();
  // The table is dropped through a second connection while the store is open, so later log writes
  // fail. The two dispatches cover a plain incoming message and an audit result, which also has
  // outgoing rows to settle.
  Raw(dir_.path() / "talvik.db").exec("DROP TABLE message_log");
  dispatch("b1", "GROUP_AT_MESSAGE_CREATE", "E1", R"({"id":"m1","group_openid":"G"})");
  dispatch("b1", "MESSAGE_AUDIT_PASS", "E2", R"({"audit_id":"A","message_id":"M"})");
  int events = 0;
  while (auto item = rx.try_recv()) events += item->kind == Delivered::Kind::kEvent;
  EXPECT_EQ(events, 2);
  EXPECT_EQ(capture_->with_prefix("EVENT ").size(), 2u);
}

TEST_F(PipelineTest, EventLineOnlyWhenInfoIsOn) {
  // Only the pipeline's own target is lowered to warn; the rest stays at info. The message row
  // must still be written, as it does not depend on the log level.
  log::install(log::Filter::parse("info,talvik_pipeline=warn"), {capture_});
  dispatch("b1", "C2C_MESSAGE_CREATE", "E1", R"({"id":"m","content":"x"})");
  EXPECT_TRUE(capture_->take().empty());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(PipelineTest, LiveFeedGetsTheEventLineEvenWithTheLogAtWarn) {
  std::vector<std::pair<std::string, std::string>> live;
  // `live` is captured by reference and dies with the test body, while the pipeline lives on in
  // the fixture, so nothing may be dispatched after the body ends.
  pipeline_->set_live([&](std::string_view bot, std::string json) {
    live.emplace_back(std::string(bot), std::move(json));
  });
  const char* d =
      R"({"author":{"member_openid":"M1"},"content":" hi","group_openid":"G1","id":"m1"})";
  for (const char* filter : {"info", "warn"}) {
    log::install(log::Filter::parse(filter), {capture_});
    // The filter name is part of the event id; with the same id the second dispatch would be
    // dropped as a repeat and never reach the feed.
    dispatch("b1", "GROUP_AT_MESSAGE_CREATE", std::string("E-") + filter, d);
  }
  ASSERT_EQ(live.size(), 2u);
  // The same text as the EVENT line, which only the INFO run wrote.
  auto lines = capture_->with_prefix("EVENT ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "EVENT " + live[0].second);
  for (const auto& [bot, text] : live) {
    EXPECT_EQ(bot, "b1");
    auto o = json::parse(text).as_object();
    EXPECT_EQ(o.at("t").as_string(), "GROUP_AT_MESSAGE_CREATE");
    EXPECT_EQ(o.at("summary").as_string(), "hi");
    EXPECT_EQ(o.at("raw").at("group_openid").as_string(), "G1");
  }
  EXPECT_EQ(json::parse(live[1].second).at("id").as_string(), "E-warn");
}

// Ids from outside longer than 128 bytes are refused before any table, row or app sees them;
// 128 bytes pass.
TEST_F(PipelineTest, OverLongIdsAreRefusedWithoutATrace) {
  auto& rx = subscribe();
  const std::string ok(proto::kMaxIdBytes, 'x');
  const std::string big(proto::kMaxIdBytes + 1, 'x');
  struct Case {
    std::string event_id;
    std::string d;
    std::string reason;  // empty: accepted
  };
  // The refused cases cover the event id, ids at the top of the data and ids one object down. The
  // last one is accepted: its ids are exactly 128 bytes, and its 129-byte content is not an id, so
  // the limit does not apply to it.
  const Case cases[] = {
      {big, R"({"id":"m","group_openid":"G"})", "事件 id 长 129 字节"},
      {"E1", R"({"id":")" + big + R"(","group_openid":"G"})", "事件 d.id 长 129 字节"},
      {"E2", R"({"id":"m","group_openid":")" + big + R"("})", "事件 d.group_openid 长 129"},
      {"E3", R"({"id":"m","group_openid":"G","author":{"member_openid":")" + big + R"("}})",
       "事件 d.author.member_openid 长 129"},
      {"E4", R"({"id":"m","group_openid":"G","message_reference":{"message_id":")" + big + R"("}})",
       "事件 d.message_reference.message_id"},
      {"E5", R"({"id":")" + ok + R"(","group_openid":")" + ok + R"(","content":")" + big + R"("})",
       ""},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    // Discards the lines of the previous case, so that the count of warnings below belongs to this
    // case alone.
    capture_->take();
    auto st =
        pipeline_->handle_dispatch("b1", "GROUP_AT_MESSAGE_CREATE", c.event_id, json::parse(c.d));
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << c.d;
      ++accepted;
      continue;
    }
    ASSERT_FALSE(st) << c.d;
    EXPECT_THAT(st, HasError(ErrorCode::kInvalidArgument));
    EXPECT_NE(st.error().message().find(c.reason), std::string::npos) << st.error().message();
    auto warned = capture_->with_prefix("事件 ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::kWarn);
    // The warning names the field and its size, never the id itself.
    EXPECT_EQ(warned[0].message.find("xxxx"), std::string::npos);
  }
  // Incoming rows go through the store's queue, so they are flushed before being counted. The
  // three totals then show that the refused cases left no row, event or credential.
  store_->flush();
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(accepted));
  int events = 0;
  while (rx.try_recv()) ++events;
  EXPECT_EQ(events, accepted);
  EXPECT_EQ(pipeline_->replies()->size(), static_cast<std::size_t>(accepted));
}

TEST_F(PipelineTest, ReadyRefreshesTheProfile) {
  // Reads the stored value afresh on each call: the outer result tells whether the query worked,
  // the inner optional whether the key exists.
  auto profile = [&] { return store_->config_get("bot.profile.b1"); };

  // The API answers: its name and avatar win over the Ready frame's.
  qq_->profile = json::parse(R"({"id":"1","username":"天气机器人","avatar":"http://a/p.png"})");
  pipeline_->handle_ready("b1", json::parse(R"({"user":{"username":"old"}})"));
  // No restart is needed here, since this context has not run yet; the later rounds need one.
  io_.run();
  ASSERT_TRUE(profile() && profile()->has_value());
  EXPECT_EQ(**profile(), R"({"avatar":"http://a/p.png","username":"天气机器人"})");

  // The API fails: the Ready frame's name with an empty avatar.
  qq_->profile.reset();
  io_.restart();
  pipeline_->handle_ready("b1", json::parse(R"({"user":{"username":"ready-name"}})"));
  io_.run();
  EXPECT_EQ(**profile(), R"({"avatar":"","username":"ready-name"})");

  // The API fails after RESUMED (d is null): nothing is written.
  io_.restart();
  pipeline_->handle_ready("b1", json::value());
  io_.run();
  EXPECT_EQ(**profile(), R"({"avatar":"","username":"ready-name"})");
  // One call for each of the three rounds: the API is asked even when the Ready data is null.
  EXPECT_EQ(qq_->profile_calls.size(), 3u);
}

TEST_F(PipelineTest, ReadyWritesOnlyWhenTheProfileChanged) {
  qq_->profile = json::parse(R"({"username":"u","avatar":"a"})");
  pipeline_->handle_ready("b1", json::value());
  io_.run();
  // Reads the row's time stamp directly from the database file, as config_get returns only the
  // value. A missing row gives -1, which cannot be mistaken for a time.
  auto updated_at = [&] {
    std::string v = Raw(dir_.path() / "talvik.db")
                        .one("SELECT updated_at FROM framework_config WHERE key='bot.profile.b1'");
    return v == "<none>" ? std::int64_t{-1} : std::stoll(v);
  };
  const std::int64_t first = updated_at();
  ASSERT_EQ(first, kT0);
  // Moving the clock makes a needless write visible: it would stamp the row with kT0 + 1000, while
  // the unchanged profile must leave kT0 in place.
  now_ += 1000;
  io_.restart();
  pipeline_->handle_ready("b1", json::value());
  io_.run();
  EXPECT_EQ(updated_at(), first);
  qq_->profile = json::parse(R"({"username":"u2","avatar":"a"})");
  io_.restart();
  pipeline_->handle_ready("b1", json::value());
  io_.run();
  EXPECT_EQ(updated_at(), kT0 + 1000);
}

// Expired key-value entries are not the pipeline's: main's maintenance purges them off the
// I/O threads (store_test covers kv_purge_expired).
TEST_F(PipelineTest, PurgeClearsCredentialsAndDuplicates) {
  dispatch("b1", "C2C_MESSAGE_CREATE", "E1", R"({"id":"c2c","author":{"user_openid":"U"}})");
  dispatch("b1", "GROUP_AT_MESSAGE_CREATE", "E2", R"({"id":"grp","group_openid":"G"})");
  EXPECT_EQ(pipeline_->replies()->size(), 2u);

  // purge goes by its argument, not by the clock, which still stands at kT0. The limit itself
  // counts as expired: a group credential is valid at 299'999 ms and gone at 300'000, while the
  // C2C one lasts longer.
  pipeline_->purge(kT0 + 300'000);  // the group credential has expired
  EXPECT_EQ(pipeline_->replies()->size(), 1u);
  now_ = kT0 + 600'000;  // the duplicates have expired
  pipeline_->purge(now_);
  dispatch("b1", "GROUP_AT_MESSAGE_CREATE", "E2", R"({"id":"grp","group_openid":"G"})");
  // Two rows from the first dispatches and one from E2, which is accepted again because its
  // duplicate entry was purged at exactly 600'000 ms.
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(PipelineTest, RunTakesRecordsInOrderAndEndsWithTheChannel) {
  auto& rx = subscribe();
  // Unbuffered, so that each send completes only once run has taken the record (this Asio
  // drops buffered records when a channel is closed).
  Channel channel(io_, 0);
  bool ended = false;
  asio::co_spawn(io_, run_and_mark(*pipeline_, channel, ended),
                 [](std::exception_ptr e) { EXPECT_FALSE(e); });

  qq_->profile = json::parse(R"({"username":"u","avatar":""})");
  // Records are built as named locals: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto produce = [&]() -> asio::awaitable<void> {
    std::vector<gateway::GatewayEvent> records;
    for (int i = 0; i < 50; ++i) {
      records.push_back({"b1", gateway::DispatchEvent{"C2C_MESSAGE_CREATE", "E" + std::to_string(i),
                                                      json::parse(R"({"id":"m"})")}});
    }
    records.push_back({"b1", gateway::ReconnectingEvent{}});
    records.push_back({"b1", gateway::ReadyEvent{json::value()}});
    for (auto& record : records) {
      auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(record),
                                              asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
    }
    channel.close();
  };
  asio::co_spawn(io_, produce(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // Returns only when no work is left, so the producer, the run with its tick and the profile task
  // have all finished by the checks below.
  io_.run();
  EXPECT_TRUE(ended);
  for (int i = 0; i < 50; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && item->kind == Delivered::Kind::kEvent);
    EXPECT_EQ(item->event->event_id(), "E" + std::to_string(i));
  }
  // The Ready record caused one profile call, and the Reconnecting record before it caused none.
  EXPECT_EQ(qq_->profile_calls.size(), 1u);
}

// A record as the gateway session makes it: the parsed frame and its text.
gateway::GatewayEvent record_from_frame(std::string frame) {
  auto p = gateway::parse_frame(frame);
  EXPECT_TRUE(p && p->t && p->id);
  gateway::DispatchEvent d{*p->t, *p->id, std::move(p->d)};
  // The data's place is kept as an offset, because moving a string may move its bytes and leave a
  // pointer into the old one invalid. It must be computed before `frame` is moved, and it relies
  // on d_text being a view into that same string.
  d.data_offset = static_cast<std::size_t>(p->d_text.data() - frame.data());
  d.data_size = p->d_text.size();
  d.frame = std::move(frame);
  return {"b1", std::move(d)};
}

TEST_F(PipelineTest, RunTakesQueuedRecordsInOrderAndLogsTheirDataAsReceived) {
  auto& rx = subscribe();
  // More records than one batch, all queued before run starts.
  constexpr int kRecords = 150;
  Channel channel(io_, 512);
  std::vector<std::string> texts;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "E" + std::to_string(i);
    // Compact, as QQ sends it, and spaced, which the line must show compacted.
    const std::string d = i % 2 == 0
                              ? R"({"id":"m)" + std::to_string(i) + R"(","content":"é\n中"})"
                              : R"({ "id" : "m)" + std::to_string(i) + R"(", "content" : "\/" })";
    texts.push_back(d);
    auto record = record_from_frame(R"({"op":0,"s":1,"t":"C2C_MESSAGE_CREATE","id":")" + id +
                                    R"(","d":)" + d + "}");
    ASSERT_TRUE(channel.try_send(boost::system::error_code{}, std::move(record)));
  }
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io_, run_and_mark(*pipeline_, channel, ended),
                 asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  // run() would not return here, since the pipeline goes on waiting for records, so the ready
  // handlers are polled until all events have arrived. The bound of 1000 rounds turns a lost
  // record into a failed check instead of a hang.
  for (int spins = 0; spins < 1000 && rx.size() < kRecords; ++spins) io_.poll();
  stop.emit(asio::cancellation_type::terminal);
  io_.run();
  EXPECT_TRUE(ended);

  auto lines = capture_->with_prefix("EVENT ");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    auto item = rx.try_recv();
    ASSERT_TRUE(item && item->kind == Delivered::Kind::kEvent);
    EXPECT_EQ(item->event->event_id(), "E" + std::to_string(i));
    const std::string& line = lines[i].message;
    const json::value d = json::parse(texts[i]);
    // 6 is the length of "EVENT ", so the rest of the line is the JSON object.
    EXPECT_EQ(json::parse(line.substr(6)).at("raw"), d);
    // Exactly the line of the same dispatch without its text.
    auto conv = convert_event("b1", "C2C_MESSAGE_CREATE", "E" + std::to_string(i), d, kT0);
    ASSERT_TRUE(conv);
    EXPECT_EQ(line.substr(6),
              event_line_json("C2C_MESSAGE_CREATE", "b1", "E" + std::to_string(i), *conv, d));
    // Compact data must appear in the line unchanged, with its escapes as received. The odd
    // records contain spaces and cannot appear literally, so only the comparison above covers
    // them.
    if (i % 2 == 0) {
      EXPECT_NE(line.find(texts[i]), std::string::npos);
    }
  }
}

TEST_F(PipelineTest, RunStopsOnCancellationAndTicks) {
  // A fast tick purges on its own while run waits for records.
  pipeline_ = EventPipeline::create(
      io_.get_executor(), store_, qq_,
      {.clock = [this] { return now_.load(); }, .tick = std::chrono::milliseconds(5)});
  // 400'000 ms old by the fake clock and thus already expired, so the first purge removes it. The
  // tick itself runs on real time, while the age is judged by `now_`.
  pipeline_->replies()->register_reply("b1", "old", ReplyKind::kOther, kT0 - 400'000);
  Channel channel(io_, 512);
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io_, run_and_mark(*pipeline_, channel, ended),
                 asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  // 30 ms of real time leaves room for the immediate tick and several of the 5 ms ones before the
  // stop signal is sent.
  asio::steady_timer t(io_, std::chrono::milliseconds(30));
  t.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  io_.run();  // returns only once run and its tick have both ended
  EXPECT_TRUE(ended);
  EXPECT_EQ(pipeline_->replies()->size(), 0u);
}

}  // namespace
}  // namespace talvik::pipeline
