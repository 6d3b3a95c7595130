#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/metrics.h"
#include "core/testing/eventually.h"
#include "gateway/frames.h"
#include "gateway_rig.h"

namespace talvik::gateway {
namespace {

using namespace testing;
namespace json = boost::json;
using Kind = BotState::Kind;

// The process-wide series of the test bot, and the node-wide ones by event type: tests
// compare before and after.
double series(std::string_view name, std::string_view type = {}) {
  if (type.empty()) return metrics::counter(name, "", {{"bot", "102005"}}).value();
  return metrics::counter(name, "", {{"type", type}}).value();
}

// Throws instead of returning false when the text is not a JSON object with a numeric op, so it
// suits frames sent by the bot, not arbitrary text.
bool is_op(const fakes::FakeGateway::Frame& f, int op) {
  auto v = json::parse(f.text);
  return v.at("op").to_number<int>() == op;
}

TEST(SessionTest, IdentifiesRunsAndPassesDispatchesOn) {
  constexpr std::string_view kBotEvents = "talvik_bot_events_received_total";
  constexpr std::string_view kEvents = "talvik_events_received_total";
  const double bot_before = series(kBotEvents);
  const double group_before = series(kEvents, "GROUP_AT_MESSAGE_CREATE");
  const double friend_before = series(kEvents, "FRIEND_ADD");
  Rig rig;
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));

  auto identify = rig.frames_with_op(1, kOpIdentify);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0].at("d").at("token"), json::value("QQBot " + rig.qq->last_issued_token()));
  EXPECT_EQ(identify[0].at("d").at("intents"),
            json::value(100663296));  // group_and_c2c | interaction

  // A frame id wins; without one, a string d.id is the event id.
  rig.gateway.dispatch("GROUP_AT_MESSAGE_CREATE", json::object{{"id", "msg-1"}}, "ev-1");
  rig.gateway.dispatch("C2C_MESSAGE_CREATE", json::object{{"id", "msg-2"}});
  rig.gateway.dispatch("FRIEND_ADD", json::object{{"id", 5}});
  rig.gateway.send(R"({"op":0,"s":99,"d":{}})");  // no t: ignored
  rig.gateway.send("not json");
  ASSERT_TRUE(rig.sink->wait_for([](auto& evs) { return evs.size() >= 4; }, 5s));

  auto evs = rig.sink->events();
  ASSERT_TRUE(std::holds_alternative<ReadyEvent>(evs[0].kind));
  EXPECT_EQ(std::get<ReadyEvent>(evs[0].kind).data.at("session_id"), json::value("sess-1"));
  struct Want {
    const char* type;
    const char* id;
  };
  const Want want[] = {
      {"GROUP_AT_MESSAGE_CREATE", "ev-1"}, {"C2C_MESSAGE_CREATE", "msg-2"}, {"FRIEND_ADD", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& d = std::get<DispatchEvent>(evs[i + 1].kind);
    EXPECT_EQ(evs[i + 1].bot_id, "102005");
    EXPECT_EQ(d.event_type, want[i].type);
    EXPECT_EQ(d.event_id, want[i].id);
  }
  EXPECT_FALSE(rig.capture->grep("网关会话已建立|bot=102005|session=sess-1").empty());
  // Counted by type as received; READY and a frame without t are not events.
  EXPECT_EQ(series(kEvents, "GROUP_AT_MESSAGE_CREATE") - group_before, 1);
  EXPECT_EQ(series(kEvents, "FRIEND_ADD") - friend_before, 1);
  EXPECT_EQ(series(kEvents, "READY"), 0);
  EXPECT_EQ(series(kBotEvents) - bot_before, 3);
}

