/*
 * Exercises the metrics registry through its public handles and checks the text that render()
 * produces. Each test that renders uses metric names of its own, and the checks look for whole
 * lines, so other metrics in the output do not disturb them.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace talvik::metrics {
namespace {

bool has_line(const std::string& text, const std::string& line) {
  // The line breaks on both sides force a whole-line match: "x 3" is not found in "x 30". The
  // second test covers the first line, which has no break before it.
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(Metrics, HandlesOfOneSeriesShareTheirCountAndLabelsSeparateSeries) {
  auto a = counter("test_handles_total", "Handles", {{"bot", "1"}});
  // Same name and labels as `a`, so both handles feed one count: 1 + 2 = 3.
  auto a_again = counter("test_handles_total", "ignored: the first help stays", {{"bot", "1"}});
  auto b = counter("test_handles_total", "Handles", {{"bot", "2"}});
  a.inc();
  a_again.inc(2);
  b.inc();
  EXPECT_EQ(a.value(), 3);
  std::string text = render();
  EXPECT_TRUE(has_line(text, "# HELP test_handles_total Handles")) << text;
  EXPECT_TRUE(has_line(text, "test_handles_total{bot=\"1\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "test_handles_total{bot=\"2\"} 1")) << text;
}

TEST(Metrics, DefaultHandlesCountNothing) {
  Counter c;
  Gauge g;
  Histogram h;
  c.inc();
  g.set(5);
  // Histogram has no value to read back here; the check is that observe() returns.
  h.observe(1);
  EXPECT_EQ(c.value(), 0);
  EXPECT_EQ(g.value(), 0);
}

TEST(Metrics, HistogramBucketsAreCumulative) {
  auto h = histogram("test_latency_seconds", "Latency", latency_buckets());
  // The three values fall at or below 0.0005, at or below 0.025, and far above both. Each bucket
  // also counts the smaller ones, hence 1, 2 and 3 below.
  h.observe(0.0001);
  h.observe(0.02);
  h.observe(100);
  std::string text = render();
  EXPECT_TRUE(has_line(text, "test_latency_seconds_bucket{le=\"0.0005\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "test_latency_seconds_bucket{le=\"0.025\"} 2")) << text;
  EXPECT_TRUE(has_line(text, "test_latency_seconds_bucket{le=\"+Inf\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "test_latency_seconds_count 3")) << text;
}

TEST(Metrics, CollectorsAreGroupedByFamilyEscapedAndRemovedWithTheirHandle) {
  // Declared outside the block so that the rendered text outlives the collector handle.
  std::string text;
  {
    auto handle = add_collector([](std::vector<Sample>& out) {
      out.push_back({"test_bot_up", "Bot is running", Sample::Type::kGauge, {{"bot", "a"}}, 1});
      // Placed between the two test_bot_up samples on purpose, so that the renderer has to bring
      // the family together.
      out.push_back({"test_queue_depth", "Depth", Sample::Type::kGauge, {}, 7});
      // A value from outside with the characters the format escapes.
      out.push_back(
          {"test_bot_up", "Bot is running", Sample::Type::kGauge, {{"bot", "q\"\\\nx"}}, 0});
    });
    text = render();
  }
  // One multi-line match proves that both samples directly follow their TYPE line.
  EXPECT_TRUE(has_line(text,
                       "# TYPE test_bot_up gauge\ntest_bot_up{bot=\"a\"} 1\n"
                       "test_bot_up{bot=\"q\\\"\\\\\\nx\"} 0"))
      << text;
  EXPECT_TRUE(has_line(text, "test_queue_depth 7")) << text;
  // First and last occurrence coincide, so the TYPE line is not repeated.
  EXPECT_EQ(text.find("# TYPE test_bot_up"), text.rfind("# TYPE test_bot_up")) << text;
  EXPECT_EQ(render().find("test_queue_depth"), std::string::npos);
}

}  // namespace
}  // namespace talvik::metrics
