// The control API over real HTTP on loopback, with the real bot manager and QQ API client on
// the fake QQ servers: the bearer check, the four routes and their answers, and the start-up
// refusals.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdlib>

#include "admin/control.h"
#include "host/testing/host_fixture.h"
#include "panel_fixture.h"
#include "qq_fakes.h"
#include "store/store.h"

namespace talvik::admin::testing {
namespace {

namespace json = boost::json;
using host::testing::HostFixture;

// The server is started with this value and `call` sends it by default, so the refused headers in
// the tests can be built from it by small changes, such as one character more or one fewer.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class ControlTest : public ::testing::Test {
 protected:
  // The config is filled in before `f_.start()`, and the control server comes last because it
  // takes the executor and services of the started fixture. Port 0 lets the system pick a free
  // port, so requests must read the real one from `local_endpoint()`.
  void SetUp() override {
    f_.config().with_qq = true;
    f_.config().bots = {core::BotConfig{"1001", "s", false, {"guilds"}}};
    f_.start();
    auto server =
        start_control(f_.io().executor(), f_.services_ptr(), {"127.0.0.1:0", std::string(kToken)});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = *server;
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  // Sends one POST and returns whatever status the server gave. The word "default" stands for the
  // right bearer header; an empty `authorization` or `content_type` leaves that header out
  // altogether, which is how the tests cover a missing header as opposed to a wrong one.
  net::Response call(std::string path, std::string body, std::string authorization = "default",
                     std::string content_type = "application/json") {
    net::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}{}", server_->local_endpoint().port(), path);
    if (authorization == "default") authorization = "Bearer " + std::string(kToken);
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    if (!content_type.empty()) req.headers.set("Content-Type", content_type);
    req.body = std::move(body);
    auto client = net::HttpClient::create(f_.io().executor()).value();
    auto r = f_.io().run(client->send(std::move(req)));
    // A transport failure throws and ends the test, so a status check never runs on an answer that
    // did not arrive.
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  // The token the client would use for the bot now (installed, or fetched).
  std::string token_of(const std::string& bot) {
    auto t = f_.io().run(f_.qq().api->get_token(bot, ""));
    // A failure comes back as text, so an `EXPECT_EQ` on the token fails with the reason in its
    // output.
    return t ? *t : "error: " + t.error().message;
  }

  // Polls, since a 200 from start does not mean the session is already up. A bot the manager has
  // no state for counts as not yet running, so the wait goes on instead of reading an empty
  // optional.
  bool running(const std::string& bot) {
    return HostFixture::eventually([&] {
      auto s = f_.services().manager->bot_state(bot);
      return s && s->name() == "running";
    });
  }

  PanelFixture f_;
  std::shared_ptr<net::HttpServer> server_;
};

TEST_F(ControlTest, WithoutTheRightBearerNothingChanges) {
  const std::string t(kToken);
  // Each body would be acceptable with the right bearer, so a 401 can only come from the header,
  // and the checks after the loops would notice if a request had been carried out anyway.
  const char* bodies[][2] = {
      {"/v1/bots/start", R"({"appid":"2001","access_token":"x","user_id":"u1"})"},
      {"/v1/bots/token", R"({"appid":"1001","access_token":"x"})"},
      {"/v1/bots/stop", R"({"appid":"1001"})"},
      {"/v1/panel-key", R"({"key":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"})"},
  };
  // The scheme is not matched in every letter case: "BEARER" is refused here, while the start test
  // below gets through with "bearer". The bare token and the token under "Basic" are refused too.
  const std::string auths[] = {
      "",           "Bearer wrong",         "BEARER " + t, t, "Bearer " + t + "x",
      "Basic " + t, "Bearer " + t.substr(1)};
  for (const auto& [path, body] : bodies) {
    for (const auto& auth : auths) {
      auto r = call(path, body, auth);
      EXPECT_EQ(r.status, 401) << path << " with " << auth;
      // The panel key route refuses without a `detail`, the bot routes with one. The path is
      // wrapped in a `string_view` because `==` on two `const char*` would compare addresses, not
      // text.
      std::string want = std::string_view(path) == "/v1/panel-key"
                             ? R"({"ok":false})"
                             : R"({"ok":false,"detail":"控制口凭证无效"})";
      EXPECT_EQ(json::parse(r.body), json::parse(want)) << path;
    }
    // Even a malformed body is answered 401 first.
    EXPECT_EQ(call(path, "{broken", "Bearer nope").status, 401);
  }
  // One check for each kind of state a request could have touched: the bot list, the owner record,
  // the panel key and the manager's sessions. Only the configured 1001 may be left.
  EXPECT_EQ(f_.services().bots->ids(), std::vector<std::string>{"1001"});
  EXPECT_FALSE(f_.store().config_get("cloud.owner.2001").value().has_value());
  EXPECT_EQ(f_.services().panel_key->get(), "");
  EXPECT_FALSE(f_.services().manager->bot_state("2001").has_value());
}

TEST_F(ControlTest, StartInstallsTheTokenAndRecordsTheOwner) {
  f_.qq().rest->accept("tok-A");
  // The request is deliberately untidy: padded values, an unknown field `x` and a lower-case
  // scheme. " 2001 " must be stored as "2001", or the lookups below would miss it.
  auto r =
      call("/v1/bots/start",
           R"({"appid":" 2001 ","access_token":" tok-A ","expires_in":7200,"user_id":"u1","x":1})",
           "bearer " + std::string(kToken));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true})"));
  // The request names neither secret nor intents, so the bot gets an empty secret and the default
  // intents. The whole struct is compared, so a new default for mounted bots has to be entered
  // here as well.
  EXPECT_EQ(*f_.services().bots->find("2001"),
            (core::BotConfig{
                "2001", "", false, {"group_and_c2c", "interaction", "public_guild_messages"}}));
  EXPECT_EQ(f_.store().config_get("cloud.owner.2001").value(), "u1");
  auto creds = f_.qq().api->credentials("2001");
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->app_secret, "");
  EXPECT_TRUE(running("2001"));
  EXPECT_EQ(f_.qq().rest->token_requests(), 0u);  // the framework never fetched a token itself

  // A second start while the session runs is refused and keeps the first token.
  auto again = call("/v1/bots/start", R"({"appid":"2001","access_token":"tok-B","user_id":"u9"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body),
            json::parse(R"({"ok":false,"detail":"这个机器人已在本机运行"})"));
  EXPECT_EQ(token_of("2001"), "tok-A");
  EXPECT_EQ(f_.store().config_get("cloud.owner.2001").value(), "u1");

  // A fresh token for the running bot.
  auto fresh =
      call("/v1/bots/token", R"({"appid":"2001","access_token":"tok-C","expires_in":3600})");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(token_of("2001"), "tok-C");
}

