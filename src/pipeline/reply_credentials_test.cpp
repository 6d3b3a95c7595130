#include "pipeline/reply_credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace talvik::pipeline {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;

TEST(ReplyCredentials, WindowsAndLimitsPerKind) {
  struct Case {
    ReplyKind kind;
    std::int64_t window;
    int replies;
  };
  const Case cases[] = {
      {ReplyKind::kGroupMessage, 300'000, 5},
      {ReplyKind::kC2cMessage, 3'600'000, 4},
      {ReplyKind::kChannelMessage, 300'000, 100},
      {ReplyKind::kOther, 300'000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ReplyCredentials r;
    r.register_reply("bot", "m", c.kind, kT0);
    for (int i = 1; i <= c.replies; ++i) {
      EXPECT_EQ(r.consume_reply("bot", "m", kT0 + c.window - 1), static_cast<std::uint64_t>(i));
    }
    // Used up: refused, and the entry is gone.
    EXPECT_EQ(r.consume_reply("bot", "m", kT0 + 1), std::nullopt);
    EXPECT_EQ(r.size(), 0u);

    // Refused exactly at the expiry, and removed.
    r.register_reply("bot", "m", c.kind, kT0);
    EXPECT_EQ(r.consume_reply("bot", "m", kT0 + c.window), std::nullopt);
    EXPECT_EQ(r.size(), 0u);
  }
}

TEST(ReplyCredentials, KeysAndReplacement) {
  ReplyCredentials r;
  r.register_reply("bot1", "m", ReplyKind::kGroupMessage, kT0);
  EXPECT_EQ(r.consume_reply("bot2", "m", kT0), std::nullopt);  // another bot's message
  EXPECT_EQ(r.consume_reply("bot1", "m2", kT0), std::nullopt);
  EXPECT_EQ(r.consume_reply("bot1", "m", kT0), 1u);
  EXPECT_EQ(r.consume_reply("bot1", "m", kT0), 2u);
  // The same message id arriving again starts over.
  r.register_reply("bot1", "m", ReplyKind::kGroupMessage, kT0 + 10);
  EXPECT_EQ(r.consume_reply("bot1", "m", kT0 + 10), 1u);
  // "a\nb" + "c" and "a" + "b\nc" would collide only if the separator were not there.
  r.register_reply("a", "b", ReplyKind::kOther, kT0);
  EXPECT_EQ(r.consume_reply("a\nb", "", kT0), std::nullopt);
  EXPECT_EQ(table_key("a", "b"), "a\nb");
}

TEST(ReplyCredentials, PurgeDropsExpiredAndUsedUp) {
  ReplyCredentials r;
  r.register_reply("b", "group", ReplyKind::kGroupMessage, kT0);  // until kT0 + 300000
  r.register_reply("b", "c2c", ReplyKind::kC2cMessage, kT0);      // until kT0 + 3600000
  r.purge(kT0 + 299'999);
  EXPECT_EQ(r.size(), 2u);
  r.purge(kT0 + 300'000);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.consume_reply("b", "c2c", kT0 + 300'000), 1u);
}

TEST(ReplyCredentials, ConcurrentConsumersNeverShareASequenceNumber) {
  ReplyCredentials r;
  r.register_reply("b", "ch", ReplyKind::kChannelMessage, kT0);  // 100 replies
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (auto seq = r.consume_reply("b", "ch", kT0)) got[t].push_back(*seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::ranges::sort(all);
  ASSERT_EQ(all.size(), 100u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

TEST(DuplicateTable, SeenUntilPurgedAfterExpiry) {
  DuplicateTable seen;
  EXPECT_TRUE(seen.insert(table_key("b1", "e"), kT0 + kDuplicateWindowMs));
  EXPECT_FALSE(seen.insert(table_key("b1", "e"), kT0 + 2 * kDuplicateWindowMs));
  EXPECT_TRUE(seen.insert(table_key("b2", "e"), kT0 + kDuplicateWindowMs));
  // Past its expiry but not yet purged: still a duplicate.
  EXPECT_FALSE(seen.insert(table_key("b1", "e"), kT0 + 3 * kDuplicateWindowMs));
  seen.purge(kT0 + kDuplicateWindowMs - 1);
  EXPECT_EQ(seen.size(), 2u);
  seen.purge(kT0 + kDuplicateWindowMs);
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_TRUE(seen.insert(table_key("b1", "e"), kT0 + 4 * kDuplicateWindowMs));
}

// Under a flood the tables keep to their byte budget by dropping the oldest entries; the
// newest stay usable.
TEST(TableBudgets, OldestEntriesGoWhenTheBudgetIsReached) {
  constexpr std::size_t kBudget = 64 * 1024;
  DuplicateTable seen(kBudget);
  ReplyCredentials replies(kBudget);
  const std::string pad(100, 'p');
  for (int i = 0; i < 20000; ++i) {
    const std::string id = pad + std::to_string(i);
    ASSERT_TRUE(seen.insert(table_key("b1", id), kT0 + kDuplicateWindowMs));
    replies.register_reply("b1", id, ReplyKind::kGroupMessage, kT0);
  }
  EXPECT_LE(seen.bytes(), kBudget);
  EXPECT_LE(replies.bytes(), kBudget);
  EXPECT_LT(seen.size(), 20000u);
  EXPECT_GT(seen.size(), 100u);
  // The newest are still there, the first ones are gone.
  EXPECT_FALSE(seen.insert(table_key("b1", pad + "19999"), kT0 + kDuplicateWindowMs));
  EXPECT_TRUE(seen.insert(table_key("b1", pad + "0"), kT0 + kDuplicateWindowMs));
  EXPECT_EQ(replies.consume_reply("b1", pad + "19999", kT0), 1u);
  EXPECT_EQ(replies.consume_reply("b1", pad + "0", kT0), std::nullopt);
  // Purging gives back what expired and used-up entries held.
  seen.purge(kT0 + kDuplicateWindowMs);
  replies.purge(kT0 + kDuplicateWindowMs);
  EXPECT_EQ(seen.bytes(), 0u);
  EXPECT_EQ(replies.bytes(), 0u);
}

}  // namespace
}  // namespace talvik::pipeline