TEST(SessionTest, DispatchCarriesTheFrameTextOfItsData) {
  Rig rig;
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));

  struct Case {
    std::string d;  // as written in the frame
  };
  // Grows past 70,000 bytes with multi-byte characters and escapes left as written, so a text
  // rebuilt from the parsed value would differ from the original.
  std::string large = R"({"content":")";
  while (large.size() < 70'000) large += R"(字 \"q\" \u00e9 )";
  large += R"("})";
  const Case cases[] = {
      {R"({"id":"m1","content":"hi 中文 \n \/ \u00e9","author":{"id":"a"}})"},
      {R"({ "id" : "m2", "n" : [ 1.5, -0, 18446744073709551616 ] })"},
      {"\"just a string\""},
      {large},
  };
  for (const auto& c : cases) {
    // A member follows d, so the stored offset and size must stop exactly at the end of d and not
    // run on to the end of the frame.
    rig.gateway.send(R"({"op":0,"s":7,"t":"C2C_MESSAGE_CREATE","d":)" + c.d + R"(,"id":"x"})");
  }
  // A frame of another shape: the text of d stays unknown, the event is as before.
  rig.gateway.send(R"({"op":0,"t":"C2C_MESSAGE_CREATE","\u0064":{"id":"m3"}})");
  // Four cases, the escaped-key frame and the READY make 6, which puts the escaped-key event at
  // index 5.
  const std::size_t want = std::size(cases) + 2;  // and the READY
  ASSERT_TRUE(rig.sink->wait_for([&](auto& evs) { return evs.size() >= want; }, 5s));
  auto evs = rig.sink->events();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& d = std::get<DispatchEvent>(evs[i + 1].kind);
    EXPECT_EQ(d.data_text(), cases[i].d);
    EXPECT_EQ(d.data, json::parse(cases[i].d));
  }
  const auto& last = std::get<DispatchEvent>(evs[want - 1].kind);
  // With d_text empty, dispatch_event keeps neither offset nor frame, while the parsed data and
  // the id taken from it are filled as usual.
  EXPECT_TRUE(last.data_text().empty());
  EXPECT_EQ(last.data, json::parse(R"({"id":"m3"})"));
  EXPECT_EQ(last.event_id, "m3");
}

TEST(SessionTest, FirstHeartbeatIsExactlyNullAndLaterOnesCarryTheSequence) {
  Rig rig;
  fakes::FakeGateway::Options opts;
  opts.heartbeat_interval = json::value("+60");  // digits with a plus, in milliseconds
  opts.answer_identify = false;
  rig.gateway.set_options(opts);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.gateway.wait_for_frame([](auto& f) { return is_op(f, kOpHeartbeat); }, 5s));
  auto beats = rig.frames_with_op(1, kOpHeartbeat);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(rig.gateway.frames()[1].text, R"({"op":1,"d":null})");

  rig.gateway.send(R"({"op":0,"s":41,"t":"X","d":{}})");
  ASSERT_TRUE(
      rig.gateway.wait_for_frame([](auto& f) { return f.text == R"({"op":1,"d":41})"; }, 5s));
  // op 1 from the server is answered at once.
  std::size_t before = rig.frames_with_op(1, kOpHeartbeat).size();
  rig.gateway.send(R"({"op":1})");
  EXPECT_TRUE(core::testing::eventually(
      [&] { return rig.frames_with_op(1, kOpHeartbeat).size() > before; }));
}

