// The panel API's app routes and developer tools over real HTTP, against the real app host
// with the example app libraries.
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/host.h"
#include "platform/files.h"
#include "net/encoding.h"
#include "panel_fixture.h"
#include "store/store.h"
#include "tvk/package.h"
#include "tvk/trust.h"

namespace talvik::admin::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using host::testing::manifest;

// The whole reply as the panel sends it. Tests compare it by equality, so an extra member would
// fail them as well as a wrong text.
json::value answer(bool ok, std::string_view detail) {
  return json::value{{"ok", ok}, {"detail", detail}};
}

// Makes missing folders first and replaces an existing file. The temporary stream closes at the
// end of the statement, so the file is complete for its next reader.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Takes the last of the recent records as the newest and joins it into one line: actor, action,
// target, message. No records give an empty string, which matches none of the expected lines.
std::string last_audit(PanelFixture& f) {
  auto all = f.host().audit().recent();
  if (all.empty()) return {};
  const auto& a = all.back();
  return fmt::format("{} {} {} {}", a.actor, a.action, a.target, a.message);
}

// Fills the fields the overview test reads back. The icon's extension is in capitals so that its
// type must be found regardless of case, and the second tool has no parameters so that the
// overview must show null.
json::object toolbox_manifest() {
  auto m = manifest("toolbox", "toolbox.so");
  m["version"] = "1.2.0";
  m["author"] = "Talvik";
  m["icon"] = "logo.SVG";
  m["settings_ui"] = "ui/settings.html";
  m["tools"] = json::parse(R"([
      {"name":"upper","description":"Upper-cases","parameters":{"type":"object"}},
      {"name":"sum","description":"Adds"}])");
  return m;
}

// Runs one host with apps that stand for different cases: toolbox has a full manifest, evil points
// at toolbox's files, broken names a library that is not there, and slow and crashy-ui serve the
// settings page actions. Folders and config are laid out before start(), since that is when the
// apps are loaded.
class AppRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = f_.apps().add_app("toolbox", "toolbox", toolbox_manifest());
    write(dir / "logo.SVG", "<svg/>");
    write(dir / "ui/settings.html", R"(<html><script src="app.js"></script></html>)");
    write(dir / "ui/app.js", "ping()");

    // Both the icon and the script lead to files that toolbox really has, so a refusal is about
    // where they lie and not about a missing file.
    auto evil = manifest("evil", "bare.so");
    evil["settings_ui"] = "ui/settings.html";
    evil["icon"] = "../toolbox/logo.SVG";
    auto evil_dir = f_.apps().add_app("evil", "bare", evil);
    write(evil_dir / "ui/settings.html", R"(<script src="../../toolbox/ui/app.js"></script>)");

    // A name that only reaches the settings route percent-encoded.
    auto odd = manifest("天气&x=1", "bare.so");
    odd["settings_ui"] = "page.html";
    write(f_.apps().add_app("odd", "bare", odd) / "page.html", "<p>天气</p>");

    f_.apps().add_app("probe", "probe", manifest("probe", "probe.so"));
    f_.apps().add_app("echo", "echo", manifest("echo", "echo.so"));
    f_.apps().add_app("slow", "slow", manifest("slow", "slow.so"));
    f_.apps().add_app("crashy-ui", "crashy", manifest("crashy-ui", "crashy.so"));
    f_.apps().add_app("broken", "", manifest("broken", "missing.so"));
    f_.config().bots = {core::BotConfig{"a", "s", false, {}}};
    f_.start();
  }

  // Drops the HTTP status and parses the body as JSON. Where a plain-text 400 is expected, the
  // tests call f_.post themselves.
  json::value post(std::string_view path, std::string body) {
    return PanelFixture::json_of(f_.post(std::string(path), std::move(body)));
  }
  // Fetches the overview anew on each call, so it shows the state after the latest request. An
  // unknown name gives an empty object, on which at() then throws and fails the test.
  json::object entry(std::string_view name) {
    json::value overview = PanelFixture::json_of(f_.get("/api/overview"));
    for (const auto& a : overview.at("apps").as_array()) {
      if (a.at("name").as_string() == name) return a.as_object();
    }
    return {};
  }
  std::string state(std::string_view name) {
    return std::string(entry(name).at("state").as_string());
  }

  PanelFixture f_;
};

