// The app host with real app libraries (apps/examples), real files and a real SQLite store.
#include "host/host.h"
#include "host/library.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <iterator>
#include <mutex>

#include "core/json.h"
#include "core/metrics_series.h"
#include "platform/files.h"
#include "platform/system.h"
#include "host/testing/host_fixture.h"
#include "store/store.h"
#include "tvk/package.h"
#include "tvk/trust.h"

namespace talvik::host {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace v2 = proto::v2;
using testing::group_event;
using testing::HostFixture;
using testing::manifest;
using testing::native_manifest;
using testing::native_name;

// The file name of the example library `stem` on this system ("probe.so", "probe.dll").
std::string lib(std::string_view stem) { return native_name(fmt::format("{}.so", stem)); }

std::string state_of(AppHost& host, std::string_view name) {
  auto info = host.find_app(name);
  return info ? std::string(app_state_text(info->state)) : std::string("absent");
}

std::string detail_of(AppHost& host, std::string_view name) {
  auto info = host.find_app(name);
  return info ? info->detail : std::string();
}

bool has_audit(AppHost& host, std::string_view action, std::string_view target,
               std::string_view message = {}) {
  for (const auto& r : host.audit().recent()) {
    if (r.action == action && r.target == target && (message.empty() || r.message == message)) {
      return true;
    }
  }
  return false;
}

json::object subscribed(std::string_view name, std::string_view entry,
                        std::initializer_list<std::string_view> events) {
  json::object m = manifest(name, entry);
  json::array subs;
  for (auto e : events) subs.emplace_back(e);
  m["subscribe"] = std::move(subs);
  return m;
}

// ---- Loading -----------------------------------------------------------------------------------

TEST(HostLoad, RunningAppGetsItsConfigAndPrivateFolder) {
  HostFixture f;
  fs::path dir = f.add_app("p", "probe", manifest("probe", "probe.so"));
  AppHost& host = f.host();
  ASSERT_TRUE(host.load_app(dir));
  EXPECT_EQ(state_of(host, "probe"), "running");
  EXPECT_TRUE(fs::is_directory(f.data_dir() / "probe"));
  // In the words of this platform: no DLL on Linux.
  EXPECT_TRUE(has_audit(host, "app.load", "probe", std::string(kLibraryLoadedAudit)));
#ifndef _WIN32
  EXPECT_EQ(kLibraryLoadedAudit, "动态库已加载并初始化");
#endif
  EXPECT_EQ(f.probe("probe", "inits"), "1");
}

struct LoadCase {
  const char* what;
  std::function<fs::path(HostFixture&)> setup;
  std::string expected;  // exact, or a prefix when it ends with "…"
  std::string state;     // the record's state afterwards ("absent": no record)
};

TEST(HostLoad, EachFailureGivesItsMessageAndLeavesTheRecordFailed) {
  // A library built for the other system, named as its authors name it.
#ifdef _WIN32
  const std::string foreign = "lin.so";
  const std::string foreign_message =
      "该应用未提供当前系统（windows）版本：需要 .dll，包内是 lin.so。请安装含 Windows .dll "
      "的商店分发包。";
  // The Windows loader runs a library's constructors under its own handler and fails the load.
  const std::string constructor_fault = "动态库加载失败 …";
#else
  const std::string foreign = "win.dll";
  const std::string foreign_message =
      "该应用未提供当前系统（linux）版本：需要 .so，包内是 win.dll。请安装含 Linux .so "
      "的商店分发包。";
  const std::string constructor_fault = "动态库初始化代码崩溃（…";
#endif
  const LoadCase cases[] = {
      {"wrong ABI",
       [](HostFixture& f) { return f.add_app("x", "abi2", manifest("abi2", "abi2.so")); },
       "ABI 版本不符: 应用=3 框架=2", "failed"},
      {"missing exports",
       [](HostFixture& f) { return f.add_app("x", "bare", manifest("bare", "bare.so")); },
       "缺少导出 talvik_app_init: …", "failed"},
      {"not a library",
       [](HostFixture& f) {
         fs::path dir = f.add_app("x", "", manifest("junk", "junk.so"));
         std::ofstream(dir / lib("junk")) << "this is text, not a library";
         return dir;
       },
       "动态库加载失败 …", "failed"},
      {"library of another platform",
       [&](HostFixture& f) {
         fs::path dir = f.add_app("x", "", json::object{});
         EXPECT_TRUE(platform::write_file_atomic(dir / "manifest.json",
                                                 json::serialize(manifest("other", foreign))));
         return dir;
       },
       foreign_message, "failed"},
      {"init crashes",
       [](HostFixture& f) { return f.add_app("x", "crashy", manifest("crash-init", "crashy.so")); },
       // The fault names the author's file and the offset addr2line needs.
       fmt::format("应用初始化崩溃 code=0xc0000005 SIGSEGV，访问地址 0x10，位于 {}+0x…",
                   lib("crashy")),
       "failed"},
      {"constructor faults while the library loads",
       [](HostFixture& f) {
         return f.add_app("x", "ctorfault", manifest("ctorfault", "ctorfault.so"));
       },
       constructor_fault, "failed"},
      {"no entry, no library",
       [](HostFixture& f) { return f.add_app("x", "", manifest("lonely", "")); },
       "清单缺少 entry 且目录内未找到 …", "absent"},
      {"no entry, two libraries",
       [](HostFixture& f) {
         fs::path dir = f.add_app("x", "probe", manifest("two", ""));
         fs::copy_file(testing::example_library("echo"), dir / lib("echo"));
         return dir;
       },
       fmt::format("entry 未声明: 目录内多个 .{} 产物无法定夺（{}, {}），请在 manifest 显式声明 "
                   "entry",
                   kLibraryExtension, lib("echo"), lib("probe")),
       "absent"},
      {"invalid manifest",
       [](HostFixture& f) {
         return f.add_app("x", "probe", json::object{{"name", "p"}, {"capabilities", {"net"}}});
       },
       "未知能力组: net（合法值: send, media, recall, kv, guild, admin）", "absent"},
      {"unreadable manifest",
       [](HostFixture& f) {
         fs::path dir = f.root() / "apps" / "x";
         fs::create_directories(dir);
         std::ofstream(dir / "manifest.json") << R"({"name":"a","name":"b"})";
         return dir;
       },
       "清单读取失败: duplicate field `name`", "absent"},
  };
  for (const auto& c : cases) {
    HostFixture f;
    fs::path dir = c.setup(f);
    AppHost& host = f.host();
    auto loaded = host.load_app(dir);
    ASSERT_FALSE(loaded) << c.what;
    const std::string& msg = loaded.error().message();
    if (c.expected.ends_with("…")) {
      std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(msg.starts_with(prefix)) << c.what << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.expected) << c.what;
    }
    auto apps = host.list_apps();
    if (c.state == "absent") {
      EXPECT_TRUE(apps.empty()) << c.what;
    } else {
      ASSERT_EQ(apps.size(), 1u) << c.what;
      EXPECT_EQ(app_state_text(apps[0].state), c.state) << c.what;
      EXPECT_EQ(apps[0].detail, msg) << c.what;
    }
  }
}

TEST(HostLoad, DiscoversTheLibraryByNameWithoutEntry) {
  HostFixture f;
  fs::path dir = f.add_app("x", "", manifest("probe", ""));
  fs::copy_file(testing::example_library("probe"), dir / lib("libprobe"));
  fs::copy_file(testing::example_library("echo"), dir / lib("other"));
  ASSERT_TRUE(f.host().load_app(dir));
  EXPECT_EQ(f.probe("probe", "inits"), "1");
}

