// The panel API's overview, statistics, event list, bot management, credential check, developer
// mode and debug injection, over real HTTP, with the real bot manager on the fake QQ servers
// where sessions matter.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <thread>

#include "admin/sysinfo.h"
#include "admin/testing/temp_dir.h"
#include "core/secretbox.h"
#include "host/host.h"
#include "panel_fixture.h"
#include "qq_fakes.h"
#include "store/store.h"

namespace talvik::admin::testing {
namespace {

namespace json = boost::json;
using host::testing::HostFixture;
using host::testing::manifest;

// The secret is derived from the id, bot("1001") getting "secret-1001", so a test can call this
// again later and compare a listed bot with a freshly built one, field by field.
core::BotConfig bot(std::string id, bool sandbox = false,
                    std::vector<std::string> intents = {"group_and_c2c"}) {
  return core::BotConfig{std::move(id), "secret-" + id, sandbox, std::move(intents)};
}

// The first three parameters are all strings, so the order bot, direction, status matters: a
// swapped pair still compiles. Scene and target are fixed, and the fields not set here come out of
// the event list as nulls.
store::LogEntry row(std::string bot_id, std::string direction, std::string status,
                    std::optional<std::string> app = std::nullopt) {
  store::LogEntry e;
  e.bot_id = std::move(bot_id);
  e.app = std::move(app);
  e.direction = std::move(direction);
  e.scene = "group";
  e.target = "G1";
  e.status = std::move(status);
  return e;
}

// Tests compare the whole JSON value with this one, so an answer with an extra key fails as well.
// Routes that answer with more than ok and detail are compared with a literal of their own.
json::value answer(bool ok, std::string_view detail) {
  return json::value{{"ok", ok}, {"detail", detail}};
}

// The last audit record, as "actor action target message".
std::string last_audit(PanelFixture& f) {
  auto all = f.host().audit().recent();
  // An empty ring gives an empty string, so the caller's comparison fails with a readable message;
  // calling back() on an empty container would be undefined.
  if (all.empty()) return {};
  const auto& a = all.back();
  return fmt::format("{} {} {} {}", a.actor, a.action, a.target, a.message);
}

TEST(OverviewTest, BotsAppsAndTheSystemBlock) {
  PanelFixture f;
  f.config().bots = {bot("1001", true, {"group_and_c2c", "interaction"}), bot("1002")};
  f.apps().add_app("echo", "echo", manifest("echo", "echo.so"));
  f.apps().add_app("toolbox", "toolbox", manifest("toolbox", "toolbox.so"));
  f.start();
  // The binding takes toolbox away from 1001, while echo has none and is therefore listed for both
  // bots. That gives ["echo"] for the first bot and ["echo", "toolbox"] for the second.
  ASSERT_TRUE(f.host().set_binding("toolbox", {"1002"}));
  ASSERT_TRUE(f.store().config_set("bot.profile.1001",
                                   R"({"username":"Bot A","avatar":"https://a/x.png"})"));
  // A username that is not a string has to read as an empty nickname and must not fail the whole
  // overview.
  ASSERT_TRUE(f.store().config_set("bot.profile.1002", R"({"username":7})"));

  auto o = PanelFixture::json_of(f.get("/api/overview")).as_object();
  EXPECT_EQ(o.at("framework_version"), "1.0.4");
  EXPECT_GE(o.at("uptime_ms").to_number<std::int64_t>(), 0);
  EXPECT_EQ(o.at("apps_dir"), json::value(f.apps().apps_dir().string()));
  EXPECT_EQ(o.at("dev_mode"), false);

  const auto& bots = o.at("bots").as_array();
  ASSERT_EQ(bots.size(), 2u);
  // The comparison covers the whole entry, so a key added to it must be added here too. The state
  // is "stopped" because this fixture runs without the QQ side, and the two intent names become
  // bits 25 and 26 of one number.
  json::value first{{"bot_id", "1001"},
                    {"state", "stopped"},
                    {"detail", ""},
                    {"sandbox", true},
                    {"intents", (1 << 25) | (1 << 26)},
                    {"transport", "websocket"},
                    {"nickname", "Bot A"},
                    {"avatar", "https://a/x.png"},
                    {"apps", json::array{"echo"}}};
  EXPECT_EQ(bots[0], first);
  EXPECT_EQ(bots[1].at("nickname"), "");
  EXPECT_EQ(bots[1].at("apps"), (json::array{"echo", "toolbox"}));

  const auto& sys = o.at("sys").as_object();
  // The fixture falls back to the machine's own system reader here, so the figures differ from run
  // to run and most are checked for presence alone.
  for (const char* key :
       {"cpu_percent", "cpu_cores", "mem_total", "mem_used", "proc_mem", "proc_cpu", "os"}) {
    EXPECT_TRUE(sys.contains(key)) << key;
  }
  EXPECT_GT(sys.at("mem_total").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(o.at("apps").as_array().size(), 2u);

  // The database against its budget, as the maintenance last measured it.
  ASSERT_TRUE(f.store().log_prune_to_budget(1 << 30));
  const auto later = PanelFixture::json_of(f.get("/api/overview")).at("sys");
  EXPECT_EQ(later.at("db_budget_bytes"), 1 << 30);
  EXPECT_GT(later.at("db_used_bytes").to_number<std::int64_t>(), 0);
}

// The figures with decimals are written as plain decimals, whole values included, never in the
// exponent form ("0E0", "1.25E1") that JSON libraries like to use.
TEST(OverviewTest, FiguresWithDecimalsReadAsPlainDecimals) {
  // Declared before the fixture and so destroyed after it: the reader inside the services works on
  // this folder for as long as the server can still answer a request.
  TempDir proc;
  // All other columns are zero, so the busy time is the user figure and the total is user plus
  // idle.
  auto write_proc = [&](int user, int idle) {
    proc.write("stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\n", user, idle));
  };
  // The process's own tick counts (40 user, 5 system) are written once and stay the same for both
  // requests, which is why proc_cpu is 0.0 in the second answer too.
  proc.write("self/stat", "4242 (talvik) S 1 2 3 4 5 6 7 8 9 10 40 5 0 0 20 0 8 0 100 200 300\n");
  // The reader turns kB into bytes: 16000 * 1024 = 16384000, the mem_total expected further down.
  proc.write("meminfo", "MemTotal:       16000 kB\nMemAvailable:    4000 kB\n");
  proc.write("self/statm", "1000 250 30 1 0 200 0\n");
  PanelFixture f;
  // This has to be set before start(), which copies the reader into the services.
  f.config().sysinfo = std::make_shared<SystemInfo>(proc.path(), proc.path() / "os-release",
                                                    std::chrono::milliseconds(0));
  f.start();

  // The first reading has nothing to be compared with, so the load reads as 0.0 and not as the
  // share since boot, which would be 1000 of 6000 ticks.
  write_proc(1000, 5000);
  auto first = f.get("/api/overview");
  ASSERT_EQ(first.status, 200);
  // The raw text is searched because parsing would hide the difference: 0.0 and 0E0 are the same
  // number once parsed. The comma in the pattern makes sure that nothing follows the decimals.
  EXPECT_NE(first.body.find(R"("cpu_percent":0.0,)"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("proc_cpu":0.0,)"), std::string::npos) << first.body;

  // 125 busy ticks out of 1000; this process used none.
  write_proc(1125, 5875);
  auto second = f.get("/api/overview");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(R"("cpu_percent":12.5,)"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find(R"("proc_cpu":0.0,)"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find(R"("mem_total":16384000,)"), std::string::npos) << second.body;
  EXPECT_EQ(PanelFixture::json_of(second).at("sys").at("cpu_percent"), 12.5);
}

// Shows which counter a row lands in: "in" rows count as events_in, "out" rows with status "sent"
// as replies_out, and "out" rows with status "error" as errors and not as replies as well.
TEST(StatsTest, CountersAndSeries) {
  PanelFixture f;
  f.start();
  auto& st = f.store();
  ASSERT_TRUE(st.log_record(row("1001", "in", "received")));
  ASSERT_TRUE(st.log_record(row("1001", "in", "received")));
  ASSERT_TRUE(st.log_record(row("1001", "out", "sent", "echo")));
  ASSERT_TRUE(st.log_record(row("1002", "out", "error", "echo")));

  auto all = PanelFixture::json_of(f.get("/api/stats"));
  // The echo entry adds up rows of both bots, one sent by 1001 and one failed for 1002. The two
  // received rows carry no app, so they create no entry in the app list.
  json::value want = json::parse(R"({
    "bots":[{"bot_id":"1001","events_in":2,"replies_out":1,"errors":0},
            {"bot_id":"1002","events_in":0,"replies_out":0,"errors":1}],
    "apps":[{"app":"echo","replies_out":1,"errors":1}]})");
  EXPECT_EQ(all, want);
  // A window in the future counts nothing.
  auto none = PanelFixture::json_of(f.get("/api/stats?from_ms=99999999999999&to_ms=0"));
  EXPECT_EQ(none, json::parse(R"({"bots":[],"apps":[]})"));

  // The bucket is one hour wide, and all four rows of both bots are added up in it.
  auto series =
      PanelFixture::json_of(f.get("/api/stats/series?bucket_ms=3600000")).at("buckets").as_array();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].at("events_in"), 2);
  EXPECT_EQ(series[0].at("replies_out"), 1);
  EXPECT_EQ(series[0].at("errors"), 1);
  // A bucket is labelled with its start, a multiple of its width, and not with the time of its
  // first row.
  EXPECT_EQ(series[0].at("ts").to_number<std::int64_t>() % 3600000, 0);
}

TEST(EventsTest, PollWithAfterMsNeitherMissesNorRepeats) {
  PanelFixture f;
  f.start();
  auto& st = f.store();
  ASSERT_TRUE(st.log_record(row("1001", "in", "received")));
  // The store stamps the row itself, so the timestamp is read back and the panel's clock is then
  // placed relative to it.
  std::int64_t ts1 = st.log_query({}).value().at(0).ts;

  // A clock standing on the row's own millisecond: the row is not yet listed.
  f.services().clock = [&] { return ts1; };
  auto early = PanelFixture::json_of(f.get("/api/events/recent"));
  // An answer covers finished milliseconds only, so it ends one before the clock. A row written
  // later in the current millisecond would otherwise share a timestamp that the client has already
  // polled past, and would be missed.
  EXPECT_EQ(early.at("server_now_ms"), ts1 - 1);
  EXPECT_TRUE(early.at("rows").as_array().empty());

  // One millisecond later it is, with every key and nulls for the missing values.
  f.services().clock = [&] { return ts1 + 1; };
  // With the clock at ts1 + 1 the answer ends at ts1. after_ms is exclusive, so ts1 - 1 still lets
  // the row at ts1 through.
  auto first = PanelFixture::json_of(f.get(fmt::format("/api/events/recent?after_ms={}", ts1 - 1)));
  ASSERT_EQ(first.at("rows").as_array().size(), 1u);
  json::value want{{"ts", ts1},
                   {"bot_id", "1001"},
                   {"app", nullptr},
                   {"direction", "in"},
                   {"scene", "group"},
                   {"target", "G1"},
                   {"status", "received"},
                   {"detail", nullptr},
                   {"correlation_id", nullptr},
                   {"audit_id", nullptr}};
  EXPECT_EQ(first.at("rows").at(0), want);

  // The next poll from that answer's server_now_ms sees only what came after.
  std::int64_t after = first.at("server_now_ms").to_number<std::int64_t>();
  // The next row a millisecond past that answer, read a millisecond later still.
  f.apps().set_store_now_ms(ts1 + 2);
  ASSERT_TRUE(st.log_record(row("1002", "out", "sent", "echo")));
  f.services().clock = [&] { return ts1 + 3; };
  // Here after is ts1, which shuts out the first row, and the clock at ts1 + 3 ends the answer at
  // ts1 + 2, exactly where the second row stands. One row is therefore the right count: nothing
  // repeated and nothing missed.
  auto next = PanelFixture::json_of(f.get(fmt::format("/api/events/recent?after_ms={}", after)));
  ASSERT_EQ(next.at("rows").as_array().size(), 1u);
  EXPECT_EQ(next.at("rows").at(0).at("bot_id"), "1002");
  EXPECT_EQ(next.at("rows").at(0).at("app"), "echo");
}

TEST(EventsTest, LimitsAndFilters) {
  PanelFixture f;
  f.start();
  // Must follow start(), since it replaces the clock of services that do not exist earlier. Rows
  // are stamped T and the panel reads T + 2, so its lists end at T + 1 and include every row
  // written below.
  f.freeze_clocks();
  // Odd numbers go to 1001 and even ones to 1002, 125 rows each. The total of 250 is above the
  // largest page of 200, so the cap shows.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(f.store().log_record(row(i % 2 ? "1001" : "1002", "in", "received")));
  }
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // The limit defaults to 30 and is held between 1 and 200: 0 and -5 become 1, and 500 becomes
  // 200. Text that is no number falls back to the default and is not an error. The last case
  // checks that percent escapes are decoded before filtering, as %31%30%30%31 is 1001.
  const Case cases[] = {
      {"", 30},
      {"limit=0", 1},
      {"limit=-5", 1},
      {"limit=500", 200},
      {"limit=7", 7},
      {"limit=abc", 30},
      {"limit=+7", 7},
      {"bot_id=1001&limit=200", 125},
      {"direction=out", 0},
      {"bot_id=%31%30%30%31&limit=200", 125},
  };
  for (const auto& c : cases) {
    auto r = PanelFixture::json_of(f.get("/api/events/recent?" + c.query));
    EXPECT_EQ(r.at("rows").as_array().size(), c.rows) << c.query;
  }
  // Newest first.
  auto rows = PanelFixture::json_of(f.get("/api/events/recent?limit=2")).at("rows").as_array();
  EXPECT_GE(rows[0].at("ts").to_number<std::int64_t>(), rows[1].at("ts").to_number<std::int64_t>());
}

// Cloud-host mode: two bots owned by two platform users.
class CloudUserTest : public ::testing::Test {
 protected:
  // Shared by the panel, which gets it in SetUp, and by sign(). The HMAC key is these 32
  // characters as text, not the 16 bytes they would give if read as hex.
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    // Set before start() so that the mode is in place from the first moment the services exist.
    setenv("TALVIK_CLOUD_HOST", "1", 1);
    f_.config().bots = {bot("1001"), bot("1002")};
    f_.start();
    // After this, rows logged by a test are visible to the next request at once. They also all
    // carry the same timestamp, so a test here cannot tell rows apart by time.
    f_.freeze_clocks();
    f_.services().panel_key->set(std::string(kKey));
    // Ownership is a store setting per bot. The tests below change it while the server runs and
    // expect the next request to follow.
    ASSERT_TRUE(f_.store().config_set("cloud.owner.1001", "u1"));
    ASSERT_TRUE(f_.store().config_set("cloud.owner.1002", "u2"));
    ASSERT_TRUE(f_.store().log_record(row("1001", "in", "received")));
    ASSERT_TRUE(f_.store().log_record(row("1002", "in", "received")));
  }
  // The environment belongs to the whole process, so leaving the variable set would put later
  // tests into cloud-host mode as well.
  void TearDown() override { unsetenv("TALVIK_CLOUD_HOST"); }

  // Signs as the platform does: HMAC-SHA256 over "user.job", written as 64 hex digits. The dot
  // stays when the job is empty, so user u2 without a job signs "u2.".
  static std::string sign(std::string_view user, std::string_view job) {
    std::string msg = fmt::format("{}.{}", user, job);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    std::string hex;
    // The width of two keeps leading zeros: a byte of 10 must give "0a", or the digits after it
    // would shift.
    for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
    return hex;
  }

  // An empty job leaves the job header out altogether, while the signature header is sent even
  // when empty. "No signature" and "no headers" are therefore two different requests.
  static net::Headers as(std::string user, std::string job, std::string sig) {
    net::Headers h{{"x-talvik-cloud-user", user}, {"x-talvik-cloud-sig", sig}};
    if (!job.empty()) h.add("x-talvik-cloud-job", job);
    return h;
  }

  // Keeps the order and any duplicates of the answer, so comparing with a list also catches a bot
  // that is shown twice.
  std::vector<std::string> visible_bots(const net::Headers& h) {
    std::vector<std::string> ids;
    auto o = PanelFixture::json_of(f_.get("/api/overview", h));
    for (const auto& b : o.at("bots").as_array()) ids.emplace_back(b.at("bot_id").as_string());
    return ids;
  }
  std::vector<std::string> visible_rows(const net::Headers& h) {
    std::vector<std::string> ids;
    auto o = PanelFixture::json_of(f_.get("/api/events/recent", h));
    for (const auto& r : o.at("rows").as_array()) ids.emplace_back(r.at("bot_id").as_string());
    return ids;
  }

  PanelFixture f_;
};

// The tenant filter is part of the query: another tenant's burst of rows does not push a
// tenant's own rows off its page.
TEST_F(CloudUserTest, AnotherTenantsBurstLeavesAFullPage) {
  // With the row from SetUp, 1002 now has 41 rows against one for 1001, more than a page of 30. A
  // filter applied after the page was cut could leave u1 with nothing.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f_.store().log_record(row("1002", "in", "received")));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto page = PanelFixture::json_of(
      f_.get("/api/events/recent?limit=30", as("u1", "j1", sign("u1", "j1"))));
  std::vector<std::string> ids;
  for (const auto& r : page.at("rows").as_array()) ids.emplace_back(r.at("bot_id").as_string());
  EXPECT_EQ(ids, std::vector<std::string>{"1001"});
  // This request names no limit, so u2's 41 rows are cut to the default of 30.
  EXPECT_EQ(visible_rows(as("u2", "j1", sign("u2", "j1"))).size(), 30u);
  EXPECT_EQ(visible_rows(as("u1", "j1", "")).size(), 0u);
}

TEST_F(CloudUserTest, OnlyTheOwnerSeesAndActsOnABot) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    net::Headers headers;
    V bots;
  };
  // Valid for the pair u1 and j9 alone. The cases below reuse it with another user and another job
  // to show that both are part of what is signed.
  std::string sig = sign("u1", "j9");
  std::string upper = sig;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"signed user with job", as("u1", "j9", sig), V{"1001"}},
      {"upper-case signature", as("u1", "j9", upper), V{"1001"}},
      {"signed user without job", as("u2", "", sign("u2", "")), V{"1002"}},
      {"signature of another user", as("u2", "j9", sig), V{}},
      {"job changed", as("u1", "j8", sig), V{}},
      {"no signature", as("u1", "j9", ""), V{}},
      {"no headers", {}, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_bots(c.headers), c.bots) << c.name;
    // SetUp logged exactly one row per bot, so the expected bot list serves as the expected row
    // list as well.
    EXPECT_EQ(visible_rows(c.headers), c.bots) << c.name;
  }

  // A bot without a recorded owner is nobody's.
  ASSERT_TRUE(f_.store().config_set("cloud.owner.1001", ""));
  // The caller is the empty user with a correct signature. Plain equality would match it with the
  // empty owner just written, so an empty owner has to be ruled out explicitly.
  EXPECT_EQ(visible_bots(as("", "j9", sign("", "j9"))), V{});

  // Statistics follow the same rule: an unsigned caller counts no bot, a tenant its own.
  auto stats = PanelFixture::json_of(f_.get("/api/stats"));
  EXPECT_EQ(stats.at("bots").as_array().size(), 0u);
  auto own = PanelFixture::json_of(f_.get("/api/stats", as("u2", "", sign("u2", ""))));
  ASSERT_EQ(own.at("bots").as_array().size(), 1u);
  EXPECT_EQ(own.at("bots").at(0).at("bot_id"), "1002");
}