// What the next connection sends after the first one ends in a given way.
TEST(SessionTest, ResumeOrIdentifyAfterEachKindOfEnd) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeGateway&)> end;
    int next_op;
  };
  // An Identify is expected only where the resume state is wiped: op 9 with false, and close codes
  // for which clears_resume holds. Op 7, close 4009 and a plain drop leave session id and sequence
  // in place.
  const Case cases[] = {
      {"op 7", [](auto& g) { g.send(R"({"op":7})"); }, kOpResume},
      {"op 9 resumable", [](auto& g) { g.send(R"({"op":9,"d":true})"); }, kOpResume},
      {"op 9 not resumable", [](auto& g) { g.send(R"({"op":9,"d":false})"); }, kOpIdentify},
      {"close 4009", [](auto& g) { g.close_all(4009, "timeout"); }, kOpResume},
      {"close 4006", [](auto& g) { g.close_all(4006, "invalid session"); }, kOpIdentify},
      {"close 4905", [](auto& g) { g.close_all(4905); }, kOpIdentify},
      {"dropped", [](auto& g) { g.drop_all(); }, kOpResume},
  };
  // A fresh rig per case restarts connection numbers and frame sequences, so READY is s = 1 in
  // each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the rig exists, because earlier rounds and tests have already added to the same
    // counters.
    const double reconnects = series("talvik_bot_reconnects_total");
    const double resumed = series("talvik_bot_resumes_total");
    Rig rig;
    ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
    ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
    rig.gateway.dispatch("C2C_MESSAGE_CREATE", json::object{{"id", "m"}});  // s = 2
    // The session must have read s = 2 before the connection ends; otherwise the Resume could
    // carry 1 and the check on seq would fail by timing.
    ASSERT_TRUE(rig.sink->wait_for([](auto& e) { return e.size() >= 2; }, 5s));
    c.end(rig.gateway);
    // The order of these two waits matters. The state stays running until the old connection's end
    // is noticed, so waiting for the state first could succeed on connection 1. run_session sets
    // reconnecting before it connects again, so once connection 2 exists, running can only come
    // from it.
    ASSERT_TRUE(rig.gateway.wait_for_connections(2, 5s));
    ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
    auto resumes = rig.frames_with_op(2, kOpResume);
    auto identifies = rig.frames_with_op(2, kOpIdentify);
    if (c.next_op == kOpResume) {
      ASSERT_EQ(resumes.size(), 1u);
      EXPECT_TRUE(identifies.empty());
      EXPECT_EQ(resumes[0].at("d").at("session_id"), json::value("sess-1"));
      EXPECT_EQ(resumes[0].at("d").at("seq"), json::value(2));
    } else {
      EXPECT_TRUE(resumes.empty());
      EXPECT_EQ(identifies.size(), 1u);
    }
    EXPECT_EQ(series("talvik_bot_reconnects_total") - reconnects, 1);
    // The resume counter moves on a RESUMED frame, not on sending a Resume, so this also proves
    // that the gateway accepted it.
    EXPECT_EQ(series("talvik_bot_resumes_total") - resumed, c.next_op == kOpResume ? 1 : 0);
  }
}

// The gateway may refuse a Resume with op 9 false: the session is gone there, and only a
// fresh Identify brings the bot back.
TEST(SessionTest, ARefusedResumeLeadsToAFreshIdentify) {
  using core::testing::eventually;
  Rig rig;
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  fakes::FakeGateway::Options refusing;
  refusing.refuse_resume = true;
  rig.gateway.set_options(refusing);
  rig.gateway.drop_all();
  ASSERT_TRUE(eventually([&] { return !rig.frames_with_op(2, kOpResume).empty(); }));
  rig.gateway.set_options({});
  // After the refusal: an Identify on the same connection or a new one, then running again.
  ASSERT_TRUE(eventually([&] {
    for (int conn = 2; conn <= rig.gateway.connections(); ++conn) {
      if (!rig.frames_with_op(conn, kOpIdentify).empty()) return true;
    }
    return false;
  }));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
}

TEST(SessionTest, FatalCloseCodeEndsTheSession) {
  Rig rig;
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  rig.gateway.close_all(4013, "invalid intents");
  ASSERT_TRUE(rig.wait_state("102005", Kind::kFatal));
  auto state = rig.manager->bot_state("102005");
  EXPECT_EQ(state->reason, "网关致命关闭 code=4013（检查 token/intents/分片配置）");
  // A negative: time for the reconnect a fatal close must not bring (backoff is 20 ms here).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.gateway.connections(), 1);

  // A new start replaces the fatal session and identifies afresh.
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.gateway.wait_for_connections(2, 5s));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  // Each run_session creates its own empty resume state, so nothing from the fatal session can be
  // resumed.
  EXPECT_EQ(rig.frames_with_op(2, kOpIdentify).size(), 1u);
}