TEST(HostLoad, PersistentDisableRegistersWithoutLoading) {
  for (const auto& [value, state] : {std::pair{"1", "disabled"}, std::pair{"true", "running"}}) {
    HostFixture f;
    fs::path dir = f.add_app("x", "probe", manifest("probe", "probe.so"));
    ASSERT_TRUE(f.store().config_set("app.disabled.probe", value));
    ASSERT_TRUE(f.host().load_app(dir));
    EXPECT_EQ(state_of(f.host(), "probe"), state) << value;
  }
  HostFixture f;
  fs::path dir = f.add_app("x", "probe", manifest("probe", "probe.so"));
  AppHost& host = f.host();
  ASSERT_TRUE(host.set_disabled("probe", true));
  EXPECT_EQ(*f.store().config_get("app.disabled.probe"), std::optional<std::string>("1"));
  ASSERT_TRUE(host.load_app(dir));
  auto ui = host.call_ui_action("probe", "inits");
  ASSERT_FALSE(ui);
  EXPECT_EQ(ui.error().message(), "应用 probe 未加载");
  ASSERT_TRUE(host.set_disabled("probe", false));
  EXPECT_EQ(*f.store().config_get("app.disabled.probe"), std::nullopt);
  ASSERT_TRUE(host.reload_app("probe"));
  EXPECT_EQ(state_of(host, "probe"), "running");
}

TEST(HostLoad, ResidentLibraryStaysAndIsInitialisedAgain) {
  for (bool persist : {true, false}) {
    HostFixture f;
    json::object m = manifest("probe", "probe.so");
    m["persist"] = persist;
    fs::path dir = f.add_app("x", "probe", m);
    AppHost& host = f.host();
    ASSERT_TRUE(host.load_app(dir));
    ASSERT_TRUE(host.unload_app("probe"));
    EXPECT_EQ(state_of(host, "probe"), "stopped");
    ASSERT_TRUE(host.load_app(dir));
    // The resident copy kept its statics, so init counted twice; a freed one starts over.
    EXPECT_EQ(f.probe("probe", "inits"), persist ? "2" : "1") << persist;
  }
}

TEST(HostLoad, StartUpInstallsPackagesAndLoadsHandPlacedAppsOnlyInDeveloperMode) {
  for (bool dev : {false, true}) {
    HostFixture f;
    f.add_app("hand", "probe", manifest("hand", "probe.so"));
    fs::create_directories(f.apps_dir() / "dev" / "demo");
    f.add_dev_app("other", "probe", json::object{{"name", "renamed"}, {"entry", "probe.so"}});
    AppHost& host = f.host([&](AppHost::Options& o) { o.dev_mode = dev; });
    host.load_all();
    if (!dev) {
      EXPECT_TRUE(host.list_apps().empty());
      EXPECT_FALSE(fs::exists(f.apps_dir() / "dev" / "demo" / "manifest.json"));
      continue;
    }
    EXPECT_EQ(state_of(host, "hand"), "running");
    // The developer manifest of "other" was renamed to its directory's name and loads.
    EXPECT_EQ(state_of(host, "other"), "running");
    EXPECT_TRUE(has_audit(host, "app.dev.load", "other", "开发中应用已加载（未验签）"));
    auto info = host.find_app("other");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_dev);
    // "demo" got a generated manifest; its library does not exist yet.
    auto demo =
        parse_manifest(*platform::read_file(f.apps_dir() / "dev" / "demo" / "manifest.json"));
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->version, "0.1.0-dev");
    EXPECT_EQ(demo->entry, std::vector<std::string>{"./" + lib("app.demo.talvik")});
    EXPECT_EQ(state_of(host, "demo"), "failed");
    EXPECT_TRUE(detail_of(host, "demo").starts_with("动态库加载失败 ")) << detail_of(host, "demo");
    auto dev_apps = host.list_dev_apps();
    ASSERT_EQ(dev_apps.size(), 2u);
    EXPECT_EQ(dev_apps[0].name, "demo");
    EXPECT_FALSE(dev_apps[0].has_library);
    EXPECT_EQ(dev_apps[0].state, std::optional<std::string>("failed"));
  }
}

// The process dies while an app loads (nothing in-process can catch SIGKILL): the next start
// must not load it again, and the panel can.
TEST(HostLoadDeathTest, AppWhoseLoadKilledTheProcessIsSkippedUntilEnabled) {
  GTEST_FLAG_SET(death_test_style, "fast");
  HostFixture f;
  f.add_app("k", "crashy", manifest("crash-kill", "crashy.so"));
  f.add_app("p", "probe", manifest("probe", "probe.so"));
  fs::create_directories(f.data_dir() / "crash-kill");
  std::ofstream(f.data_dir() / "crash-kill" / "kill") << "1";
  fs::path apps = f.apps_dir();
  fs::path data = f.data_dir();
#ifdef _WIN32
  // Windows has no fork: the child is this program started again, and it runs this test from
  // its start with folders of its own. It takes its parent's from the environment.
  constexpr std::string_view kParentRoot = "TALVIK_TEST_DEATH_ROOT";
  if (auto parent = platform::get_env(kParentRoot)) {
    apps = platform::path_from_utf8(*parent) / "apps";
    data = platform::path_from_utf8(*parent) / "data";
  } else {
    platform::set_env(kParentRoot, platform::path_to_utf8(f.root()));
  }
#endif
  auto start_in_child = [&] {
    // A connection of its own: an SQLite handle must not cross a fork.
    auto store = store::Store::open(data / "talvik.db");
    if (!store) std::_Exit(2);
    AppHost::Options o;
    o.apps_dir = apps;
    o.data_dir = data;
    o.dev_mode = true;
    o.links.store = *store;
    AppHost::create(std::move(o))->load_all();
    std::_Exit(0);
  };
#ifdef _WIN32
  // The app ends its process as a kill from outside does (TerminateProcess, code 9).
  EXPECT_EXIT(start_in_child(), ::testing::ExitedWithCode(9), "");
  platform::unset_env(kParentRoot);
#else
  EXPECT_EXIT(start_in_child(), ::testing::KilledBySignal(SIGKILL), "");
#endif

  AppHost& host = f.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  EXPECT_EQ(state_of(host, "crash-kill"), "failed");
  EXPECT_EQ(detail_of(host, "crash-kill"), "上次加载时进程崩溃，已跳过；请在面板重新启用");
  EXPECT_TRUE(has_audit(host, "app.crash_skip", "crash-kill"));
  EXPECT_EQ(state_of(host, "probe"), "running");

  // Enabling it from the panel loads it; once it loaded, nothing is left to skip next time.
  fs::remove(f.data_dir() / "crash-kill" / "kill");
  ASSERT_TRUE(host.set_disabled("crash-kill", false));
  ASSERT_TRUE(host.reload_app("crash-kill"));
  EXPECT_EQ(state_of(host, "crash-kill"), "running");
  EXPECT_EQ(*f.store().config_get("app.loading.crash-kill"), std::nullopt);
  EXPECT_EQ(*f.store().config_get("app.loading.probe"), std::nullopt);
}

