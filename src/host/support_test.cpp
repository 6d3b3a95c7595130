// The host's small parts: the log rings, the limiter and the stream table.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "host/app_log.h"
#include "host/limiter.h"
#include "host/tools.h"

namespace talvik::host {
namespace {

// 2005 numbered records and one warning make 2006, six more than the ring holds. Messages "0" to
// "5" are therefore gone and "6" is at the front.
TEST(AppLog, KeepsTwoThousandAndCutsLongMessages) {
  AppLog log;
  auto rx = log.subscribe();
  for (int i = 0; i < 2005; ++i) log.append("a", "INFO", std::to_string(i));
  log.append("a", "WARN", std::string(9000, 'x'));
  auto recent = log.recent();
  ASSERT_EQ(recent.size(), 2000u);
  EXPECT_EQ(recent.front().message, "6");
  // The limit covers the text before the marker: 8192 of the 9000 bytes stay and the marker is
  // added on top.
  EXPECT_EQ(recent.back().message, std::string(8192, 'x') + "…[truncated]");
  EXPECT_EQ(recent.back().level, "WARN");
  // The follower kept room for 512 of the 2006 records.
  auto n = rx.try_next();
  EXPECT_EQ(n.lagged, 2006u - 512u);
}

// What outsiders can fill is bounded by bytes as well as by count: sixty 3 MB records leave
// every ring within its budget, and the newest record is still there.
TEST(LogRings, HoldNoMoreThanTheirByteBudget) {
  const std::string big(3 * 1024 * 1024, 'x');
  log::LogHub hub;
  EventHub events;
  AuditTrail audit;
  AppLog app;
  for (int i = 0; i < 60; ++i) {
    const std::string tail = std::to_string(i);
    // The number comes first so that it survives the cut of the message; that is how the checks
    // below recognise record 59.
    const std::string message = tail + big;
    const log::Field fields[] = {{"id", std::string_view(big)}};
    hub.on_record(log::Record{log::Level::kWarn, 1, "talvik_pipeline", message, fields});
    events.push("b1", "{\"i\":" + tail + ",\"raw\":\"" + big + "\"}");
    audit.record("host", "app.load", big, message);
    app.append("a", "WARN", message);
  }
  EXPECT_LE(hub.bytes(), log::LogHub::kMaxBytes);
  EXPECT_LE(events.bytes(), EventHub::kMaxBytes);
  auto lines = hub.since(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().item.line.find("WARN") != std::string::npos);
  // The bound is on the finished line, though the message and the `id` field were each over 3 MB.
  // The 32 spare bytes leave room for text that comes on top of the 8192.
  EXPECT_LE(lines.back().item.line.size(), 8192u + 32u);
  auto kept = events.since(0);
  // Of sixty events just the last may remain. Its seq of 60 shows that numbers count pushes and do
  // not start again when older entries are dropped.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.back().seq, 60u);
  auto trail = audit.recent();
  ASSERT_FALSE(trail.empty());
  EXPECT_TRUE(trail.back().message.starts_with("59x"));
  // Message and target are each allowed 8192 bytes plus 16 for the marker, which takes 14 bytes in
  // UTF-8: three for the ellipsis and eleven for "[truncated]".
  for (const auto& r : trail) EXPECT_LE(r.message.size() + r.target.size(), 2u * (8192u + 16u));
  EXPECT_EQ(app.recent().back().message.substr(0, 3), "59x");
}

// One receiver must deliver both the kept entries and the later ones, in order. Subscribing after
// id 1 replays event 2; event 3 is pushed only afterwards and has to follow without a gap or a
// repeat.
TEST(EventHub, ReplaysAfterTheLastIdAndFollows) {
  EventHub hub;
  hub.push("b1", R"({"t":"A"})");
  hub.push("b2", R"({"t":"B"})");
  auto rx = hub.subscribe_after(1);
  hub.push("b1", R"({"t":"C"})");
  std::vector<std::string> got;
  for (auto n = rx.try_next(); n.entry; n = rx.try_next())
    got.push_back(EventHub::to_json(*n.entry));
  ASSERT_EQ(got.size(), 2u);
  // The timestamp after "ts" changes from run to run, so the JSON is compared only before and
  // after it.
  EXPECT_TRUE(got[0].starts_with(R"({"id":2,"ts":)")) << got[0];
  EXPECT_TRUE(got[0].ends_with(R"(,"bot":"b2","event":{"t":"B"}})")) << got[0];
  EXPECT_TRUE(got[1].ends_with(R"(,"bot":"b1","event":{"t":"C"}})")) << got[1];
}

// A client reconnecting after a restart of the process sends an id of the earlier run.
TEST(EventHub, AnIdAboveTheNewestReplaysWhatIsKept) {
  EventHub hub;
  for (int i = 0; i < 3; ++i) hub.push("b1", R"({"t":"A"})");
  struct Case {
    std::uint64_t last_id;
    std::vector<std::uint64_t> replayed;
  };
  // The newest id is 3. Asking after 3 gives nothing, since the client is up to date, whereas 4
  // cannot come from this hub and brings back everything kept.
  const Case cases[] = {
      {0, {1, 2, 3}}, {2, {3}}, {3, {}}, {4, {1, 2, 3}}, {UINT64_MAX, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto rx = hub.subscribe_after(c.last_id);
    std::vector<std::uint64_t> got;
    for (auto n = rx.try_next(); n.entry; n = rx.try_next()) got.push_back(n.entry->seq);
    EXPECT_EQ(got, c.replayed) << "after " << c.last_id;
    std::vector<std::uint64_t> since;
    // `since` and `subscribe_after` must apply the same rule to the id, so both are held against
    // one expectation.
    for (const auto& e : hub.since(c.last_id)) since.push_back(e.seq);
    EXPECT_EQ(since, c.replayed) << "since " << c.last_id;
  }
  // And a follower goes on with what comes next.
  auto rx = hub.subscribe_after(UINT64_MAX);
  while (rx.try_next().entry) {
  }
  // The receiver has been drained, so the next entry must be the new one. This fails if the huge
  // id given at subscription were still used to filter later events.
  hub.push("b1", R"({"t":"B"})");
  auto next = rx.try_next();
  ASSERT_TRUE(next.entry);
  EXPECT_EQ(next.entry->seq, 4u);
}

// Of 510 records the oldest ten, "0" to "9", are dropped, which puts "10" at the front.
TEST(AuditTrail, KeepsFiveHundred) {
  AuditTrail audit;
  for (int i = 0; i < 510; ++i) audit.record("host", "app.load", "a", std::to_string(i));
  auto recent = audit.recent();
  ASSERT_EQ(recent.size(), 500u);
  EXPECT_EQ(recent.front().message, "10");
  EXPECT_EQ(recent.back().actor, "host");
}

// A window opens with the first admitted send and does not slide. For group "g" it opens at 1000
// ms and takes twenty sends; 60999 is still inside it and 61000 opens the next. The steps share
// one limiter, so their order matters.
TEST(ActiveLimiter, FixedWindowsPerTarget) {
  struct Step {
    TargetKind kind;
    const char* target;
    std::int64_t at;
    bool admitted;
  };
  ActiveLimiter limiter;
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) steps.push_back({TargetKind::kGroup, "g", 1000 + i, true});
  steps.push_back({TargetKind::kGroup, "g", 60999, false});  // 21st within the window
  steps.push_back({TargetKind::kGroup, "other", 60999, true});
  steps.push_back({TargetKind::kUser, "g", 60999, true});   // another kind, same id
  steps.push_back({TargetKind::kGroup, "g", 61000, true});  // 60 s after the first: new window
  // Direct messages get two places per day of 86400000 ms: the window opened at 0 still refuses at
  // 86399999 and starts afresh at 86400000.
  steps.push_back({TargetKind::kDirect, "guild", 0, true});
  steps.push_back({TargetKind::kDirect, "guild", 1, true});
  steps.push_back({TargetKind::kDirect, "guild", 86399999, false});
  steps.push_back({TargetKind::kDirect, "guild", 86400000, true});
  // A channel gets five places per second: the window opened at 10 refuses at 1009 and admits
  // again at 1010.
  for (int i = 0; i < 5; ++i) steps.push_back({TargetKind::kChannel, "c", 10, true});
  steps.push_back({TargetKind::kChannel, "c", 1009, false});
  steps.push_back({TargetKind::kChannel, "c", 1010, true});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(limiter.admit("bot", s.kind, s.target, s.at), s.admitted) << "step " << i;
  }
  // The bot is part of the key too, so "bot2" has its own count for the same group.
  EXPECT_TRUE(limiter.admit("bot2", TargetKind::kGroup, "g", 1500));
}

// Eighty attempts carry the same time, so they fall into one window with twenty places. More than
// twenty admissions would mean that checking and counting are not one step; fewer would mean that
// places get lost.
TEST(ActiveLimiter, ConcurrentSendersNeverShareTheLastPlace) {
  ActiveLimiter limiter;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (limiter.admit("b", TargetKind::kUser, "u", 5)) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 20);
}

