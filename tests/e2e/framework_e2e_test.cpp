// The `talvik` program as its users meet it: started as a child process with a configuration
// file, QQ played by fakes on loopback, an app installed as a signed package, the control API
// driven over HTTP, and stopped with SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "core/version.h"
#include "store/store.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;

constexpr const char* kControlToken = "control-token-0123456789abcdef";

class FrameworkE2e : public ::testing::Test {
 protected:
  TempDir dir_{"framework"};
  QqWorld world_;
  Http http_;
};

// The whole road with the real program: a signed app from the apps folder, a configured bot
// on the gateway, a group @-message answered through the app; then the control API hands the
// framework a second bot with a token the platform obtained, and takes it back.
TEST_F(FrameworkE2e, AnswersGroupMessageThroughSignedAppAndRunsControlledBots) {
  world_.add_bot("1001001", "secret1");
  world_.accept_group_messages("G1");
  Signer signer;
  const fs::path echo = signer.sign(dir_.path(), "echo", echo_manifest());
  const std::uint16_t control_port = free_port();
  const std::string control = fmt::format("http://127.0.0.1:{}", control_port);

  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  env.push_back("TALVIK_CLOUD_HOST=1");
  env.push_back(fmt::format("TALVIK_CONTROL_ADDR=127.0.0.1:{}", control_port));
  env.push_back(std::string("TALVIK_CONTROL_TOKEN=") + kControlToken);
  Framework fw(dir_.path(), {.bots = {{"1001001", "secret1"}}, .env = env});
  fs::copy_file(echo, fw.apps_dir() / "echo.tvk");
  fw.start();

  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(world_.gateway().wait_for_connections(1, 20s));
  const std::string token1 = world_.qq().last_issued_token();
  ASSERT_TRUE(eventually([&] { return identified_with(world_.gateway(), token1); }));
  // The session is up before the message is pushed to it.
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));

  // The credential key was created for the owner only, with its protection named.
  const fs::path key_file = fw.data_dir() / "secretbox.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(slurp(key_file).starts_with("owner-only:"));

  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-1", "G1", "M1", " hello"), "ev-1");
  ASSERT_TRUE(
      eventually([&] { return !world_.qq().requests("POST", "/v2/groups/G1/messages").empty(); }));
  auto sent = world_.qq().requests("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(sent.size(), 1u);
  json::value body = sent[0].json();
  EXPECT_EQ(body.at("content"), "echo: hello");
  EXPECT_EQ(body.at("msg_id"), "m-1");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "QQBot " + token1);

  // Control API: the bearer is checked before anything changes.
  const std::string start_body =
      R"({"appid":"1001002","access_token":"platform-token-2","expires_in":7200,"user_id":"u-9"})";
  struct Refused {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Refused refused[] = {
      {"no authorization", {{"Content-Type", "application/json"}}},
      {"wrong token",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer wrong-token"}}},
      {"capitalised scheme",
       {{"Content-Type", "application/json"},
        {"Authorization", std::string("BEARER ") + kControlToken}}},
  };
  for (const auto& r : refused) {
    auto res = http_.request("POST", control + "/v1/bots/start", start_body, r.headers);
    ASSERT_TRUE(res) << r.what << ": " << res.error().message();
    EXPECT_EQ(res->status, 401) << r.what;
    EXPECT_EQ(json::parse(res->body), json::parse(R"({"ok":false,"detail":"控制口凭证无效"})"))
        << r.what;
  }
  EXPECT_EQ(world_.gateway().connections(), 1);

  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Content-Type", "application/json"},
      {"Authorization", std::string("bearer ") + kControlToken}};
  world_.qq().accept("platform-token-2");
  auto started = http_.request("POST", control + "/v1/bots/start", start_body, auth);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(json::parse(started->body), json::parse(R"({"ok":true})"));
  ASSERT_TRUE(eventually([&] { return identified_with(world_.gateway(), "platform-token-2"); }));
  // The framework never asked QQ for a token of its own for a bot handed over this way.
  for (const auto& r : world_.qq().requests("POST", "/app/getAppAccessToken")) {
    EXPECT_NE(r.json().at("appId"), "1001002");
  }

  auto again = http_.request("POST", control + "/v1/bots/start",
                             R"({"appid":"1001002","access_token":"other"})", auth);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body),
            json::parse(R"({"ok":false,"detail":"这个机器人已在本机运行"})"));

  auto stopped = http_.request("POST", control + "/v1/bots/stop", R"({"appid":"1001002"})", auth);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(json::parse(stopped->body), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(eventually([&] { return world_.gateway().live_connections() == 1; }));

  // The first bot still works after the second came and went.
  world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                            group_at_message("m-2", "G1", "M1", " again"), "ev-2");
  EXPECT_TRUE(eventually(
      [&] { return world_.qq().requests("POST", "/v2/groups/G1/messages").size() == 2; }));

  EXPECT_EQ(fw.terminate(), 0);
  EXPECT_NE(fw.output().find("正在退出：停应用、停会话、停服务…"), std::string::npos);
  EXPECT_EQ(world_.gateway().live_connections(), 0);
}

