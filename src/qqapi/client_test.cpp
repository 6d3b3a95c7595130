// Authenticated calls against the fake QQ platform over real HTTP.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "qqapi/testing/qq_fixture.h"

namespace talvik::qqapi {
namespace {

namespace json = boost::json;
using fakes::Answer;

// Bot "1001" is usable from the start, so tests register only the other bots they need. The
// exception is a client built by hand, which has to be told about "1001" itself.
class ClientTest : public testing::QqFixture {};

TEST_F(ClientTest, UnregisteredBotIsRefusedWithoutTraffic) {
  auto r = run(client_->call_json("777", "GET", "/gateway"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"机器人 777 未注册", "", 1001, false, false}));
  EXPECT_TRUE(qq_->requests().empty());
  // A bot that was registered and then removed must be refused just like one that never existed.
  client_->register_bot("777", "s", false);
  client_->unregister_bot("777");
  EXPECT_FALSE(run(client_->call_json("777", "GET", "/gateway")).has_value());
}

TEST_F(ClientTest, CallCarriesTokenMethodPathAndJsonBody) {
  qq_->on("POST", "/v2/groups/G1/messages", Answer::json(200, R"({"id":"m1"})"));
  auto r = run(client_->call_json("1001", "POST", "/v2/groups/G1/messages",
                                  json::parse(R"({"content":"hi","msg_type":0})")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, json::parse(R"({"id":"m1"})"));
  auto seen = qq_->requests("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(seen.size(), 1u);
  // The header must carry the token the fake handed out last, which shows that the client fetched
  // it and did not make one up.
  EXPECT_EQ(seen[0].headers.get("Authorization"), "QQBot " + qq_->last_issued_token());
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].json(), json::parse(R"({"content":"hi","msg_type":0})"));

  // Without a body there is no Content-Type; the token is reused and so is the connection.
  qq_->on("GET", "/gateway", Answer::json(200, R"({"url":"ws://x"})"));
  ASSERT_TRUE(run(client_->call_json("1001", "GET", "/gateway")).has_value());
  auto get = qq_->requests("GET", "/gateway").at(0);
  EXPECT_FALSE(get.headers.contains("Content-Type"));
  EXPECT_EQ(get.body, "");
  // Both counts are totals since the start of the test, so 1 means the second call added neither a
  // token fetch nor a connection.
  EXPECT_EQ(qq_->token_requests(), 1u);
  EXPECT_EQ(qq_->connections(), 1u);
}

// A client made with `over` knows the bots registered on the original (later ones included),
// uses the same token cache, and sends through the client it was given.
TEST_F(ClientTest, OverSharesBotsAndTokensButSendsThroughItsOwnClient) {
  qq_->on("GET", "/x", Answer::json(200, R"({"ok":1})"));
  net::IoRunner own{1};
  // The sibling client works on the executor of `own`, so calls made through it are driven with
  // `own.run` and not with the fixture's `run`.
  auto own_http = http_->sibling(own.executor());
  auto other = client_->over(own_http);
  // Registered after `over` was called, so `other` can know this bot only if the registry is
  // shared and not copied.
  client_->register_bot("1002", "secret2", false);

  ASSERT_TRUE(run(client_->call_json("1001", "GET", "/x")).has_value());
  // "1001" already has a token from the call above, the first "1002" fetches one and the second
  // finds it cached, which gives the two token requests expected below.
  for (const char* bot : {"1001", "1002", "1002"}) {
    auto r = own.run(other->call_json(bot, "GET", "/x"));
    ASSERT_TRUE(r.has_value()) << bot << " " << r.error().message;
  }
  EXPECT_EQ(qq_->token_requests(), 2u);  // one per bot, whichever client asked
  // The idle connection sits in this client's own pool, which shows that the calls of `other` went
  // out through it.
  EXPECT_EQ(own_http->idle_connections(), 1u);
  client_->unregister_bot("1002");
  auto gone = own.run(other->call_json("1002", "GET", "/x"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, kCodeBotNotRegistered);
  other.reset();
  own_http.reset();  // before its io_context goes
}

// The borrowed form behaves as `over` while the original lives, but counts nothing of it: a
// thread may keep one without keeping the original's token manager (and its client's
// connections) alive.
TEST_F(ClientTest, BorrowedOverWorksAlikeAndKeepsNothingAlive) {
  qq_->on("GET", "/x", Answer::json(200, R"({"ok":1})"));
  net::IoRunner own{1};
  auto own_http = http_->sibling(own.executor());
  // The count is read in the same way before and after, so any temporary copy made by the accessor
  // cancels out and only a lasting reference held by `borrowed` would change it.
  const long tokens_before = client_->token_manager().use_count();
  auto borrowed = client_->borrowed_over(own_http);
  EXPECT_EQ(client_->token_manager().use_count(), tokens_before);
  EXPECT_EQ(borrowed->api_base(), client_->api_base());
  // As with `over`, a bot registered later has to be visible, and its removal further down as
  // well.
  client_->register_bot("1003", "secret3", false);
  for (const char* bot : {"1001", "1003"}) {
    auto r = own.run(borrowed->call_json(bot, "GET", "/x"));
    ASSERT_TRUE(r.has_value()) << bot << " " << r.error().message;
  }
  EXPECT_EQ(own_http->idle_connections(), 1u);
  client_->unregister_bot("1003");
  auto gone = own.run(borrowed->call_json("1003", "GET", "/x"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, kCodeBotNotRegistered);
  EXPECT_EQ(gone.error().message, "机器人 1003 未注册");
  borrowed.reset();
  own_http.reset();  // before its io_context goes
}

TEST_F(ClientTest, SandboxBotsUseTheSandboxBase) {
  // The last argument marks the bot as a sandbox bot. The sandbox base of the fixture ends in
  // "/sandbox", so the call to "/gateway" arrives at the fake as "/sandbox/gateway".
  client_->register_bot("2002", "s", true);
  qq_->on("GET", "/sandbox/gateway", Answer::json(200, R"({"url":"ws://sandbox"})"));
  auto r = run(client_->call_json("2002", "GET", "/gateway"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->at("url"), "ws://sandbox");
}

TEST_F(ClientTest, Retries401OnceWithAFreshToken) {
  qq_->on("GET", "/users/@me", Answer::json(200, R"({"id":"bot"})"));
  ASSERT_TRUE(run(client_->call_json("1001", "GET", "/users/@me")).has_value());
  // Saved now because the retry makes the fake issue another token, after which
  // `last_issued_token` no longer returns this one.
  std::string old_token = qq_->last_issued_token();
  // The client is not told, so it still sends the cached token and learns of the change only from
  // the 401 answer.
  qq_->revoke_tokens();  // QQ no longer accepts the cached token
  auto r = run(client_->call_json("1001", "GET", "/users/@me"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(qq_->token_requests(), 2u);
  auto seen = qq_->requests("GET", "/users/@me");
  // The three requests are the first success, the attempt with the revoked token and the retry
  // with the new one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.get("Authorization"), "QQBot " + old_token);
  EXPECT_EQ(seen[2].headers.get("Authorization"), "QQBot " + qq_->last_issued_token());
}

TEST_F(ClientTest, SecondUnauthorizedAnswerIsReturned) {
  // The first round has QQ's code in the body, so 11241 is reported; the second has an empty body,
  // so the status 401 stands in.
  for (auto [body, code] :
       {std::pair{R"({"code":11241,"message":"token invalid"})", 11241u}, std::pair{"", 401u}}) {
    // Cleared so that the request count at the end covers this round only.
    qq_->clear_requests();
    // Two answers are queued because the client tries twice: the first 401 triggers the retry and
    // the second must come back to the caller. A third attempt would break the count below.
    qq_->enqueue("GET", "/users/@me", Answer::json(401, body));
    qq_->enqueue("GET", "/users/@me", Answer::json(401, body));
    auto r = run(client_->call_json("1001", "GET", "/users/@me"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code);
    EXPECT_TRUE(r.error().from_api);
    EXPECT_EQ(qq_->requests("GET", "/users/@me").size(), 2u);
  }
}

TEST_F(ClientTest, StatusRuleAndAnswerForms) {
  // `ok` selects which of the two last fields is compared; the other one is left at its default.
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    json::value value;  // for ok
    ApiError error;     // for !ok
  } cases[] = {
      {"empty 2xx", Answer::json(200, ""), true, json::object(), {}},
      {"204", Answer::json(204, ""), true, json::object(), {}},
      {"text 2xx", Answer::text(200, "plain words"), true, json::string("plain words"), {}},
      {"404 QQ body",
       Answer::json(404, R"({"code":11244,"message":"x","trace_id":"t"})"),
       false,
       {},
       {"x", "t", 11244, false, true}},
      {"502 HTML",
       Answer::text(502, "<html>bad gateway</html>"),
       false,
       {},
       {"HTTP 502", "", 502, true, true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qq_->enqueue("GET", "/x", c.answer);
    auto r = run(client_->call_json("1001", "GET", "/x"));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      // The 502 row carries HTML, not JSON, and still gives a clean record with "HTTP 502" as its
      // message.
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // `request` leaves the status alone and keeps null for an empty body.
  qq_->enqueue("GET", "/x", Answer::json(500, ""));
  auto raw = run(client_->request("1001", "GET", "/x"));
  // Even a 500 counts as a value here, whereas `call_json` turned the 502 above into an error.
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 500);
  EXPECT_TRUE(raw->body.is_null());
}

TEST_F(ClientTest, TransportFailuresAreRetryable1003) {
  // Only the API addresses are unreachable. The token manager is shared with `client_`, so a token
  // can still be obtained and the failure comes from the API request itself.
  auto dead = std::make_shared<QqApiClient>(http_, client_->token_manager(), "http://127.0.0.1:1",
                                            "http://127.0.0.1:1");
  dead->register_bot("1001", "secret", false);
  auto r = run(dead->call_json("1001", "GET", "/gateway"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kCodeTransport);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_FALSE(r.error().from_api);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: ")) << r.error().message;

  // A token failure ends the call with the token's error.
  qq_->on_token(Answer::text(500, "down"));
  // The token manager may hold a token from the call above. Without dropping it the client would
  // use that token and never meet the failing token answer.
  client_->invalidate_token("1001");
  auto t = run(client_->call_json("1001", "GET", "/gateway"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code, kCodeCredential);
  // Still zero after both calls: the first never reached the fake and the second stopped at the
  // token.
  EXPECT_EQ(qq_->api_requests(), 0u);
}

TEST_F(ClientTest, InstalledTokensAreUsedWithoutAFetch) {
  client_->register_bot("3003", "", false);
  client_->install_token("3003", "from-platform", 7200);
  // The fake did not issue this token, so it has to be told to accept it.
  qq_->accept("from-platform");
  qq_->on("GET", "/gateway", Answer::json(200, R"({"url":"ws://x"})"));
  ASSERT_TRUE(run(client_->call_json("3003", "GET", "/gateway")).has_value());
  EXPECT_EQ(qq_->requests("GET", "/gateway").at(0).headers.get("Authorization"),
            "QQBot from-platform");
  // The installed token was enough, so the token endpoint was never asked.
  EXPECT_EQ(qq_->token_requests(), 0u);
}

TEST(Endpoints, EnvironmentOverridesTheBuiltInUrls) {
  // The surrounding environment may already define these names, which would hide the built-in
  // defaults checked next.
  for (const char* name :
       {"TALVIK_QQ_API_BASE", "TALVIK_QQ_SANDBOX_API_BASE", "TALVIK_QQ_TOKEN_URL"}) {
    unsetenv(name);
  }
  Endpoints d = endpoints_from_env();
  EXPECT_EQ(d.api_base, "https://api.sgroup.qq.com");
  EXPECT_EQ(d.sandbox_base, "https://sandbox.api.sgroup.qq.com");
  EXPECT_EQ(d.token_url, "https://bots.qq.com/app/getAppAccessToken");
  // The trailing slash is deliberate: it must be stripped, because request paths start with "/"
  // themselves.
  setenv("TALVIK_QQ_API_BASE", "http://127.0.0.1:9/api/", 1);
  setenv("TALVIK_QQ_SANDBOX_API_BASE", "http://127.0.0.1:9/sb", 1);
  setenv("TALVIK_QQ_TOKEN_URL", "http://127.0.0.1:9/app/getAppAccessToken", 1);
  Endpoints e = endpoints_from_env();
  EXPECT_EQ(e.api_base, "http://127.0.0.1:9/api");
  EXPECT_EQ(e.sandbox_base, "http://127.0.0.1:9/sb");
  EXPECT_EQ(e.token_url, "http://127.0.0.1:9/app/getAppAccessToken");
  // A variable that is set but empty counts as unset and gives the default again.
  setenv("TALVIK_QQ_API_BASE", "", 1);
  EXPECT_EQ(endpoints_from_env().api_base, "https://api.sgroup.qq.com");
  // The environment belongs to the whole process, so leftovers would redirect later tests that
  // read it.
  for (const char* name :
       {"TALVIK_QQ_API_BASE", "TALVIK_QQ_SANDBOX_API_BASE", "TALVIK_QQ_TOKEN_URL"}) {
    unsetenv(name);
  }
}

// Signed integers and decimal strings with an optional sign are read; everything else gives 0,
// including a partly numeric "12x" and an unsigned number beyond the signed range. A result of 0
// therefore does not tell a real zero from unusable input.
TEST(QqInt, NumbersAndDecimalStrings) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"5", 5},
               {"-5", -5},
               {"\"1700000000\"", 1700000000},
               {"\"+7\"", 7},
               {"\"-7\"", -7},
               {"\"\"", 0},
               {"\"12x\"", 0},
               {"1.5", 0},
               {"true", 0},
               {"null", 0},
               {"18446744073709551615", 0},
               {"\"9223372036854775807\"", INT64_MAX}};
  for (const auto& c : cases) {
    json::value v = json::parse(c.json);
    EXPECT_EQ(qq_int(&v), c.want) << c.json;
  }
  // A null pointer is accepted, so the result of a key lookup such as `if_contains` can be passed
  // on unchecked.
  EXPECT_EQ(qq_int(nullptr), 0);
}

// Both forms (the one that appends takes plain ids as they are) give the same segment.
TEST(PathSegment, IdsCannotLeaveTheirSegment) {
  // Dots are normally kept, but "." and ".." are encoded because they would be read as path steps;
  // "..." has no such meaning and stays. "%" is itself encoded, so "%41" becomes "%2541" and
  // cannot turn into "A". Other bytes are encoded one at a time, and a space becomes "%20", not
  // the "+" used in queries.
  struct Case {
    std::string id;
    std::string segment;
  } cases[] = {
      {"A1B2-c_d.e~f", "A1B2-c_d.e~f"},
      {"../../users/@me", "..%2F..%2Fusers%2F%40me"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"x?y#z", "x%3Fy%23z"},
      {"%41", "%2541"},
      {"\xC3\xA9", "%C3%A9"},
      {"a b", "a%20b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(path_segment(c.id), c.segment);
    // Starting from a non-empty string checks that the prefix survives and its slashes are not
    // encoded.
    std::string out = "/v2/groups/";
    append_path_segment(out, c.id);
    EXPECT_EQ(out, "/v2/groups/" + c.segment);
  }
}

}  // namespace
}  // namespace talvik::qqapi