// Build tools and `cp` rewrite a library in place; the host maps a private copy, so the code
// that runs is untouched until a restart maps what the file holds now.
TEST(HostLoad, DeveloperLibraryRewrittenInPlaceThenRestarted) {
  HostFixture f;
  fs::path dir =
      f.add_dev_app("hot", "probe", json::object{{"name", "hot"}, {"entry", "probe.so"}});
  AppHost& host = f.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  ASSERT_EQ(state_of(host, "hot"), "running");
  EXPECT_EQ(f.probe("hot", "inits"), "1");

  {
    // Same file, same inode, new bytes: what `cp new.so probe.so` does.
    std::ifstream in(testing::example_library("slow"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fstream out(dir / lib("probe"), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    fs::resize_file(dir / lib("probe"), bytes.size());
  }
  // The old code still runs, and runs correctly.
  EXPECT_EQ(f.probe("hot", "inits"), "1");
  EXPECT_EQ(host.dispatch(group_event("1001")), 0u);
  ASSERT_TRUE(host.reload_app("hot"));
  EXPECT_EQ(state_of(host, "hot"), "running");
  // The slow app answers the count of its events (none) to anything it does not know.
  EXPECT_EQ(f.probe("hot", "inits"), "0");
}

// Whatever an author does to a developer app's files, a restart from the panel (unload, then
// load by name) leaves that app with a state and a reason, and the other app keeps answering.
TEST(HostLoad, BrokenDeveloperFilesFailThatAppWithAReason) {
  HostFixture f;
  const json::object hot_manifest = subscribed("hot", "probe.so", {"GROUP_AT_MESSAGE_CREATE"});
  fs::path dir = f.add_dev_app("hot", "probe", hot_manifest);
  f.add_app("steady", "probe", subscribed("steady", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  ASSERT_EQ(state_of(host, "hot"), "running");
  ASSERT_EQ(state_of(host, "steady"), "running");
  const std::string good = *platform::read_file(dir / lib("probe"));
  const std::string good_manifest = *platform::read_file(dir / "manifest.json");
  // In place, as `cp` and editors write: same inode, new bytes.
  auto overwrite = [&](const fs::path& file, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) out.open(file, std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    fs::resize_file(file, bytes.size());
  };
  struct Case {
    const char* what;
    std::function<void()> harm;
    std::string state;
    std::string reason;  // a part of the detail
  };
  const Case cases[] = {
      {"garbage over the library", [&] { overwrite(dir / lib("probe"), std::string(4096, 'x')); },
       "failed", "不是可识别的动态库"},
      {"library truncated to nothing", [&] { overwrite(dir / lib("probe"), ""); }, "failed",
       "不是可识别的动态库"},
      {"library cut in half (a build still writing)",
       [&] { overwrite(dir / lib("probe"), good.substr(0, good.size() / 2)); }, "failed",
       "动态库结构损坏"},
      {"library deleted", [&] { fs::remove(dir / lib("probe")); }, "failed", "动态库加载失败"},
      {"manifest is not JSON", [&] { overwrite(dir / "manifest.json", "{\"name\": \"hot\", "); },
       "failed", "清单解析失败"},
      {"manifest is garbage bytes",
       [&] { overwrite(dir / "manifest.json", std::string("\xff\0\x01", 3)); }, "failed",
       "清单解析失败"},
      {"folder deleted", [&] { fs::rename(dir, dir.parent_path() / ".away"); }, "failed",
       "开发目录不存在"},
      {"manifest names another app",
       [&] {
         overwrite(dir / "manifest.json",
                   json::serialize(native_manifest(manifest("zzz", "probe.so"))));
       },
       "running", ""},
  };
  // What the host logs: a failed reload is in the log, not only on the card.
  struct Lines : log::Layer {
    void on_record(const log::Record& r) override {
      std::lock_guard lock(mu);
      text += std::string(r.message) + "\n";
    }
    std::mutex mu;
    std::string text;
  };
  auto lines = std::make_shared<Lines>();
  log::install(log::Filter::parse("info"), {lines});
  int sent = 0;
  for (const auto& c : cases) {
    c.harm();
    (void)host.unload_app("hot");
    {
      std::lock_guard lock(lines->mu);
      lines->text.clear();
    }
    auto reloaded = host.reload_app("hot");
    EXPECT_EQ(state_of(host, "hot"), c.state) << c.what;
    if (!c.reason.empty()) {
      EXPECT_FALSE(reloaded) << c.what;
      EXPECT_NE(detail_of(host, "hot").find(c.reason), std::string::npos)
          << c.what << ": " << detail_of(host, "hot");
      std::lock_guard lock(lines->mu);
      EXPECT_NE(lines->text.find("开发中应用加载失败: "), std::string::npos)
          << c.what << ": " << lines->text;
      EXPECT_NE(lines->text.find(c.reason), std::string::npos) << c.what << ": " << lines->text;
      // The private copy the host maps is not what the author should look for.
      EXPECT_EQ(detail_of(host, "hot").find(".libs"), std::string::npos) << detail_of(host, "hot");
    }
    // The folder names the app: no second record appears under the manifest's new name.
    EXPECT_FALSE(host.find_app("zzz")) << c.what;
    // Everything else runs on.
    EXPECT_EQ(state_of(host, "steady"), "running") << c.what;
    host.dispatch(group_event("1001"));
    ++sent;
    EXPECT_TRUE(HostFixture::eventually([&] {
      return f.probe("steady", "events") == std::to_string(sent);
    })) << c.what;

    if (!fs::exists(dir)) fs::rename(dir.parent_path() / ".away", dir);
    overwrite(dir / lib("probe"), good);
    overwrite(dir / "manifest.json", good_manifest);
    (void)host.unload_app("hot");
    ASSERT_TRUE(host.reload_app("hot")) << c.what;
    ASSERT_EQ(state_of(host, "hot"), "running") << c.what;
  }
  log::install(log::Filter::parse("info"), {});
  // The developer tools list the library the manifest's entry names, and find it.
  auto dev_apps = host.list_dev_apps();
  ASSERT_EQ(dev_apps.size(), 1u);
  EXPECT_EQ(dev_apps[0].library, lib("probe"));
  EXPECT_TRUE(dev_apps[0].has_library);
}

// A developer folder that cannot be read at start is listed, failed with the reason, and a
// fixed one loads by name.
TEST(HostLoad, UnreadableDeveloperFolderIsListedWithTheReason) {
  HostFixture f;
  fs::path dir = f.add_dev_app("broken", "probe", manifest("broken", "probe.so"));
  std::ofstream(dir / "manifest.json", std::ios::trunc) << "not json";
  AppHost& host = f.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  EXPECT_EQ(state_of(host, "broken"), "failed");
  EXPECT_NE(detail_of(host, "broken").find("清单解析失败"), std::string::npos)
      << detail_of(host, "broken");
  std::ofstream(dir / "manifest.json", std::ios::trunc) << json::serialize(
      native_manifest(subscribed("broken", "probe.so", {"GROUP_AT_MESSAGE_CREATE"})));
  ASSERT_TRUE(host.reload_app("broken"));
  EXPECT_EQ(state_of(host, "broken"), "running");
}

// With the watcher on, a rebuilt library restarts its app once the file has been left alone:
// a library written in two pieces is loaded once, whole, and an app the author stopped stays
// stopped.
TEST(HostLoad, WatchedDeveloperLibraryRestartsOnceItIsLeftAlone) {
  HostFixture f;
  fs::path dir =
      f.add_dev_app("hot", "probe", subscribed("hot", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f.host([](AppHost::Options& o) {
    o.dev_mode = true;
    o.watch_dev_libraries = true;
    o.watch_quiet = std::chrono::milliseconds(400);
  });
  host.load_all();
  ASSERT_EQ(state_of(host, "hot"), "running");
  ASSERT_EQ(f.probe("hot", "inits"), "1");
  auto restarts = [&] {
    int n = 0;
    for (const auto& r : host.audit().recent())
      n += r.action == "app.dev.watch" && r.target == "hot";
    return n;
  };
  // What the app answers, or nothing while it is between two instances.
  auto answer = [&]() -> std::string {
    try {
      return f.probe("hot", "inits");
    } catch (const std::exception&) {
      return {};
    }
  };
  auto rewrite = [&](std::string_view library, std::chrono::milliseconds pause) {
    const std::string bytes = *platform::read_file(testing::example_library(library));
    std::fstream out(dir / lib("probe"), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(out);
    const std::size_t half = bytes.size() / 2;
    out.write(bytes.data(), static_cast<std::streamsize>(half));
    out.flush();
    std::this_thread::sleep_for(pause);  // a build that has written half of the file
    out.write(bytes.data() + half, static_cast<std::streamsize>(bytes.size() - half));
    out.close();
    fs::resize_file(dir / lib("probe"), bytes.size());
  };

  rewrite("slow", std::chrono::milliseconds(30));
  // The slow app answers the count of its events (none) to anything it does not know.
  ASSERT_TRUE(HostFixture::eventually([&] { return answer() == "0"; }, std::chrono::seconds(10)));
  EXPECT_EQ(state_of(host, "hot"), "running");
  // A negative: longer than the watcher's quiet period, for a second restart that must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(restarts(), 1) << "the two halves of one write restarted the app more than once";
  EXPECT_TRUE(has_audit(host, "app.dev.watch", "hot", "库文件更新后已自动重启"));

  ASSERT_TRUE(host.unload_app("hot"));
  ASSERT_EQ(state_of(host, "hot"), "stopped");
  rewrite("probe", std::chrono::milliseconds(0));
  // A negative: longer than the quiet period, for a restart of an unloaded app that must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(state_of(host, "hot"), "stopped");
  EXPECT_EQ(restarts(), 1);
}

TEST(HostLoad, DeveloperFolderCreatedAfterTheStartLoadsByName) {
  for (bool dev : {true, false}) {
    HostFixture f;
    AppHost& host = f.host([&](AppHost::Options& o) { o.dev_mode = dev; });
    host.load_all();
    f.add_dev_app("late", "probe", json::object{{"name", "late"}, {"entry", "probe.so"}});
    auto loaded = host.reload_app("late");
    if (!dev) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "应用 late 不存在");
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(state_of(host, "late"), "running");
    EXPECT_EQ(f.probe("late", "inits"), "1");
  }
}

// ---- Events ------------------------------------------------------------------------------------

TEST(HostEvents, DeliveredBySubscriptionAndBinding) {
  HostFixture f;
  f.add_app("a", "probe", subscribed("all", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  f.add_app("b", "probe", subscribed("bound", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  f.add_app("c", "probe", subscribed("other", "probe.so", {"C2C_MESSAGE_CREATE"}));
  AppHost& host = f.host();
  ASSERT_TRUE(host.set_binding("bound", {"1002"}));
  for (const char* dir : {"a", "b", "c"}) ASSERT_TRUE(host.load_app(f.apps_dir() / dir));
  EXPECT_EQ(host.dispatch(group_event("1001")), 1u);
  EXPECT_EQ(host.dispatch(group_event("1002")), 2u);
  EXPECT_EQ(host.dispatch(group_event("1002", proto::v2::GROUP_MESSAGE_CREATE)), 0u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("all", "events") == "2"; }));
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("bound", "events") == "1"; }));
  EXPECT_EQ(f.probe("other", "events"), "0");
  // The app sees the event exactly as encoded.
  proto::v2::Event seen;
  ASSERT_TRUE(seen.ParseFromString(f.probe("bound", "last-event")));
  EXPECT_EQ(seen.group_message().bot_id(), "1002");
  EXPECT_EQ(seen.SerializeAsString(), group_event("1002").SerializeAsString());
  // The binding is persisted as a JSON array, and an empty one removes it.
  EXPECT_EQ(*f.store().config_get("app.bind.bound"), std::optional<std::string>(R"(["1002"])"));
  ASSERT_TRUE(host.set_binding("bound", {}));
  EXPECT_EQ(*f.store().config_get("app.bind.bound"), std::nullopt);
  EXPECT_EQ(host.dispatch(group_event("1001")), 2u);
}

TEST(HostEvents, BindingsAndInitConfigSurviveARestart) {
  HostFixture f;
  ASSERT_TRUE(f.store().config_set("app.bind.bound", R"(["1002","1003"])"));
  f.add_app("b", "probe", subscribed("bound", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f.host();
  EXPECT_EQ(host.binding("bound"), (std::vector<std::string>{"1002", "1003"}));
  ASSERT_TRUE(host.load_app(f.apps_dir() / "b"));
  EXPECT_EQ(host.dispatch(group_event("1001")), 0u);
  EXPECT_EQ(host.dispatch(group_event("1003")), 1u);
}

// The app's counters since `before`: delivered, dropped, crashes.
struct AppCounts {
  double delivered, dropped, crashes;
  static AppCounts of(std::string_view app) {
    auto s = metrics::app_series(app);
    return {s.delivered.value(), s.dropped.value(), s.crashes.value()};
  }
  AppCounts since(const AppCounts& before) const {
    return {delivered - before.delivered, dropped - before.dropped, crashes - before.crashes};
  }
};

TEST(HostEvents, FullQueueDropsForThatAppOnly) {
  const AppCounts slow_before = AppCounts::of("slow");
  const AppCounts probe_before = AppCounts::of("probe");
  HostFixture f;
  f.add_app("s", "slow", subscribed("slow", "slow.so", {"GROUP_AT_MESSAGE_CREATE"}));
  f.add_app("p", "probe", subscribed("probe", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f.host();
  ASSERT_TRUE(host.load_app(f.apps_dir() / "s"));
  ASSERT_TRUE(host.load_app(f.apps_dir() / "p"));
  // The first event holds the slow app's thread once the thread has taken it off the queue.
  EXPECT_EQ(host.dispatch(group_event("1001")), 2u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("slow", "entered") == "1"; }));
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("probe", "events") == "1"; }));
  // 256 more fill the slow app's queue exactly; the probe's queue is drained before the next.
  std::size_t delivered = 0;
  for (int i = 0; i < 256; ++i) delivered += host.dispatch(group_event("1001"));
  EXPECT_EQ(delivered, 2u * 256u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("probe", "events") == "257"; }));
  // Only some of the apps that take the event are full: it is taken, and lost for those.
  EXPECT_FALSE(host.every_app_full("1001", v2::GROUP_AT_MESSAGE_CREATE));
  // The next one is dropped for the slow app only.
  EXPECT_EQ(host.dispatch(group_event("1001")), 1u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("probe", "events") == "258"; }));
  EXPECT_EQ(f.probe("slow", "entered"), "1");
  EXPECT_EQ(static_cast<double>(host.find_app("slow")->dropped_events) - slow_before.dropped, 1.0);
  // With the probe bound elsewhere, every app that takes the bot's events is full; events of
  // a kind nobody takes, or of a bot nobody full serves, are not.
  ASSERT_TRUE(host.set_binding("probe", {"1002"}));
  EXPECT_TRUE(host.every_app_full("1001", v2::GROUP_AT_MESSAGE_CREATE));
  EXPECT_FALSE(host.every_app_full("1001", v2::C2C_MESSAGE_CREATE));
  ASSERT_TRUE(host.set_binding("slow", {"1001"}));
  EXPECT_FALSE(host.every_app_full("1002", v2::GROUP_AT_MESSAGE_CREATE));
  ASSERT_TRUE(host.set_binding("probe", {}));
  ASSERT_TRUE(host.set_binding("slow", {}));
  std::ofstream(f.data_dir() / "slow" / "release") << "go";
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("slow", "events") == "257"; }));
  EXPECT_EQ(f.probe("probe", "events"), "258");
  const AppCounts slow = AppCounts::of("slow").since(slow_before);
  const AppCounts probe = AppCounts::of("probe").since(probe_before);
  EXPECT_EQ(slow.delivered, 257);
  EXPECT_EQ(slow.dropped, 1);
  EXPECT_EQ(probe.delivered, 258);
  EXPECT_EQ(probe.dropped, 0);
}