// Walks through three layers: the manifest alone, then a store record over it, then the display
// metadata over both.
TEST_F(AppRoutesTest, OverviewEntries) {
  auto tb = entry("toolbox");
  EXPECT_EQ(tb.at("version"), "1.2.0");
  EXPECT_EQ(tb.at("state"), "running");
  EXPECT_EQ(tb.at("detail"), "");
  EXPECT_EQ(tb.at("author"), "Talvik");
  EXPECT_EQ(tb.at("nickname"), "");
  EXPECT_EQ(tb.at("icon"),
            json::value("data:image/svg+xml;base64," + net::base64_encode("<svg/>")));
  EXPECT_EQ(tb.at("has_settings_ui"), true);
  EXPECT_EQ(tb.at("is_dev"), false);
  EXPECT_EQ(tb.at("origin"), "local");
  EXPECT_EQ(tb.at("store_app_key"), "");
  EXPECT_EQ(tb.at("bots"), json::array{});
  EXPECT_EQ(tb.at("tools"), json::parse(R"([
      {"name":"upper","description":"Upper-cases","parameters":{"type":"object"},"registered":true},
      {"name":"sum","description":"Adds","parameters":null,"registered":true}])"));

  // The icon of another app's folder is not handed out through a manifest path.
  EXPECT_EQ(entry("evil").at("icon"), "");
  EXPECT_EQ(entry("broken").at("state"), "failed");
  EXPECT_FALSE(entry("broken").at("detail").as_string().empty());

  // Store record and display overrides.
  ASSERT_TRUE(f_.store().config_set(
      "app.source.toolbox",
      R"({"origin":"store","app_key":"k-1","display_name":"工具箱","summary":"商店简介"})"));
  tb = entry("toolbox");
  EXPECT_EQ(tb.at("nickname"), "工具箱");
  EXPECT_EQ(tb.at("description"), "商店简介");
  EXPECT_EQ(tb.at("origin"), "store");
  EXPECT_EQ(tb.at("store_app_key"), "k-1");
  // The empty description does not override: the overview falls back to the store's summary, while
  // the nickname and icon given here win.
  ASSERT_TRUE(f_.store().config_set(
      "app.meta.toolbox",
      R"({"nickname":"TB","description":"","icon":"data:x","usage_md":"# 用法"})"));
  tb = entry("toolbox");
  EXPECT_EQ(tb.at("nickname"), "TB");
  EXPECT_EQ(tb.at("description"), "商店简介");
  EXPECT_EQ(tb.at("icon"), "data:x");
  EXPECT_EQ(tb.at("usage_md"), "# 用法");
}

// The steps run in order on the same app, so each starts from the state the one before left.
TEST_F(AppRoutesTest, SwitchingApps) {
  struct Step {
    std::string body;
    json::value want;
    std::string state;  // toolbox afterwards
    // disable leaves a marker in the store so that it outlasts a restart of the framework; stop
    // leaves none. enable takes the marker away again.
    bool marker;        // app.disabled.toolbox is "1"
  };
  const Step steps[] = {
      {R"({"app":"toolbox","action":"start"})",
       answer(false, "未知动作: start（enable/disable/restart/stop）"), "running", false},
      {R"({"app":"nope","action":"stop"})", answer(false, "应用 nope 不存在"), "running", false},
      {R"({"app":"toolbox","action":"disable"})", answer(true, "已停用（重启后仍停用）"),
       "disabled", true},
      {R"({"app":"toolbox","action":"enable"})", answer(true, "已启用并加载"), "running", false},
      {R"({"app":"toolbox","action":"stop"})", answer(true, "已停止"), "stopped", false},
      {R"({"app":"toolbox","action":"restart"})", answer(true, "已重启"), "running", false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(post("/api/apps/control", s.body), s.want) << s.body;
    EXPECT_EQ(state("toolbox"), s.state) << s.body;
    // The outer value() is the outcome of the read, the inner optional says whether the key
    // exists, so an absent key compares unequal to 1.
    EXPECT_EQ(
        f_.store().config_get("app.disabled.toolbox").value() == std::optional<std::string>("1"),
        s.marker)
        << s.body;
  }
  EXPECT_EQ(last_audit(f_), "console app.restart toolbox 重启完成");

  auto failed = post("/api/apps/control", R"({"app":"broken","action":"restart"})");
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_TRUE(std::string(failed.at("detail").as_string()).starts_with("加载失败: ")) << failed;
  EXPECT_EQ(entry("broken").at("state"), "failed");
}

TEST_F(AppRoutesTest, BindingsKeepOnlyConfiguredBots) {
  // A partly valid list still succeeds: a is bound, b is left out and named in the reply. Host,
  // store and audit line must agree on a alone.
  EXPECT_EQ(post("/api/apps/bindings", R"({"app":"toolbox","bots":["a","b"]})"),
            answer(true, "已装配 1 个机器人；忽略未注册: b"));
  EXPECT_EQ(f_.host().binding("toolbox"), std::vector<std::string>{"a"});
  EXPECT_EQ(f_.store().config_get("app.bind.toolbox").value(), R"(["a"])");
  EXPECT_EQ(last_audit(f_), "console app.bind toolbox bots=[a]");
  EXPECT_EQ(entry("toolbox").at("bots"), json::array{"a"});

  // An empty list removes the key instead of storing an empty array, and no binding means the app
  // serves all bots.
  EXPECT_EQ(post("/api/apps/bindings", R"({"app":"toolbox","bots":[]})"),
            answer(true, "已清除绑定（作用于全部机器人）"));
  EXPECT_TRUE(f_.host().binding("toolbox").empty());
  EXPECT_FALSE(f_.store().config_get("app.bind.toolbox").value().has_value());
  EXPECT_EQ(post("/api/apps/bindings", R"({"app":"x","bots":["a"]})"),
            answer(false, "应用 x 不存在"));
  EXPECT_EQ(f_.post("/api/apps/bindings", R"({"app":"toolbox","bots":"a"})").status, 400);
}

// The operator moves an app into a worker: the next load runs it there, and the overview and
// /metrics show its worker.
TEST_F(AppRoutesTest, IsolationIsTheOperatorsPerApp) {
  EXPECT_EQ(entry("echo").at("isolation"), "inprocess");
  EXPECT_EQ(entry("echo").at("worker"), nullptr);
  // Saving changes only the setting. The running copy stays in the panel's process until the
  // restart below loads it again.
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","mode":"process"})"),
            answer(true, "已保存；重新加载应用后生效"));
  EXPECT_EQ(f_.store().config_get("app.isolation.echo").value(), "process");
  EXPECT_EQ(last_audit(f_), "console app.isolation echo mode=process");
  EXPECT_EQ(post("/api/apps/control", R"({"app":"echo","action":"restart"})"),
            answer(true, "已重启"));
  auto echo = entry("echo");
  EXPECT_EQ(echo.at("state"), "running");
  EXPECT_EQ(echo.at("isolation"), "process");
  const auto& worker = echo.at("worker").as_object();
  EXPECT_GT(worker.at("pid").as_int64(), 0);
  // The host runs inside this test process, so a different pid shows that the app really left it.
  EXPECT_NE(worker.at("pid").as_int64(), static_cast<std::int64_t>(getpid()));
  EXPECT_EQ(worker.at("restarts"), 0);
  EXPECT_EQ(worker.at("last_fault"), "");
  EXPECT_NE(worker.at("files"), "none");
  auto metrics = f_.get("/metrics");
  EXPECT_NE(metrics.body.find("talvik_app_worker_resident_bytes{app=\"echo\"}"), std::string::npos);
  EXPECT_NE(metrics.body.find("talvik_app_worker_restarts_total{app=\"echo\"} 0"),
            std::string::npos);

  // The worker's limits, the operator's too.
  EXPECT_EQ(post("/api/apps/isolation",
                 R"({"app":"echo","mode":"process","memory_mb":256,"handler_timeout_s":5})"),
            answer(true, "已保存；重新加载应用后生效"));
  EXPECT_EQ(f_.store().config_get("app.worker_memory_mb.echo").value(), "256");
  EXPECT_EQ(f_.store().config_get("app.handler_timeout_s.echo").value(), "5");
  EXPECT_EQ(last_audit(f_),
            "console app.isolation echo mode=process worker_memory_mb=256 handler_timeout_s=5");
  EXPECT_EQ(
      f_.post("/api/apps/isolation", R"({"app":"echo","mode":"process","memory_mb":8})").status,
      400);
  // Both default and 0 delete their keys, so the host's own values apply again instead of a stored
  // copy of them.
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","mode":"default","memory_mb":0})"),
            answer(true, "已保存；重新加载应用后生效"));
  EXPECT_FALSE(f_.store().config_get("app.worker_memory_mb.echo").value().has_value());
  EXPECT_FALSE(f_.store().config_get("app.isolation.echo").value().has_value());
  EXPECT_EQ(f_.post("/api/apps/isolation", R"({"app":"echo","mode":"vm"})").status, 400);
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"x","mode":"process"})"),
            answer(false, "应用 x 不存在"));
}