// An app that faults inside its event handler is marked failed; the framework, its other apps
// and its bots go on.
TEST_F(FrameworkE2e, AppCrashLeavesTheProcessRunning) {
  world_.add_bot("1001001", "secret1");
  world_.accept_group_messages("G1");
  Signer signer;
  const fs::path echo = signer.sign(dir_.path(), "echo", echo_manifest());
  // The crashing app's name chooses where it faults: in its event handler.
  const fs::path crashy =
      signer.sign(dir_.path(), "crashy",
                  json::object{{"name", "crash-on-event"},
                               {"version", "1.0.0"},
                               {"entry", "crashy.so"},
                               {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE"}}});
  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  Framework fw(dir_.path(), {.bots = {{"1001001", "secret1"}}, .env = env});
  fs::copy_file(echo, fw.apps_dir() / "echo.tvk");
  fs::copy_file(crashy, fw.apps_dir() / "crash-on-event.tvk");
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));

  for (int i = 1; i <= 3; ++i) {
    world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                              group_at_message(fmt::format("m-{}", i), "G1", "M1", " hi"),
                              fmt::format("ev-{}", i));
    ASSERT_TRUE(eventually([&] {
      return world_.qq().requests("POST", "/v2/groups/G1/messages").size() ==
             static_cast<std::size_t>(i);
    })) << "message "
        << i;
  }
  EXPECT_TRUE(fw.wait_for_output("应用事件处理崩溃（已停用派发）"));
  EXPECT_TRUE(fw.running());
  EXPECT_EQ(fw.terminate(), 0);
}