// A blocking app that asks for `concurrency`: an event held in its handler keeps the next event
// of its conversation waiting, while the events of other conversations go past it.
TEST(HostEvents, ConcurrencyKeepsEachConversationInOrder) {
  HostFixture f;
  json::object m = subscribed("lanes", "lanes.so", {"GROUP_AT_MESSAGE_CREATE"});
  m["concurrency"] = 8;
  AppHost& host = f.host();
  ASSERT_TRUE(host.load_app(f.add_app("l", "lanes", m)));
  std::ofstream(f.data_dir() / "lanes" / "block") << "held";
  auto event = [](std::string_view group, std::string_view id) {
    v2::Event e = group_event("1001", v2::GROUP_AT_MESSAGE_CREATE, fmt::format("msg-{}", id));
    e.mutable_group_message()->set_group_openid(std::string(group));
    return e;
  };
  auto notes = [&] {
    std::vector<std::string> out;
    std::istringstream in(f.probe("lanes", "log"));
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, std::string_view w) {
    return std::find(v.begin(), v.end(), w) != v.end();
  };
  // The same bot in another group, and another bot in the same group, are other conversations.
  v2::Event other_bot = event("GA", "c1");
  other_bot.mutable_group_message()->set_bot_id("1002");
  for (const v2::Event& e :
       {event("GA", "a1"), event("GA", "a2"), event("GB", "b1"), other_bot, event("GB", "b2")}) {
    ASSERT_EQ(host.dispatch(e), 1u);
  }
  ASSERT_TRUE(HostFixture::eventually([&] {
    auto n = notes();
    return has(n, "-b1") && has(n, "-b2") && has(n, "-c1") && has(n, "+a1");
  }));
  auto held = notes();
  EXPECT_FALSE(has(held, "-a1"));
  EXPECT_FALSE(has(held, "+a2"));
  fs::remove(f.data_dir() / "lanes" / "block");
  ASSERT_TRUE(HostFixture::eventually([&] { return has(notes(), "-a2"); }));
  auto all = notes();
  auto at = [&](std::string_view w) { return std::find(all.begin(), all.end(), w) - all.begin(); };
  EXPECT_LT(at("-a1"), at("+a2"));
  EXPECT_LT(at("-b1"), at("+b2"));
  EXPECT_EQ(all.size(), 10u);
}

