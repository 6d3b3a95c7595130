/*
 * Checks the environment readers, the number and duration parsers, the random token and the log
 * line format, largely from tables that pair an input with its expected result. Parser rows are
 * passed in directly; rows for the readers are put into the environment through ScopedEnv just
 * before the reader is called, with nullopt for an unset variable. The last test swaps the
 * process-wide log layers and finishes by installing an empty set.
 */
#include "agent/env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "agent/agent_log.h"
#include "agent/test_util.h"

namespace talvik::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(DurationTest, ParsesWhatThePlatformToolingWrites) {
  // The largest positive count, 2^63 - 1. The row with the minimum goes one further, which is
  // allowed only with a minus sign.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5m", 90s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},
      {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", std::chrono::nanoseconds(kMax)},
      {"9223372036854775.807us", std::chrono::nanoseconds(kMax)},
      {"-9223372036854775808ns",
       std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"0.100000000000000000000h", 6min},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    // Stops the test here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Both malformed text and sums out of range are refused. Each part of "9223372036854ms775us808ns"
// fits by itself, but together they make 2^63, one more than a positive duration can hold. "1e3s"
// fails because "e" is read as the unit of 1.
TEST(DurationTest, RefusesMalformedAndOverflowingText) {
  for (const char* text : {"",
                           "3",
                           "-",
                           "s",
                           ".",
                           "-.",
                           ".s",
                           "+.s",
                           "1d",
                           "1 s",
                           " 1s",
                           "1s ",
                           "1S",
                           "\x85\x85",
                           "9223372036854775808ns",
                           "9223372036854775.808us",
                           "9223372036854ms775us808ns",
                           "-9223372036854775809ns",
                           "1e3s",
                           "abc"}) {
    EXPECT_FALSE(parse_duration(text).has_value()) << text;
  }
}

// Leading zeros do not switch to octal, so "007" is 7, and "0x10" is refused at the "x". The two
// ends of the 64-bit range are accepted, and one past the upper end is not.
TEST(NumberTest, IntegersAreStrictAndSigned) {
  struct Case {
    const char* text;
    // An optional lets one table hold accepted and refused texts, with nullopt for a refusal.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"4", 4},
      {"-1", -1},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << c.text;
}

TEST(NumberTest, FloatsAcceptDecimalFormsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12.345", 12.345},
      {"+1.5", 1.5},
      {"-1", -1.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e400", std::nullopt},
      {"1,5", std::nullopt},
  };
  // Exact equality is meant: from_chars yields the double nearest to the text, as the literals in
  // the table do.
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.want) << c.text;
  EXPECT_TRUE(std::isinf(*parse_float("Infinity")));
  // NaN is unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
}

// Five seconds is the shortest heartbeat taken as given. Anything shorter, negative or unreadable
// falls back to 20 seconds.
TEST(ConfigTest, DefaultsAndFallbacks) {
  struct Case {
    std::optional<std::string> heartbeat;
    std::chrono::nanoseconds interval;
  } intervals[] = {
      {std::nullopt, 20s}, {"", 20s},     {"4s", 20s},    {"5s", 5s},    {"90s", 90s},
      {"abc", 20s},        {"-10s", 20s}, {"1m30s", 90s}, {"4.9s", 20s},
  };
  for (const auto& c : intervals) {
    ScopedEnv hb("TALVIK_NODE_HEARTBEAT", c.heartbeat);
    EXPECT_EQ(read_config().interval, c.interval) << c.heartbeat.value_or("<unset>");
  }

  // Each number falls back by itself: " 5" has a space, the long price exceeds 64 bits, and "1.5"
  // is no integer. "-1" does parse and is kept.
  struct Numbers {
    const char* capacity;
    const char* price;
    const char* seats;
    std::int64_t want_capacity, want_price, want_seats;
  } numbers[] = {
      {"abc", "x", "y", 4, 0, 0},
      {"-1", "150", "3", -1, 150, 3},
      {"", "", "", 4, 0, 0},
      {" 5", "99999999999999999999", "1.5", 4, 0, 0},
  };
  for (const auto& n : numbers) {
    ScopedEnv c("TALVIK_NODE_CAPACITY", n.capacity);
    ScopedEnv p("TALVIK_NODE_PRICE_FEN", n.price);
    ScopedEnv s("TALVIK_NODE_SEAT_LIMIT", n.seats);
    Config cfg = read_config();
    EXPECT_EQ(cfg.capacity, n.want_capacity) << n.capacity;
    EXPECT_EQ(cfg.price_fen, n.want_price) << n.price;
    EXPECT_EQ(cfg.seat_limit, n.want_seats) << n.seats;
  }
}

TEST(ConfigTest, BaseTokenAndEndpoint) {
  {
    // The inner block ends the life of these two before the same variables are set again below.
    ScopedEnv url("TALVIK_CLOUD_URL", std::nullopt);
    ScopedEnv ep("TALVIK_NODE_ENDPOINT", "");
    Config cfg = read_config();
    // Only the shape is checked, because the build may define another default origin.
    EXPECT_TRUE(cfg.base.starts_with("https://")) << cfg.base;
    EXPECT_FALSE(cfg.base.ends_with("/"));
    EXPECT_EQ(cfg.endpoint, hostname());
  }
  ScopedEnv url("TALVIK_CLOUD_URL", "http://127.0.0.1:9");
  ScopedEnv tok("TALVIK_NODE_TOKEN", " tok ");
  ScopedEnv ep("TALVIK_NODE_ENDPOINT", "node-a");
  Config cfg = read_config();
  EXPECT_EQ(cfg.base, "http://127.0.0.1:9");
  EXPECT_EQ(cfg.token, " tok ");  // used as is
  EXPECT_EQ(cfg.endpoint, "node-a");
}

// The three-byte and two-byte spaces around "tunnel" need the UTF-8 handling of trim_space. Only
// the exact lowercase word counts, so "TUNNEL" comes back unchanged.
TEST(PanelModeTest, TunnelSpellingsAndTrimmedUrls) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "tunnel://local"},
      {"", "tunnel://local"},
      {"   ", "tunnel://local"},
      {"tunnel", "tunnel://local"},
      {" tunnel://local\n", "tunnel://local"},
      {"\xE3\x80\x80tunnel\xC2\xA0", "tunnel://local"},  // ideographic and no-break spaces
      {"  http://203.0.113.5:8080\t", "http://203.0.113.5:8080"},
      {"TUNNEL", "TUNNEL"},
  };
  for (const auto& c : cases) {
    ScopedEnv panel("TALVIK_PANEL_URL", c.value);
    EXPECT_EQ(panelMode(), c.want) << c.value.value_or("<unset>");
  }
}