// What /metrics says after a few messages matches what happened: events received by type,
// replies sent and refused by QQ's code, deliveries and a crash per app, the host calls the
// reply took, the message-log writes, and a dropped connection's reconnect and resume.
TEST_F(FrameworkE2e, MetricsCountWhatHappened) {
  world_.add_bot("1001001", "secret1");
  world_.accept_group_messages("G1");
  // G2 refuses the bot's messages with a code of QQ's own.
  world_.qq().on("POST", "/v2/groups/G2/messages",
                 fakes::Answer::json(400, R"({"code":40054005,"message":"no permission"})"));
  Signer signer;
  const fs::path echo = signer.sign(dir_.path(), "echo", echo_manifest());
  const fs::path crashy =
      signer.sign(dir_.path(), "crashy",
                  json::object{{"name", "crash-on-event"},
                               {"version", "1.0.0"},
                               {"entry", "crashy.so"},
                               {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE"}}});
  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  const std::uint16_t port = free_port();
  const std::string metrics_url = fmt::format("http://127.0.0.1:{}/metrics", port);
  Framework fw(
      dir_.path(),
      {.bots = {{"1001001", "secret1"}}, .env = env, .web = fmt::format("127.0.0.1:{}", port)});
  fs::copy_file(echo, fw.apps_dir() / "echo.tvk");
  fs::copy_file(crashy, fw.apps_dir() / "crash-on-event.tvk");
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));

  const char* groups[] = {"G1", "G2", "G1"};
  for (int i = 0; i < 3; ++i) {
    world_.gateway().dispatch("GROUP_AT_MESSAGE_CREATE",
                              group_at_message(fmt::format("m-{}", i), groups[i], "M1", " hi"),
                              fmt::format("ev-{}", i));
    const std::string path = fmt::format("/v2/groups/{}/messages", groups[i]);
    const std::size_t want = i == 2 ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return world_.qq().requests("POST", path).size() == want; }))
        << "message " << i;
  }
  world_.qq().on("POST", "/v2/users/U1/messages",
                 fakes::Answer::json(200, R"({"id":"sent-c","timestamp":1765792800})"));
  world_.gateway().dispatch("C2C_MESSAGE_CREATE",
                            json::object{{"id", "c-1"},
                                         {"content", "x"},
                                         {"timestamp", "2026-12-15T10:00:00+08:00"},
                                         {"author", json::object{{"user_openid", "U1"}}}},
                            "ev-c");
  ASSERT_TRUE(eventually(
      [&] { return world_.qq().requests("POST", "/v2/users/U1/messages").size() == 1; }));
  ASSERT_TRUE(fw.wait_for_output("应用事件处理崩溃（已停用派发）"));
  // A dropped connection: one reconnect, resumed.
  world_.gateway().drop_all();
  ASSERT_TRUE(world_.gateway().wait_for_connections(2, 20s));
  ASSERT_TRUE(fw.wait_for_output("会话恢复成功"));

  std::string text;
  auto scrape = [&] {
    auto r = http_.request("GET", metrics_url);
    if (!r || r->status != 200) return false;
    text = r->body;
    return true;
  };
  // The log writer and the reply to the private message finish on their own time.
  ASSERT_TRUE(eventually([&] {
    return scrape() &&
           sample(text, R"(talvik_replies_sent_total{bot="1001001"})").value_or(0) >= 3 &&
           sample(text, "talvik_log_rows_written_total").value_or(0) >= 4;
  })) << text;
  struct Want {
    std::string series;
    double value;
  };
  const Want want[] = {
      {R"(talvik_bot_up{bot="1001001"})", 1},
      {R"(talvik_bot_events_received_total{bot="1001001"})", 4},
      {R"(talvik_events_received_total{type="GROUP_AT_MESSAGE_CREATE"})", 3},
      {R"(talvik_events_received_total{type="C2C_MESSAGE_CREATE"})", 1},
      {R"(talvik_bot_reconnects_total{bot="1001001"})", 1},
      {R"(talvik_bot_resumes_total{bot="1001001"})", 1},
      // Two answers in G1 and the one to the private message; G2 refused one.
      {R"(talvik_replies_sent_total{bot="1001001"})", 3},
      {R"(talvik_replies_failed_total{bot="1001001"})", 1},
      {R"(talvik_reply_failures_by_code_total{code="40054005"})", 1},
      {R"(talvik_bot_state{bot="1001001",state="running"})", 1},
      {R"(talvik_bot_state{bot="1001001",state="reconnecting"})", 0},
      {R"(talvik_bot_state{bot="1001001",state="fatal"})", 0},
      {R"(talvik_webhook_refused_total{reason="bad_signature"})", 0},
      {fmt::format(R"(talvik_build_info{{version="{}"}})", core::kVersion), 1},
      {"talvik_reply_send_seconds_count", 4},
      {R"(talvik_app_events_delivered_total{app="echo"})", 4},
      {R"(talvik_app_events_dropped_total{app="echo"})", 0},
      {R"(talvik_app_crashes_total{app="echo"})", 0},
      // The crashing app got the first event, faulted, and was passed over afterwards.
      {R"(talvik_app_events_delivered_total{app="crash-on-event"})", 1},
      {R"(talvik_app_crashes_total{app="crash-on-event"})", 1},
  };
  for (const auto& w : want) {
    EXPECT_EQ(sample(text, w.series), std::optional<double>(w.value)) << w.series << "\n" << text;
  }
  // Each reply is at least one call of the echo app into the host.
  EXPECT_GE(sample(text, R"(talvik_app_host_call_seconds_count{app="echo"})").value_or(0), 4);
  EXPECT_GE(sample(text, "talvik_log_batch_commit_seconds_count").value_or(0), 1);
  // The gap between 1 s and 10 s has buckets of its own.
  EXPECT_TRUE(sample(text, R"(talvik_reply_send_seconds_bucket{le="2.5"})"));
  EXPECT_TRUE(sample(text, R"(talvik_reply_send_seconds_bucket{le="5"})"));
  EXPECT_GT(sample(text, "process_cpu_seconds_total").value_or(0), 0);
  const double started = sample(text, "process_start_time_seconds").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 600);
  EXPECT_LE(started, now);

  // Every series the shipped dashboard and alert rules name is one this node exports (`up` is
  // Prometheus' own). promtool checks the expressions themselves (packaging/install_test.sh).
  std::vector<std::string> queries;
  const json::value dashboard =
      json::parse(slurp(fs::path(TALVIK_PACKAGING_DIR) / "grafana" / "talvik-dashboard.json"));
  for (const auto& p : dashboard.at("panels").as_array()) {
    if (const auto* targets = p.as_object().if_contains("targets")) {
      for (const auto& t : targets->as_array()) queries.emplace_back(t.at("expr").as_string());
    }
  }
  ASSERT_GE(queries.size(), 20u);
  queries.push_back(slurp(fs::path(TALVIK_PACKAGING_DIR) / "prometheus" / "talvik-alerts.yml"));
  const std::regex series_name(R"(\b(?:talvik|process)_[a-z0-9_]+)");
  std::set<std::string> named;
  for (const auto& q : queries) {
    for (std::sregex_iterator it(q.begin(), q.end(), series_name), end; it != end; ++it) {
      named.insert(it->str());
    }
  }
  EXPECT_GE(named.size(), 25u);
  for (const auto& name : named) {
    const bool exported = text.find("\n" + name + "{") != std::string::npos ||
                          text.find("\n" + name + " ") != std::string::npos;
    EXPECT_TRUE(exported) << name << " is queried but not exported";
  }
  EXPECT_EQ(fw.terminate(), 0);
}