TEST_F(ControlTest, StartAfterAFatalEndStartsANewSession) {
  f_.qq().rest->accept("tok-A");
  ASSERT_EQ(call("/v1/bots/start", R"({"appid":"2001","access_token":"tok-A"})").status, 200);
  ASSERT_TRUE(running("2001"));
  // The server side ends the session with a close code that takes the bot to "fatal", not to a
  // reconnect.
  f_.qq().ws->close_all(4914, "offline");
  // The wait is needed before starting again: a start while the session still counts as running is
  // answered 409.
  ASSERT_TRUE(HostFixture::eventually([&] {
    auto s = f_.services().manager->bot_state("2001");
    return s && s->name() == "fatal";
  }));
  // Counted before the second start, so that waiting for `before + 1` proves a new connection was
  // opened and the old session was not just reported as running again.
  int before = f_.qq().ws->connections();
  EXPECT_EQ(call("/v1/bots/start", R"({"appid":"2001","access_token":"tok-A"})").status, 200);
  EXPECT_TRUE(f_.qq().ws->wait_for_connections(before + 1, std::chrono::seconds(10)));
  EXPECT_TRUE(running("2001"));
  // No user_id: the bot has no owner, so no cloud user may see it.
  EXPECT_EQ(f_.store().config_get("cloud.owner.2001").value(), "");
}