TEST(SessionTest, MissingHeartbeatAcksMakeAZombieThatIsReconnected) {
  Rig rig;
  fakes::FakeGateway::Options opts;
  // The beat at 50 ms clears the ack flag; at 100 ms the loop finds it still cleared and ends the
  // connection instead of sending a second beat.
  opts.heartbeat_interval = json::value(50);
  opts.ack_heartbeats = false;
  rig.gateway.set_options(opts);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.capture->wait_for("心跳未获 ACK，判定僵尸连接", 1, 5s));
  ASSERT_TRUE(rig.gateway.wait_for_connections(2, 5s));
  // Exactly one heartbeat went unanswered on the first connection before it was given up.
  EXPECT_EQ(rig.frames_with_op(1, kOpHeartbeat).size(), 1u);
}

TEST(SessionTest, BadGreetingsAreReconnected) {
  // One text that does not parse, one valid frame with another op, and a READY ahead of the Hello:
  // greet_and_read gives up on each before it builds an Identify.
  for (const char* first : {"not json", R"({"op":11})", R"({"op":0,"t":"READY","d":{}})"}) {
    SCOPED_TRACE(first);
    Rig rig;
    fakes::FakeGateway::Options opts;
    opts.send_hello = false;
    rig.gateway.set_options(opts);
    ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
    ASSERT_TRUE(rig.gateway.wait_for_connections(1, 5s));
    rig.gateway.send(first);
    ASSERT_TRUE(rig.gateway.wait_for_connections(2, 5s));
    EXPECT_TRUE(rig.frames_with_op(1, kOpIdentify).empty());
  }
}

TEST(SessionTest, AHelloThatNeverComesIsGivenUp) {
  BotManager::Options o = Rig::fast_options();
  o.hello_timeout = 100ms;
  Rig rig(o);
  fakes::FakeGateway::Options opts;
  opts.send_hello = false;
  rig.gateway.set_options(opts);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  // The third connection shows that the time limit is armed anew for each connection, not just for
  // the first.
  ASSERT_TRUE(rig.gateway.wait_for_connections(3, 5s));
}

TEST(SessionTest, BackoffSeriesAndItsRestartAfterRunning) {
  Rig rig;
  // The address lookup fails before any connection, so the state never reaches running and the
  // attempt count is never reset.
  rig.qq->on("GET", "/gateway", fakes::Answer::json(500, R"({"code":500,"message":"down"})"));
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  // Three scheduled delays, then the 30-second ceiling.
  ASSERT_TRUE(rig.capture->wait_for("网关重连中", 4, 5s));
  // Each line is logged before its delay begins, so the fourth appears after about 60 ms of
  // waiting, not after 30 seconds.
  auto waits = rig.capture->grep("网关重连中");
  EXPECT_NE(waits[0].find("wait_ms=20"), std::string::npos);
  EXPECT_NE(waits[2].find("wait_ms=20"), std::string::npos);
  EXPECT_NE(waits[3].find("wait_ms=30000"), std::string::npos);
  EXPECT_FALSE(rig.capture->grep("获取网关地址失败: 平台错误 code=500: down").empty());
  EXPECT_EQ(rig.manager->bot_state("102005")->kind, Kind::kReconnecting);

  // A stop during the 30-second wait ends the session at once.
  auto t0 = std::chrono::steady_clock::now();
  // The delay is a wait on the stop signal with a time limit, so firing the signal breaks the loop
  // immediately.
  ASSERT_TRUE(rig.io.run(rig.manager->stop_bot("102005")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A stopped bot is no longer known to the manager, so there is no state to return, not even a
  // stopped one.
  EXPECT_FALSE(rig.manager->bot_state("102005"));
}

TEST(SessionTest, TokenFailureIsLoggedAndRetried) {
  Rig rig;
  rig.qq->set_secret("102005", "other-secret");
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  // The gateway address is itself an authenticated call, so the refused token shows there.
  ASSERT_TRUE(rig.capture->wait_for("获取网关地址失败: ", 2, 5s));
  auto lines = rig.capture->grep("获取网关地址失败: ");
  EXPECT_NE(lines[0].find("invalid appid or secret"), std::string::npos) << lines[0];
  // connect_once returns on the failed lookup, before it reaches the WebSocket connect.
  EXPECT_EQ(rig.gateway.connections(), 0);
}

TEST(SessionTest, ReadyResetsTheBackoffCounter) {
  BotManager::Options o = Rig::fast_options();
  // Three different delays make a missing reset visible: the rounds would then log 10, 40 and 70
  // instead of 10 each time.
  o.backoff = {10ms, 40ms, 70ms};
  Rig rig(o);
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  for (int round = 0; round < 3; ++round) {
    rig.gateway.drop_all();
    ASSERT_TRUE(rig.gateway.wait_for_connections(round + 2, 5s));
    // Later rounds get here through RESUMED, not READY; both set running, and run_session resets
    // the count on that state.
    ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  }
  auto waits = rig.capture->grep("网关重连中");
  ASSERT_EQ(waits.size(), 3u);
  for (auto& w : waits) EXPECT_NE(w.find("wait_ms=10"), std::string::npos) << w;
}

// Over TLS (the REST calls and the gateway), a dropped connection is followed by a Resume of
// the same session on a new one.
TEST(SessionTest, ASessionOverTlsResumesAfterADrop) {
  Rig rig(Rig::fast_options(), true, /*tls=*/true);
  ASSERT_TRUE(rig.gateway.url().starts_with("wss://"));
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  rig.gateway.dispatch("GROUP_AT_MESSAGE_CREATE", json::object{{"id", "m-1"}}, "ev-1");
  ASSERT_TRUE(rig.sink->wait_for([](auto& evs) { return evs.size() >= 2; }, 5s));

  rig.gateway.drop_all();
  ASSERT_TRUE(rig.capture->wait_for("会话恢复成功", 1, 5s));
  auto resume = rig.frames_with_op(2, kOpResume);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].at("d").at("session_id"), json::value("sess-1"));
  EXPECT_EQ(resume[0].at("d").at("seq"), json::value(2));
  EXPECT_TRUE(rig.frames_with_op(2, kOpIdentify).empty());
  // The address is looked up again for each connection, a Resume included, hence one request for
  // the start and one after the drop.
  EXPECT_EQ(rig.qq->requests("GET", "/gateway").size(), 2u);
}

