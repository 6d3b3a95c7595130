// The panel's trust boundaries over real HTTP: in cloud-host mode one tenant never reaches
// another's bots, messages or log lines and no tenant changes what serves the whole node; a
// web page in the operator's browser never drives the panel; the answers carry the headers
// that keep the panel out of other sites' frames and scripts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "admin/panel_api.h"
#include "core/log.h"
#include "host/host.h"
#include "net/testing/raw_socket.h"
#include "panel_fixture.h"
#include "store/store.h"

namespace talvik::admin::testing {
namespace {

namespace json = boost::json;
using host::testing::manifest;

constexpr std::string_view kNotYours = "这不是当前账号的机器人";

struct Raw {
  int status = 0;
  std::string text;  // head and body
  std::string body;
  bool has(std::string_view s) const { return text.find(s) != std::string::npos; }
};

// One request written byte for byte: the HTTP client always writes its own Host.
Raw raw(std::uint16_t port, std::string_view method, std::string_view target,
        std::string_view headers, std::string_view body = {}) {
  net::testing::RawClient c(port);
  c.send(fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     method, target, headers, body.size(), body));
  Raw r;
  c.read_to_close(&r.text);
  if (r.text.size() >= 12) r.status = std::stoi(r.text.substr(9, 3));
  if (auto end = r.text.find("\r\n\r\n"); end != std::string::npos) r.body = r.text.substr(end + 4);
  return r;
}

void push(log::LogHub& hub, std::string_view target, std::string_view message,
          std::vector<log::Field> fields = {}) {
  log::Record r{log::Level::kInfo, 1000, target, message, fields};
  hub.on_record(r);
}

// Cloud-host mode with two tenants: A owns bot 1001, B owns bot 1002. The panel listens on
// loopback without a token, as under the agent's tunnel; the operator case gives the panel a
// token and presents it, which is how the operator is told from the others.
class TenantTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kToken = "panel-tok";

  void SetUp() override {
    setenv("TALVIK_CLOUD_HOST", "1", 1);
    f_.apps().add_app("shared", "bare", manifest("shared", "bare.so"));
    f_.apps().add_app("for-a", "bare", manifest("for-a", "bare.so"));
    f_.config().with_qq = true;
    f_.config().panel.stream_ping = std::chrono::milliseconds(150);
    f_.config().bots = {core::BotConfig{"1001", "", false, {"group_and_c2c"}},
                        core::BotConfig{"1002", "", false, {"group_and_c2c"}}};
    f_.start();
    f_.freeze_clocks();
    ASSERT_TRUE(f_.host().set_binding("for-a", {"1001", "1002"}));
    f_.services().panel_key->set(std::string(kKey));
    ASSERT_TRUE(f_.store().config_set("cloud.owner.1001", "userA"));
    ASSERT_TRUE(f_.store().config_set("cloud.owner.1002", "userB"));
    for (const char* bot : {"1001", "1002"}) {
      store::LogEntry e;
      e.bot_id = bot;
      e.direction = "in";
      e.scene = "group";
      e.target = "G1";
      e.status = "received";
      e.detail = fmt::format("message-of-{}", bot);
      ASSERT_TRUE(f_.store().log_record(e));
    }
  }
  void TearDown() override { unsetenv("TALVIK_CLOUD_HOST"); }

  static std::string sign(std::string_view user) {
    std::string msg = fmt::format("{}.", user);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    std::string hex;
    for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
    return hex;
  }

  enum Who { kA, kB, kUnsigned, kOperator };
  static constexpr const char* kNames[] = {"tenant A", "tenant B", "unsigned", "operator"};