// The bound on an app's sends in flight is the operator's, set beside its isolation without
// changing that; the card shows what the app's next load uses, the default included.
TEST_F(AppRoutesTest, InFlightBoundIsTheOperatorsPerApp) {
  // The number and its origin are read as a pair, because 4096 set by hand and 4096 by default
  // would otherwise look alike.
  auto in_flight = [&] {
    auto e = entry("echo");
    return std::pair{e.at("in_flight"), e.at("in_flight_is_default")};
  };
  EXPECT_EQ(in_flight(), (std::pair{json::value(4096), json::value(true)}));

  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","in_flight":64})"),
            answer(true, "已保存；重新加载应用后生效"));
  EXPECT_EQ(f_.store().config_get("app.in_flight.echo").value(), "64");
  EXPECT_EQ(last_audit(f_), "console app.isolation echo in_flight=64");
  EXPECT_EQ(in_flight(), (std::pair{json::value(64), json::value(false)}));
  // The mode was not given, so it stays as it was.
  EXPECT_FALSE(f_.store().config_get("app.isolation.echo").value().has_value());
  EXPECT_EQ(entry("echo").at("isolation"), "inprocess");

  // The host's range: 1 to 1,000,000; 0 is the default again.
  struct Bad {
    const char* body;
    std::string_view reason;
  };
  // 1,000,001 is a proper number one past the range, so it gets the range message. The others fail
  // earlier, while the field is read as an unsigned integer. Both kinds answer in plain text, not
  // JSON.
  const Bad bad[] = {
      {R"({"app":"echo","in_flight":1000001})", "in_flight 须为 1-1000000（0 为默认 4096）"},
      {R"({"app":"echo","in_flight":-1})",
       "invalid value: integer `-1`, expected an unsigned integer (field `in_flight`)"},
      {R"({"app":"echo","in_flight":"64"})",
       "invalid value: string \"64\", expected an unsigned integer (field `in_flight`)"},
      {R"({"app":"echo","in_flight":1.5})",
       "invalid value: floating point `1.5`, expected an unsigned integer (field `in_flight`)"},
  };
  for (const auto& b : bad) {
    auto r = f_.post("/api/apps/isolation", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, b.reason) << b.body;
  }
  EXPECT_EQ(f_.store().config_get("app.in_flight.echo").value(), "64");
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","in_flight":1000000})").at("ok"), true);
  EXPECT_EQ(in_flight(), (std::pair{json::value(1000000), json::value(false)}));
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","in_flight":0})").at("ok"), true);
  EXPECT_FALSE(f_.store().config_get("app.in_flight.echo").value().has_value());
  EXPECT_EQ(in_flight(), (std::pair{json::value(4096), json::value(true)}));

  // A value the host would ignore (set by hand) shows as the default it uses instead.
  ASSERT_TRUE(f_.store().config_set("app.in_flight.echo", "lots"));
  EXPECT_EQ(in_flight(), (std::pair{json::value(4096), json::value(true)}));
}

