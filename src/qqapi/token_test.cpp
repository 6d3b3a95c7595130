// Token fetching, caching and refreshing against the fake token endpoint over real HTTP.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <mutex>

#include "core/log.h"
#include "qqapi/testing/qq_fixture.h"
#include "qqapi/token_manager.h"

namespace talvik::qqapi {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using Clock = std::chrono::steady_clock;

// Keeps WARN records of one target for inspection.
class CaptureLayer : public log::Layer {
 public:
  // Owned copies, so a captured line can outlive its record; `bot` stays empty when the record has
  // no such field.
  struct Line {
    std::string target, message, bot;
  };
  // Filters by level alone: warnings of every target are kept, and the target is stored for the
  // test to compare.
  void on_record(const log::Record& r) override {
    if (r.level != log::Level::kWarn) return;
    Line line{std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) {
      if (f.key == "bot") line.bot = f.value.to_string();
    }
    // Taken only once the line is built, so logging threads hold each other up for the append
    // alone.
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a test can read it while other threads still log.
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

class TokenTest : public testing::QqFixture {
 protected:
  // A token manager on a clock the test moves by hand.
  std::shared_ptr<TokenManager> manual_tokens() {
    // The clock lambda holds `this`, so the manager must not be used after the fixture is gone. It
    // reads `now_` on each call, which makes `advance` take effect at once.
    return std::make_shared<TokenManager>(
        http_, TokenManagerOptions{.token_url = qq_->token_url(),
                                   .clock = [this] { return now_.load(); }});
  }
  // The load and the store are two separate steps, so only one thread may move the clock.
  void advance(std::chrono::seconds s) { now_ = now_.load() + s; }

  // Atomic because the manager may read the clock on an executor thread while the test thread
  // moves it. The starting value is arbitrary; only differences count.
  std::atomic<Clock::time_point> now_{Clock::now()};
};

// The bounds matter most: 2^64 - 1 still parses, one more overflows to 7200, and "0" stays 0
// instead of becoming the default.
TEST(ExpiresIn, ParsesUnsignedDecimalElseDefault) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  } cases[] = {{"7200", 7200},
               {"+30", 30},
               {"0", 0},
               {"", 7200},
               {"+", 7200},
               {"-5", 7200},
               {"abc", 7200},
               {"12a", 7200},
               {"++5", 7200},
               {" 5", 7200},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 7200}};
  for (const auto& c : cases) EXPECT_EQ(parse_expires_in(c.text), c.want) << c.text;
}

// The 200 ms delay keeps the first request in flight while the other callers arrive, so they have
// to wait for it instead of sending their own.
TEST_F(TokenTest, ConcurrentCallersShareOneTokenRequest) {
  Answer slow = Answer::json(200, R"({"access_token":"tok-slow","expires_in":"7200"})");
  slow.delay = 200ms;
  qq_->enqueue_token(slow);
  auto tokens = client_->token_manager();
  constexpr int kCallers = 8;
  std::vector<std::promise<ApiResult<std::string>>> results(kCallers);
  // The coroutine reaches its captures through the lambda object, so `caller`, `results` and
  // `tokens` must outlive every spawned call. `i` is a parameter and is copied into each
  // coroutine's frame.
  auto caller = [&](int i) -> asio::awaitable<void> {
    results[i].set_value(co_await tokens->get_token("1001", "secret"));
  };
  for (int i = 0; i < kCallers; ++i) asio::co_spawn(io_.executor(), caller(i), asio::detached);
  for (auto& p : results) {
    // Blocks the test thread, so the coroutines have to be running on another one.
    auto r = p.get_future().get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, "tok-slow");
  }
  EXPECT_EQ(qq_->token_requests(), 1u);
  auto req = qq_->requests("POST", "/app/getAppAccessToken").at(0).json();
  // Compares parsed JSON, so key order and spacing in the request do not matter.
  EXPECT_EQ(req, boost::json::parse(R"({"appId":"1001","clientSecret":"secret"})"));
}