  // The headers of a request from `who`; sets the panel's token for the operator's only.
  net::Headers as(Who who) {
    f_.services().web_token->set(who == kOperator ? std::string(kToken) : std::string());
    net::Headers h;
    if (who == kA) {
      h.add("x-talvik-cloud-user", "userA");
      h.add("x-talvik-cloud-sig", sign("userA"));
    } else if (who == kB) {
      h.add("x-talvik-cloud-user", "userB");
      h.add("x-talvik-cloud-sig", sign("userB"));
    } else if (who == kUnsigned) {
      // A signature that does not verify is no signature.
      h.add("x-talvik-cloud-user", "userA");
      h.add("x-talvik-cloud-sig", std::string(64, '0'));
    } else {
      h.add("X-Panel-Token", std::string(kToken));
    }
    return h;
  }

  // The log stream's records, as far as the first keep-alive comment.
  std::string stream(Who who) {
    std::string h = "Host: 127.0.0.1\r\n";
    for (const auto& field : as(who)) h += fmt::format("{}: {}\r\n", field.name, field.value);
    net::testing::RawClient c(f_.port());
    c.send(fmt::format("GET /api/logs/stream HTTP/1.1\r\n{}\r\n", h));
    return c.read_until(": ping\n\n");
  }

  PanelFixture f_;
};