// A frame up to the limit arrives whatever came before it; one above it ends the connection
// with a line that says so, and the session resumes on a new connection where frames flow
// again. Over plain WebSocket and over TLS, whose reads take another path.
TEST(SessionTest, AFrameOverTheLimitEndsTheConnectionAndTheSessionResumes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto options = Rig::fast_options();
    options.max_frame_bytes = 4096;
    Rig rig(options, true, tls);
    ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
    ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));

    rig.gateway.dispatch("SMALL", json::object{{"id", "s"}});
    // 3,500 bytes of padding plus the envelope stay under 4,096, while the 5,000 of the next frame
    // alone exceed it.
    rig.gateway.dispatch("NEAR_LIMIT", json::object{{"id", "n"}, {"pad", std::string(3500, 'x')}});
    rig.gateway.dispatch("TOO_BIG", json::object{{"id", "t"}, {"pad", std::string(5000, 'x')}});
    ASSERT_TRUE(rig.capture->wait_for("网关消息超过 4096 字节上限，断开连接后恢复会话", 1, 5s));
    ASSERT_TRUE(rig.capture->wait_for("会话恢复成功", 1, 5s));
    ASSERT_EQ(rig.frames_with_op(2, kOpResume).size(), 1u);
    // Sent only after the resume is logged, so it travels on the new connection and not on the one
    // being closed.
    rig.gateway.dispatch("AFTER", json::object{{"id", "a"}});

    auto types = [&] {
      std::vector<std::string> out;
      for (const auto& ev : rig.sink->events()) {
        // The sink also holds the READY, the reconnecting notice and the event made for RESUMED;
        // the variant check drops these.
        if (auto* d = std::get_if<DispatchEvent>(&ev.kind)) out.push_back(d->event_type);
      }
      return out;
    };
    // Waits for the event by name because those extra session events would make a plain count
    // misleading.
    ASSERT_TRUE(rig.sink->wait_for(
        [](auto& evs) {
          for (const auto& ev : evs) {
            if (auto* d = std::get_if<DispatchEvent>(&ev.kind); d && d->event_type == "AFTER")
              return true;
          }
          return false;
        },
        5s));
    // The exact list shows that the oversized frame was never delivered and that the reconnect
    // neither repeated nor reordered the others.
    EXPECT_EQ(types(), (std::vector<std::string>{"SMALL", "NEAR_LIMIT", "AFTER"}));
  }
}

