// The log stream's memory: the broadcast ring, the hub and the cut of long lines.
#include "core/log_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/broadcast.h"
#include "core/log.h"

namespace talvik::log {
namespace {

using core::Broadcast;

TEST(CutLogMessage, CutsOnCharacterBoundaries) {
  // Exactly at the limit: the text comes back whole, without the marker.
  std::string exact(8192, 'a');
  EXPECT_EQ(cut_log_message(exact), exact);
  // 8191 ASCII bytes then a three-byte character straddling byte 8192: cut before it.
  std::string straddling = std::string(8191, 'a') + "字" + "tail";
  EXPECT_EQ(cut_log_message(straddling), std::string(8191, 'a') + "…[truncated]");
  std::string over = std::string(8193, 'b');
  // The marker is added after the cut, so the result is longer than 8192 bytes.
  EXPECT_EQ(cut_log_message(over), std::string(8192, 'b') + "…[truncated]");
}

TEST(Broadcast, KeepsNewestAndReportsLagToSlowFollowers) {
  Broadcast<int> ring(5, 3);
  // Subscribed before the first push, so all eight items count towards this follower's lag.
  auto rx = ring.subscribe();
  for (int i = 1; i <= 8; ++i) ring.push(i);
  auto kept = ring.recent();
  ASSERT_EQ(kept.size(), 5u);
  // Of 1 to 8 the ring of five keeps 4 to 8; sequence numbers start at 1 and so equal the items
  // here.
  EXPECT_EQ(kept.front().item, 4);
  EXPECT_EQ(kept.front().seq, 4u);
  // The follower was 8 behind with room for 3: five are lost, then 6, 7, 8 arrive.
  auto first = rx.try_next();
  EXPECT_FALSE(first.entry);
  EXPECT_EQ(first.lagged, 5u);
  for (int want = 6; want <= 8; ++want) {
    auto n = rx.try_next();
    ASSERT_TRUE(n.entry);
    EXPECT_EQ(n.entry->item, want);
  }
  EXPECT_FALSE(rx.try_next().entry);
  // The id itself is excluded: above 6 only 7 and 8 remain.
  EXPECT_EQ(ring.since(6).size(), 2u);
}

TEST(Broadcast, WakesWaitingFollowers) {
  Broadcast<std::string> ring(10, 10);
  auto rx = ring.subscribe();
  int notified = 0;
  rx.set_notify([&] { ++notified; });
  std::thread writer([&] { ring.push("x"); });
  // The push may come before or after the wait begins, and both must deliver; the timeout only
  // bounds a failing run.
  auto n = rx.next_for(std::chrono::seconds(5));
  // Joined before `notified` is read, so the plain int needs no atomic.
  writer.join();
  ASSERT_TRUE(n.entry);
  EXPECT_EQ(n.entry->item, "x");
  EXPECT_EQ(notified, 1);
}

TEST(LogHub, ReplaysAfterAnIdAndNamesTheApp) {
  auto hub = std::make_shared<LogHub>();
  // The installed filter stays in force, and the built-in one admits WARN and above, hence warn
  // below.
  log::add_layer(hub);
  log::warn("talvik_test", "first");
  log::warn(kAppLogTarget, "from app", {{"app", "weather"}});
  // Removed before the assertions, because a failing ASSERT returns early and would leave the hub
  // installed for later tests.
  log::remove_layer(hub.get());
  auto all = hub->since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].item.source, "talvik_test");
  EXPECT_EQ(all[1].item.source, "weather");
  auto after = hub->since(all[0].seq);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].item.line.find("from app"), std::string::npos);
  std::string json = LogHub::to_json(after[0]);
  EXPECT_NE(json.find("\"source\":\"weather\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"level\":\"WARN\""), std::string::npos) << json;
}

}  // namespace
}  // namespace talvik::log