TEST_F(CloudUserTest, ActionsOnAnotherUsersBotAreRefused) {
  // Correctly signed, so the refusals below come from ownership and not from a failed signature.
  auto u1 = as("u1", "j", sign("u1", "j"));
  struct Case {
    std::string path, body;
    std::string detail;
  };
  // All four aim at 1002, which belongs to u2, and all must give the same refusal whatever the
  // action.
  const Case cases[] = {
      {"/api/bots/update", R"({"bot_id":"1002","sandbox":true})", "这不是当前账号的机器人"},
      {"/api/bots/delete", R"({"bot_id":"1002"})", "这不是当前账号的机器人"},
      {"/api/bots/control", R"({"bot_id":"1002","action":"stop"})", "这不是当前账号的机器人"},
      {"/api/debug/inject", R"({"bot_id":"1002","event_type":"C2C_MESSAGE_CREATE"})",
       "这不是当前账号的机器人"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PanelFixture::json_of(f_.post(c.path, c.body, u1)), answer(false, c.detail))
        << c.path;
  }
  // Bots come only from the platform here: a create is no tenant's to make.
  auto create = f_.post("/api/bots/create", R"({"bot_id":"1003","app_secret":"s"})", u1);
  // A refusal is an ordinary 200 answer; the caller learns of it from the ok field and not from
  // the HTTP status.
  ASSERT_EQ(create.status, 200);
  EXPECT_EQ(PanelFixture::json_of(create), answer(false, "云服务商机器上的机器人由挂载产生"));
  EXPECT_EQ(f_.services().bots->size(), 2u);
  EXPECT_TRUE(f_.services().bots->find("1002").has_value());
  // config_get returns a result around an optional: the outer value() says that the read worked,
  // the inner has_value() whether the key exists. An absent key is not an error.
  EXPECT_FALSE(f_.store().config_get("bot.override.1003").value().has_value());
}