TEST(HostEvents, CrashInHandlerFailsThatAppOnly) {
  struct Case {
    const char* name;
    const char* code;
    const char* signal;
  };
  const Case cases[] = {{"crash-event", "c0000005", "SIGSEGV"},
                        {"crash-abort", "c0000409", "SIGABRT"},
#ifdef _WIN32
                        // Windows names a stack overflow as such.
                        {"crash-stack", "c00000fd", "SIGSEGV"}};
#else
                        {"crash-stack", "c0000005", "SIGSEGV"}};
#endif
  for (const auto& c : cases) {
    const AppCounts before = AppCounts::of(c.name);
    HostFixture f;
    f.add_app("c", "crashy", subscribed(c.name, "crashy.so", {"GROUP_AT_MESSAGE_CREATE"}));
    f.add_app("p", "probe", subscribed("probe", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
    AppHost& host = f.host();
    ASSERT_TRUE(host.load_app(f.apps_dir() / "c"));
    ASSERT_TRUE(host.load_app(f.apps_dir() / "p"));
    EXPECT_EQ(host.dispatch(group_event("1001")), 2u);
    ASSERT_TRUE(HostFixture::eventually([&] { return state_of(host, c.name) == "failed"; }))
        << c.name;
    EXPECT_TRUE(detail_of(host, c.name)
                    .starts_with(fmt::format("事件处理崩溃 code=0x{} {}", c.code, c.signal)))
        << detail_of(host, c.name);
    EXPECT_TRUE(has_audit(host, "app.crashed", c.name,
                          fmt::format("事件派发异常码 0x{}，已标记 failed", c.code)));
    // No more events for the failed app; the other one keeps receiving.
    EXPECT_EQ(host.dispatch(group_event("1001")), 1u);
    ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("probe", "events") == "2"; }));
    const AppCounts counted = AppCounts::of(c.name).since(before);
    EXPECT_EQ(counted.crashes, 1);
    EXPECT_EQ(counted.delivered, 1);  // a failed app is passed over, not counted as dropped
    EXPECT_EQ(counted.dropped, 0);
    // Unloading a failed app still works, and so does loading it again.
    ASSERT_TRUE(host.unload_app(c.name));
    ASSERT_TRUE(host.load_app(f.apps_dir() / "c"));
    EXPECT_EQ(state_of(host, c.name), "running");
  }
}

TEST(HostEvents, CrashInShutdownIsOnlyAWarning) {
  HostFixture f;
  fs::path dir = f.add_app("c", "crashy", manifest("crash-shutdown", "crashy.so"));
  AppHost& host = f.host();
  ASSERT_TRUE(host.load_app(dir));
  ASSERT_TRUE(host.unload_app("crash-shutdown"));
  EXPECT_EQ(state_of(host, "crash-shutdown"), "stopped");
}

// A handler that never returns: unloading gives up waiting, marks the app failed and keeps its
// library (no shutdown, no second instance beside it) until the handler returns.
TEST(HostEvents, UnloadWhileAHandlerNeverReturns) {
  HostFixture f;
  fs::path dir = f.add_app("s", "slow", subscribed("slow", "slow.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host =
      f.host([](AppHost::Options& o) { o.unload_wait = std::chrono::milliseconds(50); });
  ASSERT_TRUE(host.load_app(dir));
  EXPECT_EQ(host.dispatch(group_event("1001")), 1u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f.probe("slow", "entered") == "1"; }));

  ASSERT_TRUE(host.unload_app("slow"));
  EXPECT_EQ(state_of(host, "slow"), "failed");
  EXPECT_EQ(detail_of(host, "slow"),
            "卸载时事件处理 50 毫秒内未返回：已停止派发，库在处理返回前保持加载，暂不能重新加载");
  EXPECT_TRUE(has_audit(host, "app.unload.stuck", "slow"));
  for (auto attempt : {host.reload_app("slow"), host.load_app(dir)}) {
    ASSERT_FALSE(attempt);
    EXPECT_EQ(
        attempt.error().message(),
        "应用 slow 上次卸载时事件处理仍未返回，库仍被占用，暂不能重新加载；待处理返回或重启框架");
  }
  EXPECT_EQ(host.dispatch(group_event("1001")), 0u);
  // Stopping it again changes nothing while the handler runs.
  ASSERT_TRUE(host.unload_app("slow"));
  EXPECT_EQ(state_of(host, "slow"), "failed");

  // The handler returns: the event thread finishes the unload, and the app loads again.
  std::ofstream(f.data_dir() / "slow" / "release") << "go";
  ASSERT_TRUE(HostFixture::eventually([&] { return has_audit(host, "app.unload.late", "slow"); }));
  ASSERT_TRUE(HostFixture::eventually([&] { return state_of(host, "slow") == "stopped"; }));
  ASSERT_TRUE(host.reload_app("slow"));
  EXPECT_EQ(state_of(host, "slow"), "running");
  EXPECT_EQ(f.probe("slow", "count"), "0");  // a fresh instance
}

// ---- UI actions --------------------------------------------------------------------------------

TEST(HostUi, ResponseSizeAndErrors) {
  HostFixture f;
  f.add_app("p", "probe", manifest("probe", "probe.so"));
  f.add_app("e", "echo", manifest("echo", "echo.so"));
  f.add_app("c", "crashy", manifest("crash-ui", "crashy.so"));
  AppHost& host = f.host();
  for (const char* d : {"p", "e", "c"}) ASSERT_TRUE(host.load_app(f.apps_dir() / d));

  auto full = host.call_ui_action("probe", "ret:1048576");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1048576u);
  struct Case {
    const char* app;
    const char* request;
    std::string error;
  };
  const Case cases[] = {
      {"probe", "ret:1048577", "应用 probe 面板响应过大（1048577 字节 > 1MB 上限）"},
      {"probe", "ret:-5", "应用 probe 面板动作处理崩溃 code=0xfffffffb"},
      {"echo", "{}", "应用 echo 未处理设置面板动作（缺少 talvik_app_on_ui_action 导出）"},
      {"nobody", "{}", "应用 nobody 不存在"},
      {"crash-ui", "{}",
       fmt::format(
           "应用 crash-ui 面板动作处理崩溃 code=0xc0000005 SIGSEGV，访问地址 0x10，位于 {}+0x…",
           lib("crashy"))},
  };
  for (const auto& c : cases) {
    auto r = host.call_ui_action(c.app, c.request);
    ASSERT_FALSE(r) << c.request;
    std::string expected = c.error;
    if (expected.ends_with("…")) {
      expected.resize(expected.size() - std::string("…").size());
      EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(state_of(host, "crash-ui"), "failed");
  EXPECT_EQ(state_of(host, "probe"), "running");
}

// UI actions that never return: each caller gets a timeout, the app holds no more than its
// cap of threads, other apps keep answering, and the app answers again once it lets go.
TEST(HostUi, ActionsThatNeverReturnTimeOutWithoutStarvingOthers) {
  HostFixture f;
  f.add_app("s", "slow", manifest("slow", "slow.so"));
  f.add_app("p", "probe", manifest("probe", "probe.so"));
  AppHost& host = f.host([](AppHost::Options& o) {
    // Long enough for the other app's calls on a busy machine; they share the limit.
    o.ui_call_timeout = std::chrono::milliseconds(1500);
    o.calls_per_app = 2;
  });
  ASSERT_TRUE(host.load_app(f.apps_dir() / "s"));
  ASSERT_TRUE(host.load_app(f.apps_dir() / "p"));

  std::atomic<int> answered{0};
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i) {
    host.call_ui_action_async("slow", "hang", [&, i](Result<std::string> r) {
      errors[i] = r ? std::string("answered") : r.error().message();
      answered.fetch_add(1);
    });
  }
  // More calls than the panel has workers, and every one is answered.
  ASSERT_TRUE(HostFixture::eventually([&] { return answered.load() == 6; }));
  for (const auto& e : errors) EXPECT_EQ(e, "应用 slow 调用超时（1500 毫秒内未返回）");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.probe("probe", "inits"), "1");
  EXPECT_EQ(state_of(host, "slow"), "running");

  std::ofstream(f.data_dir() / "slow" / "release") << "go";
  ASSERT_TRUE(HostFixture::eventually([&] {
    auto r = host.call_ui_action("slow", "count");
    return r && *r == "0";
  }));
}