// Reads: who sees which bot's data. A tenant sees its own bots only; an unsigned request sees
// none; the operator sees the node (apps, counters) but no tenant's bots or messages.
TEST_F(TenantTest, ReadsShowEachTenantItsOwnBotsOnly) {
  using V = std::vector<std::string>;
  struct Read {
    std::string target, list;  // the answer's array of bot entries
  };
  const Read reads[] = {
      {"/api/overview", "bots"},
      {"/api/events/recent", "rows"},
      {"/api/stats", "bots"},
  };
  const V want[] = {V{"1001"}, V{"1002"}, V{}, V{}};  // A, B, unsigned, operator
  for (const auto& r : reads) {
    for (Who who : {kA, kB, kUnsigned, kOperator}) {
      auto res = f_.get(r.target, as(who));
      ASSERT_EQ(res.status, 200) << r.target << " " << kNames[who];
      V ids;
      json::value answer = PanelFixture::json_of(res);
      for (const auto& e : answer.at(r.list).as_array()) {
        ids.emplace_back(e.at("bot_id").as_string());
      }
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, want[who]) << r.target << " " << kNames[who];
      // Message text travels in the event rows only, and only to the bot's owner.
      EXPECT_EQ(res.body.find("message-of-1001") != std::string::npos,
                who == kA && r.list == "rows")
          << r.target << " " << kNames[who];
    }
  }
  // The apps that serve a tenant's bots, bound to its own bots only; the operator sees every
  // binding.
  auto apps_of = [&](Who who) {
    std::vector<std::string> out;
    auto o = PanelFixture::json_of(f_.get("/api/overview", as(who)));
    for (const auto& a : o.at("apps").as_array()) {
      std::string bots;
      for (const auto& b : a.at("bots").as_array()) bots += "," + std::string(b.as_string());
      out.push_back(std::string(a.at("name").as_string()) + bots);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(apps_of(kA), (V{"for-a,1001", "shared"}));
  EXPECT_EQ(apps_of(kB), (V{"for-a,1002", "shared"}));
  EXPECT_EQ(apps_of(kUnsigned), (V{"shared"}));
  EXPECT_EQ(apps_of(kOperator), (V{"for-a,1001,1002", "shared"}));
  // What only the operator sets or may see of an app and of the node: its limits, where it runs
  // and its worker, the node's database size.
  for (Who who : {kA, kB, kUnsigned, kOperator}) {
    auto o = PanelFixture::json_of(f_.get("/api/overview", as(who)));
    for (const auto& a : o.at("apps").as_array()) {
      for (const char* key : {"in_flight", "cpu_percent", "isolation", "worker"}) {
        EXPECT_EQ(a.as_object().contains(key), who == kOperator) << key << " " << kNames[who];
      }
    }
    EXPECT_EQ(o.at("sys").as_object().contains("db_used_bytes"), who == kOperator) << kNames[who];
  }

  // The time series counts the whole node: the operator's only.
  for (Who who : {kA, kB, kUnsigned}) {
    auto s = PanelFixture::json_of(f_.get("/api/stats/series", as(who)));
    EXPECT_TRUE(s.at("buckets").as_array().empty()) << kNames[who];
  }
  EXPECT_FALSE(PanelFixture::json_of(f_.get("/api/stats/series", as(kOperator)))
                   .at("buckets")
                   .as_array()
                   .empty());
}

// Changes: a tenant acts on its own bots only; node-wide changes are the operator's; bots and
// developer mode never change through the panel in cloud-host mode.
TEST_F(TenantTest, EveryRouteHasOneRuleForEachCaller) {
  enum Outcome { kAllowed, kNotYoursAnswer, kForbidden };
  struct Route {
    std::string method, path, body;
    Outcome a, b, unsigned_, op;
  };
  const std::string a_bot = R"({"bot_id":"1001"})";
  const Route routes[] = {
      {"POST", "/api/bots/update", R"({"bot_id":"1001","sandbox":true})", kAllowed, kNotYoursAnswer,
       kNotYoursAnswer, kNotYoursAnswer},
      {"POST", "/api/bots/control", R"({"bot_id":"1001","action":"stop"})", kAllowed,
       kNotYoursAnswer, kNotYoursAnswer, kNotYoursAnswer},
      {"POST", "/api/debug/inject", R"({"bot_id":"1001","event_type":"C2C_MESSAGE_CREATE"})",
       kAllowed, kNotYoursAnswer, kNotYoursAnswer, kNotYoursAnswer},
      {"POST", "/api/bots/create", R"({"bot_id":"1003","app_secret":"s"})", kForbidden, kForbidden,
       kForbidden, kForbidden},
      {"POST", "/api/config/dev-mode", R"({"enabled":true})", kForbidden, kForbidden, kForbidden,
       kForbidden},
      // A call to QQ per request: only for a signed tenant or the operator.
      {"POST", "/api/setup/qq-credential-check", R"({"bot_id":"1","app_secret":"s"})", kAllowed,
       kAllowed, kForbidden, kAllowed},
      {"GET", "/api/apps/ui", "", kForbidden, kForbidden, kForbidden, kAllowed},
      {"GET", "/api/apps/dev/list", "", kForbidden, kForbidden, kForbidden, kAllowed},
      {"POST", "/api/apps/control", R"({"name":"shared","action":"stop"})", kForbidden, kForbidden,
       kForbidden, kAllowed},
      {"POST", "/api/apps/bindings", R"({"name":"shared","bots":["1001"]})", kForbidden, kForbidden,
       kForbidden, kAllowed},
      {"POST", "/api/apps/meta", R"({"name":"shared","nickname":"x"})", kForbidden, kForbidden,
       kForbidden, kAllowed},
      // Where a tenant's app runs is the operator's choice alone.
      {"POST", "/api/apps/isolation", R"({"app":"shared","mode":"inprocess"})", kForbidden,
       kForbidden, kForbidden, kAllowed},
      // So is how many sends it may have in flight.
      {"POST", "/api/apps/isolation", R"({"app":"shared","in_flight":8})", kForbidden, kForbidden,
       kForbidden, kAllowed},
      // And the CPU its worker may use.
      {"POST", "/api/apps/isolation", R"({"app":"shared","cpu_percent":50})", kForbidden,
       kForbidden, kForbidden, kAllowed},
      {"POST", "/api/apps/ui-call", R"({"name":"shared","action":"x"})", kForbidden, kForbidden,
       kForbidden, kAllowed},
      {"POST", "/api/apps/dev/meta", R"({"name":"shared"})", kForbidden, kForbidden, kForbidden,
       kAllowed},
      {"POST", "/api/apps/dev/pack", R"({"name":"shared"})", kForbidden, kForbidden, kForbidden,
       kAllowed},
      {"POST", "/api/apps/dev/remove", R"({"name":"nothing"})", kForbidden, kForbidden, kForbidden,
       kAllowed},
      {"GET", "/api/platform/status", "", kAllowed, kAllowed, kAllowed, kAllowed},
      {"POST", "/api/platform/login", "{}", kForbidden, kForbidden, kForbidden, kAllowed},
      {"POST", "/api/platform/store/install", "{}", kForbidden, kForbidden, kForbidden, kAllowed},
      // Last: A, the last caller of each row, deletes its own bot.
      {"POST", "/api/bots/delete", a_bot, kAllowed, kNotYoursAnswer, kNotYoursAnswer,
       kNotYoursAnswer},
  };
  for (const auto& r : routes) {
    ASSERT_TRUE(route_access(r.method, r.path).has_value()) << r.path;
    for (Who who : {kB, kUnsigned, kOperator, kA}) {
      Outcome want = who == kA ? r.a : who == kB ? r.b : who == kUnsigned ? r.unsigned_ : r.op;
      auto audits = f_.host().audit().recent().size();
      auto res = r.method == "GET" ? f_.get(r.path, as(who)) : f_.post(r.path, r.body, as(who));
      std::string where = r.path + " as " + kNames[who];
      switch (want) {
        case kForbidden:
          if (r.method == "GET") {
            EXPECT_EQ(res.status, 403) << where;
            EXPECT_FALSE(res.body.empty()) << where;
          } else {
            // An action's refusal has the form of every action answer, with the reason.
            ASSERT_EQ(res.status, 200) << where << ": " << res.body;
            std::string_view reason =
                r.path == "/api/bots/create" ? "云服务商机器上的机器人由挂载产生"
                : r.path == "/api/config/dev-mode" ? "云托管模式下不能通过面板切换开发者模式"
                : r.path == "/api/setup/qq-credential-check" ? kSignedInOnly
                                                             : kOperatorOnly;
            EXPECT_EQ(PanelFixture::json_of(res),
                      (boost::json::value{{"ok", false}, {"detail", reason}}))
                << where;
          }
          break;
        case kNotYoursAnswer:
          ASSERT_EQ(res.status, 200) << where << ": " << res.body;
          EXPECT_EQ(std::string_view(PanelFixture::json_of(res).at("detail").as_string()),
                    kNotYours)
              << where;
          break;
        case kAllowed:
          EXPECT_NE(res.status, 403) << where << ": " << res.body;
          if (res.status == 200 && r.method == "POST") {
            // Not refused by the access rule: whatever the handler said, not the rule's reasons.
            EXPECT_EQ(res.body.find("云服务商机器上"), std::string::npos) << where;
          }
          EXPECT_EQ(res.body.find(kNotYours), std::string::npos) << where;
          break;
      }
      if (want != kAllowed) {
        EXPECT_EQ(f_.host().audit().recent().size(), audits) << where << " changed something";
      }
    }
  }
  // Nothing the refusals touched has moved; A's own bot went with A's delete.
  EXPECT_FALSE(f_.services().bots->find("1001").has_value());
  EXPECT_TRUE(f_.services().bots->find("1002").has_value());
  EXPECT_FALSE(f_.services().bots->find("1003").has_value());
  EXPECT_FALSE(f_.store().config_get("fw.dev_mode").value().has_value());
}

// The log stream: a line about a bot goes to its owner only, a line about no bot to the
// operator only. The message text of A's bot never reaches B or an unsigned caller, whatever
// the message itself says.
// The metrics span every tenant's bots and the whole process: the operator's alone; the
// health answers carry nothing of a tenant's and are open to this machine.
TEST_F(TenantTest, MetricsAreTheOperatorsHealthIsAnyLocalCallers) {
  for (Who who : {kA, kB, kUnsigned, kOperator}) {
    SCOPED_TRACE(kNames[who]);
    auto m = f_.get("/metrics", as(who));
    if (who != kOperator) {
      EXPECT_EQ(m.status, 403);
      EXPECT_EQ(m.body.find("1001"), std::string::npos);
    } else {
      EXPECT_EQ(m.status, 200);
      EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(m.body.find("talvik_bot_state{bot=\"1001\""), std::string::npos) << m.body;
      EXPECT_NE(m.body.find("talvik_log_rows_written_total"), std::string::npos);
      EXPECT_NE(m.body.find("process_open_fds"), std::string::npos);
    }
    auto h = f_.get("/healthz", as(who));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");
    auto r = f_.get("/readyz", as(who));
    EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status;
    EXPECT_EQ(r.body.find("1001"), std::string::npos);
  }
  EXPECT_EQ(f_.request("POST", "/healthz", "", as(kOperator)).status, 405);
}

TEST_F(TenantTest, LogStreamFiltersEveryLineByItsBot) {
  auto& hub = f_.log_hub();
  push(hub, "talvik_pipeline",
       R"(EVENT {"t":"GROUP_AT_MESSAGE_CREATE","bot":"1001","id":"e1","summary":"secret-of-A"})");
  push(
      hub, "talvik_pipeline",
      R"(EVENT {"t":"GROUP_AT_MESSAGE_CREATE","bot":"1002","id":"e2","summary":"text-of-B \",\"bot\":\"1001\""})");
  push(hub, "talvik_gateway", "gateway-of-A", {{"bot", "1001"}});
  push(hub, "talvik_host::audit", "audit-of-A",
       {{"actor", "console"}, {"action", "bot.stop"}, {"target", "1001"}});
  push(hub, "talvik", "node-line");

  struct Case {
    Who who;
    std::vector<std::string> sees, misses;
  } cases[] = {
      {kA, {"secret-of-A", "gateway-of-A", "audit-of-A"}, {"text-of-B", "node-line"}},
      {kB, {"text-of-B"}, {"secret-of-A", "gateway-of-A", "audit-of-A", "node-line"}},
      {kUnsigned, {}, {"secret-of-A", "text-of-B", "gateway-of-A", "audit-of-A", "node-line"}},
      {kOperator, {"node-line"}, {"secret-of-A", "text-of-B", "gateway-of-A", "audit-of-A"}},
  };
  for (const auto& c : cases) {
    std::string got = stream(c.who);
    ASSERT_NE(got.find(": ping"), std::string::npos) << kNames[c.who];
    for (const auto& s : c.sees)
      EXPECT_NE(got.find(s), std::string::npos) << kNames[c.who] << " " << s;
    for (const auto& s : c.misses)
      EXPECT_EQ(got.find(s), std::string::npos) << kNames[c.who] << " " << s;
  }

  // Outside cloud-host mode the operator is everyone and sees every line.
  unsetenv("TALVIK_CLOUD_HOST");
  std::string all = stream(kUnsigned);
  for (const char* s : {"secret-of-A", "text-of-B", "gateway-of-A", "node-line"}) {
    EXPECT_NE(all.find(s), std::string::npos) << s;
  }
}