// /readyz: not ready while a bot has never connected (a secret QQ refuses retries for good),
// ready once it runs, and not ready again while it reconnects past the limit (0 s here, so
// that no test waits a minute; the default is 60 s).
TEST_F(FrameworkE2e, ReadyOnlyOnceEveryBotRanAndNotWhileOneReconnectsLong) {
  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_READY_RECONNECT_SECONDS=0");
  const std::uint16_t port = free_port();
  const std::string ready_url = fmt::format("http://127.0.0.1:{}/readyz", port);
  // QQ knows the bot under another secret: its token is refused and the session retries.
  world_.add_bot("1001001", "the-secret-qq-has");
  Framework fw(
      dir_.path(),
      {.bots = {{"1001001", "secret1"}}, .env = env, .web = fmt::format("127.0.0.1:{}", port)});
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  std::string body;
  auto ready = [&](int want, std::string_view says) {
    return eventually([&] {
      auto r = http_.request("GET", ready_url);
      if (!r) return false;
      body = r->body;
      return r->status == want && body.find(says) != std::string::npos;
    });
  };
  ASSERT_TRUE(fw.wait_for_output("网关重连中"));
  EXPECT_TRUE(ready(503, "1 bot(s) not yet connected")) << body;

  world_.add_bot("1001001", "secret1");
  ASSERT_TRUE(fw.wait_for_output("网关会话已建立"));
  EXPECT_TRUE(ready(200, "ok")) << body;

  // The gateway stops answering: the bot that ran reconnects, past the limit.
  fakes::FakeGateway::Options silent;
  silent.answer_identify = false;
  silent.answer_resume = false;
  world_.gateway().set_options(silent);
  world_.gateway().drop_all();
  EXPECT_TRUE(ready(503, "1 bot(s) reconnecting for 0 s or more")) << body;

  world_.gateway().set_options({});
  EXPECT_TRUE(ready(200, "ok")) << body;
  EXPECT_EQ(fw.terminate(), 0);
}