class BotRoutesTest : public ::testing::Test {
 protected:
  // with_qq and the bots must be set before start(), which builds the fakes and registers each
  // bot's credentials. The bot is then listed but has no session until a test starts it.
  void SetUp() override {
    f_.config().with_qq = true;
    f_.config().bots = {bot("1001")};
    f_.start();
  }

  json::value post(std::string_view path, std::string body) {
    return PanelFixture::json_of(f_.post(std::string(path), std::move(body)));
  }

  // A session comes up in the background, so the state is polled and not read once. A bot without
  // a session has no state at all, which counts as no match and not as a failure.
  bool state_is(const std::string& id, std::string_view state) {
    return HostFixture::eventually([&] {
      auto s = f_.services().manager->bot_state(id);
      return s && s->name() == state;
    });
  }

  PanelFixture f_;
};

TEST_F(BotRoutesTest, CreateStartsAndRemembersTheBot) {
  // The test keeps its own pointer to the key so that it can later open the stored secret by
  // itself.
  auto key = std::make_shared<core::CredentialKey>();
  key->bytes.fill(7);
  f_.services().credential_key = key;

  struct Refusal {
    std::string body;
    std::string detail;
  };
  // Blanks around an id are dropped before the check, so "  " counts as empty. The existing id
  // 1001 appears as **** because it is too short to show any part of it.
  const Refusal refusals[] = {
      {R"({"bot_id":"  ","app_secret":"s"})", "bot_id 不能为空"},
      {R"({"bot_id":"123456789"})", "app_secret 不能为空"},
      {R"({"bot_id":"123456789","app_secret":""})", "app_secret 不能为空"},
      {R"({"bot_id":"1001","app_secret":"s"})", "机器人 **** 已存在"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(post("/api/bots/create", r.body), answer(false, r.detail)) << r.body;

  // The mark that deleting a bot leaves behind. Creating the same id again has to remove it, as
  // checked below.
  ASSERT_TRUE(f_.store().config_set("bot.deleted.123456789", "1"));
  auto created =
      post("/api/bots/create",
           R"({"bot_id":" 123456789 ","app_secret":"sec","sandbox":true,"intents":33554432})");
  EXPECT_EQ(created, answer(true, "已创建并启动会话"));
  EXPECT_EQ(last_audit(f_), "console bot.create 123456789 已创建并启动会话");
  EXPECT_TRUE(state_is("123456789", "running"));

  auto listed = f_.services().bots->find("123456789");
  ASSERT_TRUE(listed.has_value());
  // The id is stored without its blanks, and 33554432, which is 1 << 25, has been turned into the
  // intent name group_and_c2c.
  EXPECT_EQ(*listed, (core::BotConfig{"123456789", "sec", true, {"group_and_c2c"}}));
  EXPECT_FALSE(f_.store().config_get("bot.deleted.123456789").value().has_value());
  auto stored = json::parse(f_.store().config_get("bot.override.123456789").value().value());
  // The stored record names the id "appid", unlike the request, which calls it bot_id.
  EXPECT_EQ(stored.at("appid"), "123456789");
  EXPECT_EQ(stored.at("sandbox"), true);
  EXPECT_EQ(stored.at("intents"), 33554432);
  // The secret is stored sealed and opens with the key.
  std::string sealed(stored.at("app_secret").as_string());
  EXPECT_TRUE(core::is_sealed(sealed));
  EXPECT_EQ(core::unseal(*key, sealed).value(), "sec");

  // A nine-digit id keeps its first and last three digits in messages, unlike the four-digit 1001,
  // which is hidden completely. The audit record above holds the full id.
  EXPECT_EQ(post("/api/bots/create", R"({"bot_id":"123456789","app_secret":"x"})"),
            answer(false, "机器人 123***789 已存在"));
}

TEST_F(BotRoutesTest, UpdateRebuildsARunningSession) {
  EXPECT_EQ(post("/api/bots/update", R"({"bot_id":"1001"})"),
            answer(false, "app_secret/sandbox/intents/transport 至少提供一项"));
  EXPECT_EQ(post("/api/bots/update", R"({"bot_id":"999999999","sandbox":true})"),
            answer(false, "机器人 999***999 未在配置中"));

  // Not running: only the record changes.
  EXPECT_EQ(post("/api/bots/update", R"({"bot_id":"1001","intents":67108864})"),
            answer(true, "已更新: intents"));
  EXPECT_EQ(last_audit(f_), "console bot.update 1001 热更新字段: intents（未运行）");
  // 67108864 is 1 << 26, the interaction intent. The new value replaces the earlier group_and_c2c
  // and is not added to it.
  EXPECT_EQ(f_.services().bots->find("1001")->intents, std::vector<std::string>{"interaction"});
  // Updating a stopped bot must not start it.
  EXPECT_FALSE(f_.services().manager->bot_state("1001").has_value());

  ASSERT_EQ(post("/api/bots/control", R"({"bot_id":"1001","action":"start"})"),
            answer(true, "已启动"));
  ASSERT_TRUE(state_is("1001", "running"));
  // Counted before the update, because the state alone proves nothing: the old session would
  // report "running" too. One connection more than this shows that a new session was really
  // opened.
  int connections = f_.qq().ws->connections();
  EXPECT_EQ(post("/api/bots/update", R"({"bot_id":"1001","sandbox":true})"),
            answer(true, "已更新: sandbox"));
  EXPECT_EQ(last_audit(f_), "console bot.update 1001 热更新字段: sandbox（已重建会话）");
  EXPECT_TRUE(f_.services().bots->find("1001")->sandbox);
  EXPECT_TRUE(f_.qq().ws->wait_for_connections(connections + 1, std::chrono::seconds(10)));
  auto stored = json::parse(f_.store().config_get("bot.override.1001").value().value());
  EXPECT_EQ(stored.at("sandbox"), true);
  // The second update named only sandbox, so the intents saved by the first one must still be in
  // the record: updates merge and do not overwrite.
  EXPECT_EQ(stored.at("intents"), 67108864);
}

TEST_F(BotRoutesTest, ControlAndDelete) {
  struct Step {
    std::string body;
    json::value want;
  };
  // The order matters, as each step relies on the state left by the one before. Stopping fails
  // while no session exists, a second start fails while one does, and the last step leaves the bot
  // running so that the delete below has a session to stop.
  const Step steps[] = {
      {R"({"bot_id":"1001","action":"restart"})", answer(false, "未知动作: restart（start/stop）")},
      {R"({"bot_id":"1001","action":"stop"})", answer(false, "机器人 1001 不存在")},
      {R"({"bot_id":"1002","action":"start"})", answer(false, "机器人 **** 未在配置中")},
      {R"({"bot_id":"1001","action":"start"})", answer(true, "已启动")},
      {R"({"bot_id":"1001","action":"start"})", answer(false, "机器人 1001 已在运行")},
      {R"({"bot_id":"1001","action":"stop"})", answer(true, "已停止")},
      {R"({"bot_id":"1001","action":"start"})", answer(true, "已启动")},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(post("/api/bots/control", s.body), s.want) << s.body;
    // Waits for the session to be up, so that the next step meets a running bot and not one still
    // starting.
    if (s.want.at("detail") == "已启动") {
      EXPECT_TRUE(state_is("1001", "running"));
    }
  }
  EXPECT_EQ(last_audit(f_), "console bot.start 1001 会话启动");
  // Starting and stopping leave the list and the settings alone.
  EXPECT_EQ(f_.services().bots->size(), 1u);

  EXPECT_EQ(post("/api/bots/delete", R"({"bot_id":"1002"})"),
            answer(false, "机器人 **** 未在配置中"));
  EXPECT_EQ(post("/api/bots/delete", R"({"bot_id":"1001"})"), answer(true, "已删除"));
  EXPECT_EQ(last_audit(f_), "console bot.delete 1001 配置已删除，会话已停止");
  // Deleting has to clear every place that knows the bot: the session, the list, the stored record
  // and the API client's credentials. What remains is the deletion mark.
  EXPECT_FALSE(f_.services().manager->bot_state("1001").has_value());
  EXPECT_EQ(f_.services().bots->size(), 0u);
  EXPECT_EQ(f_.store().config_get("bot.deleted.1001").value(), "1");
  EXPECT_FALSE(f_.store().config_get("bot.override.1001").value().has_value());
  EXPECT_FALSE(f_.qq().api->credentials("1001").has_value());
}

// A bot change the database refuses is answered as failed and leaves the running framework as
// it was: what the panel shows must be what the next start rebuilds.
TEST_F(BotRoutesTest, RefusedStoreWriteIsReportedAndChangesNothing) {
  ASSERT_EQ(post("/api/bots/control", R"({"bot_id":"1001","action":"start"})"),
            answer(true, "已启动"));
  ASSERT_TRUE(state_is("1001", "running"));

  // A second connection makes the database refuse every bot setting, as a full disk would.
  sqlite3* raw = nullptr;
  // Opens the same database file as the running store. A trigger is part of the database itself,
  // so one created through this connection also applies to the framework's writes.
  ASSERT_EQ(sqlite3_open((f_.apps().data_dir() / "talvik.db").c_str(), &raw), SQLITE_OK);
  auto exec = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  };
  // Aborts inserts of keys that begin with "bot." and lets other settings through. The text given
  // to RAISE is the error the store sees, and it reappears at the end of the answer expected
  // below.
  exec(
      "CREATE TRIGGER refuse_bots BEFORE INSERT ON framework_config WHEN NEW.key LIKE 'bot.%' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const json::value refused = answer(false, "保存失败: 存储错误: database or disk is full");
  struct Case {
    std::string path, body;
  };
  const Case cases[] = {
      {"/api/bots/create", R"({"bot_id":"2002","app_secret":"s"})"},
      {"/api/bots/update", R"({"bot_id":"1001","sandbox":true})"},
      {"/api/bots/delete", R"({"bot_id":"1001"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.path, c.body), refused) << c.path;
    EXPECT_EQ(f_.services().bots->ids(), std::vector<std::string>{"1001"}) << c.path;
    // Equality with a freshly built bot shows that the refused update did not switch sandbox on in
    // memory either.
    EXPECT_TRUE(f_.services().bots->find("1001") == bot("1001")) << c.path;
    EXPECT_TRUE(state_is("1001", "running")) << c.path;
    EXPECT_FALSE(f_.services().manager->bot_state("2002").has_value()) << c.path;
    EXPECT_TRUE(f_.qq().api->credentials("1001").has_value()) << c.path;
    // Covers overrides and deletion marks alike, so no part of a refused change was written.
    EXPECT_EQ(f_.store().config_list("bot.").value().size(), 0u) << c.path;
  }

  // Nothing was left half-done: once the disk takes writes again, the same calls succeed.
  exec("DROP TRIGGER refuse_bots");
  sqlite3_close(raw);
  EXPECT_EQ(post("/api/bots/create", R"({"bot_id":"2002","app_secret":"s"})"),
            answer(true, "已创建并启动会话"));
  EXPECT_EQ(post("/api/bots/delete", R"({"bot_id":"1001"})"), answer(true, "已删除"));
  EXPECT_EQ(f_.store().config_get("bot.deleted.1001").value(), "1");
}

// Every panel route that takes a bot id refuses one that is not 1 to 20 decimal digits, and
// changes nothing: no bot, no setting, no session.
TEST_F(BotRoutesTest, BotIdsThatAreNotDigitsAreRefusedAtEveryEntry) {
  // The ids cover a path, an escape that JSON decodes to a zero byte between digits, 21 digits
  // (one too many), letters, a sign, and 204800 digits, which are all valid characters but far too
  // long.
  const std::string ids[] = {
      "../../etc/passwd",          "12\\u00003", "123456789012345678901", "abc", "-1",
      std::string(200 * 1024, '7')};
  const char* bodies[][2] = {
      {"/api/bots/create", R"({{"bot_id":"{}","app_secret":"s"}})"},
      {"/api/bots/update", R"({{"bot_id":"{}","sandbox":true}})"},
      {"/api/bots/delete", R"({{"bot_id":"{}"}})"},
      {"/api/bots/control", R"({{"bot_id":"{}","action":"start"}})"},
      {"/api/setup/qq-credential-check", R"({{"bot_id":"{}","app_secret":"s"}})"},
      {"/api/debug/inject", R"({{"bot_id":"{}","event_type":"GROUP_AT_MESSAGE_CREATE"}})"},
  };
  // An empty prefix lists all settings, so a stray write under any key is noticed.
  auto settings = [&] { return f_.store().config_list("").value(); };
  (void)f_.get("/api/overview");  // the first call of all marks the token as shown
  const auto bots_before = f_.services().bots->ids();
  const auto settings_before = settings();
  for (const auto& id : ids) {
    for (const auto& [path, format] : bodies) {
      // The format is picked at run time, so it goes through vformat; fmt::format wants a string
      // known at compile time.
      const std::string body = fmt::vformat(format, fmt::make_format_args(id));
      // Six different routes give the same message, so the id is checked before anything of the
      // route's own, such as whether the bot is listed.
      EXPECT_EQ(post(path, body), answer(false, "机器人 ID 须为 1 到 20 位十进制数字"))
          << path << " " << id.substr(0, 40);
    }
  }
  EXPECT_EQ(f_.services().bots->ids(), bots_before);
  EXPECT_EQ(settings(), settings_before);
  // The fake QQ server was never asked for a token, so the credential check refused these ids
  // before calling out.
  EXPECT_EQ(f_.qq().rest->token_requests(), 0u);
}

// Each check calls QQ's token endpoint: ten at once per caller, then one every six seconds;
// a refused check calls nothing.
TEST_F(BotRoutesTest, CredentialChecksAreRateLimitedPerCaller) {
  f_.qq().rest->set_secret("102005", "right");
  // In milliseconds, and captured by reference below, so adding to it moves the panel's clock
  // without any waiting.
  std::int64_t now = 1'000'000;
  f_.services().clock = [&now] { return now; };
  const std::string body = R"({"bot_id":"102005","app_secret":"right"})";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post("/api/setup/qq-credential-check", body), answer(true, "QQ 凭证验证成功")) << i;
  }
  const auto asked = f_.qq().rest->token_requests();
  // The ten checks came at one instant and used up the allowance. The next one frees up after 6000
  // ms, hence 6 seconds; after the clock moves by 3000 the answer says 3.
  EXPECT_EQ(post("/api/setup/qq-credential-check", body),
            answer(false, "QQ 凭证验证过于频繁，请 6 秒后再试"));
  now += 3000;
  EXPECT_EQ(post("/api/setup/qq-credential-check", body),
            answer(false, "QQ 凭证验证过于频繁，请 3 秒后再试"));
  EXPECT_EQ(f_.qq().rest->token_requests(), asked);
  // Now 6000 ms have passed since the burst, which frees one check. The two refused tries in
  // between did not push that moment back.
  now += 3000;
  EXPECT_EQ(post("/api/setup/qq-credential-check", body), answer(true, "QQ 凭证验证成功"));
}

TEST_F(BotRoutesTest, CredentialCheck) {
  f_.qq().rest->set_secret("102005", "right");
  struct Case {
    std::string body;
    json::value want;
  };
  // Blanks are trimmed from both the id and the secret, so a padded but correct pair passes and a
  // secret made of blanks counts as empty.
  const Case cases[] = {
      {R"({"bot_id":" 102005 ","app_secret":" right "})", answer(true, "QQ 凭证验证成功")},
      {R"({"bot_id":"102005","app_secret":"wrong"})",
       answer(false, "QQ AppID 或 AppSecret 无效，请检查后重试")},
      {R"({"bot_id":"","app_secret":"x"})", answer(false, "QQ AppID 不能为空")},
      {R"({"bot_id":"102005","app_secret":"  "})", answer(false, "QQ AppSecret 不能为空")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/setup/qq-credential-check", c.body), c.want) << c.body;
  }
  // A token endpoint that fails for its own reasons is not a verdict on the credentials.
  f_.qq().rest->enqueue_token(fakes::Answer::text(502, "<html>bad gateway</html>"));
  // The same pair passed above, so the different answer is due to the 502 alone. The wording must
  // blame the connection and not tell the user that the secret is wrong.
  EXPECT_EQ(post("/api/setup/qq-credential-check", R"({"bot_id":"102005","app_secret":"right"})"),
            answer(false, "暂时无法验证 QQ 凭证，请检查网络连接后重试"));
}

TEST_F(BotRoutesTest, DeveloperModeTakesEffectAtTheNextStart) {
  auto on = post("/api/config/dev-mode", R"({"enabled":true})");
  // The answer keeps the two states apart: pending is what was just saved, active is what the
  // running framework uses, and that stays false until a restart.
  EXPECT_EQ(on, (json::value{{"ok", true},
                             {"detail", "开发者模式已开启（重启框架后生效）"},
                             {"dev_mode_pending", true},
                             {"dev_mode_active", false}}));
  EXPECT_EQ(f_.store().config_get("fw.dev_mode").value(), "1");
  EXPECT_EQ(last_audit(f_), "console config.dev_mode fw 开发者模式已开启（重启框架后生效）");
  EXPECT_EQ(PanelFixture::json_of(f_.get("/api/overview")).at("dev_mode"), false);
  EXPECT_EQ(post("/api/config/dev-mode", R"({"enabled":false})").at("detail"),
            "开发者模式已关闭（重启框架后生效）");
  // Switching off writes "0" and does not remove the key, so an explicit off can be told from a
  // setting never made.
  EXPECT_EQ(f_.store().config_get("fw.dev_mode").value(), "0");
}

TEST_F(BotRoutesTest, DebugInjectionFeedsThePipelineChannel) {
  EXPECT_EQ(post("/api/debug/inject", R"({"bot_id":"1001"})"),
            answer(false, "bot_id 与 event_type 不能为空"));
  // An event_type of the wrong JSON type is treated like a missing one.
  EXPECT_EQ(post("/api/debug/inject", R"({"bot_id":"1001","event_type":5})"),
            answer(false, "bot_id 与 event_type 不能为空"));
  // Ids past 128 bytes are refused at the edge; nothing reaches the channel or the audit ring.
  EXPECT_EQ(
      post("/api/debug/inject", R"({"bot_id":"1001","event_type":"C2C_MESSAGE_CREATE","id":")" +
                                    std::string(129, 'x') + R"("})"),
      answer(false, "id 超过 128 字节，已拒绝"));
  // So are ids inside the event, which the pipeline would otherwise drop after an "injected".
  EXPECT_EQ(
      post(
          "/api/debug/inject",
          R"({"bot_id":"1001","event_type":"GROUP_AT_MESSAGE_CREATE","data":{"author":{"member_openid":")" +
              std::string(129, 'x') + R"("}}})"),
      answer(false, "事件 d.author.member_openid 长 129 字节，超过上限 128 字节，已拒绝"));

  auto named = post(
      "/api/debug/inject",
      R"({"bot_id":"1001","event_type":"GROUP_AT_MESSAGE_CREATE","id":"e-7","data":{"content":"hi"}})");
  // The caller's id is handed back so that the injected event can be found again; the audit
  // message ends with the same id.
  EXPECT_EQ(named, (json::value{{"ok", true},
                                {"detail", "事件 GROUP_AT_MESSAGE_CREATE 已注入管道"},
                                {"id", "e-7"}}));
  EXPECT_EQ(last_audit(f_), "console debug.inject 1001 注入事件 GROUP_AT_MESSAGE_CREATE (e-7)");

  auto generated =
      post("/api/debug/inject", R"({"bot_id":"1001","event_type":"C2C_MESSAGE_CREATE"})");
  // Without an id in the request one is made up, and the prefix marks it as an injected event.
  EXPECT_TRUE(std::string(generated.at("id").as_string()).starts_with("debug-"));

  auto& channel = *f_.qq().events;
  std::vector<gateway::DispatchEvent> got;
  // try_receive does not wait: with nothing queued the handler is not run, and the size check
  // below fails instead of the test hanging. std::get throws if the event is not a dispatch.
  channel.try_receive([&](boost::system::error_code, gateway::GatewayEvent e) {
    EXPECT_EQ(e.bot_id, "1001");
    got.push_back(std::get<gateway::DispatchEvent>(e.kind));
  });
  channel.try_receive([&](boost::system::error_code, gateway::GatewayEvent e) {
    got.push_back(std::get<gateway::DispatchEvent>(e.kind));
  });
  // Exactly the two accepted injections are expected, in the order they were sent. One of the
  // refused requests slipping through would show up first in the queue and break the checks on
  // got[0].
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_type, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(got[0].event_id, "e-7");
  EXPECT_EQ(got[0].data, json::parse(R"({"content":"hi"})"));
  // The second request had no data, which arrives as JSON null and not as an empty object.
  EXPECT_EQ(got[1].data, nullptr);
}

TEST(PlatformRoutesTest, AnswerThatTheFrameworkIsNotLoggedIn) {
  PanelFixture f;
  f.start();
  for (std::string path :
       {"/api/platform/status", "/api/platform/store/apps", "/api/platform/wallet"}) {
    auto r = f.get(path);
    // Not being logged in is a normal answer with status 200; the page reads ok and logged_in and
    // shows the detail, which must not be empty.
    EXPECT_EQ(r.status, 200) << path;
    auto v = PanelFixture::json_of(r);
    EXPECT_EQ(v.at("ok"), false);
    EXPECT_EQ(v.at("logged_in"), false);
    EXPECT_FALSE(v.at("detail").as_string().empty());
  }
  EXPECT_EQ(
      PanelFixture::json_of(f.post("/api/platform/login", R"({"username":"a","password":"b"})"))
          .at("ok"),
      false);
  // The path exists for POST only, so a GET falls through to the plain-text answer for unknown
  // routes, which repeats the method and the path.
  EXPECT_EQ(f.get("/api/platform/login").body, "未知接口: GET /api/platform/login");
}

}  // namespace
}  // namespace talvik::admin::testing