// The CPU of an app's worker is the operator's too, up to every core of the machine; the card
// shows the share the next worker gets, as the host reads the setting.
TEST_F(AppRoutesTest, WorkerCpuIsTheOperatorsPerApp) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one core.
  // Eight cores give 800, as 100 stands for one core.
  const std::uint64_t most = 100 * std::uint64_t{std::max(1u, std::thread::hardware_concurrency())};
  auto cpu = [&] {
    auto e = entry("echo");
    EXPECT_EQ(e.at("cpu_percent_max"), most);
    return std::pair{e.at("cpu_percent"), e.at("cpu_percent_is_default")};
  };
  EXPECT_EQ(cpu(), (std::pair{json::value(100), json::value(true)}));

  // The mode is set along with the share because a worker exists only in process mode, and the
  // restart below needs one to report its sandbox.
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","mode":"process","cpu_percent":50})"),
            answer(true, "已保存；重新加载应用后生效"));
  EXPECT_EQ(f_.store().config_get("app.worker_cpu_percent.echo").value(), "50");
  EXPECT_EQ(last_audit(f_), "console app.isolation echo mode=process cpu_percent=50");
  EXPECT_EQ(cpu(), (std::pair{json::value(50), json::value(false)}));
  // The worker the next load starts is held to it, or says why it is not.
  EXPECT_EQ(post("/api/apps/control", R"({"app":"echo","action":"restart"})"),
            answer(true, "已重启"));
  const std::string sandbox(entry("echo").at("worker").at("sandbox").as_string());
  // Whether cpu.max can be set depends on the control groups of the machine running the test.
  // Either outcome passes, but the text must name the 50% or say that the cap is not in force.
  if (sandbox.find("CPU cpu.max") != std::string::npos) {
    EXPECT_NE(sandbox.find("CPU cpu.max 50%"), std::string::npos) << sandbox;
  } else {
    EXPECT_NE(sandbox.find("CPU 上限未生效"), std::string::npos) << sandbox;
  }

  // From a tenth of a core to every core; 0 is the default again.
  const std::string range =
      fmt::format("cpu_percent 须为 10-{}（单核的百分比，0 为默认 100）", most);
  // Holds strings, not pointers, because some rows are formatted at run time from the machine's
  // core count.
  struct Bad {
    std::string body;
    std::string reason;
  };
  // 9 and most + 1 lie just outside the range; with eight cores the latter is 801. The doubled
  // braces in the formatted row come out as single ones. Negative, quoted and fractional values
  // fail on the field's type before the range is looked at.
  const Bad bad[] = {
      {R"({"app":"echo","cpu_percent":9})", range},
      {R"({"app":"echo","cpu_percent":1})", range},
      {fmt::format(R"({{"app":"echo","cpu_percent":{}}})", most + 1), range},
      {R"({"app":"echo","cpu_percent":-50})",
       "invalid value: integer `-50`, expected an unsigned integer (field `cpu_percent`)"},
      {R"({"app":"echo","cpu_percent":"50"})",
       "invalid value: string \"50\", expected an unsigned integer (field `cpu_percent`)"},
      {R"({"app":"echo","cpu_percent":12.5})",
       "invalid value: floating point `12.5`, expected an unsigned integer (field `cpu_percent`)"},
      // Refused whole: the mode beside it stays as it was.
      {R"({"app":"echo","mode":"inprocess","cpu_percent":5})", range},
  };
  for (const auto& b : bad) {
    auto r = f_.post("/api/apps/isolation", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, b.reason) << b.body;
  }
  EXPECT_EQ(f_.store().config_get("app.worker_cpu_percent.echo").value(), "50");
  // The last row asked for inprocess with a share of 5. Finding process here shows that the
  // request is checked in full before anything is written.
  EXPECT_EQ(f_.store().config_get("app.isolation.echo").value(), "process");
  // Both ends of the range are valid. On a one-core machine most equals the default 100, yet it
  // still counts as set by the operator.
  for (std::uint64_t edge : {std::uint64_t{10}, most}) {
    EXPECT_EQ(post("/api/apps/isolation", fmt::format(R"({{"app":"echo","cpu_percent":{}}})", edge))
                  .at("ok"),
              true)
        << edge;
    EXPECT_EQ(cpu(), (std::pair{json::value(edge), json::value(false)}));
  }
  EXPECT_EQ(post("/api/apps/isolation", R"({"app":"echo","cpu_percent":0})").at("ok"), true);
  EXPECT_FALSE(f_.store().config_get("app.worker_cpu_percent.echo").value().has_value());
  EXPECT_EQ(cpu(), (std::pair{json::value(100), json::value(true)}));
  EXPECT_EQ(last_audit(f_), "console app.isolation echo cpu_percent=0");

  // Set by hand: what the host ignores shows as the default it uses instead, what it cuts to
  // every core shows as that, and a share below the panel's floor, which it still takes, as is.
  struct Stored {
    const char* text;
    json::value shown;
    bool is_default;
  };
  // Parsing comes first, then the cut: text, 0, negatives and overflow count as unset and show
  // 100, while a large number that still parses is cut to most and counts as set.
  const Stored stored[] = {
      {"lots", 100, true},                      // not a number
      {"0", 100, true},                         // the default, spelled out
      {"-5", 100, true},                        // not a whole number from 1
      {"99999999999999999999999", 100, true},   // past what a number holds
      {"5", 5, false},                          // below the floor, taken all the same
      {"100000000", json::value(most), false},  // cut to every core
  };
  for (const auto& st : stored) {
    ASSERT_TRUE(f_.store().config_set("app.worker_cpu_percent.echo", st.text));
    EXPECT_EQ(cpu(), (std::pair{st.shown, json::value(st.is_default)})) << st.text;
  }
}