// The browser boundary of a panel without a token, as `make run` and the agent's default
// address serve it.
class BrowserBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override { f_.start(); }

  std::string self() const { return fmt::format("127.0.0.1:{}", f_.port()); }

  PanelFixture f_;
};

TEST_F(BrowserBoundaryTest, ForgedRequestsAreRefusedAndChangeNothing) {
  const std::string self = this->self();
  const std::string port = std::to_string(f_.port());
  struct Case {
    std::string content_type, origin, host;
    int status;
  };
  const Case cases[] = {
      {"text/plain", "", self, 415},
      {"", "", self, 415},
      {"application/x-www-form-urlencoded", "", self, 415},
      {"multipart/form-data; boundary=x", "", self, 415},
      {"text/plain", "https://evil.example", self, 403},
      {"application/json", "https://evil.example", self, 403},
      {"application/json", "null", self, 403},
      {"application/json", "http://127.0.0.1:1", self, 403},      // another port
      {"application/json", "", "attacker.example:" + port, 403},  // DNS rebinding
      {"application/json", "http://attacker.example:" + port, "attacker.example:" + port, 403},
      {"application/json", "", "127.0.0.1.attacker.example", 403},
  };
  for (const std::string path : {"/api/config/dev-mode", "/api/bots/create"}) {
    const std::string body =
        path == "/api/bots/create" ? R"({"bot_id":"555","app_secret":"s"})" : R"({"enabled":true})";
    for (const auto& c : cases) {
      std::string h = fmt::format("Host: {}\r\n", c.host);
      if (!c.content_type.empty()) h += fmt::format("Content-Type: {}\r\n", c.content_type);
      if (!c.origin.empty()) h += fmt::format("Origin: {}\r\n", c.origin);
      Raw r = raw(f_.port(), "POST", path, h, body);
      EXPECT_EQ(r.status, c.status)
          << path << " " << c.content_type << " | " << c.origin << " | " << c.host;
      EXPECT_FALSE(r.body.empty()) << "a refusal says why";
    }
  }
  EXPECT_FALSE(f_.store().config_get("fw.dev_mode").value().has_value());
  EXPECT_FALSE(f_.services().bots->find("555").has_value());

  // The panel's own page still works: same-origin JSON, with or without an Origin.
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  for (const auto& [host, origin] : std::vector<std::pair<std::string, std::string>>{
           {self, "http://" + self},
           {"localhost:" + port, "http://localhost:" + port},
           {"[::1]:" + port, "http://[::1]:" + port},
           {self, ""}}) {
    std::string h = fmt::format("Host: {}\r\n{}", host, json);
    if (!origin.empty()) h += fmt::format("Origin: {}\r\n", origin);
    Raw r = raw(f_.port(), "POST", "/api/config/dev-mode", h, R"({"enabled":true})");
    EXPECT_EQ(r.status, 200) << host << " " << origin << ": " << r.body;
  }
  EXPECT_EQ(f_.store().config_get("fw.dev_mode").value(), "1");
}