// Wrong pointers and lengths an app hands to the host table fault while the app's own memory
// is read or written: the app is blamed and marked failed, and the process goes on.
TEST(HostUi, WildPointersToTheHostTableFailTheAppNotTheProcess) {
  HostFixture f;
  f.add_app("p", "probe", manifest("probe", "probe.so"));
  AppHost& host = f.host();
  for (const char* command : {"wildreq", "wildlen", "wildout", "wildlog"}) {
    ASSERT_TRUE(host.reload_app("probe").has_value() || host.load_app(f.apps_dir() / "p"));
    auto r = host.call_ui_action("probe", command);
    ASSERT_FALSE(r) << command << " answered " << *r;
    EXPECT_TRUE(
        r.error().message().starts_with("应用 probe 面板动作处理崩溃 code=0xc0000005 SIGSEGV"))
        << command << ": " << r.error().message();
    EXPECT_EQ(state_of(host, "probe"), "failed") << command;
  }
}

// ---- Packages ----------------------------------------------------------------------------------

class HostPackages : public ::testing::Test {
 protected:
  // Packs `library` with `manifest` into `<apps>/<stem>.tvk`, signed with the developer key of
  // the fixture's trust directory (so the package is trusted). Both in this system's names, as
  // `HostFixture::add_app` does.
  fs::path package(std::string_view stem, std::string_view library, const json::object& m) {
    fs::path src = f_.root() / "src" / std::string(stem);
    fs::create_directories(src);
    EXPECT_TRUE(
        platform::write_file_atomic(src / "manifest.json", json::serialize(native_manifest(m))));
    if (!library.empty()) {
      fs::copy_file(testing::example_library(library), src / lib(library),
                    fs::copy_options::overwrite_existing);
    }
    auto key = tvk::load_or_create_dev_key(f_.data_dir() / "trust");
    EXPECT_TRUE(key) << key.error().message();
    fs::path out = f_.apps_dir() / fmt::format("{}.tvk", stem);
    auto packed = tvk::pack_dir(src, out, *key);
    EXPECT_TRUE(packed) << packed.error().message();
    return out;
  }
  HostFixture f_;
};

TEST(HostKeys, PlatformKeysFromTheDeploymentAndTheEnvironment) {
  platform::unset_env("TALVIK_PLATFORM_PUBKEY");
  EXPECT_TRUE(platform_keys_from_env("").empty());
  platform::set_env("TALVIK_PLATFORM_PUBKEY", "ENVKEY");
  auto keys = platform_keys_from_env("BUILTIN");
  platform::unset_env("TALVIK_PLATFORM_PUBKEY");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "platform");
  EXPECT_EQ(keys[0].pubkey, "BUILTIN");
  EXPECT_EQ(keys[1].name, "env-platform");
  EXPECT_EQ(keys[1].pubkey, "ENVKEY");
}

TEST_F(HostPackages, PlatformKeysAreTrustedAtStartUp) {
  // A package signed by a key the deployment names is installed; the key lands in keys.json.
  auto platform = tvk::load_or_create_dev_key(f_.root() / "platform-trust");
  ASSERT_TRUE(platform);
  fs::path src = f_.root() / "signed";
  fs::create_directories(src);
  ASSERT_TRUE(platform::write_file_atomic(
      src / "manifest.json", json::serialize(native_manifest(manifest("signed", "probe.so")))));
  fs::copy_file(testing::example_library("probe"), src / lib("probe"));
  auto packed = tvk::pack_dir(src, f_.apps_dir() / "signed.tvk", *platform);
  ASSERT_TRUE(packed);
  auto& host = f_.host([&](AppHost::Options& o) {
    o.platform_keys = {{packed->signature.pubkey, "platform"}};
  });
  host.load_all();
  EXPECT_EQ(state_of(host, "signed"), "running");
  auto trust = tvk::TrustStore::load(f_.data_dir() / "trust");
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->contains(packed->signature.key_id));
}