TEST_F(AppRoutesTest, SettingsPageIsInlinedWithinItsFolder) {
  auto ok = PanelFixture::json_of(f_.get("/api/apps/ui?name=toolbox"));
  EXPECT_EQ(ok, (json::value{{"ok", true},
                             {"name", "toolbox"},
                             {"html", "<html><script>ping()</script></html>"}}));

  // The script's path is taken from ui/, so two steps up leave evil's folder. The page is refused
  // as a whole; it is not sent without the script.
  EXPECT_EQ(PanelFixture::json_of(f_.get("/api/apps/ui?name=evil")),
            answer(false,
                   "面板资源内联失败: 资源 ../../toolbox/ui/app.js 越出入口目录（禁止 ../ 穿越）"));
  EXPECT_EQ(PanelFixture::json_of(f_.get("/api/apps/ui?name=probe")),
            answer(false, "应用 probe 未提供设置面板（manifest.settings_ui 未声明或文件缺失）"));
  // Sent raw, the & would end the name parameter after the first two characters and the rest would
  // be read as another one.
  auto odd = PanelFixture::json_of(f_.get("/api/apps/ui?name=" + net::percent_encode("天气&x=1")));
  EXPECT_EQ(odd.at("ok"), true);
  EXPECT_EQ(odd.at("html"), "<p>天气</p>");
}

TEST_F(AppRoutesTest, SettingsPageActions) {
  EXPECT_EQ(post("/api/apps/ui-call", R"({"app":"slow","action":"sleep:1","data":{"a":1}})"),
            json::parse(R"({"ok":true,"data":null})"));
  EXPECT_EQ(last_audit(f_), "console app.ui_call slow action=sleep:1 result=ok");

  // Whatever JSON the app answers is passed on as it is.
  EXPECT_EQ(post("/api/apps/ui-call", R"({"app":"slow","action":"count"})"), json::value(0));
  EXPECT_EQ(last_audit(f_), "console app.ui_call slow action=count result=fail");
  // A crash inside the app's handler is the host's error, not the panel's.
  auto crashed = post("/api/apps/ui-call", R"({"app":"crashy-ui","action":"x"})");
  EXPECT_EQ(crashed.at("ok"), false);
  EXPECT_TRUE(
      std::string(crashed.at("detail").as_string()).starts_with("应用 crashy-ui 面板动作处理崩溃"))
      << crashed;
  // Three reasons are kept apart: echo runs but has no handler, evil exists but is not loaded, and
  // ghost does not exist.
  EXPECT_EQ(post("/api/apps/ui-call", R"({"app":"echo","action":"x"})"),
            answer(false, "应用 echo 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）"));
  EXPECT_EQ(post("/api/apps/ui-call", R"({"app":"evil","action":"x"})"),
            answer(false, "应用 evil 未加载"));
  EXPECT_EQ(post("/api/apps/ui-call", R"({"app":"ghost","action":"x"})"),
            answer(false, "应用 ghost 不存在"));
}