std::vector<std::string> identified_bots(const fakes::FakeGateway& gw, int after_connection) {
  // Issued tokens read "tok-<appId>-<n>".
  std::vector<std::string> bots;
  for (const auto& f : gw.frames()) {
    if (f.connection <= after_connection || f.text.find("\"op\":2") == std::string::npos) continue;
    auto at = f.text.find("QQBot tok-");
    if (at == std::string::npos) continue;
    at += 10;
    bots.push_back(f.text.substr(at, f.text.find('-', at) - at));
  }
  std::ranges::sort(bots);
  return bots;
}

// What the panel changes about the bot list outlives the process: a bot created there starts
// again after a restart although the file does not list it, and a bot of the file deleted
// there stays away. The created bot's secret is not kept in the clear.
TEST_F(FrameworkE2e, PanelBotChangesSurviveRestart) {
  world_.add_bot("1001003", "file-secret");
  world_.add_bot("1001004", "panel-secret-123");
  const std::uint16_t web_port = free_port();
  const std::string panel = fmt::format("http://127.0.0.1:{}", web_port);
  Framework fw(dir_.path(), {.bots = {{"1001003", "file-secret"}},
                             .env = world_.env(),
                             .web = fmt::format("127.0.0.1:{}", web_port)});
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Web 管理面已启动"));
  ASSERT_TRUE(eventually(
      [&] { return identified_bots(world_.gateway(), 0) == std::vector<std::string>{"1001003"}; }));

  const std::vector<std::pair<std::string, std::string>> json_type = {
      {"Content-Type", "application/json"}};
  auto created =
      http_.request("POST", panel + "/api/bots/create",
                    R"({"bot_id":"1001004","app_secret":"panel-secret-123"})", json_type);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  EXPECT_EQ(json::parse(created->body).at("ok"), true) << created->body;
  auto deleted =
      http_.request("POST", panel + "/api/bots/delete", R"({"bot_id":"1001003"})", json_type);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(json::parse(deleted->body).at("ok"), true) << deleted->body;
  ASSERT_EQ(fw.terminate(), 0);

  {
    auto store = store::Store::open(fw.data_dir() / "talvik.db");
    ASSERT_TRUE(store);
    auto saved = (*store)->config_get("bot.override.1001004");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((**saved).find("panel-secret-123"), std::string::npos) << **saved;
  }

  const int before = world_.gateway().connections();
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("已恢复管理面创建的实例"));
  ASSERT_TRUE(eventually([&] { return world_.gateway().connections() > before; }));
  ASSERT_TRUE(eventually([&] { return !identified_bots(world_.gateway(), before).empty(); }));
  // The bot list is complete once the restore is logged: a wrongly restored bot is in it
  // whether or not its session has reached the gateway yet.
  std::string overview;
  ASSERT_TRUE(eventually([&] {
    auto r = http_.request("GET", panel + "/api/overview");
    if (!r || r->status != 200) return false;
    overview = r->body;
    return true;
  }));
  std::vector<std::string> listed;
  json::value parsed = json::parse(overview);
  for (const auto& b : parsed.at("bots").as_array()) {
    listed.emplace_back(b.at("bot_id").as_string());
  }
  EXPECT_EQ(listed, std::vector<std::string>{"1001004"});
  EXPECT_EQ(identified_bots(world_.gateway(), before), std::vector<std::string>{"1001004"});
  EXPECT_EQ(fw.terminate(), 0);
}

