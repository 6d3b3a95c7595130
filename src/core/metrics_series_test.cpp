#include "core/metrics_series.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace talvik::metrics {
namespace {

// Matches a whole line, so an expected value of 2 is not met by 20. The second condition covers
// the first line of the text, which no newline precedes.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

// A bot has one event series; types are counted node-wide, each until the node's cap.
TEST(MetricsSeries, EventsPerBotAndTypesNodeWideUntilTheCapThenOther) {
  BotSessionSeries s("series-bot-1");
  s.event("GROUP_AT_MESSAGE_CREATE");
  s.event("GROUP_AT_MESSAGE_CREATE");
  s.event("C2C_MESSAGE_CREATE");
  // A peer inventing names: past the cap they share one series.
  for (std::size_t i = 0; i < BotSessionSeries::kMaxEventTypes + 5; ++i) {
    s.event("MADE_UP_" + std::to_string(i));
  }
  s.reconnect();
  s.resume();
  s.resume();
  // Another bot's events of a known type count in the same node-wide series.
  BotSessionSeries other("series-bot-1b");
  other.event("GROUP_AT_MESSAGE_CREATE");
  count_callback_event("series-bot-1c", "GROUP_AT_MESSAGE_CREATE");
  std::string text = render();
  const std::string rows[] = {
      "talvik_bot_events_received_total{bot=\"series-bot-1\"} 72",
      "talvik_bot_events_received_total{bot=\"series-bot-1b\"} 1",
      "talvik_bot_events_received_total{bot=\"series-bot-1c\"} 1",
      "talvik_events_received_total{type=\"GROUP_AT_MESSAGE_CREATE\"} 4",
      "talvik_events_received_total{type=\"C2C_MESSAGE_CREATE\"} 1",
      "talvik_events_received_total{type=\"MADE_UP_61\"} 1",
      // 2 known + 62 made-up names fill the 64 slots; the other 7 made-up names share one.
      "talvik_events_received_total{type=\"other\"} 7",
      "talvik_bot_reconnects_total{bot=\"series-bot-1\"} 1",
      "talvik_bot_resumes_total{bot=\"series-bot-1\"} 2",
  };
  for (const auto& r : rows) EXPECT_TRUE(has_line(text, r)) << r << "\n" << text;
  EXPECT_EQ(text.find("type=\"MADE_UP_62\""), std::string::npos);
  EXPECT_EQ(text.find("bot=\"series-bot-1\",type="), std::string::npos) << "no per-bot types";
}

TEST(MetricsSeries, DefaultSessionSeriesCountsNothing) {
  BotSessionSeries s;
  s.event("C2C_MESSAGE_CREATE");
  s.reconnect();
  // Without the early return in event, this dispatch would have made a series with an empty bot
  // label.
  EXPECT_EQ(render().find("bot=\"\""), std::string::npos);
}

TEST(MetricsSeries, RepliesArePerBotAndCodesNodeWide) {
  auto latency = histogram("talvik_reply_send_seconds", "", latency_buckets());
  const std::uint64_t before = latency.count();
  count_reply("series-bot-2", 0, 0.01);
  count_reply("series-bot-2", 0, 0.02);
  count_reply("series-bot-2", 304003, 0.03);
  count_reply("series-bot-2", 22009, 0.5);
  count_reply("series-bot-2", 304003, 0.04);
  count_reply("series-bot-3", 22009, 0.01);
  std::string text = render();
  for (const char* line : {
           "talvik_replies_sent_total{bot=\"series-bot-2\"} 2",
           "talvik_replies_failed_total{bot=\"series-bot-2\"} 3",
           "talvik_replies_failed_total{bot=\"series-bot-3\"} 1",
           "talvik_replies_sent_total{bot=\"series-bot-3\"} 0",
           "talvik_reply_failures_by_code_total{code=\"304003\"} 2",
           "talvik_reply_failures_by_code_total{code=\"22009\"} 2",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(latency.count() - before, 6u);

  // An answer inventing codes cannot grow the registry without end: 2 codes above and 30
  // here fill the 32 slots, the last 5 share "other".
  for (std::int64_t code = 1; code <= static_cast<std::int64_t>(kMaxFailureCodes) + 3; ++code) {
    count_reply("series-bot-4", code, 0.01);
  }
  text = render();
  EXPECT_TRUE(has_line(text, "talvik_reply_failures_by_code_total{code=\"30\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "talvik_reply_failures_by_code_total{code=\"other\"} 5")) << text;
  EXPECT_TRUE(has_line(text, "talvik_replies_failed_total{bot=\"series-bot-4\"} 35")) << text;
  EXPECT_EQ(text.find("code=\"31\""), std::string::npos);
}

// What can fail is there at 0 before it first does, or rate() misses the first failure.
TEST(MetricsSeries, FailureSeriesStartAtZero) {
  bot_series_at_zero("series-bot-5");
  bot_series_at_zero("series-bot-5");  // idempotent
  webhook_refused_at_zero("busy");
  count_webhook_refused("bad_signature");
  count_webhook_refused("bad_signature");
  const std::string text = render();
  for (const char* line : {
           "talvik_replies_sent_total{bot=\"series-bot-5\"} 0",
           "talvik_replies_failed_total{bot=\"series-bot-5\"} 0",
           "talvik_bot_events_received_total{bot=\"series-bot-5\"} 0",
           "talvik_webhook_refused_total{reason=\"busy\"} 0",
           "talvik_webhook_refused_total{reason=\"bad_signature\"} 2",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
}

// Many threads on one histogram: every observation lands in a bucket and in the count, and
// the text's +Inf bucket equals its count.
TEST(MetricsSeries, HistogramLosesNoObservationUnderConcurrentUse) {
  auto h = histogram("test_concurrent_seconds", "Concurrent", latency_buckets(), {{"k", "v"}});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h, t] {
      for (int i = 0; i < kEach; ++i)
        h.observe(t == 0 ? 0.001953125 : 16.0);  // exact in binary: the sum is exact
    });
  }
  // Joining first makes every relaxed addition visible to the reads that follow.
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.count(), std::uint64_t{kThreads} * kEach);
  std::string text = render();
  // 0.001953125 is above the 0.001 bound but not above 0.0025, so this bucket holds just the first
  // thread's 20000. The value 16 exceeds the last bound, 10, and appears in +Inf alone.
  EXPECT_TRUE(has_line(text, "test_concurrent_seconds_bucket{k=\"v\",le=\"0.0025\"} 20000"))
      << text;
  EXPECT_TRUE(has_line(text, "test_concurrent_seconds_bucket{k=\"v\",le=\"+Inf\"} 80000")) << text;
  EXPECT_TRUE(has_line(text, "test_concurrent_seconds_count{k=\"v\"} 80000")) << text;
  // 20000 times 0.001953125 is 39.0625, and the other three threads add 60000 times 16, which is
  // 960000.
  EXPECT_TRUE(has_line(text, "test_concurrent_seconds_sum{k=\"v\"} 960039.0625")) << text;
}

TEST(MetricsSeries, ScopedTimerObservesOnce) {
  // The timer observes in its destructor, so the inner braces must close before the count is read.
  auto h = histogram("test_timer_seconds", "Timer", latency_buckets());
  { ScopedTimer t(h); }
  EXPECT_EQ(h.count(), 1u);
}

}  // namespace
}  // namespace talvik::metrics