TEST_F(AppRoutesTest, MetadataOnlyForDeveloperApps) {
  EXPECT_EQ(post("/api/apps/meta", R"({"name":"ghost","nickname":"x"})"),
            answer(false, "应用 ghost 未注册"));
  EXPECT_EQ(post("/api/apps/meta", R"({"name":"toolbox","nickname":"x"})"),
            answer(false, "打包应用（TVK）不可编辑元数据；请修改后重新打包"));
  EXPECT_FALSE(f_.store().config_get("app.meta.toolbox").value().has_value());
}

TEST_F(AppRoutesTest, DeveloperRoutesNeedDeveloperMode) {
  // The fixture never switches developer mode on. The GET route answers with a 400 and plain text,
  // the POST routes with ok false in JSON.
  constexpr std::string_view off = "开发者模式未开启（设置 → 开发者 → 开发者模式，重启框架后生效）";
  auto list = f_.get("/api/apps/dev/list");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.body, off);
  // No app called demo exists here, yet the answer is about the mode: that is checked before the
  // name.
  for (std::string_view path :
       {"/api/apps/dev/meta", "/api/apps/dev/pack", "/api/apps/dev/remove"}) {
    EXPECT_EQ(post(path, R"({"name":"demo"})"), answer(false, off)) << path;
  }
}

// Sets up two developer apps, demo with a library and other with only a manifest. Developer mode
// is set before start(), because a later change takes effect only at the next start.
class DevToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = manifest("demo", "echo.so");
    m["version"] = "0.3.0";
    dir_ = f_.apps().add_dev_app("demo", "echo", m);
    write(dir_ / "readme.txt", "hello");
    f_.apps().add_dev_app("other", "", manifest("other", ""));
    f_.config().dev_mode = true;
    f_.start();
  }

  json::value post(std::string_view path, std::string body) {
    return PanelFixture::json_of(f_.post(std::string(path), std::move(body)));
  }

  PanelFixture f_;
  fs::path dir_;
};

TEST_F(DevToolsTest, ListAndMetadata) {
  auto list = PanelFixture::json_of(f_.get("/api/apps/dev/list"));
  EXPECT_EQ(list.at("dev_dir"), json::value((f_.apps().apps_dir() / "dev").string()));
  auto demo = list.at("apps").at(0);
  EXPECT_EQ(demo.at("name"), "demo");
  EXPECT_EQ(demo.at("version"), "0.3.0");
  EXPECT_EQ(demo.at("has_manifest"), true);
  // The library the manifest's entry names, which the running app was loaded from.
  EXPECT_EQ(demo.at("has_dll"), true);
  EXPECT_EQ(demo.at("dll"), "echo.so");
  EXPECT_EQ(demo.at("is_dev"), true);
  // "other" has no library at all.
  auto other = list.at("apps").at(1);
  EXPECT_EQ(other.at("name"), "other");
  EXPECT_EQ(other.at("has_dll"), false);
  EXPECT_FALSE(other.at("dll").as_string().empty());

  // The developer app's display metadata is replaced as a whole.
  EXPECT_EQ(post("/api/apps/meta", R"({"name":"demo","nickname":"N","icon":"data:y"})"),
            answer(true, "已保存"));
  EXPECT_EQ(post("/api/apps/meta", R"({"name":"demo","description":"D"})"), answer(true, "已保存"));
  // Both sides are parsed so that spacing and member order do not matter. The nickname and icon of
  // the first save are gone, since the second did not give them.
  EXPECT_EQ(json::parse(f_.store().config_get("app.meta.demo").value().value()),
            json::parse(R"({"description":"D"})"));
  EXPECT_EQ(last_audit(f_), "console app.meta demo 展示元数据已更新");

  // P is not a hex digit, so the escape ends after 89 and the first byte is 0x89. The rest is no
  // real image, which shows that the icon is stored without being decoded as one.
  auto icon = net::base64_encode("\x89PNG fake");
  EXPECT_EQ(
      post(
          "/api/apps/dev/meta",
          fmt::format(
              R"({{"name":"demo","nickname":"Demo","author":"Me","icon_data_b64":"{}","icon_ext":"png"}})",
              icon)),
      answer(true, "已保存"));
  auto written = json::parse(platform::read_file(dir_ / "manifest.json").value());
  EXPECT_EQ(written.at("nickname"), "Demo");
  EXPECT_EQ(written.at("author"), "Me");
  EXPECT_EQ(written.at("icon"), "./icon.png");
  EXPECT_EQ(platform::read_file(dir_ / "icon.png").value(), "\x89PNG fake");
  // Here the stored metadata is merged: the nickname is added and the earlier description kept.
  // Author and icon go to the manifest alone.
  EXPECT_EQ(json::parse(f_.store().config_get("app.meta.demo").value().value()),
            json::parse(R"({"description":"D","nickname":"Demo"})"));
  EXPECT_EQ(last_audit(f_), "console app.dev.meta demo 开发中应用元数据已更新");

  // Icons by path come from the app's own folder only.
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","icon_path":"readme.txt"})"),
            answer(true, "已保存"));
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","icon_path":"/etc/hostname"})"),
            answer(false, "图标文件必须位于应用目录内: /etc/hostname"));
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","icon_path":"../other/manifest.json"})"),
            answer(false, "图标文件必须位于应用目录内: ../other/manifest.json"));
  // The extension becomes part of the file name, so one with a path in it could lead out of the
  // folder.
  EXPECT_EQ(
      post("/api/apps/dev/meta", R"({"name":"demo","icon_data_b64":"AAAA","icon_ext":"../x"})"),
      answer(false, "图标扩展名非法: ../x"));
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","icon_data_b64":"@@"})").at("ok"), false);
}