// The maintenance task prunes the message log right after start, not an hour later.
TEST_F(FrameworkE2e, MaintenancePrunesOldLogRowsAtStart) {
  Framework fw(dir_.path(),
               {.env = world_.env(), .framework_yaml = "  message_log_retention_days: 7\n"});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  {
    fs::create_directories(fw.data_dir());
    // Rows are stamped with the store's clock when they are written: move it back in time.
    std::int64_t clock = 0;
    auto store =
        store::Store::open(fw.data_dir() / "talvik.db", {.clock = [&clock] { return clock; }});
    ASSERT_TRUE(store);
    for (std::int64_t age_days : {30, 8, 1}) {
      clock = now - age_days * 86'400'000;
      store::LogEntry row{.bot_id = "b",
                          .direction = "in",
                          .scene = "group",
                          .target = fmt::format("aged-{}", age_days),
                          .status = "received"};
      ASSERT_TRUE((*store)->log_record(row));
      ASSERT_TRUE((*store)->log_query({}));  // written while the clock reads that day
    }
  }
  fw.start();
  ASSERT_TRUE(fw.wait_for_output("Talvik 框架运行中"));
  auto targets = [&] {
    std::vector<std::string> out;
    auto store = store::Store::open(fw.data_dir() / "talvik.db");
    if (!store) return out;
    auto rows = (*store)->log_query({});
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.target);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return targets() == std::vector<std::string>{"aged-1"}; }, 10s))
      << fmt::format("{}", fmt::join(targets(), ","));
  EXPECT_EQ(fw.terminate(), 0);
}

// What a person typing the command gets back: status and words.
TEST(FrameworkCommandLine, ExitStatusesAndMessages) {
  TempDir dir("cli");
  std::ofstream(dir.path() / "bad.yaml") << "framework: [not, a, map]\n";
  std::ofstream(dir.path() / "good.yaml")
      << "framework:\n  data_dir: \"" << (dir.path() / "data").string()
      << "\"\nbots: []\napps:\n  dir: \"" << (dir.path() / "apps").string() << "\"\n";
  std::ofstream(dir.path() / "typo.yaml")
      << "framework:\n  data_dir: \"" << (dir.path() / "data").string()
      << "\"\nbot: []\napps:\n  dir: \"" << (dir.path() / "apps").string() << "\"\n";
  std::ofstream(dir.path() / "not-a-dir") << "a file where the data folder should be\n";
  std::ofstream(dir.path() / "file-data.yaml")
      << "framework:\n  data_dir: \"" << (dir.path() / "not-a-dir" / "data").string()
      << "\"\nbots: []\napps:\n  dir: \"" << (dir.path() / "apps").string() << "\"\n";
  const std::string log_under_file = (dir.path() / "not-a-dir" / "logs" / "talvik.log").string();
  std::ofstream(dir.path() / "bad-log.yaml")
      << "framework:\n  data_dir: \"" << (dir.path() / "data").string()
      << "\"\n  log:\n    file: \"" << log_under_file << "\"\nbots: []\napps:\n  dir: \""
      << (dir.path() / "apps").string() << "\"\n";
  const std::string bad = (dir.path() / "bad.yaml").string();
  const std::string good = (dir.path() / "good.yaml").string();
  const std::string typo = (dir.path() / "typo.yaml").string();
  const std::string file_data = (dir.path() / "file-data.yaml").string();
  const std::uint16_t port = free_port();
  // A port another program holds: the panel cannot listen, and the start has failed.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t held_len = sizeof held;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &held_len), 0);
  const std::uint16_t taken = ntohs(held.sin_port);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "用法: talvik [-c config.yaml] [--web [addr]] [--web-token <token>]"},
      {"bad configuration", {"-c", bad}, 1, "framework"},
      {"missing configuration", {"-c", (dir.path() / "none.yaml").string()}, 1, "none.yaml"},
      {"host name as web address",
       {"-c", good, "--web", "localhost:8080"},
       2,
       "--web 监听地址非法 \"localhost:8080\""},
      {"all interfaces without a token",
       {"-c", good, fmt::format("--web=0.0.0.0:{}", port)},
       1,
       fmt::format("Web 管理面监听 0.0.0.0:{} 且未配置 --web-token（或环境变量 TALVIK_WEB_TOKEN）。"
                   "非回环地址必须设置访问令牌。",
                   port)},
      {"panel port taken",
       {"-c", good, fmt::format("--web=127.0.0.1:{}", taken)},
       1,
       fmt::format("Web 管理面异常退出: bind 127.0.0.1:{}", taken)},
      {"key typed wrong",
       {"-c", typo},
       1,
       fmt::format("配置文件 {} 第 3 行第 1 列 缺少字段 `bots`（此处的 `bot` 是否应为 `bots`？）",
                   typo)},
      {"token file missing",
       {"-c", good, "--web-token-file", (dir.path() / "no-token").string()},
       1,
       fmt::format("无法读取 --web-token-file {}: No such file or directory",
                   (dir.path() / "no-token").string())},
      {"log file that cannot be opened",
       {"-c", (dir.path() / "bad-log.yaml").string()},
       1,
       fmt::format("无法打开日志文件 {}: ", log_under_file)},
      {"data folder under a file",
       {"-c", file_data},
       1,
       fmt::format("创建数据目录失败 {}", (dir.path() / "not-a-dir" / "data").string())},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "out.txt";
    fs::remove(out);
    platform::SpawnOptions opt{.args = c.args,
                               .env = clean_environment(),
                               .out = platform::Stdio::kFile,
                               .err = platform::Stdio::kFile,
                               .out_file = out,
                               .err_file = out,
                               .cwd = dir.path()};
    auto child = platform::spawn(framework_binary(), opt);
    ASSERT_TRUE(child) << c.what;
    auto status = child->wait();
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(*status, c.status) << c.what;
    EXPECT_NE(slurp(out).find(c.says), std::string::npos) << c.what << ": " << slurp(out);
    // A failed start ends in one line that names the cause, on standard error.
    if (c.status != 0) {
      std::string text = slurp(out);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      const std::string last = text.substr(text.rfind('\n') + 1);
      EXPECT_NE(last.find(c.says), std::string::npos) << c.what << ": the last line is " << last;
    }
  }
  ::close(holder);
}