TEST_F(TokenTest, RefreshesWhenSixtySecondsOrLessRemain) {
  auto tokens = manual_tokens();
  // With 121 s, a step of 60 s leaves 61 and one more second lands exactly on the 60 s limit,
  // which already counts as too short.
  qq_->set_token_lifetime("121");
  auto first = run(tokens->get_token("1001", "secret"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  advance(60s);  // 61 s left: still served from the cache
  EXPECT_EQ(run(tokens->get_token("1001", "secret")).value(), *first);
  EXPECT_EQ(qq_->token_requests(), 1u);
  advance(1s);  // 60 s left: refreshed
  auto second = run(tokens->get_token("1001", "secret"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(qq_->token_requests(), 2u);
}

TEST_F(TokenTest, InstalledShortTokenFallsBackUntilItReallyExpires) {
  auto capture = std::make_shared<CaptureLayer>();
  log::add_layer(capture);
  auto tokens = manual_tokens();
  tokens->install_token("1001", "installed", 10);  // stored for 60 s
  qq_->on_token(Answer::text(500, "down"));

  // 60 s left is not enough: a refresh is tried, fails, and the installed token is used.
  auto r = run(tokens->get_token("1001", "secret"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "installed");
  EXPECT_EQ(qq_->token_requests(), 1u);
  auto lines = capture->lines();
  // The lines are copied and the layer removed before they are checked, so a wrong count cannot
  // leave it installed. The second fallback further down logs after this and is not counted.
  log::remove_layer(capture.get());
  // Counts warnings of all targets, so an unrelated one logged in between would fail here too.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "talvik_qqapi::token");
  EXPECT_EQ(lines[0].bot, "1001");
  EXPECT_EQ(lines[0].message,
            "凭证刷新失败，回退旧凭证: 框架错误 code=1002: 凭证接口 HTTP 500: down (trace_id=)");

  // One second of the 60 is left: the refresh fails again, but the token has not expired and is
  // still returned.
  advance(59s);
  EXPECT_EQ(run(tokens->get_token("1001", "secret")).value(), "installed");
  advance(1s);  // now really expired
  auto gone = run(tokens->get_token("1001", "secret"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, kCodeCredential);

  // A long-lived installed token is simply used.
  tokens->install_token("1001", "long", 3600);
  EXPECT_EQ(run(tokens->get_token("1001", "secret")).value(), "long");
  // One failed refresh at 60 s left, one at 1 s and one at expiry; the 3600 s token needed none.
  EXPECT_EQ(qq_->token_requests(), 3u);
}

TEST_F(TokenTest, InvalidateForcesAFetch) {
  auto tokens = client_->token_manager();
  auto a = run(tokens->get_token("1001", "secret")).value();
  tokens->invalidate_token("1001");
  auto b = run(tokens->get_token("1001", "secret")).value();
  EXPECT_NE(a, b);
  // fetch_token leaves the cache alone.
  auto f = run(tokens->fetch_token("1001", "secret"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->expires_in, 7200u);
  EXPECT_EQ(run(tokens->get_token("1001", "secret")).value(), b);
  // The two `get_token` misses and the direct fetch; the last `get_token` found `b` still cached.
  EXPECT_EQ(qq_->token_requests(), 3u);
}

TEST_F(TokenTest, TokenEndpointFailuresGiveTheRightError) {
  // 100 three-byte characters: byte 200 falls inside the 67th, so the cut keeps 66 of them.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "错";
  std::string kept;
  for (int i = 0; i < 66; ++i) kept += "错";
  // 1 MiB, sixteen times the default `max_body` of 64 KiB, so reading fails although the status is
  // 200.
  std::string huge(1 << 20, 'x');

  struct Case {
    std::string name;
    Answer answer;
    std::uint32_t code;
    std::string message;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"non-2xx cut at a character boundary", Answer::text(503, chinese), kCodeCredential,
       "凭证接口 HTTP 503: " + kept},
      {"QQ refusal", Answer::json(200, R"({"code":100016,"message":"invalid appid or secret"})"),
       kCodeCredential,
       "QQ 凭证无效（100016 \"invalid appid or secret\"）：请到 QQ 开放平台重置 AppSecret "
       "并更新机器人配置"},
      {"HTML", Answer::text(200, "<html><body>maintenance</body></html>"), kCodeCredential,
       "凭证响应解析失败: …"},
      {"object without token", Answer::json(200, R"({"foo":1})"), kCodeCredential,
       "凭证响应解析失败: missing field `access_token`"},
      {"numeric expires_in", Answer::json(200, R"({"access_token":"t","expires_in":7200})"),
       kCodeCredential, "凭证响应解析失败: `expires_in` is not a string"},
      {"code without message", Answer::json(200, R"({"code":5})"), kCodeCredential,
       "凭证响应解析失败: missing field `access_token`"},
      {"huge body", Answer::text(200, huge), kCodeTransport, "凭证响应读取失败: …"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qq_->enqueue_token(c.answer);
    // Calls `fetch_token` directly, so no cached token can stand in for the error.
    auto r = run(client_->fetch_token("1001", "secret"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().retryable);
    EXPECT_FALSE(r.error().from_api);
    if (c.message.ends_with("…")) {
      // "…" takes three bytes in UTF-8; dropping them leaves the prefix to compare.
      EXPECT_TRUE(r.error().message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(TokenTest, WrongSecretAndDeadEndpoint) {
  qq_->set_secret("1001", "right");
  auto wrong = run(client_->fetch_token("1001", "wrong"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("QQ 凭证无效（100016"), std::string::npos);
  EXPECT_TRUE(run(client_->fetch_token("1001", "right")).has_value());

  // Relies on nothing listening on port 1 of the local host, so the connection fails before any
  // HTTP answer exists.
  TokenManager dead(http_, {.token_url = "http://127.0.0.1:1/app/getAppAccessToken"});
  auto r = run(dead.fetch_token("1001", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kCodeCredential);
  // Only the prefix is fixed; the rest is the transport's own error text.
  EXPECT_TRUE(r.error().message.starts_with("凭证请求失败: ")) << r.error().message;
}

}  // namespace
}  // namespace talvik::qqapi