TEST_F(DevToolsTest, PackAndRemove) {
  auto packed = post("/api/apps/dev/pack", R"({"name":"demo"})");
  ASSERT_EQ(packed.at("ok"), true) << packed;
  fs::path tvk = f_.apps().apps_dir() / "demo-0.3.0.tvk";
  EXPECT_TRUE(fs::is_regular_file(tvk));
  EXPECT_EQ(packed.at("tvk"), "demo-0.3.0.tvk");
  EXPECT_EQ(packed.at("tvk_path"), json::value(tvk.string()));
  EXPECT_EQ(packed.at("name"), "demo");
  EXPECT_EQ(packed.at("version"), "0.3.0");
  std::string detail(packed.at("detail").as_string());
  EXPECT_TRUE(detail.starts_with("已打包 demo-0.3.0.tvk（")) << detail;
  EXPECT_TRUE(detail.ends_with("）；重启后按分发态验签加载")) << detail;
  EXPECT_TRUE(fs::is_directory(dir_));

  // Packs over the package made above, then deletes the folder and drops the app from the host, so
  // a third pack finds nothing.
  auto removed = post("/api/apps/dev/pack", R"({"name":"demo","remove_dev":true})");
  EXPECT_TRUE(std::string(removed.at("detail").as_string()).ends_with("；dev 目录已删除"))
      << removed;
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(f_.host().find_app("demo").has_value());
  EXPECT_EQ(post("/api/apps/dev/pack", R"({"name":"demo"})").at("ok"), false);

  // Removal moves the folder aside and clears the app's settings.
  f_.services().clock = [] { return std::int64_t{1'700'000'000'000}; };
  // Each kind of setting is planted first, the binding through the host, so that the checks below
  // can show all three being cleared. The clock now stands at 1,700,000,000,000 ms, which puts
  // 1700000000 seconds into the folder's name.
  ASSERT_TRUE(f_.store().config_set("app.meta.other", "{}"));
  ASSERT_TRUE(f_.store().config_set("app.disabled.other", "1"));
  ASSERT_TRUE(f_.host().set_binding("other", {"a"}));
  auto gone = post("/api/apps/dev/remove", R"({"name":"other"})");
  ASSERT_EQ(gone.at("ok"), true) << gone;
  EXPECT_FALSE(fs::exists(f_.apps().apps_dir() / "dev/other"));
  std::vector<fs::path> trash;
  for (const auto& e : fs::directory_iterator(f_.apps().apps_dir() / ".trash"))
    trash.push_back(e.path());
  // Only other is here: demo's folder was deleted by the pack and not moved aside.
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash[0].filename().string().starts_with("other-"));
  EXPECT_TRUE(fs::is_regular_file(trash[0] / "manifest.json"));
  std::string msg = fmt::format("dev 目录已移入回收区（{}）", trash[0].string());
  EXPECT_EQ(gone.at("detail"), json::value("已移除开发中应用 other：" + msg));
  EXPECT_EQ(last_audit(f_), "console app.dev.remove other " + msg);
  for (std::string key : {"app.meta.other", "app.disabled.other", "app.bind.other"}) {
    EXPECT_FALSE(f_.store().config_get(key).value().has_value()) << key;
  }
  EXPECT_TRUE(f_.host().binding("other").empty());
  EXPECT_EQ(post("/api/apps/dev/remove", R"({"name":"../toolbox"})").at("ok"), false);

  // Made again and removed within the same second: a folder of its own in the recycle area.
  f_.apps().add_dev_app("other", "", manifest("other", ""));
  // The clock still stands at the same second, so the plain name other-1700000000 is taken and the
  // new folder gets the suffix -2 instead of colliding.
  auto again = post("/api/apps/dev/remove", R"({"name":"other"})");
  EXPECT_EQ(again.at("ok"), true) << again;
  EXPECT_FALSE(fs::exists(f_.apps().apps_dir() / "dev/other"));
  EXPECT_TRUE(
      fs::is_regular_file(f_.apps().apps_dir() / ".trash/other-1700000000-2/manifest.json"));
}