// Expiry happens on insert, measured against the time passed in, and only entries older than
// 600000 ms go. "s1" from time 0 survives the insert at 600000 and is dropped by the one at
// 600001.
TEST(StreamTable, DropsEntriesOlderThanTenMinutesOnInsert) {
  StreamTable table;
  table.insert("s1", {"m1", "", 1, 0}, 0);
  table.insert("s2", {"m2", "", 2, 0}, 600000);
  EXPECT_TRUE(table.find("s1"));  // exactly 10 minutes old is kept
  table.insert("s3", {"m3", "", 3, 0}, 600001);
  EXPECT_FALSE(table.find("s1"));
  EXPECT_EQ(table.find("s2")->msg_seq, 2u);
  table.remove("s2");
  EXPECT_EQ(table.size(), 1u);
}

TEST(ToolRegistry, FirstComeFirstServed) {
  ToolRegistry reg;
  ToolDecl t{"weather", "d", boost::json::object{{"type", "object"}}};
  EXPECT_EQ(reg.register_tools("a", {t}).size(), 1u);
  // "weather" already belongs to "a", so "b" gets only "alpha"; one refused name does not reject
  // the rest of the batch.
  EXPECT_TRUE(reg.register_tools("b", {t, ToolDecl{"alpha", "", nullptr}}) ==
              std::vector<std::string>{"alpha"});
  auto list = reg.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[0].parameters, "");
  EXPECT_EQ(list[1].app, "a");
  EXPECT_EQ(list[1].parameters, R"({"type":"object"})");
  reg.remove_app("a");
  EXPECT_FALSE(reg.find("weather"));
}

}  // namespace
}  // namespace talvik::host