TEST_F(HostPackages, InstalledIntoTheCacheAndLoaded) {
  json::object m = manifest("probe", "");
  m["entry"] = json::object{{"linux", "probe.so"}, {"*", "probe.dll"}};
  m["version"] = "1.0.0";
  fs::path tvk = package("probe-1.0.0", "probe", m);
  AppHost& host = f_.host();
  host.load_all();
  EXPECT_EQ(state_of(host, "probe"), "running");
  EXPECT_TRUE(has_audit(host, "app.tvk.load", "probe"));
  fs::path cache = f_.apps_dir() / ".tvk-cache" / "probe-1.0.0";
  auto cached = parse_manifest(*platform::read_file(cache / "manifest.json"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->entry, std::vector<std::string>{lib("probe")});
  // Installing again replaces the cache and reloads the app.
  auto again = host.install_tvk(tvk);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(f_.probe("probe", "inits"), "1");
}

TEST_F(HostPackages, MinimumFrameworkVersion) {
  const std::pair<const char*, bool> cases[] = {
      {"1.0.4", true},  {"1.0", true},    {" 1.0.4.9 ", true}, {"x.y", true},
      {"+1.0.3", true}, {"1.0.5", false}, {"1.1", false},      {"2", false},
  };
  int i = 0;
  for (const auto& [min, ok] : cases) {
    json::object m = manifest(fmt::format("app{}", i), "probe.so");
    m["tvk"] = json::object{{"format", 1}, {"min_framework", min}};
    fs::path tvk = package(fmt::format("app{}", i), "probe", m);
    auto r = f_.host().install_tvk(tvk);
    EXPECT_EQ(r.has_value(), ok) << min;
    if (!ok) {
      EXPECT_EQ(r.error().message(), fmt::format("需要框架 ≥ {}（当前 1.0.4）", min));
      EXPECT_FALSE(fs::exists(f_.apps_dir() / ".tvk-cache" / fmt::format("app{}", i)));
    }
    ++i;
  }
}

TEST_F(HostPackages, RefusedPackagesAreAuditedAndDoNotStopOthers) {
  package("good", "probe", manifest("good", "probe.so"));
  // A package whose entry reaches out of its own directory would run unsigned code.
  package("escape", "probe", manifest("escape", "../good/probe.so"));
  // Signed by a key the trust store does not hold.
  fs::path src = f_.root() / "stranger";
  fs::create_directories(src);
  ASSERT_TRUE(platform::write_file_atomic(src / "manifest.json", R"({"name":"stranger"})"));
  auto stranger = tvk::load_or_create_dev_key(f_.root() / "other-trust");
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(tvk::pack_dir(src, f_.apps_dir() / "stranger.tvk", *stranger));
  std::ofstream(f_.apps_dir() / ".hidden.tvk") << "x";

  AppHost& host = f_.host();
  host.load_all();
  EXPECT_EQ(state_of(host, "good"), "running");
  EXPECT_EQ(state_of(host, "escape"), "absent");
  EXPECT_TRUE(has_audit(host, "app.tvk.reject", "escape.tvk",
                        ".tvk 安装失败: entry 越出包目录: ../good/" + lib("probe")));
  bool untrusted = false;
  for (const auto& r : host.audit().recent()) {
    if (r.target == "stranger.tvk") {
      untrusted = r.message.starts_with(".tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: ");
    }
  }
  EXPECT_TRUE(untrusted);
  EXPECT_TRUE(has_audit(host, "app.tvk.reject", ".hidden.tvk",
                        ".tvk 安装失败: .tvk 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 "
                        "字符，不得以 . 开头）: .hidden"));
}

TEST_F(HostPackages, DeveloperPackAndMetadata) {
  fs::path dev = f_.add_dev_app(
      "weather", "probe",
      json::object{
          {"name", "weather"}, {"version", "0.2.0"}, {"entry", "probe.so"}, {"zeta", true}});
  AppHost& host = f_.host([](AppHost::Options& o) { o.dev_mode = true; });
  DevMeta meta;
  meta.nickname = "天气";
  meta.description = "";  // removes the member
  meta.icon_data = std::string("\x89PNG", 4);
  ASSERT_TRUE(host.set_dev_meta("weather", meta));
  auto written = core::parse_json(*platform::read_file(dev / "manifest.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("nickname"), "天气");
  EXPECT_EQ(written->at("icon"), "./icon.png");
  EXPECT_EQ(written->at("zeta"), true);
  EXPECT_FALSE(written->get_object().contains("description"));
  EXPECT_EQ(*platform::read_file(dev / "icon.png"), std::string("\x89PNG", 4));
  EXPECT_TRUE(has_audit(host, "app.dev.icon", "weather"));

  DevMeta big;
  big.icon_data = std::string(524289, 'x');
  EXPECT_EQ(host.set_dev_meta("weather", big).error().message(), "图标超过 512KB 上限");
  DevMeta empty;
  empty.icon_data = std::string();
  EXPECT_EQ(host.set_dev_meta("weather", empty).error().message(), "图标内容为空");
  DevMeta missing;
  missing.icon_path = "nope.png";
  EXPECT_EQ(host.set_dev_meta("weather", missing).error().message(), "图标文件不存在: nope.png");
  DevMeta traversal;
  traversal.icon_data = "x";
  traversal.icon_ext = "/../../evil";
  EXPECT_FALSE(host.set_dev_meta("weather", traversal));

  auto packed = host.pack_dev_app(dev, f_.apps_dir());
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->tvk_path, f_.apps_dir() / "weather-0.2.0.tvk");
  EXPECT_EQ(packed->summary.file_count, 2u);  // probe.so and icon.png
  EXPECT_TRUE(has_audit(host, "app.dev.pack", "weather"));
  // The package is signed by this machine's developer key, so it installs.
  auto installed = host.install_tvk(packed->tvk_path);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, "weather");
}

// Installing over a running app checks the new package completely first; whatever is wrong
// with it, the app that ran before goes on running (the same instance, or, when the new one
// verified but did not start, the old version loaded back) and the refusal says why.
TEST_F(HostPackages, RefusedReinstallKeepsTheRunningApp) {
  fs::path tvk =
      package("probe-1", "probe", subscribed("probe", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f_.host();
  host.load_all();
  ASSERT_EQ(state_of(host, "probe"), "running");
  EXPECT_EQ(host.dispatch(group_event("1001")), 1u);
  ASSERT_TRUE(HostFixture::eventually([&] { return f_.probe("probe", "events") == "1"; }));

  struct Case {
    const char* what;
    std::function<void()> make;  // rewrites `tvk`
    std::string error;           // a prefix
    bool same_instance;
  };
  auto stranger = tvk::load_or_create_dev_key(f_.root() / "other-trust");
  ASSERT_TRUE(stranger);
  const Case cases[] = {
      {"untrusted signer",
       [&] {
         fs::path src = f_.root() / "evil";
         fs::create_directories(src);
         ASSERT_TRUE(platform::write_file_atomic(
             src / "manifest.json",
             json::serialize(native_manifest(manifest("probe", "probe.so")))));
         fs::copy_file(testing::example_library("probe"), src / lib("probe"),
                       fs::copy_options::overwrite_existing);
         ASSERT_TRUE(tvk::pack_dir(src, tvk, *stranger));
       },
       "验签/解包失败: 签名者密钥不在信任库: ", true},
      {"framework too old",
       [&] {
         json::object m = manifest("probe", "probe.so");
         m["tvk"] = json::object{{"format", 1}, {"min_framework", "9.0"}};
         package("probe-1", "probe", m);
       },
       "需要框架 ≥ 9.0（当前 1.0.4）", true},
      {"no library inside", [&] { package("probe-1", "", manifest("probe", "missing.so")); },
       "包内缺少动态库: " + native_name("missing.so"), true},
      {"not a file of the archive format",
       [&] { std::ofstream(tvk, std::ios::trunc) << "garbage"; }, "验签/解包失败: ", true},
      {"verifies but does not start",
       [&] { package("probe-1", "crashy", manifest("crash-init", "crashy.so")); },
       "新包加载失败，已恢复原来的版本: 应用初始化崩溃 code=0xc0000005", false},
  };
  for (const auto& c : cases) {
    c.make();
    auto r = host.install_tvk(tvk);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.what << ": " << r.error().message();
    EXPECT_EQ(state_of(host, "probe"), "running") << c.what;
    // A reload would have counted from zero again.
    EXPECT_EQ(f_.probe("probe", "events"), c.same_instance ? "1" : "0") << c.what;
    EXPECT_FALSE(fs::exists(f_.apps_dir() / ".tvk-cache" / ".stage-probe-1")) << c.what;
    EXPECT_TRUE(fs::exists(f_.apps_dir() / ".tvk-cache" / "probe-1" / lib("probe"))) << c.what;
  }
  EXPECT_EQ(state_of(host, "crash-init"), "failed");
}

// A package refused at start-up is on the app list with its reason and the fix; once the fix
// is applied, enabling it from the panel installs it.
TEST_F(HostPackages, RefusedPackageIsListedWithItsFixAndCanBeRetried) {
  fs::path src = f_.root() / "stranger";
  fs::create_directories(src);
  ASSERT_TRUE(platform::write_file_atomic(
      src / "manifest.json", json::serialize(native_manifest(manifest("stranger", "probe.so")))));
  fs::copy_file(testing::example_library("probe"), src / lib("probe"));
  auto stranger = tvk::load_or_create_dev_key(f_.root() / "other-trust");
  ASSERT_TRUE(stranger);
  auto packed = tvk::pack_dir(src, f_.apps_dir() / "stranger.tvk", *stranger);
  ASSERT_TRUE(packed);

  AppHost& host = f_.host();
  host.load_all();
  auto info = host.find_app("stranger.tvk");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->refused);
  EXPECT_EQ(app_state_text(info->state), "failed");
  EXPECT_EQ(info->dir, f_.apps_dir() / "stranger.tvk");
  EXPECT_TRUE(info->detail.starts_with(".tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: "))
      << info->detail;
  EXPECT_NE(info->detail.find(fmt::format(
                "修复: 若信任该开发者，运行 talvik-pack trust {} --name <名称> --trust-dir {}",
                packed->signature.pubkey, (f_.data_dir() / "trust").string())),
            std::string::npos)
      << info->detail;

  auto refused = host.reload_app("stranger.tvk");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(host.find_app("stranger.tvk"));

  auto trust = tvk::TrustStore::load(f_.data_dir() / "trust");
  ASSERT_TRUE(trust);
  std::vector<tvk::PlatformKey> keys{{packed->signature.pubkey, "stranger"}};
  ASSERT_TRUE(tvk::import_platform_keys(*trust, keys));
  ASSERT_TRUE(host.reload_app("stranger.tvk"));
  EXPECT_EQ(state_of(host, "stranger"), "running");
  EXPECT_FALSE(host.find_app("stranger.tvk"));
}

// What an author should hear about a developer app that otherwise runs.
TEST_F(HostPackages, DeveloperAppWarnings) {
  package("shadow-1", "probe", subscribed("shadow", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  f_.add_dev_app("shadow", "probe", subscribed("shadow", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  f_.add_dev_app("deaf", "probe", json::object{{"name", "deaf"}, {"entry", "probe.so"}});
  f_.add_dev_app("fine", "probe", subscribed("fine", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  AppHost& host = f_.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  auto warnings = [&](std::string_view name) { return host.find_app(name)->warnings; };
  EXPECT_EQ(
      warnings("shadow"),
      std::vector<std::string>{
          "同名开发中应用取代了已安装的包（shadow-1）；删除 dev/shadow 后重启框架才会加载该包"});
  EXPECT_EQ(warnings("deaf"),
            std::vector<std::string>{
                "未订阅任何事件（manifest.json 的 subscribe 为空），收不到任何消息"});
  EXPECT_TRUE(warnings("fine").empty());
}

// Authors link their project into the dev folder rather than copy it: the link is what counts.
TEST_F(HostPackages, LinkedDeveloperFolderIsADeveloperApp) {
#ifdef _WIN32
  // The C++ library of mingw-w64 makes no links, and a Windows account needs a privilege (or
  // the system's developer mode) for one.
  GTEST_SKIP() << "no symbolic links for this account";
#endif
  package("linked-1", "probe", subscribed("linked", "probe.so", {"GROUP_AT_MESSAGE_CREATE"}));
  const fs::path project = f_.root() / "projects" / "linked";
  fs::create_directories(project);
  fs::copy_file(testing::example_library("probe"), project / lib("probe"));
  ASSERT_TRUE(platform::write_file_atomic(
      project / "manifest.json", json::serialize(native_manifest(subscribed(
                                     "linked", "probe.so", {"GROUP_AT_MESSAGE_CREATE"})))));
  fs::create_directories(f_.apps_dir() / "dev");
  fs::create_directory_symlink(project, f_.apps_dir() / "dev" / "linked");
  AppHost& host = f_.host([](AppHost::Options& o) { o.dev_mode = true; });
  host.load_all();
  auto info = host.find_app("linked");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, AppState::kRunning);
  EXPECT_TRUE(info->is_dev);
  EXPECT_EQ(
      info->warnings,
      std::vector<std::string>{
          "同名开发中应用取代了已安装的包（linked-1）；删除 dev/linked 后重启框架才会加载该包"});
}

// A restart installs a package again from its file, verified: damage to the unpacked copy is
// repaired, a package copied over the old one is what runs, and a damaged package leaves the app
// failed with the reason.
// An installed app's name belongs to the key that signed it: another trusted developer's
// package under that name is refused (with the reason the panel lists) and takes over nothing,
// whatever the file is called and in whichever order the packages come, until the operator
// removes the old app's package.
TEST_F(HostPackages, AnInstalledNameStaysWithItsSigner) {
  package("probe-1", "probe", manifest("probe", "probe.so"));
  AppHost& host = f_.host();
  host.load_all();
  ASSERT_EQ(state_of(host, "probe"), "running");
  ASSERT_TRUE(f_.store().kv_set("probe", "k", "mine", 0));

  // A second developer, trusted by the operator too.
  auto other = tvk::load_or_create_dev_key(f_.root() / "other-trust");
  ASSERT_TRUE(other);
  auto trust = tvk::TrustStore::load(f_.data_dir() / "trust");
  ASSERT_TRUE(trust);
  trust->add(other->public_key(), "other");
  ASSERT_TRUE(trust->save());
  auto signed_by_other = [&](std::string_view stem, const json::object& m) {
    fs::path src = f_.root() / "other-src" / std::string(stem);
    fs::create_directories(src);
    EXPECT_TRUE(
        platform::write_file_atomic(src / "manifest.json", json::serialize(native_manifest(m))));
    fs::copy_file(testing::example_library("probe"), src / lib("probe"),
                  fs::copy_options::overwrite_existing);
    fs::path out = f_.apps_dir() / fmt::format("{}.tvk", stem);
    EXPECT_TRUE(tvk::pack_dir(src, out, *other));
    return out;
  };
  const std::string refusal = fmt::format(
      "应用名 probe 已属于密钥 {} 签名的应用，此包由另一密钥 {} 签名，已拒绝（不会接管其数据）",
      tvk::key_id_of(tvk::load_or_create_dev_key(f_.data_dir() / "trust")->public_key()),
      other->key_id());
  const struct {
    const char* what;
    std::string stem;
    bool ok;
  } cases[] = {
      {"same name, another key", "evil", false},
      {"sorted before the original", "a-probe", false},
      {"the original's own file name", "probe-1", false},
  };
  const std::string original = *platform::read_file(f_.apps_dir() / "probe-1.tvk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path tvk = signed_by_other(c.stem, manifest("probe", "probe.so"));
    auto r = host.install_tvk(tvk);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(state_of(host, "probe"), "running");
    EXPECT_EQ(f_.store().kv_get("probe", "k").value(), std::optional<std::string>("mine"));
    fs::remove(tvk);
  }
  ASSERT_TRUE(platform::write_file_atomic(f_.apps_dir() / "probe-1.tvk", original));
  // The same developer's next version is no takeover.
  package("probe-2", "probe", manifest("probe", "probe.so"));
  EXPECT_TRUE(host.install_tvk(f_.apps_dir() / "probe-2.tvk"));
  fs::remove(f_.apps_dir() / "probe-2.tvk");

  // At start-up, beside the original, the other key's package is listed as refused, with why.
  signed_by_other("a-probe", manifest("probe", "probe.so"));
  host.load_all();
  bool listed = false;
  for (const auto& a : host.list_apps()) {
    if (a.refused && a.name == "a-probe.tvk") {
      listed = a.detail.find(refusal) != std::string::npos &&
               a.detail.find("先从应用目录移除原应用 probe") != std::string::npos;
    }
  }
  EXPECT_TRUE(listed);

  // Once the operator has removed the original's package, the name is free.
  (void)host.unload_app("probe");
  host.remove_record("probe");
  fs::remove(f_.apps_dir() / "probe-1.tvk");
  host.load_all();
  EXPECT_EQ(state_of(host, "probe"), "running");
  EXPECT_TRUE(f_.store().config_get("app.signer.probe").value().has_value());
  EXPECT_NE(*f_.store().config_get("app.signer.probe").value(),
            tvk::base64_encode(tvk::load_or_create_dev_key(f_.data_dir() / "trust")->public_key()));
}

TEST_F(HostPackages, RestartInstallsThePackageAgain) {
  const json::object m = subscribed("tool", "probe.so", {"GROUP_AT_MESSAGE_CREATE"});
  const fs::path tvk = package("tool-1", "probe", m);
  const std::string good_package = *platform::read_file(tvk);
  const fs::path cache = f_.apps_dir() / ".tvk-cache" / "tool-1";
  AppHost& host = f_.host();
  host.load_all();
  ASSERT_EQ(state_of(host, "tool"), "running");
  const std::string probe_bytes = *platform::read_file(testing::example_library("probe"));
  auto restart = [&] {
    (void)host.unload_app("tool");
    return host.reload_app("tool");
  };
  struct Case {
    const char* what;
    std::function<void()> harm;
    std::string state;
    std::string reason;  // a part of the detail; empty: the restart succeeds
  };
  const Case cases[] = {
      {"garbage over the unpacked library",
       [&] { std::ofstream(cache / lib("probe"), std::ios::trunc) << "garbage"; }, "running", ""},
      {"unpacked folder deleted", [&] { fs::remove_all(cache); }, "running", ""},
      {"package truncated",
       [&] { std::ofstream(tvk, std::ios::trunc) << good_package.substr(0, 100); }, "failed",
       "zip 包损坏"},
      {"package replaced by garbage", [&] { std::ofstream(tvk, std::ios::trunc) << "junk"; },
       "failed", "zip 包损坏"},
  };
  for (const auto& c : cases) {
    c.harm();
    auto st = restart();
    EXPECT_EQ(st.has_value(), c.reason.empty()) << c.what;
    EXPECT_EQ(state_of(host, "tool"), c.state) << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(*platform::read_file(cache / lib("probe")), probe_bytes) << c.what;
    } else {
      EXPECT_NE(detail_of(host, "tool").find(c.reason), std::string::npos)
          << c.what << ": " << detail_of(host, "tool");
    }
    ASSERT_TRUE(platform::write_file_atomic(tvk, good_package));
    ASSERT_TRUE(restart()) << c.what;
    ASSERT_EQ(state_of(host, "tool"), "running") << c.what;
  }
  // A new build copied over the package under the same file name runs after a restart.
  json::object slow = m;
  slow["entry"] = "slow.so";
  package("tool-1", "slow", slow);
  ASSERT_TRUE(restart());
  // The slow app answers the count of its events (none) to anything it does not know.
  EXPECT_EQ(f_.probe("tool", "inits"), "0");
}

}  // namespace
}  // namespace talvik::host