// What a start got away with is named in the log, one WARN line each, and the framework runs.
TEST(FrameworkCommandLine, LenientStartsWarnOncePerThing) {
  TempDir dir("cli-warn");
  const std::string config = (dir.path() / "config.yaml").string();
  std::ofstream(config) << "framework:\n  data_dir: \"" << (dir.path() / "data").string()
                        << "\"\n  colour: x\nbots:\n  - id: \"1\"\n    secret: ${NOPE_SECRET}\n"
                        << "    transprot: webhook\napps:\n  dir: \""
                        << (dir.path() / "apps").string() << "\"\n";
  const fs::path out = dir.path() / "out.txt";
  platform::SpawnOptions opt{.args = {"-c", config, "--frob", "--web-token", "argv-token"},
                             .env = clean_environment(),
                             .out = platform::Stdio::kFile,
                             .err = platform::Stdio::kFile,
                             .out_file = out,
                             .err_file = out,
                             .cwd = dir.path()};
  auto child = platform::spawn(framework_binary(), opt);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return slurp(out).find("Talvik 框架运行中") != std::string::npos; }))
      << slurp(out);
  ::kill(child->pid(), SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string text = slurp(out);
  struct Want {
    const char* cause;
    std::string line;  // a part of exactly one WARN line
  };
  const Want want[] = {
      {"unknown key",
       fmt::format("配置文件 {} 第 3 行: 未知字段 framework.colour，已忽略", config)},
      {"typo'd key", "第 7 行: 未知字段 bots[0].transprot，已忽略（是否应为 `transport`？）"},
      {"unset variable", "第 6 行: 环境变量 NOPE_SECRET 未设置，${NOPE_SECRET} 按原文保留"},
      {"unknown argument", "未知命令行参数 --frob，已忽略"},
      {"token in argv", "--web-token 写在命令行上，本机其他用户可经 ps 看到"},
  };
  for (const auto& w : want) {
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(w.line) == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find("WARN"), std::string::npos) << w.cause << ": " << line;
    }
    EXPECT_EQ(lines, 1u) << w.cause << "\n" << text;
  }
  EXPECT_EQ(text.find("argv-token"), std::string::npos) << "the token itself is never logged";
}