// UI actions that never return: each is answered with a timeout, and the panel's own workers
// are never held, so the panel keeps answering everything else.
TEST(AppRoutesLimits, ActionsThatNeverReturnDoNotHoldThePanel) {
  PanelFixture f;
  f.apps().add_app("slow", "slow", manifest("slow", "slow.so"));
  f.apps().add_app("toolbox", "toolbox", toolbox_manifest());
  // 200 ms keeps the test short and shows up in the expected message. Two calls may be in the app
  // at once, so hanging ones use up both places and the later requests still have to be answered
  // in time.
  f.apps().host([](host::AppHost::Options& o) {
    o.ui_call_timeout = std::chrono::milliseconds(200);
    o.calls_per_app = 2;
  });
  f.start();
  // More than the panel has workers.
  for (int i = 0; i < 6; ++i) {
    auto r =
        PanelFixture::json_of(f.post("/api/apps/ui-call", R"({"app":"slow","action":"hang"})"));
    EXPECT_EQ(r, answer(false, "应用 slow 调用超时（200 毫秒内未返回）")) << i;
  }
  // A restart of another app goes through, and the overview answers, while the hanging calls are
  // still stuck in slow.
  auto stopped =
      PanelFixture::json_of(f.post("/api/apps/control", R"({"app":"toolbox","action":"restart"})"));
  EXPECT_EQ(stopped, answer(true, "已重启"));
  EXPECT_EQ(f.get("/api/overview").status, 200);
  std::ofstream(f.apps().data_dir() / "slow" / "release") << "go";
}

// A package refused at start-up shows in the overview with its reason and the fix.
TEST(AppRoutesLimits, RefusedPackageIsInTheOverview) {
  PanelFixture f;
  fs::path src = f.apps().root() / "stranger";
  fs::create_directories(src);
  write(src / "manifest.json", R"({"name":"stranger","entry":"probe.so"})");
  fs::copy_file(host::testing::example_library("probe"), src / "probe.so");
  // This key lives in a folder apart from the host's, so the package is properly signed but by a
  // signer the host does not know.
  auto key = tvk::load_or_create_dev_key(f.apps().root() / "other-trust");
  ASSERT_TRUE(key);
  ASSERT_TRUE(tvk::pack_dir(src, f.apps().apps_dir() / "stranger.tvk", *key));
  f.config().bots = {core::BotConfig{"a", "s", false, {}}};
  f.start();
  json::value overview = PanelFixture::json_of(f.get("/api/overview"));
  // Never installed, it serves no bot.
  ASSERT_EQ(overview.at("bots").as_array().size(), 1u) << overview;
  EXPECT_EQ(overview.at("bots").at(0).at("apps"), json::array{}) << overview;
  // Points into overview, so that value must outlive it unchanged. The entry goes by the package's
  // file name, as the app was never installed under its own.
  const json::object* found = nullptr;
  for (const auto& a : overview.at("apps").as_array()) {
    if (a.at("name") == "stranger.tvk") found = &a.as_object();
  }
  ASSERT_NE(found, nullptr) << overview;
  EXPECT_EQ(found->at("state"), "failed");
  EXPECT_EQ(found->at("refused"), true);
  std::string detail(found->at("detail").as_string());
  EXPECT_TRUE(detail.starts_with(".tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: ")) << detail;
  EXPECT_NE(detail.find("修复: 若信任该开发者，运行 talvik-pack trust "), std::string::npos)
      << detail;
}

// A folder created under dev/ after the start is loaded by name from the panel.
TEST_F(DevToolsTest, NewFolderLoadsWithoutRestart) {
  // SetUp has already started the host, so it has not seen this folder; restart on the unknown
  // name makes it look under dev/ and load the app.
  f_.apps().add_dev_app("late", "probe", manifest("late", "probe.so"));
  EXPECT_EQ(post("/api/apps/control", R"({"app":"late","action":"restart"})"),
            answer(true, "已重启"));
  EXPECT_EQ(f_.host().find_app("late")->state, host::AppState::kRunning);
}

}  // namespace
}  // namespace talvik::admin::testing