TEST_F(BrowserBoundaryTest, ATokenlessPanelAnswersOnlyLoopbackNames) {
  const std::string port = std::to_string(f_.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"[::1]:" + port, 200},
      {"[::1]", 200},
      {"attacker.example:" + port, 403},
      {"attacker.example", 403},
      {"192.168.1.5:" + port, 403},
      {"localhost.attacker.example", 403},
  };
  for (const std::string target :
       {"/api/overview", "/", "/api/logs/stream", "/api/panel/bootstrap"}) {
    for (const auto& c : cases) {
      if (target == "/api/logs/stream" && c.status == 200) continue;  // a stream never ends
      Raw r = raw(f_.port(), "GET", target, fmt::format("Host: {}\r\n", c.host));
      // A build without the front end answers the page with 404; what matters is the 403.
      EXPECT_EQ(r.status == 403, c.status == 403) << target << " " << c.host << " " << r.status;
      if (c.status == 403) {
        EXPECT_EQ(r.body.find("framework_version"), std::string::npos);
      }
    }
  }
}

TEST(PanelTokenBoundaryTest, ATokenPanelWorksBehindAProxyAndRevealsOnlyLocally) {
  PanelFixture f;
  f.config().web_token = "tok";
  f.start();
  const std::string port = std::to_string(f.port());
  // Behind a reverse proxy or on the LAN: any Host, the token decides.
  Raw proxied =
      raw(f.port(), "GET", "/api/overview", "Host: panel.example\r\nX-Panel-Token: tok\r\n");
  EXPECT_EQ(proxied.status, 200);
  Raw lan = raw(f.port(), "POST", "/api/config/dev-mode",
                "Host: 192.168.1.5:8080\r\nOrigin: http://192.168.1.5:8080\r\n"
                "Content-Type: application/json\r\nX-Panel-Token: tok\r\n",
                R"({"enabled":false})");
  EXPECT_EQ(lan.status, 200) << lan.body;
  // A proxy that rewrites Host names the browser's host in X-Forwarded-Host: believed only
  // where the operator says a proxy is in front, since anyone can send the header.
  const struct {
    const char* behind_proxy;
    int status;
  } proxies[] = {{nullptr, 403}, {"0", 403}, {"1", 200}};
  for (const auto& p : proxies) {
    if (p.behind_proxy) {
      setenv("TALVIK_BEHIND_PROXY", p.behind_proxy, 1);
    } else {
      unsetenv("TALVIK_BEHIND_PROXY");
    }
    Raw forwarded =
        raw(f.port(), "POST", "/api/config/dev-mode",
            fmt::format("Host: 127.0.0.1:{}\r\nX-Forwarded-Host: panel.example\r\n"
                        "Origin: https://panel.example\r\nContent-Type: application/json\r\n"
                        "X-Panel-Token: tok\r\n",
                        port),
            R"({"enabled":false})");
    EXPECT_EQ(forwarded.status, p.status)
        << (p.behind_proxy ? p.behind_proxy : "unset") << " " << forwarded.body;
  }
  unsetenv("TALVIK_BEHIND_PROXY");
  // The token does not make a foreign page's request any less foreign.
  Raw foreign = raw(f.port(), "POST", "/api/config/dev-mode",
                    "Host: panel.example\r\nOrigin: https://evil.example\r\n"
                    "Content-Type: application/json\r\nX-Panel-Token: tok\r\n",
                    R"({"enabled":true})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(f.store().config_get("fw.dev_mode").value(), "0");

  // The bootstrap: the token only for a loopback Host (the peer is loopback here). The calls
  // above ended the first-open reveal; start afresh.
  ASSERT_TRUE(f.store().config_delete("panel.token_revealed"));
  f.restart();
  Raw rebound = raw(f.port(), "GET", "/api/panel/bootstrap", "Host: attacker.example\r\n");
  EXPECT_EQ(rebound.status, 200);
  EXPECT_EQ(rebound.body.find(R"("token")"), std::string::npos) << rebound.body;
  // A proxy on this machine forwards from loopback, often with a loopback Host: any header a
  // proxy adds keeps the token hidden.
  const char* via_proxy[] = {
      "X-Forwarded-For: 203.0.113.9\r\n", "x-forwarded-proto: https\r\n",
      "X-Forwarded-Host: localhost\r\n",  "Forwarded: for=203.0.113.9\r\n",
      "X-Real-IP: 203.0.113.9\r\n",       "Via: 1.1 nginx\r\n",
  };
  for (const char* header : via_proxy) {
    Raw proxied_boot = raw(f.port(), "GET", "/api/panel/bootstrap",
                           fmt::format("Host: localhost:{}\r\n{}", port, header));
    EXPECT_EQ(proxied_boot.status, 200) << header;
    EXPECT_EQ(proxied_boot.body.find(R"("token")"), std::string::npos) << header;
  }
  Raw local =
      raw(f.port(), "GET", "/api/panel/bootstrap", fmt::format("Host: localhost:{}\r\n", port));
  EXPECT_NE(local.body.find(R"("token":"tok")"), std::string::npos) << local.body;
}

// Headers on every kind of answer: no framing by other sites, no sniffing, and a cookie that
// scripts cannot read and other sites' requests do not carry.
TEST(PanelHeadersTest, EveryAnswerRefusesFramingAndSniffing) {
  PanelFixture f;
  f.config().web_token = "tok";
  f.start();
  const std::vector<net::Response> answers = {
      f.get("/"),                                          // the page
      f.get("/api/overview", {{"X-Panel-Token", "tok"}}),  // JSON
      f.get("/api/overview"),                              // 401 plain text
      f.get("/api/nothing", {{"X-Panel-Token", "tok"}}),   // 400 plain text with the path
      f.post("/api/config/dev-mode", "{}",
             {{"X-Panel-Token", "tok"}, {"Content-Type", "text/plain"}}),
  };
  for (const auto& r : answers) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.status;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << r.status;
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << r.status;
  }

  auto login = f.get("/?token=tok");
  EXPECT_EQ(login.header("Set-Cookie"),
            "talvik_panel=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  // Scripts cannot clear an HttpOnly cookie: the server does on logout.
  auto out = f.post("/api/panel/logout", "{}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("Set-Cookie"),
            "talvik_panel=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace talvik::admin::testing