// A control address off loopback is refused and logged; the framework and its panel go on.
TEST_F(FrameworkE2e, NonLoopbackControlAddressLeavesFrameworkRunning) {
  const std::uint16_t control_port = free_port();
  const std::uint16_t web_port = free_port();
  std::vector<std::string> env = world_.env();
  env.push_back("TALVIK_CLOUD_HOST=1");
  env.push_back(fmt::format("TALVIK_CONTROL_ADDR=0.0.0.0:{}", control_port));
  env.push_back(std::string("TALVIK_CONTROL_TOKEN=") + kControlToken);
  Framework fw(dir_.path(), {.env = env, .web = fmt::format("127.0.0.1:{}", web_port)});
  fw.start();
  EXPECT_TRUE(fw.wait_for_output(fmt::format(
      "云服务商控制口退出: 云服务商控制口只能监听回环地址，当前是 0.0.0.0:{}", control_port)));
  auto overview = http_.request("GET", fmt::format("http://127.0.0.1:{}/api/overview", web_port));
  ASSERT_TRUE(overview) << overview.error().message();
  EXPECT_EQ(overview->status, 200);
  auto control = http_.request(
      "POST", fmt::format("http://127.0.0.1:{}/v1/bots/stop", control_port), R"({"appid":"x"})");
  EXPECT_FALSE(control) << "nothing may listen on the control port";
  EXPECT_EQ(fw.terminate(), 0);
}

// The threads of a running process, as the kernel counts them.
int threads_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The I/O pool is as large as TALVIK_IO_THREADS says: two programs that differ only in it differ
// by as many threads. A value that is no count is named on standard error, and the program runs
// with its own rule.
TEST(FrameworkIoThreads, PoolSizeFollowsTheSetting) {
  QqWorld world;
  TempDir one_dir("io-one"), four_dir("io-four");
  std::vector<std::string> one_env = world.env(), four_env = world.env();
  one_env.push_back("TALVIK_IO_THREADS=1");
  four_env.push_back("TALVIK_IO_THREADS=4");
  Framework one(one_dir.path(), {.env = one_env});
  Framework four(four_dir.path(), {.env = four_env});
  one.start();
  four.start();
  ASSERT_TRUE(one.wait_for_output("Talvik 框架运行中")) << one.output();
  ASSERT_TRUE(four.wait_for_output("Talvik 框架运行中")) << four.output();
  EXPECT_TRUE(eventually([&] { return threads_of(four.pid()) - threads_of(one.pid()) == 3; }, 10s))
      << threads_of(one.pid()) << " and " << threads_of(four.pid()) << " threads";
  EXPECT_EQ(one.terminate(), 0);
  EXPECT_EQ(four.terminate(), 0);

  for (const char* bad : {"0", "2x", "257", ""}) {
    TempDir dir("io-bad");
    std::vector<std::string> env = world.env();
    env.push_back(fmt::format("TALVIK_IO_THREADS={}", bad));
    Framework fw(dir.path(), {.env = env});
    fw.start();
    EXPECT_TRUE(fw.wait_for_output("Talvik 框架运行中")) << bad << ": " << fw.output();
    const bool named = fw.output().find(fmt::format("TALVIK_IO_THREADS={} is not a count", bad)) !=
                       std::string::npos;
    EXPECT_EQ(named, *bad != '\0') << bad << ": " << fw.output();
    EXPECT_EQ(fw.terminate(), 0) << bad;
  }
}

}  // namespace
}  // namespace talvik::e2e