TEST_F(ControlTest, StopForgetsTheBotAndItsOwner) {
  f_.qq().rest->accept("tok-A");
  ASSERT_EQ(
      call("/v1/bots/start", R"({"appid":"2001","access_token":"tok-A","user_id":"u1"})").status,
      200);
  ASSERT_TRUE(running("2001"));
  auto r = call("/v1/bots/stop", R"({"appid":"2001"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true})"));
  // Stop has to clear three separate places: the bot registry, the stored owner and the manager's
  // session state.
  EXPECT_FALSE(f_.services().bots->contains("2001"));
  EXPECT_FALSE(f_.store().config_get("cloud.owner.2001").value().has_value());
  EXPECT_FALSE(f_.services().manager->bot_state("2001").has_value());
  // An unknown bot stops without complaint.
  EXPECT_EQ(call("/v1/bots/stop", R"({"appid":"9999"})").status, 200);
}

TEST_F(ControlTest, BodyChecks) {
  struct Case {
    std::string path, body, content_type;
    int status;
    std::string answer;  // JSON, or empty for a plain-text rejection
  };
  const Case cases[] = {
      {"/v1/bots/start", R"({"appid":"  ","access_token":"t"})", "application/json", 400,
       R"({"ok":false,"detail":"缺少 appid 或 access_token"})"},
      {"/v1/bots/token", R"({"appid":"1","access_token":" "})", "application/json", 400,
       R"({"ok":false,"detail":"缺少 appid 或 access_token"})"},
      {"/v1/bots/stop", R"({"appid":" "})", "application/json", 400,
       R"({"ok":false,"detail":"缺少 appid"})"},
      // A bot id is 1 to 20 decimal digits.
      {"/v1/bots/start", R"({"appid":"../../etc/passwd","access_token":"t"})", "application/json",
       400, R"({"ok":false,"detail":"机器人 ID 须为 1 到 20 位十进制数字"})"},
      {"/v1/bots/token", R"({"appid":"12\u00003","access_token":"t"})", "application/json", 400,
       R"({"ok":false,"detail":"机器人 ID 须为 1 到 20 位十进制数字"})"},
      {"/v1/bots/stop", R"({"appid":"123456789012345678901"})", "application/json", 400,
       R"({"ok":false,"detail":"机器人 ID 须为 1 到 20 位十进制数字"})"},
      {"/v1/bots/start", R"({"access_token":"t"})", "application/json", 422, ""},
      {"/v1/bots/start", R"({"appid":5,"access_token":"t"})", "application/json", 422, ""},
      {"/v1/bots/start", R"({"appid":"1","access_token":"t","expires_in":-1})", "application/json",
       422, ""},
      {"/v1/bots/stop", "[]", "application/json", 422, ""},
      {"/v1/bots/stop", "{nope", "application/json", 400, ""},
      {"/v1/bots/stop", R"({"appid":"1"})", "text/plain", 415, ""},
      {"/v1/bots/stop", R"({"appid":"1"})", "", 415, ""},
      {"/v1/panel-key", R"({})", "application/json", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.path, c.body, "default", c.content_type);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // Only answers in the route's own JSON form are compared in full; for the others it is enough
    // that the body is not empty.
    if (!c.answer.empty()) {
      EXPECT_EQ(json::parse(r.body), json::parse(c.answer)) << c.path << " " << c.body;
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
  EXPECT_EQ(call("/v1/other", "{}").status, 404);
  // No method is set, so the client's default applies, and no bearer is sent. The answer is still
  // 405 and not 401, so the method is judged before the token.
  net::Request get;
  get.url = fmt::format("http://127.0.0.1:{}/v1/bots/stop", server_->local_endpoint().port());
  auto client = net::HttpClient::create(f_.io().executor()).value();
  EXPECT_EQ(f_.io().run(client->send(get))->status, 405);
}

// The agent's listing: what runs, behind the same bearer check; GET only.
TEST_F(ControlTest, BotListingAnswersOnlyTheToken) {
  f_.qq().rest->accept("tok-L");
  ASSERT_EQ(call("/v1/bots/start", R"({"appid":"2002","access_token":"tok-L"})").status, 200);
  ASSERT_TRUE(running("2002"));
  // `call` always posts, so the listing needs its own helper that leaves the method at its
  // default.
  auto get = [&](std::string authorization) {
    net::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/bots", server_->local_endpoint().port());
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    auto client = net::HttpClient::create(f_.io().executor()).value();
    return f_.io().run(client->send(std::move(req))).value();
  };
  auto ok = get("Bearer " + std::string(kToken));
  ASSERT_EQ(ok.status, 200) << ok.body;
  bool listed = false;
  // The parsed value is kept in a named variable because the loop walks an array inside it; a
  // temporary could be destroyed before the loop body runs.
  const json::value listing = json::parse(ok.body);
  for (const auto& b : listing.at("bots").as_array()) {
    // The configured bot 1001 may be listed as well, so the loop looks for 2002 alone. `listed`
    // stays false both when the entry is missing and when its state is not "running".
    if (b.at("appid") == "2002") listed = b.at("state") == "running";
  }
  EXPECT_TRUE(listed) << ok.body;
  EXPECT_EQ(get("Bearer wrong").status, 401);
  EXPECT_EQ(get("").status, 401);
  EXPECT_EQ(call("/v1/bots", "{}").status, 405);
}

// A bot the platform mounted and then stopped stays stopped across a restart: its tenant
// cannot give it a secret or transport of their own, a setting they change is not stored,
// and the stop leaves nothing (owner, panel setting) that the next start would run.
class MountedBotTest : public ControlTest {
 protected:
  // Used twice, as the panel key installed in `SetUp` and as the HMAC key in `tenant`; the two
  // must agree for the signed requests to be accepted. Its 32 characters are exactly the minimum
  // the panel key route allows.
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  // The variable is set before the base `SetUp` starts the framework, so start-up already runs
  // with it. The panel key comes after, because the services exist only once the fixture has
  // started.
  void SetUp() override {
    setenv("TALVIK_CLOUD_HOST", "1", 1);
    ControlTest::SetUp();
    f_.services().panel_key->set(std::string(kKey));
  }
  // The environment belongs to the whole process, so the variable is removed again or later tests
  // would run with it too.
  void TearDown() override {
    ControlTest::TearDown();
    unsetenv("TALVIK_CLOUD_HOST");
  }
  // Builds the headers of a signed request by cloud user u1: an HMAC-SHA256 over "u1.", sent as
  // hex. The user must be the one given as `user_id` at start, since the bot is recorded under
  // that owner.
  net::Headers tenant() {
    unsigned char mac[32];
    unsigned int len = 0;
    const std::string msg = "u1.";
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    std::string hex;
    // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the 32 bytes always give
    // 64 characters.
    for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
    return net::Headers{{"x-talvik-cloud-user", "u1"}, {"x-talvik-cloud-sig", hex}};
  }
};

TEST_F(MountedBotTest, StopLeavesNothingThatStartsItAgain) {
  f_.qq().rest->accept("tok-M");
  ASSERT_EQ(
      call("/v1/bots/start", R"({"appid":"2003","access_token":"tok-M","user_id":"u1"})").status,
      200);
  ASSERT_TRUE(running("2003"));

  struct Case {
    const char* body;
    bool ok;
  };
  // The third case mixes a forbidden field with an allowed one and is refused as a whole. The
  // last, with `sandbox` alone, is answered ok, yet the check after the loop shows that no
  // override was stored for it.
  const Case cases[] = {
      {R"({"bot_id":"2003","app_secret":"tenant-secret"})", false},
      {R"({"bot_id":"2003","transport":"webhook"})", false},
      {R"({"bot_id":"2003","app_secret":"s","sandbox":true})", false},
      {R"({"bot_id":"2003","sandbox":true})", true},
  };
  for (const Case& c : cases) {
    auto r = PanelFixture::json_of(f_.post("/api/bots/update", c.body, tenant()));
    EXPECT_EQ(r.at("ok").as_bool(), c.ok) << c.body << ": " << json::serialize(r);
    if (!c.ok) {
      EXPECT_EQ(r.at("detail"), "平台托管的机器人不能修改 app_secret 或 transport") << c.body;
    }
  }
  EXPECT_EQ(f_.services().bots->find("2003")->secret, "") << "the platform's token, no secret";
  EXPECT_FALSE(f_.store().config_get("bot.override.2003").value().has_value());

  // A panel setting an older version left behind goes with the stop, too.
  ASSERT_TRUE(f_.store().config_set("bot.override.2003", R"({"appid":"2003","app_secret":"x"})"));
  ASSERT_EQ(call("/v1/bots/stop", R"({"appid":"2003"})").status, 200);
  EXPECT_FALSE(f_.store().config_get("cloud.owner.2003").value().has_value());
  EXPECT_FALSE(f_.store().config_get("bot.override.2003").value().has_value());
  // Scans every key under "bot." and not just the override checked above, so a leftover for 2003
  // under another name in that prefix fails the test too.
  auto left = f_.store().config_list("bot.");
  ASSERT_TRUE(left);
  for (const auto& [k, v] : *left) EXPECT_EQ(k.find("2003"), std::string::npos) << k;
}

TEST_F(ControlTest, PanelKeyOfAtLeast32Characters) {
  std::string k32(32, 'k');
  // The doubled braces are how fmt writes literal ones. The key is sent with two spaces on each
  // side, and the stored value must be the 32 characters without them.
  auto set = call("/v1/panel-key", fmt::format(R"({{"key":"  {}  "}})", k32));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(f_.services().panel_key->get(), k32);

  // With its two spaces this value is 33 characters long, but only 31 remain after trimming, so
  // the length must be taken after the trim. The key set before has to survive the refusal.
  auto shorter = call("/v1/panel-key", fmt::format(R"({{"key":" {} "}})", std::string(31, 'z')));
  EXPECT_EQ(shorter.status, 400);
  EXPECT_EQ(json::parse(shorter.body), json::parse(R"({"ok":false})"));
  EXPECT_EQ(f_.services().panel_key->get(), k32);
  // Characters, not bytes.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 31 of them make 93 bytes: a byte count
  // would accept the key, a character count refuses it.
  for (int i = 0; i < 31; ++i) wide += "钥";
  EXPECT_EQ(call("/v1/panel-key", fmt::format(R"({{"key":"{}"}})", wide)).status, 400);
}

TEST(ControlStartTest, RefusesWhatItMustNotServe) {
  PanelFixture f;
  f.start();
  struct Case {
    ControlSettings settings;
    std::string error;
  };
  // The first three addresses are well formed but not loopback, and port 0 does not exempt one.
  // "localhost" already fails as syntax, because the address must be a numeric IP with a port. In
  // the last two the address is fine, so the token alone is at fault, and one made of spaces
  // counts as missing.
  const Case cases[] = {
      {{"0.0.0.0:8091", "t"}, "云服务商控制口只能监听回环地址，当前是 0.0.0.0:8091"},
      {{"[::]:8091", "t"}, "云服务商控制口只能监听回环地址，当前是 [::]:8091"},
      {{"192.168.1.5:0", "t"}, "云服务商控制口只能监听回环地址，当前是 192.168.1.5:0"},
      {{"localhost:8091", "t"}, "TALVIK_CONTROL_ADDR 非法: invalid socket address syntax"},
      {{"127.0.0.1:0", "  "}, "云服务商控制口需要 TALVIK_CONTROL_TOKEN"},
      {{"127.0.0.1:0", ""}, "云服务商控制口需要 TALVIK_CONTROL_TOKEN"},
  };
  for (const auto& c : cases) {
    auto r = start_control(f.io().executor(), f.services_ptr(), c.settings);
    ASSERT_FALSE(r.has_value()) << c.settings.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ControlStartTest, TheControlTaskLogsWhyItEnds) {
  PanelFixture f;
  f.start();
  struct Case {
    const char* addr;
    std::string logged;
  };
  const Case cases[] = {
      {"0.0.0.0:8091", "云服务商控制口退出: 云服务商控制口只能监听回环地址，当前是 0.0.0.0:8091"},
      {"nonsense", "TALVIK_CONTROL_ADDR 非法: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by the previous one cannot satisfy this check.
    LogCapture logs;
    // `serve_control` is handed only the services; address and token reach it through the
    // environment, so both are set before the task is spawned. `get()` then blocks until the task
    // has ended, so its log line is there to be checked.
    setenv("TALVIK_CONTROL_ADDR", c.addr, 1);
    setenv("TALVIK_CONTROL_TOKEN", "t", 1);
    // The task ends at once; the rest of the framework (here: the panel) keeps serving.
    boost::asio::co_spawn(f.io().executor(), serve_control(f.services_ptr()),
                          boost::asio::use_future)
        .get();
    EXPECT_TRUE(logs.contains(c.logged)) << c.addr;
    EXPECT_EQ(f.get("/api/overview").status, 200);
  }
  unsetenv("TALVIK_CONTROL_ADDR");
  unsetenv("TALVIK_CONTROL_TOKEN");
}

}  // namespace
}  // namespace talvik::admin::testing
