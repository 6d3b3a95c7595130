#include "pipeline/reply_credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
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

// The window at its bound and across expiry, one table of steps per clock history. The third
// history has the clock stepping back while ids keep arriving: every entry must still leave at
// the first purge at or after its own expiry, whatever came before it.
TEST(DuplicateTable, EachEntryLeavesAtTheFirstPurgeAtOrAfterItsExpiry) {
  constexpr std::int64_t kW = kDuplicateWindowMs;
  struct Step {
    enum { kInsert, kPurge } op;
    std::int64_t at;      // arrival (expiry at + window) or purge instant
    std::string_view id;  // inserted id
    bool fresh = true;    // insert's expected answer
  };
  struct History {
    const char* name;
    std::vector<Step> steps;
  };
  const History histories[] = {
      {"bound",
       {{Step::kInsert, kT0, "e"},
        {Step::kInsert, kT0 + kW - 1, "e", false},
        {Step::kPurge, kT0 + kW - 1},
        {Step::kInsert, kT0 + kW, "e", false},  // expired but not yet purged
        {Step::kPurge, kT0 + kW},
        {Step::kInsert, kT0 + kW, "e"}}},
      {"staggered",
       {{Step::kInsert, kT0, "a"},
        {Step::kInsert, kT0 + 10, "b"},
        {Step::kInsert, kT0 + 20, "c"},
        {Step::kPurge, kT0 + kW + 10},
        {Step::kInsert, kT0 + kW + 10, "a"},
        {Step::kInsert, kT0 + kW + 10, "b"},
        {Step::kInsert, kT0 + kW + 10, "c", false}}},
      {"clock stepped back",
       {{Step::kInsert, kT0 + 5000, "late"},
        {Step::kInsert, kT0, "early"},
        {Step::kPurge, kT0 + kW},
        {Step::kInsert, kT0 + kW, "early"},
        {Step::kInsert, kT0 + kW, "late", false},
        {Step::kPurge, kT0 + kW + 5000},
        {Step::kInsert, kT0 + kW + 5000, "late"}}},
  };
  for (const auto& h : histories) {
    SCOPED_TRACE(h.name);
    DuplicateTable seen;
    for (const auto& st : h.steps) {
      SCOPED_TRACE(st.at - kT0);
      if (st.op == Step::kPurge) {
        seen.purge(st.at);
      } else {
        EXPECT_EQ(seen.insert(table_key("bot", st.id), st.at + kW), st.fresh) << st.id;
      }
    }
  }
}

// Many ids arriving with a clock that steps back on every one: with sixteen shards every shard
// holds several out of order, and a purge must still take exactly the expired ones.
TEST(DuplicateTable, PurgeTakesExactlyTheExpiredWhenArrivalsAreOutOfOrder) {
  DuplicateTable seen;
  constexpr int kIds = 256;
  for (int i = 0; i < kIds; ++i) {
    ASSERT_TRUE(seen.insert(table_key("bot", std::to_string(i)), kT0 + (kIds - i) * 1000));
  }
  seen.purge(kT0 + (kIds / 2) * 1000);  // ids kIds/2 .. kIds-1 expire
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds / 2));
  for (int i = 0; i < kIds; ++i) {
    EXPECT_EQ(seen.insert(table_key("bot", std::to_string(i)), kT0), i >= kIds / 2) << i;
  }
}

// Keys of any length (bot ids beyond the on-stack room included) find their own entry only.
TEST(ReplyCredentials, LongKeysAndTheirStackBuiltForm) {
  const std::string long_bot(300, 'b');
  for (const std::string& bot : {std::string("102000001"), long_bot}) {
    SCOPED_TRACE(bot.size());
    const TableKey key(bot, "msg");
    EXPECT_EQ(key.view(), table_key(bot, "msg"));
    ReplyCredentials r;
    r.register_reply(bot, "msg", ReplyKind::kGroupMessage, kT0);
    EXPECT_EQ(r.consume_reply(bot + "x", "msg", kT0), std::nullopt);
    EXPECT_EQ(r.consume_reply(bot, "msg", kT0), 1u);
    DuplicateTable seen;
    EXPECT_TRUE(seen.insert(key.view(), kT0));
    EXPECT_FALSE(seen.insert(table_key(bot, "msg"), kT0));
  }
}

// A credential registered again counts as the newest one for the budget, and removing entries
// from the middle (used up, expired) keeps the accounting exact.
TEST(TableBudgets, ReplacedCredentialIsTheNewestAndRemovalsAreAccounted) {
  constexpr std::size_t kBudget = 64 * 1024;
  ReplyCredentials replies(kBudget);
  const std::string pad(100, 'p');
  replies.register_reply("b1", pad + "keep", ReplyKind::kGroupMessage, kT0);
  for (int i = 0; i < 20000; ++i) {
    replies.register_reply("b1", pad + std::to_string(i), ReplyKind::kGroupMessage, kT0);
    if (i % 100 == 0) {
      replies.register_reply("b1", pad + "keep", ReplyKind::kGroupMessage, kT0);
    }
    if (i % 7 == 0) {  // used-up entries leave from the middle of the order
      while (replies.consume_reply("b1", pad + std::to_string(i), kT0)) {
      }
    }
  }
  EXPECT_LE(replies.bytes(), kBudget);
  EXPECT_EQ(replies.consume_reply("b1", pad + "keep", kT0), 1u);
  replies.purge(kT0 + 300'000);
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_EQ(replies.bytes(), 0u);
}

// The index against a plain map under random inserts and removals, with real hashes and with
// hashes squeezed into a few values, so that runs of colliding entries grow long, wrap around
// the end of the slots and have entries taken out of their middle.
TEST(OrderedTable, FindsExactlyWhatIsThereThroughInsertsAndRemovals) {
  using Table = internal::OrderedTable<int>;
  struct Case {
    const char* name;
    std::size_t (*hash)(std::string_view);
  };
  const Case cases[] = {
      {"real hashes", [](std::string_view k) { return Table::hash_of(k); }},
      {"eight hashes", [](std::string_view k) { return Table::hash_of(k) % 8; }},
      {"one hash", [](std::string_view) -> std::size_t { return 42; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    std::map<std::string, int> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 300);
      const Table::Key k{key, c.hash(key)};
      Table::Node* n = t.find(k);
      ASSERT_EQ(n != nullptr, model.contains(key)) << key;
      if (n != nullptr) {
        EXPECT_EQ(n->value, model[key]);
        t.erase(n);
        model.erase(key);
      } else {
        t.push_back(k, step);
        model[key] = step;
      }
      if (step % 500 == 499) t.trim(t.bytes() / 2);  // the oldest half goes
      if (step % 500 == 499) {
        std::erase_if(model, [&](const auto& kv) {
          return t.find(Table::Key{kv.first, c.hash(kv.first)}) == nullptr;
        });
      }
    }
    ASSERT_EQ(t.size(), model.size());
    for (const auto& [key, value] : model) {
      const Table::Node* n = t.find(Table::Key{key, c.hash(key)});
      ASSERT_NE(n, nullptr) << key;
      EXPECT_EQ(n->value, value);
    }
    // Insertion order survives it all: the list from the front is oldest first.
    int last = -1;
    std::size_t listed = 0;
    for (const Table::Node* n = t.front(); n != nullptr; n = n->next, ++listed) {
      EXPECT_GT(n->value, last);
      last = n->value;
    }
    EXPECT_EQ(listed, model.size());
  }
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