// QQ replays a session on Resume, an oversized frame included: resuming again would meet it
// every time. The second cut at the same sequence number gives the session up for a fresh
// Identify, logged once and counted; traffic after it flows again.
TEST(SessionTest, AReplayedOversizedFrameEndsInAFreshSession) {
  auto options = Rig::fast_options();
  options.max_frame_bytes = 4096;
  Rig rig(options);
  fakes::FakeGateway::Options replaying;
  replaying.replay = true;
  replaying.identify_drops_session = true;
  rig.gateway.set_options(replaying);
  const double abandoned = series("talvik_gateway_resume_abandoned_total");
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));

  rig.gateway.emit("102005", "SMALL", json::object{{"id", "s"}});
  rig.gateway.emit("102005", "TOO_BIG", json::object{{"id", "t"}, {"pad", std::string(5000, 'x')}});
  ASSERT_TRUE(rig.capture->wait_for("网关消息超过 4096 字节上限，断开连接后恢复会话", 1, 5s));
  ASSERT_TRUE(rig.capture->wait_for("放弃恢复，改用新会话（Identify）", 1, 10s));
  ASSERT_TRUE(rig.gateway.wait_for_frame(
      [](const auto& f) { return f.connection >= 3 && is_op(f, kOpIdentify); }, 10s));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning));
  rig.gateway.emit("102005", "AFTER", json::object{{"id", "a"}});
  ASSERT_TRUE(rig.sink->wait_for(
      [](auto& evs) {
        for (const auto& ev : evs) {
          if (auto* d = std::get_if<DispatchEvent>(&ev.kind); d && d->event_type == "AFTER")
            return true;
        }
        return false;
      },
      5s));
  // One Resume met the frame again; no more followed it.
  EXPECT_EQ(rig.gateway.resumed(), 1);
  EXPECT_EQ(rig.gateway.identified(), 2);
  EXPECT_EQ(rig.capture->grep("放弃恢复，改用新会话（Identify）").size(), 1u);
  EXPECT_EQ(series("talvik_gateway_resume_abandoned_total") - abandoned, 1);
}

// When QQ says no session starts are left, the bot does not connect until the period is over;
// it starts once a later answer allows it.
TEST(SessionTest, NoSessionStartsLeftHoldsTheConnectBack) {
  Rig rig;
  // The answer is built on each call because only the remaining count changes; reset_after is in
  // milliseconds, so 1000 becomes the 1 second in the log line.
  auto answer = [&](int remaining) {
    return fakes::Answer::json(
        200, json::serialize(
                 json::object{{"url", rig.gateway.url()},
                              {"session_start_limit", json::object{{"total", 1000},
                                                                   {"remaining", remaining},
                                                                   {"reset_after", 1000},
                                                                   {"max_concurrency", 1}}}}));
  };
  rig.qq->on("GET", "/gateway", answer(0));
  ASSERT_TRUE(rig.manager->start_bot(Rig::bot()));
  ASSERT_TRUE(rig.capture->wait_for("会话启动次数已用尽，1 秒后再试", 1, 5s));
  EXPECT_EQ(rig.gateway.connections(), 0);
  // Replaced while the session sits out its 1 second, so the next lookup, after that wait and the
  // back-off delay, finds starts available.
  rig.qq->on("GET", "/gateway", answer(999));
  ASSERT_TRUE(rig.wait_state("102005", Kind::kRunning, 10s));
  // Being held back opened no connection, so the first Identify is on connection 1.
  EXPECT_EQ(rig.frames_with_op(1, kOpIdentify).size(), 1u);
}

}  // namespace
}  // namespace talvik::gateway
