// The panel server over real HTTP: the token and its four sources, the cookie, the bootstrap
// reveal, the front-end table, the image proxy, the log stream and the bad-input answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <thread>

#include "net/testing/raw_socket.h"
#include <sqlite3.h>
#include "panel_fixture.h"
#include "platform/stub_server.h"
#include "store/store.h"

namespace talvik::admin::testing {
namespace {

namespace json = boost::json;

// The '+', '/' and '=' change under percent-encoding, so a source that skips decoding, or reads
// '+' as a space, fails the match. encoded_token() spells out the same value by hand: change both
// together.
constexpr std::string_view kToken = "s3cret+token/with=chars";
constexpr std::string_view kUnauthorized = "未授权：缺少或错误的访问令牌";

// Written out rather than computed, so the tests don't lean on the code they check: '+' is %2B,
// '/' is %2F, '=' is %3D. It is both what the tests send in queries and cookies and what they
// expect back in Set-Cookie.
std::string encoded_token() { return "s3cret%2Btoken%2Fwith%3Dchars"; }

// A front-end table of our own, in place of the built panel.
const frontend::EmbeddedFile* fake_table(std::string_view path) {
  // The arrays are static because the function returns pointers into them that the server uses
  // after the call. The entries take sizeof minus 1 to leave out the terminating NUL:
  // "console.log(1)" is an array of 15 and a body of 14 bytes.
  static const unsigned char index[] = "<!doctype html><title>panel</title>";
  static const unsigned char script[] = "console.log(1)";
  static const frontend::EmbeddedFile files[] = {
      {"/index.html", "text/html; charset=utf-8", "aa", {index, sizeof index - 1}},
      {"/assets/app-1234.js", "text/javascript; charset=utf-8", "bb", {script, sizeof script - 1}},
  };
  // The slash is dropped here and from each entry's path in the loop, so "/index.html" and
  // "index.html" find the same file. An unknown path gives null; falling back to the page is left
  // to the server.
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const auto& f : files) {
    if (f.path.substr(1) == path) return &f;
  }
  return nullptr;
}

TEST(PanelServerTest, WithoutTokenEverythingIsOpen) {
  PanelFixture f;
  f.start();
  auto overview = f.get("/api/overview");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(PanelFixture::json_of(overview).at("framework_version"), "1.0.4");
  auto boot = f.get("/api/panel/bootstrap");
  EXPECT_EQ(boot.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(PanelFixture::json_of(boot), json::parse(R"({"needs_token":false})"));
  // A token that is only white space is no token.
  f.services().web_token->set("  \t");
  EXPECT_EQ(f.get("/api/overview").status, 200);
}

TEST(PanelServerTest, TokenFromAnyOfItsFourSources) {
  PanelFixture f;
  f.config().web_token = std::string(kToken);
  f.config().panel.find_file = fake_table;
  f.start();
  const std::string t(kToken);
  struct Case {
    const char* name;
    std::string target;
    net::Headers headers;
    int status;
  };
  // Each row sends its own credentials and nothing carries over. The row with spaces around the
  // cookie name sends the token raw: it passes if the name is cut at the first '=' and trimmed,
  // and the later '=' and the '+' stay part of the value. The wrong-source row shows that a bad
  // query and header token don't veto a good Bearer one. The suffix and prefix rows rule out a
  // match on part of the token.
  const Case cases[] = {
      {"X-Panel-Token", "/api/overview", {{"X-Panel-Token", t}}, 200},
      {"Bearer", "/api/overview", {{"Authorization", "Bearer " + t}}, 200},
      {"bearer", "/api/overview", {{"Authorization", "bearer " + t}}, 200},
      {"query, percent-encoded", "/api/overview?token=" + encoded_token(), {}, 200},
      {"cookie among others",
       "/api/overview",
       {{"Cookie", "a=1; talvik_panel=" + encoded_token() + "; b=2"}},
       200},
      {"cookie name with spaces", "/api/overview", {{"Cookie", " talvik_panel =" + t}}, 200},
      {"one right source among wrong ones",
       "/api/overview?token=nope",
       {{"X-Panel-Token", "nope"}, {"Authorization", "Bearer " + t}},
       200},
      {"no credentials", "/api/overview", {}, 401},
      {"BEARER is not the scheme word", "/api/overview", {{"Authorization", "BEARER " + t}}, 401},
      {"bare token in Authorization", "/api/overview", {{"Authorization", t}}, 401},
      {"token with a suffix", "/api/overview", {{"X-Panel-Token", t + "x"}}, 401},
      {"token prefix", "/api/overview", {{"X-Panel-Token", t.substr(0, 5)}}, 401},
      {"other cookie", "/api/overview", {{"Cookie", "talvik_panelx=" + t}}, 401},
      {"the log stream is protected too", "/api/logs/stream", {}, 401},
      {"unknown API paths are protected", "/api/nothing", {}, 401},
      {"the bootstrap is open", "/api/panel/bootstrap", {}, 200},
      {"the front end is open", "/", {}, 200},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A refusal has the same body whatever was wrong with the credentials, and the same for known,
    // unknown and streaming routes.
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized) << c.name;
    }
  }
  // POST routes take the same check.
  EXPECT_EQ(f.post("/api/config/dev-mode", R"({"enabled":true})").status, 401);
  // The outer value() unwraps the store's result, the inner has_value() asks whether the key was
  // written. Still absent means the 401 came before the handler touched the store.
  EXPECT_FALSE(f.store().config_get("fw.dev_mode").value().has_value());
}