// The job loop must call the control API where the framework was told to listen.
TEST(ControlUrlTest, GivenUrlElseTheFrameworksListenAddress) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> addr;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:8091"},
      {"", "", "http://127.0.0.1:8091"},
      {std::nullopt, "127.0.0.1:9300", "http://127.0.0.1:9300"},
      {"", "[::1]:9300", "http://[::1]:9300"},
      {"http://127.0.0.1:7000/x", "127.0.0.1:9300", "http://127.0.0.1:7000/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv url("TALVIK_CONTROL_URL", c.url);
    ScopedEnv addr("TALVIK_CONTROL_ADDR", c.addr);
    EXPECT_EQ(control_url(), c.want)
        << c.url.value_or("<unset>") << " " << c.addr.value_or("<unset>");
  }
}

TEST(RandomTokenTest, FortyEightLowercaseHexCharacters) {
  auto a = randomToken();
  auto b = randomToken();
  ASSERT_TRUE(a && b);
  // 24 bytes at two characters each make 48.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}"))) << *a;
  // Two equal tokens from 192 random bits are too unlikely to make this check flaky.
  EXPECT_NE(*a, *b);
}

TEST(LogLineTest, LocalTimePrefixAndOneLinePerMessage) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime work out daylight saving itself, so the expected text holds in whatever time zone
  // the test runs.
  tm.tm_isdst = -1;
  // The extra 999 ms must be cut off, not rounded up to 13:04:06.
  std::int64_t ms = static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + 999;
  EXPECT_EQ(format_line(ms, "节点已登录 {\"ok\":true}\n"),
            "2024/05/01 13:04:05 节点已登录 {\"ok\":true}");
  // Text from outside cannot start a line of its own.
  EXPECT_EQ(format_line(ms, "心跳失败 HTTP 500 a\n2024/05/01 00:00:00 forged"),
            "2024/05/01 13:04:05 心跳失败 HTTP 500 a\\n2024/05/01 00:00:00 forged");
}

TEST(LogLineTest, InstalledLayerWritesWholeLines) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  install_line_log(f);
  logf("已接单 job={} appid={}", 7, "102");
  // Below the installed INFO level; if it were written, the match over the whole text would fail.
  log::debug(kLogTarget, "not shown");
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The layer still holds the stream just closed, so nothing may be logged before this call
  // replaces it.
  log::install(std::make_unique<log::Filter>(log::Level::kWarn), {});
  std::string text(buf, n);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 已接单 job=7 appid=102\n)")))
      << text;
}

}  // namespace
}  // namespace talvik::agent