// Every top-level route asks who before how: without the token a wrong method is 401 like a
// right one, so a caller without the token learns nothing about a route; with it, the wrong
// method is 405 and names the one allowed. Health probes from this machine need no token.
TEST(PanelServerTest, EveryTopLevelRouteChecksTheCallerBeforeTheMethod) {
  PanelFixture f;
  f.config().web_token = std::string(kToken);
  f.config().panel.find_file = fake_table;
  f.start();
  const net::Headers with_token = {{"X-Panel-Token", std::string(kToken)}};
  struct Case {
    const char* method;
    const char* target;
    int without_token;
    int with_token;
    std::string_view allow;  // of the 405
  };
  // The open routes, such as the probes and the front end, answer 405 with or without a token. An
  // empty allow marks the row that ends in 400, where the header isn't compared.
  const Case cases[] = {
      {"DELETE", "/api/logs/stream", 401, 405, "GET"},
      {"DELETE", "/api/events/stream", 401, 405, "GET"},
      {"DELETE", "/metrics", 401, 405, "GET"},
      {"DELETE", "/api/media/images/a/b.png", 401, 405, "GET"},
      {"DELETE", "/healthz", 405, 405, "GET"},
      {"DELETE", "/readyz", 405, 405, "GET"},
      {"GET", "/api/panel/logout", 405, 405, "POST"},
      {"DELETE", "/api/overview", 401, 400, ""},  // the API's own table: an unknown route
      {"DELETE", "/", 405, 405, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // The token goes in a header for each request, so the anonymous call has no credentials left
    // over from the row before.
    auto anonymous = f.request(c.method, c.target, "");
    EXPECT_EQ(anonymous.status, c.without_token) << anonymous.body;
    if (c.without_token == 401) EXPECT_EQ(anonymous.body, kUnauthorized);
    auto known = f.request(c.method, c.target, "", with_token);
    EXPECT_EQ(known.status, c.with_token) << known.body;
    if (c.with_token == 405) EXPECT_EQ(known.header("allow"), c.allow);
  }
}

TEST(PanelServerTest, TokenLinkSetsTheThirtyDayCookie) {
  PanelFixture f;
  f.config().web_token = std::string(kToken);
  f.start();
  // The link opens a page, not an API route. Just the cookie header is looked at, since this
  // fixture sets no front-end table of its own.
  auto first = f.get("/?token=" + encoded_token());
  std::string cookie(first.header("set-cookie"));
  // The whole header is compared, so a lost attribute fails the test. 2592000 seconds is 30 * 24 *
  // 3600, thirty days. The value is stored percent-encoded, and the cookie source decodes it
  // again.
  EXPECT_EQ(cookie, "talvik_panel=" + encoded_token() +
                        "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  // The cookie alone is then enough, and carries no new cookie.
  auto next = f.get("/api/overview", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  // The request sent back just the part before the first ';', the name and value, as a browser
  // does; the attributes are for the browser alone.
  EXPECT_EQ(next.status, 200);
  EXPECT_FALSE(next.headers.contains("set-cookie"));
  // A wrong token in the query sets nothing, even where no token is needed.
  EXPECT_FALSE(f.get("/?token=wrong").headers.contains("set-cookie"));
}

TEST(PanelServerTest, BootstrapRevealsTheTokenOnceAndRemembersIt) {
  PanelFixture f;
  f.config().web_token = std::string(kToken);
  f.start();
  // Reading the bootstrap hands out the token but does not itself use up the reveal: the POST
  // below still finds "revealed" false. The first call accepted with the token is what ends it.
  auto reveal = PanelFixture::json_of(f.get("/api/panel/bootstrap"));
  EXPECT_EQ(reveal, (json::value{{"needs_token", true}, {"revealed", false}, {"token", kToken}}));
  // Refused calls reveal nothing yet.
  EXPECT_EQ(f.get("/api/overview").status, 401);
  // Neither the GET above, the refused call nor this POST counts as a reveal, so a browser that
  // fetched the token but never used it can ask again.
  EXPECT_EQ(PanelFixture::json_of(f.post("/api/panel/bootstrap", "")).at("revealed"), false);

  EXPECT_EQ(f.get("/api/overview", {{"X-Panel-Token", std::string(kToken)}}).status, 200);
  // The comparison is on the whole object, so it also proves that the "token" member is gone, not
  // just that the flag changed.
  json::value hidden{{"needs_token", true}, {"revealed", true}};
  EXPECT_EQ(PanelFixture::json_of(f.get("/api/panel/bootstrap")), hidden);
  // The flag lives in the store, not just in memory, which is what lets it outlast the restart
  // below.
  EXPECT_EQ(f.store().config_get("panel.token_revealed").value(), "1");

  // After a restart over the same data folder it stays hidden.
  f.restart();
  EXPECT_EQ(PanelFixture::json_of(f.get("/api/panel/bootstrap")), hidden);
}

TEST(PanelServerTest, FrontEndFromTheTableWithPageFallback) {
  PanelFixture f;
  f.config().panel.find_file = fake_table;
  f.start();
  struct Case {
    std::string target;
    std::string_view type;
    std::string_view body;
  };
  // Paths that are not in the table get the index page with status 200, so that links into the
  // panel's own pages load. That holds for a missing script too: "/assets/missing.js" comes back
  // as HTML, not as a 404.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
      {"/assets/app-1234.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/bots", "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
      {"/assets/missing.js", "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
      {"/assets/../index.html", "text/html; charset=utf-8", "<!doctype html><title>panel</title>"},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Backslashes count as slashes (the client would not send one; a raw request does).
  net::testing::RawClient raw(f.port());
  // The doubled backslash is C++ escaping; one goes over the wire. "Connection: close" makes the
  // server end the connection, which read_to_close waits for.
  raw.send("GET /assets\\app-1234.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string got;
  raw.read_to_close(&got);
  EXPECT_NE(got.find("text/javascript; charset=utf-8"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("console.log(1)")) << got;

  auto asset = f.get("/assets/app-1234.js");
  // The tag is taken from a real answer rather than written here, so the test holds however the
  // server formats it. Sending it back unchanged must give 304.
  EXPECT_EQ(
      f.get("/assets/app-1234.js", {{"If-None-Match", std::string(asset.header("etag"))}}).status,
      304);
  // The page fallback is not for other methods: a POST to a path that a GET would answer with the
  // page is refused.
  EXPECT_EQ(f.request("POST", "/bots", "").status, 405);
}

TEST(PanelServerTest, FrontEndNotEmbedded) {
  PanelFixture f;
  // With nothing found even for the index page, the fallback has nothing to serve, and the answer
  // is a 404 that says the front end must be built first.
  f.config().panel.find_file = [](std::string_view) -> const frontend::EmbeddedFile* {
    return nullptr;
  };
  f.start();
  auto r = f.get("/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "前端资源未内嵌（请先构建 frontend）");
}

TEST(PanelServerTest, BadInputGetsAReason) {
  PanelFixture f;
  // Lowered so that a small body can go over it: the last row sends 5000 bytes against 4096 and
  // expects 413.
  f.config().panel.body_limit = 4096;
  f.start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // Unknown routes name the method and path just as sent: a trailing slash is not dropped, and a
  // known path with the wrong method counts as unknown. An empty text means the wording is not
  // pinned, though a 400 must still give some reason. The dev-mode rows cover broken JSON, JSON
  // that is not an object, and a member of the wrong type.
  const Case cases[] = {
      {"GET", "/api/overview/", "", 400, "未知接口: GET /api/overview/"},
      {"PUT", "/api/overview", "", 400, "未知接口: PUT /api/overview"},
      {"POST", "/api/overview", "", 400, "未知接口: POST /api/overview"},
      {"GET", "/api/bots/create", "", 400, "未知接口: GET /api/bots/create"},
      {"POST", "/api/config/dev-mode", "{not json", 400, ""},
      {"POST", "/api/config/dev-mode", "[1,2]", 400, ""},
      {"POST", "/api/config/dev-mode", R"({"enabled":"yes"})", 400, ""},
      {"POST", "/api/config/dev-mode", std::string(5000, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    auto r = f.request(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 20);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
    if (c.status == 400) {
      EXPECT_FALSE(r.body.empty()) << c.body;
    }
  }
  // Asked before the bodiless POST below, which is accepted: at this point, whatever was written
  // would have come from a refused request.
  EXPECT_FALSE(f.store().config_get("fw.dev_mode").value().has_value());
  // A POST without a body reads as "{}".
  auto empty = PanelFixture::json_of(f.post("/api/config/dev-mode", ""));
  // The empty object has no "enabled" member, and that is not an error here: the call succeeds and
  // dev mode is not pending.
  EXPECT_EQ(empty.at("ok"), true);
  EXPECT_EQ(empty.at("dev_mode_pending"), false);
}

// Runs the panel with a stub in place of the image platform. The stub records the requests it
// gets, so the tests can tell an answer fetched from the platform from one refused or remembered
// by the panel.
class ImageProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = fakes::StubServer::start(f_.io().executor(), [](const net::ServerRequest& r) {
                  if (r.path == "/api/v1/images/store/a-1.png") {
                    net::ServerResponse ok;
                    ok.headers.set("Content-Type", "image/webp");
                    ok.body = "IMAGEBYTES";
                    return ok;
                  }
                  if (r.path == "/api/v1/images/plain.png") {
                    net::ServerResponse ok;
                    ok.body = "PLAIN";
                    return ok;
                  }
                  return net::ServerResponse::text(404, "no");
                }).value();
    // Set before the panel starts, so the stub's address is in place whenever the proxy looks for
    // it. The extra slash at the end checks the joining of the URL: the stub compares whole paths,
    // so "//api/v1/images/plain.png" would get its 404.
    setenv("TALVIK_PLATFORM_ENDPOINT", (platform_->base_url() + "/").c_str(), 1);
    f_.config().web_token = "tok";
    f_.start();
  }
  const net::Headers kTok{{"X-Panel-Token", "tok"}};
  // The environment belongs to the whole process; left set, it would point later tests at a stub
  // that is gone.
  void TearDown() override { unsetenv("TALVIK_PLATFORM_ENDPOINT"); }

  // Declared before the stub, which runs on this fixture's executor: members are destroyed in
  // reverse order, so the stub goes first.
  PanelFixture f_;
  std::unique_ptr<fakes::StubServer> platform_;
};

TEST_F(ImageProxyTest, ServesPlatformImagesBehindAStrictPathCheck) {
  // Extra slashes at either end are dropped, and the stub sees "store/a-1.png" under its image
  // path. A double slash inside the path is refused below.
  auto r = f_.get("/api/media/images//store/a-1.png/", kTok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "IMAGEBYTES");
  EXPECT_EQ(r.header("content-type"), "image/webp");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  auto plain = f_.get("/api/media/images/plain.png", kTok);
  EXPECT_EQ(plain.body, "PLAIN");

  // Encoded forms are refused like plain ones: "..%2Fadmin" is "../admin", "%2e%2e" is "..", "%3F"
  // is '?', and "%00" is a NUL byte. An empty path and a lone "." segment are refused too.
  const char* refused[] = {
      "/api/media/images/",          "/api/media/images/..%2Fadmin", "/api/media/images/a/../b.png",
      "/api/media/images/%2e%2e/x",  "/api/media/images/a//b.png",   "/api/media/images/a%3Fb.png",
      "/api/media/images/a%20b.png", "/api/media/images/a%00.png",   "/api/media/images/./a.png",
  };
  for (const char* target : refused) {
    auto bad = f_.get(target, kTok);
    EXPECT_EQ(bad.status, 400) << target;
    EXPECT_EQ(bad.body, "图片路径不合法") << target;
  }
  // Only the two good requests reached the platform.
  EXPECT_EQ(platform_->requests().size(), 2u);
}

// The proxy makes an outbound call per miss: it answers only callers with the panel's token,
// keeps what the platform answered for a while, and logs its failures once a second at most.
TEST_F(ImageProxyTest, OnlyForTheTokenKeptAndQuietlyLogged) {
  LogCapture logs;
  const struct {
    const char* name;
    net::Headers headers;
  } anonymous[] = {{"no token", {}}, {"a wrong token", {{"X-Panel-Token", "nope"}}}};
  for (const auto& c : anonymous) {
    EXPECT_EQ(f_.get("/api/media/images/store/a-1.png", c.headers).status, 401) << c.name;
  }
  EXPECT_EQ(platform_->requests().size(), 0u);

  // Six panel requests make two platform calls. The stub's 404 reaches the caller as 502, and it
  // is remembered just as the image is.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f_.get("/api/media/images/store/a-1.png", kTok).body, "IMAGEBYTES");
    EXPECT_EQ(f_.get("/api/media/images/none.png", kTok).status, 502);
  }
  // One call each: the image and the refusal are both remembered.
  EXPECT_EQ(platform_->requests().size(), 2u);

  // A new name each time, so no remembered answer can serve it: each request goes out and fails,
  // which is what puts the log limit to work.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(f_.get(fmt::format("/api/media/images/missing-{}.png", i), kTok).status, 502);
  }
  std::size_t lines = 0;
  // The comparison adds 0 or 1, and matches the whole message. The none.png failure above counts
  // too, as the capture began before it.
  for (const auto& m : logs.messages()) lines += m == "图片 HTTP 404";
  // 21 failures: a line for the first, then at most one a second.
  EXPECT_GE(lines, 1u);
  // Two rather than one, because the run may cross into the next second.
  EXPECT_LE(lines, 2u);
}

TEST_F(ImageProxyTest, UpstreamFailuresAre502) {
  LogCapture logs;
  auto missing = f_.get("/api/media/images/none.png", kTok);
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "图标暂时取不到");
  EXPECT_TRUE(logs.contains("图片 HTTP 404"));

  // The request after this asks for an image not fetched before in this test; a remembered one
  // could be answered without the platform.
  platform_.reset();  // nothing listens there any more
  auto down = f_.get("/api/media/images/plain.png", kTok);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "图标暂时取不到");
  bool logged = false;
  // Just the start is compared, since the rest of the message depends on the connection error. The
  // caller sees the same text for both kinds of failure; the log tells them apart.
  for (const auto& m : logs.messages()) logged |= m.starts_with("无法连接平台服务: ");
  EXPECT_TRUE(logged);
}

// Pushes one record through the hub as the framework's logging would.
void push_log(log::LogHub& hub, std::string_view message) {
  log::Record r{log::Level::kInfo, 1000, "talvik_test", message, {}};
  hub.on_record(r);
}

TEST(LogStreamTest, ReplaysAfterLastEventIdThenFollowsAndPings) {
  PanelFixture f;
  f.config().web_token = "tok";
  // Short, so that the wait for a ping at the end of the test takes a fraction of a second.
  f.config().panel.stream_ping = std::chrono::milliseconds(200);
  f.start();
  for (int i = 1; i <= 45; ++i) push_log(f.log_hub(), fmt::format("line {}", i));

  net::testing::RawClient client(f.port());
  client.send("GET /api/logs/stream?token=tok HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 41\r\n\r\n");
  std::string got = client.read_until("line 45");
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(got.find("id: 41\n"), std::string::npos);
  EXPECT_EQ(got.find("line 41\""), std::string::npos);
  for (int i = 42; i <= 45; ++i) {
    // In the format string "{{" stands for one brace: for 42 the text is "id: 42", a line break,
    // then "data: {" and "id":42. The id is in the event's own field and in its JSON, and the two
    // must agree.
    EXPECT_NE(got.find(fmt::format("id: {}\ndata: {{\"id\":{},", i, i)), std::string::npos) << i;
  }
  EXPECT_NE(got.find("\"level\":\"INFO\""), std::string::npos);
  EXPECT_NE(got.find("\"source\":\"talvik_test\""), std::string::npos);

  push_log(f.log_hub(), "live one");
  // The live record goes on from the replayed ones with id 46, with no gap or repeat where replay
  // ends and following begins.
  EXPECT_NE(client.read_until("live one").find("id: 46\n"), std::string::npos);
  EXPECT_NE(client.read_until(": ping\n\n").find(": ping"), std::string::npos);
}

TEST(LogStreamTest, UnparsableLastEventIdStartsFromTheBuffer) {
  PanelFixture f;
  f.start();
  push_log(f.log_hub(), "first");
  net::testing::RawClient client(f.port());
  client.send("GET /api/logs/stream HTTP/1.1\r\nHost: localhost\r\nLast-Event-ID: abc\r\n\r\n");
  // A header that is no number doesn't fail the request; the replay begins with the oldest record
  // held, here id 1.
  EXPECT_NE(client.read_until("first").find("id: 1\n"), std::string::npos);
}

}  // namespace
}  // namespace talvik::admin::testing

namespace talvik::admin::testing {
namespace {

TEST(PanelLinksTest, LoggedAtStartForEachSetting) {
  struct Case {
    const char* name;
    const char* lan;
    const char* public_host;
    const char* public_url;
    std::string token;
    bool loopback_only;
    std::vector<std::string> lines;
    std::vector<std::string> never;  // no logged message holds these
  };
  // The token "a b" has a space so that its raw form and its encoded form "a%20b" can both be
  // searched for. The last row's token "t" would turn up in ordinary words, so that row looks for
  // "token=" alone. The public URL row has a blank in front, which must not end up in the link,
  // and sets a public host as well, which the URL overrides.
  const Case cases[] = {
      {"nothing set, no token",
       nullptr,
       nullptr,
       nullptr,
       "",
       false,
       {"本机面板: http://127.0.0.1:8080/",
        "内网面板: http://<局域网IP>:8080/  （设置环境变量 TALVIK_LAN_HOST=本机局域网 IP "
        "后日志打印完整链接）",
        "外网面板: 设置 TALVIK_PUBLIC_HOST 或 TALVIK_PUBLIC_URL 后日志会打印完整链接"},
       {"-e TALVIK_LAN_HOST"}},
      {"on loopback alone: no network address to advertise",
       "192.168.1.9",
       nullptr,
       nullptr,
       "",
       true,
       {"本机面板: http://127.0.0.1:8080/"},
       {"内网面板", "外网面板"}},
      {"hosts and a token: the links, never the token",
       "192.168.1.9",
       "example.org",
       nullptr,
       "a b",
       false,
       {"本机面板: http://127.0.0.1:8080/", "内网面板: http://192.168.1.9:8080/",
        "外网面板: http://example.org:8080/",
        "访问令牌: 已设置（日志中不记录；见 --web-token-file、TALVIK_WEB_TOKEN 或其来源；"
        "本机浏览器首次打开面板时自动填入）"},
       {"a b", "token="}},
      {"public URL wins",
       nullptr,
       "example.org",
       " https://p.example/panel/ ",
       "a b",
       false,
       {"外网面板: https://p.example/panel"},
       {"a%20b", "token="}},
      {"public URL with a query",
       nullptr,
       nullptr,
       "https://p.example/x?lang=zh",
       "t",
       false,
       {"外网面板: https://p.example/x?lang=zh"},
       {"token="}},
  };
  // Null removes the variable instead of setting it empty, so a row doesn't inherit a host from
  // the row before or from the shell that runs the tests.
  auto set = [](const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("TALVIK_LAN_HOST", c.lan);
    set("TALVIK_PUBLIC_HOST", c.public_host);
    set("TALVIK_PUBLIC_URL", c.public_url);
    // A new capture for each row: messages from an earlier row would otherwise satisfy its lines
    // or trip its forbidden words.
    LogCapture logs;
    log_panel_links(8080, c.token, c.loopback_only);
    for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line)) << c.name << ": " << line;
    for (const auto& m : logs.messages()) {
      for (const auto& n : c.never) EXPECT_EQ(m.find(n), std::string::npos) << c.name << ": " << m;
    }
    if (c.token.empty()) {
      for (const auto& m : logs.messages()) EXPECT_FALSE(m.starts_with("访问令牌")) << c.name;
    }
  }
  // Cleared for the tests that run later in the same process.
  for (const char* n : {"TALVIK_LAN_HOST", "TALVIK_PUBLIC_HOST", "TALVIK_PUBLIC_URL"}) unsetenv(n);
}

TEST(PanelLinksTest, StartWarnsOnLoopbackAndAnnouncesThePanel) {
  PanelFixture f;
  f.start();
  // Begun after the fixture's own start, so the messages below come from the start_panel call.
  LogCapture logs;
  // Port 0 lets the system pick a free port; the expected link below is built from the port it
  // really got.
  auto server = start_panel(f.io().executor(), f.services_ptr(),
                            {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(logs.contains(
      "仅监听回环地址；如需局域网/公网访问请显式指定 --web 0.0.0.0:端口 并配置 --web-token"));
  EXPECT_TRUE(logs.contains("Web 管理面已启动"));
  EXPECT_TRUE(logs.contains(
      fmt::format("本机面板: http://127.0.0.1:{}/", (*server)->local_endpoint().port())));
  // A taken address is the error that ends the framework.
  auto taken = start_panel(f.io().executor(), f.services_ptr(), (*server)->local_endpoint());
  // The first server still holds that address and port, so the second start comes back with an
  // error instead of a server.
  EXPECT_FALSE(taken.has_value());
  (*server)->stop();
}

// Store calls never run on the threads that serve sockets: with another process holding the
// database's write lock, more panel writes than the server has threads wait for it, and the
// static page is still answered meanwhile. (Run on the socket threads, the writes would hold
// every one of them for the store's busy timeout.)
TEST(PanelServerTest, PageAnswersWhileStoreWritesWaitForTheLock) {
  PanelFixture f;
  f.config().panel.find_file = fake_table;
  f.start();
  // The first panel call of a run records the token's reveal on the store; done before the lock.
  ASSERT_EQ(f.get("/api/overview").status, 200);
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((f.apps().data_dir() / "talvik.db").c_str(), &lock), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without having to write anything. This separate
  // connection plays the other process.
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Three times the two server threads: if writes ran on those threads, two would be enough to
  // block both, and the page would have no thread left.
  constexpr int kWrites = 6;  // the fixture's server runs on two threads
  std::atomic<int> sent{0}, answered{0};
  std::vector<std::string> answers(kWrites);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWrites; ++i) {
    // The index is copied because the loop moves on while the thread runs. Each thread writes its
    // own slot of a vector that was sized beforehand, and the slots are read after the join, so
    // they need no lock.
    writers.emplace_back([&, i] {
      net::testing::RawClient c(f.port(), 30000);
      c.send(
          "POST /api/config/dev-mode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n"
          "\r\n{\"enabled\":true}");
      // Counted once the request is sent, so the page is asked for after all six writes are on
      // their way.
      ++sent;
      answers[i] = c.read_until("\"ok\"");
      ++answered;
    });
  }
  while (sent.load() < kWrites) std::this_thread::yield();
  net::testing::RawClient page(f.port(), 30000);
  page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The page request doesn't ask for the connection to be closed, so this reads up to the end of
  // the expected page rather than waiting for a close.
  const std::string got = page.read_until("</title>");
  // Taken before the COMMIT: once the lock is free the writes finish, and the count would no
  // longer show whether the page had waited for them.
  const int writes_done = answered.load();
  ASSERT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  // Joined after the lock is released, since the threads are waiting for answers that the lock
  // holds back.
  for (auto& w : writers) w.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(writes_done, 0) << "the page waited for the store";
  for (const auto& a : answers) EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
}

// QQ's callback route refuses a body over its own 1 MiB from the head alone, on the listener
// that otherwise takes the panel's 4 MiB: nothing past the head is waited for or buffered.
TEST(PanelServerTest, WebhookBodyRefusedFromTheHead) {
  PanelFixture f;
  f.start();
  auto server = start_panel(f.io().executor(), f.services_ptr(),
                            {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  const unsigned short port = (*server)->local_endpoint().port();
  // The limit applies to the bare route and to the one with a further path segment.
  for (const char* path : {"/webhook/qq", "/webhook/qq/102005"}) {
    SCOPED_TRACE(path);
    net::testing::RawClient raw(port);
    // Promises 1048577 bytes, one over 1 MiB, and sends none of them. A server that waited for the
    // body before judging its size would give no answer here.
    raw.send(
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n",
                    path, 1024 * 1024 + 1));
    std::string got;
    // True means the server closed the connection after refusing, rather than leaving it open for
    // a body that won't come.
    EXPECT_TRUE(raw.read_to_close(&got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  }
  // A panel route on the same listener still reads a body of 2 MiB (and answers it).
  net::testing::RawClient panel(port);
  // 2097152 spaces: over the webhook's limit and under the panel's. The body holds no JSON value,
  // so the test leaves the status open and asks just that it is not the size refusal.
  panel.send(
      fmt::format("POST /api/bots/create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  2 * 1024 * 1024, std::string(2 * 1024 * 1024, ' ')));
  std::string got;
  EXPECT_TRUE(panel.read_to_close(&got));
  EXPECT_FALSE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 200);
  // Needed beside the check above, which an empty reply would pass too.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << got.substr(0, 200);
  (*server)->stop();
}

}  // namespace
}  // namespace talvik::admin::testing
