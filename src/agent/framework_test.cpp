#include "agent/framework.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/test_util.h"
#include "core/testing/eventually.h"
#include "core/testing/matchers.h"
#include "core/testing/temp_dir.h"

namespace talvik::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;

// Reads byte for byte; a file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using core::testing::TempDir;

TEST(FrameworkPathsTest, RootIsTheParentOfTheExecutablesFolder) {
  // Paths are cleaned before the root is taken: "/a//b/./run/talvik" becomes "/a/b/run/talvik",
  // whose folder "/a/b/run" has the parent "/a/b". For "run/talvik" the folder "run" has no parent
  // to name, so "run" itself is the root.
  struct Case {
    const char* bin;
    const char* root;
    const char* config;
    const char* data;
  } cases[] = {
      {"/P/TalvikProvider/run/talvik", "/P/TalvikProvider", "/P/TalvikProvider/config.yaml",
       "/P/TalvikProvider/data"},
      {"talvik", ".", "config.yaml", "data"},
      {"./talvik", ".", "config.yaml", "data"},
      {"run/talvik", "run", "run/config.yaml", "run/data"},
      {"a/b/run/talvik", "a/b", "a/b/config.yaml", "a/b/data"},
      {"/a//b/./run/talvik", "/a/b", "/a/b/config.yaml", "/a/b/data"},
      {"/run/talvik", "/", "/config.yaml", "/data"},
      {"../run/talvik", "..", "../config.yaml", "../data"},
  };
  for (const auto& c : cases) {
    FrameworkPaths p = framework_paths(c.bin);
    EXPECT_EQ(p.root, c.root) << c.bin;
    EXPECT_EQ(p.config, c.config) << c.bin;
    EXPECT_EQ(p.data, c.data) << c.bin;
    // Dropping the last four characters ("data") leaves the prefix the apps folder must share:
    // "run/data" gives "run/apps", and plain "data" gives "apps".
    std::string data = c.data;
    EXPECT_EQ(p.apps, data.substr(0, data.size() - 4) + "apps") << c.bin;
  }
}

TEST(FrameworkConfigTest, FirstConfigurationIsWrittenOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  std::string bin = dir.path().string() + "/run/talvik";
  auto cfg = ensureFrameworkConfig(bin);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(*cfg, dir.path().string() + "/config.yaml");
  EXPECT_EQ(slurp(*cfg), "framework:\n  data_dir: \"" + dir.path().string() +
                             "/data\"\n  log:\n    level: info\n    format: text\nbots: []\n"
                             "apps:\n  dir: \"" +
                             dir.path().string() + "/apps\"\n");
#ifndef _WIN32  // Windows keeps access rules, not modes
  struct stat st {};
  ASSERT_EQ(::stat(cfg->c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
#endif
  EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "apps"));

  YAML::Node y = YAML::LoadFile(*cfg);
  EXPECT_EQ(y["framework"]["data_dir"].as<std::string>(), dir.path().string() + "/data");
  EXPECT_EQ(y["framework"]["log"]["level"].as<std::string>(), "info");
  EXPECT_EQ(y["framework"]["log"]["format"].as<std::string>(), "text");
  EXPECT_TRUE(y["bots"].IsSequence());
  EXPECT_EQ(y["bots"].size(), 0u);
  EXPECT_EQ(y["apps"]["dir"].as<std::string>(), dir.path().string() + "/apps");

  // The provider's own edits survive every later start, even an emptied file.
  std::ofstream(*cfg, std::ios::trunc).close();
  ASSERT_TRUE(ensureFrameworkConfig(bin).has_value());
  EXPECT_EQ(slurp(*cfg), "");
}

TEST(FrameworkConfigTest, DanglingLinkIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "a link needs a privilege on Windows";
#endif
  TempDir dir;
  fs::create_symlink(dir.path() / "elsewhere.yaml", dir.path() / "config.yaml");
  auto cfg = ensureFrameworkConfig(dir.path().string() + "/run/talvik");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.yaml"));
}

TEST(FrameworkConfigTest, OddFolderNamesReadBackExactly) {
#ifdef _WIN32
  GTEST_SKIP() << "a backslash and a double quote are not file-name characters on Windows";
#endif
  TempDir dir;
  // Legal file-name characters here that mean something inside a YAML double-quoted string.
  fs::path odd = dir.path() / "a\\b \"q\"";
  auto cfg = ensureFrameworkConfig((odd / "run" / "talvik").string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  YAML::Node y = YAML::LoadFile(*cfg);
  EXPECT_EQ(y["framework"]["data_dir"].as<std::string>(), (odd / "data").string());
  EXPECT_EQ(y["apps"]["dir"].as<std::string>(), (odd / "apps").string());
  EXPECT_TRUE(fs::is_directory(odd / "data"));
}

TEST(FrameworkConfigTest, FailuresNameThePath) {
#ifdef _WIN32
  GTEST_SKIP() << "the system's text differs on Windows";
#endif
  TempDir dir;
  std::ofstream(dir.path() / "data").close();  // a file where the data folder belongs
  auto cfg = ensureFrameworkConfig(dir.path().string() + "/run/talvik");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "mkdir " + dir.path().string() + "/data: Not a directory");
  EXPECT_FALSE(fs::exists(dir.path() / "config.yaml"));
}

TEST(WebTokenNeededTest, OnlyLoopbackAndEmptyHostsGoWithout) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"0.0.0.0:8080", true},     {"192.168.1.5:80", true},
      {"example.com:80", true},   {"[::]:8080", true},
      {"127.0.0.1:18080", false}, {"localhost:80", false},
      {"[::1]:80", false},        {":8080", false},
      {"127.0.0.1", false},       {"", false},
      {"[[::1]]:80", false},      {"127.0.0.2:80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(webTokenNeeded(c.addr), c.want) << c.addr;
}

TEST(SupervisionTest, PausesDoubleUpToSixteen) {
  SuperviseOptions opt;
  std::vector<long> got;
  auto p = opt.first_pause;
  // Each pause is recorded before the next is computed, so the list starts with first_pause. The
  // limit is 15 * 1000: 8000 is below it and doubles to 16000, which is not below it and stays.
  for (int i = 0; i < 8; ++i) {
    got.push_back(static_cast<long>(p.count()));
    p = next_pause(p, opt);
  }
  EXPECT_EQ(got, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000}));
}

TEST(SupervisionTest, EnvironmentEndsWithTheThreeEntries) {
  ScopedEnv a("TALVIK_CLOUD_HOST", "0");
  ScopedEnv b("TALVIK_CONTROL_TOKEN", "inherited");
  ScopedEnv c("TALVIK_CONTROL_ADDR", std::nullopt);
  ScopedEnv d("SOME_OTHER", "kept");
  auto env = framework_env();
  ASSERT_GE(env.size(), 4u);
  std::vector<std::string> tail(env.end() - 3, env.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"TALVIK_CLOUD_HOST=1", "TALVIK_CONTROL_ADDR=127.0.0.1:8091",
                                      "TALVIK_CONTROL_TOKEN_FD=3"}));
  // The control token goes by the pipe alone, an inherited one included.
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(),
                    [](const std::string& e) { return e.starts_with("TALVIK_CONTROL_TOKEN="); }),
      0);
  EXPECT_NE(std::find(env.begin(), env.end(), "SOME_OTHER=kept"), env.end());
  EXPECT_EQ(framework_args("/r/config.yaml", "0.0.0.0:8080"),
            (std::vector<std::string>{"-c", "/r/config.yaml", "--web", "0.0.0.0:8080"}));
}

// The node token would let any app in the framework act as the node on the platform; the
// framework's own variables, and names a config.yaml may expand, must still get through.
TEST(SupervisionTest, TheAgentsOwnVariablesStayBehind) {
  struct Case {
    const char* name;
    const char* value;
    bool passed;
  } cases[] = {
      {"TALVIK_NODE_TOKEN", "node-secret", false},
      {"TALVIK_NODE_ENDPOINT", "http://203.0.113.5:8080", false},
      {"TALVIK_CLOUD_URL", "http://127.0.0.1:1", false},
      {"TALVIK_PANEL_URL", "tunnel", false},
      {"TALVIK_FRAMEWORK_BIN", "/r/run/talvik", false},
      {"TALVIK_SOMETHING_NEW", "x", false},
      {"TALVIK_CONTROL_TOKEN", "ctrl-secret", false},
      {"TALVIK_WEB_TOKEN", "web-tok", true},
      {"TALVIK_LAN_HOST", "192.168.1.5", true},
      {"TALVIK_PLATFORM_PUBKEY", "k", true},
      {"TALVIK_SECRETBOX_KEY", "s", true},
      {"TALVIK_QQ_API_BASE", "http://127.0.0.1:2", true},
      {"BOT_SECRET_FOR_CONFIG", "named-in-config", true},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& c : cases) set.push_back(std::make_unique<ScopedEnv>(c.name, c.value));
  auto env = framework_env();
  for (const auto& c : cases) {
    std::string entry = std::string(c.name) + "=" + c.value;
    EXPECT_EQ(std::find(env.begin(), env.end(), entry) != env.end(), c.passed) << c.name;
  }
  for (const auto& e : env) EXPECT_EQ(e.find("node-secret"), std::string::npos) << e;
}

// One start of the stand-in framework, as it recorded itself.
struct Run {
  long long time_ns = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string piped;  // what it read from the control token's descriptor
  long uid = -1;      // the account it ran under (POSIX)
};

std::vector<Run> read_runs(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("run-")) files.push_back(e.path());
  }
  std::vector<Run> runs;
  for (const auto& f : files) {
    Run r;
    std::istringstream in(slurp(f));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("time ")) r.time_ns = std::stoll(line.substr(5));
      if (line.starts_with("arg ")) r.args.push_back(line.substr(4));
      if (line.starts_with("env ")) r.env.push_back(line.substr(4));
      if (line.starts_with("pipe ")) r.piped = line.substr(5);
      if (line.starts_with("uid ")) r.uid = std::stol(line.substr(4));
    }
    runs.push_back(std::move(r));
  }
  std::ranges::sort(runs, {}, &Run::time_ns);
  return runs;
}

// The "=" in the prefix keeps a name from matching a longer one that begins with it. "<unset>"
// tells a missing variable from an empty one.
std::string env_value(const Run& r, const std::string& name) {
  for (const auto& e : r.env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

class SupervisedStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "records");
    bin_ = (dir_.path() / "run" / "talvik").string();
    // The root is derived from the executable's path, so running a copy from here keeps
    // config.yaml, data and apps inside the temporary folder.
    fs::copy_file(STANDIN_FRAMEWORK, bin_);
  }
  fs::path records() const { return dir_.path() / "records"; }

  TempDir dir_;
  std::string bin_;
};

TEST_F(SupervisedStandinTest, RestartsAfterEveryExitWithGrowingPauses) {
  LogCapture logs;
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv code("STANDIN_EXIT", "3");
  ScopedEnv web_tok("TALVIK_WEB_TOKEN", std::nullopt);
  ScopedEnv ctrl_addr("TALVIK_CONTROL_ADDR", "127.0.0.1:9191");
  SuperviseOptions opt{.first_pause = 30ms};
  std::jthread sup(
      [&](std::stop_token st) { superviseFramework(st, bin_, "0.0.0.0:8080", "ctrl-tok", opt); });
  // Pauses 30, 60, 120, 240, 480: six starts in about 0.93 s.
  ASSERT_TRUE(logs.wait_for("框架进程退出，稍后重启", 10s));
  (void)core::testing::eventually([&] { return read_runs(records()).size() >= 6; });
  sup.request_stop();
  sup.join();

  auto runs = read_runs(records());
  ASSERT_GE(runs.size(), 6u);
  std::string config = dir_.path().string() + "/config.yaml";
#ifdef _WIN32
  std::replace(config.begin(), config.end(), '\\', '/');  // the layout uses forward slashes
#endif
  const long long want_gap_ms[] = {30, 60, 120, 240, 480};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].args, (std::vector<std::string>{"-c", config, "--web", "0.0.0.0:8080"}));
    ASSERT_GE(runs[i].env.size(), 3u);
#ifdef _WIN32
    // Windows hands a child its environment sorted by name: the entries are there, in
    // whatever place; the descriptor is the inherited handle's value, not 3.
    for (const char* want : {"TALVIK_CLOUD_HOST=1", "TALVIK_CONTROL_ADDR=127.0.0.1:9191"}) {
      EXPECT_NE(std::find(runs[i].env.begin(), runs[i].env.end(), want), runs[i].env.end()) << want;
    }
    EXPECT_EQ(std::count_if(runs[i].env.begin(), runs[i].env.end(),
                            [](const std::string& e) {
                              return e.starts_with("TALVIK_CONTROL_TOKEN_FD=") &&
                                     e != "TALVIK_CONTROL_TOKEN_FD=3";
                            }),
              1);
    EXPECT_EQ(
        std::count_if(runs[i].env.begin(), runs[i].env.end(),
                      [](const std::string& e) { return e.starts_with("TALVIK_CONTROL_TOKEN="); }),
        0);
    EXPECT_EQ(runs[i].piped, "ctrl-tok") << i;
#else
    std::vector<std::string> tail(runs[i].env.end() - 3, runs[i].env.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"TALVIK_CLOUD_HOST=1", "TALVIK_CONTROL_ADDR=127.0.0.1:9191",
                                        "TALVIK_CONTROL_TOKEN_FD=3"}));
    // Every start gets the token afresh, down its own pipe.
    EXPECT_EQ(runs[i].piped, "ctrl-tok") << i;
#endif
    if (i > 0 && i <= 5) {
      EXPECT_GE((runs[i].time_ns - runs[i - 1].time_ns) / 1'000'000, want_gap_ms[i - 1]) << i;
    }
  }
  // A panel reachable from other machines gets a token, the same one on every run.
  std::string web_token = env_value(runs[0], "TALVIK_WEB_TOKEN");
  EXPECT_TRUE(std::regex_match(web_token, std::regex("[0-9a-f]{48}"))) << web_token;
  EXPECT_EQ(env_value(runs.back(), "TALVIK_WEB_TOKEN"), web_token);
  EXPECT_TRUE(logs.contains("启动框架 " + bin_ + " 0.0.0.0:8080"));
  platform::unset_env("TALVIK_WEB_TOKEN");  // set by the supervisor in this process
}

TEST_F(SupervisedStandinTest, GivenWebTokenReachesTheFrameworkUnchanged) {
  LogCapture logs;
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv web_tok("TALVIK_WEB_TOKEN", "given-token");
  std::jthread sup([&](std::stop_token st) {
    // The first pause is far longer than the test needs, so the stop arrives during it and exactly
    // one run is recorded.
    superviseFramework(st, bin_, "0.0.0.0:8080", "t", {.first_pause = 10s});
  });
  ASSERT_TRUE(logs.wait_for("框架进程退出，稍后重启", 10s));
  sup.request_stop();
  sup.join();
  auto runs = read_runs(records());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(env_value(runs[0], "TALVIK_WEB_TOKEN"), "given-token");
}

TEST_F(SupervisedStandinTest, LoopbackPanelGetsNoGeneratedToken) {
  LogCapture logs;
  ScopedEnv rec("STANDIN_DIR", records().string());
  // With no token given and a loopback address, nothing may add one: the variable has to be
  // absent, not empty.
  ScopedEnv web_tok("TALVIK_WEB_TOKEN", std::nullopt);
  std::jthread sup([&](std::stop_token st) {
    superviseFramework(st, bin_, "127.0.0.1:18080", "t", {.first_pause = 10s});
  });
  ASSERT_TRUE(logs.wait_for("框架进程退出，稍后重启", 10s));
  sup.request_stop();
  sup.join();
  auto runs = read_runs(records());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(env_value(runs[0], "TALVIK_WEB_TOKEN"), "<unset>");
}

TEST_F(SupervisedStandinTest, StopKillsTheRunningFramework) {
  LogCapture logs;
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv sleep("STANDIN_SLEEP_MS", "60000");
  std::jthread sup([&](std::stop_token st) {
    superviseFramework(st, bin_, "127.0.0.1:18080", "t", {.first_pause = 10ms});
  });
  (void)core::testing::eventually([&] { return !read_runs(records()).empty(); });
  ASSERT_EQ(read_runs(records()).size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  sup.request_stop();
  sup.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not the child's 60 s
  EXPECT_FALSE(logs.contains("框架进程退出，稍后重启"));
}

TEST_F(SupervisedStandinTest, FailedStartsAreRetried) {
  LogCapture logs;
  std::string missing = dir_.path().string() + "/run/absent";
  std::jthread sup([&](std::stop_token st) {
    superviseFramework(st, missing, "127.0.0.1:18080", "t", {.first_pause = 10ms});
  });
#ifdef _WIN32
  std::string shown = missing;
  std::replace(shown.begin(), shown.end(), '\\', '/');  // the layout uses forward slashes
  // The system's own words for ERROR_FILE_NOT_FOUND.
  std::string failed = "框架启动失败: " + shown + ": " + std::system_category().message(2);
#else
  std::string failed = "框架启动失败: " + missing + ": No such file or directory";
#endif
  (void)core::testing::eventually([&] {
    auto lines = logs.lines();
    return std::count(lines.begin(), lines.end(), failed) >= 2;
  });
  sup.request_stop();
  sup.join();
  auto lines = logs.lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(), failed), 2)
      << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(SupervisedStandinTest, UnwritableConfigurationEndsSupervision) {
  LogCapture logs;
  std::ofstream(dir_.path() / "apps").close();
  superviseFramework(std::stop_token(), bin_, "127.0.0.1:18080", "t");  // returns at once
  EXPECT_TRUE(
      logs.contains("写框架配置失败: mkdir " + dir_.path().string() + "/apps: Not a directory"));
  EXPECT_TRUE(read_runs(records()).empty());
}

#ifndef _WIN32
// The framework's own account: named by TALVIK_FRAMEWORK_USER, known to the system, and
// owning the folders it writes, or the node does not start.
TEST_F(SupervisedStandinTest, TheFrameworksAccountMustOwnItsFolders) {
  const bool root = ::geteuid() == 0;
  auto nobody = platform::find_account("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  const fs::path data = dir_.path() / "data";
  const fs::path apps = dir_.path() / "apps";
  struct Case {
    const char* what;
    const char* user;
    bool make_data, give_data, make_apps, give_apps;  // create it; hand it to the account
    std::optional<ErrorCode> code;                    // nullopt: accepted
    std::string named;                                // in the message
    bool needs_root;
  };
  const Case cases[] = {
      {"no account named", "", false, false, false, false, std::nullopt, "", false},
      {"an unknown account", "no-such-account-here", true, false, true, false, ErrorCode::kNotFound,
       "no-such-account-here", false},
      {"no data folder yet", "nobody", false, false, true, true, ErrorCode::kFailedPrecondition,
       data.string(), true},
      {"the agent's data folder", "nobody", true, false, true, true, ErrorCode::kFailedPrecondition,
       data.string(), true},
      {"the agent's apps folder", "nobody", true, true, true, false, ErrorCode::kFailedPrecondition,
       apps.string(), true},
      {"both the account's", "nobody", true, true, true, true, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    fs::remove_all(data);
    fs::remove_all(apps);
    if (c.make_data) fs::create_directories(data);
    if (c.make_apps) fs::create_directories(apps);
    if (c.give_data) ASSERT_EQ(::chown(data.c_str(), nobody->uid, nobody->gid), 0);
    if (c.give_apps) ASSERT_EQ(::chown(apps.c_str(), nobody->uid, nobody->gid), 0);
    ScopedEnv user("TALVIK_FRAMEWORK_USER", c.user);
    auto account = framework_account(bin_);
    if (c.code) {
      EXPECT_THAT(account, core::testing::HasError(*c.code)) << c.what;
      if (!account) {
        EXPECT_NE(account.error().message().find(c.named), std::string::npos)
            << c.what << ": " << account.error().message();
      }
    } else {
      ASSERT_TRUE(account) << c.what << ": " << account.error().message();
      EXPECT_EQ(account->has_value(), *c.user != '\0') << c.what;
      if (account->has_value()) EXPECT_EQ((*account)->uid, nobody->uid) << c.what;
    }
  }
}

// Started under its own account, the framework still gets its command line and its control
// token, and stopping supervision still ends it.
TEST_F(SupervisedStandinTest, TheFrameworkRunsUnderItsOwnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child under another account needs root";
  auto nobody = platform::find_account("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(records(), fs::perms::all);
  for (const char* dir : {"data", "apps"}) {
    fs::create_directories(dir_.path() / dir);
    ASSERT_EQ(::chown((dir_.path() / dir).c_str(), nobody->uid, nobody->gid), 0);
  }
  LogCapture logs;
  ScopedEnv user("TALVIK_FRAMEWORK_USER", "nobody");
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv sleep("STANDIN_SLEEP_MS", "60000");
  std::jthread sup([&](std::stop_token st) {
    superviseFramework(st, bin_, "127.0.0.1:18080", "ctrl-tok", {.first_pause = 10ms});
  });
  ASSERT_TRUE(core::testing::eventually([&] { return !read_runs(records()).empty(); }))
      << (logs.lines().empty() ? "" : logs.lines().back());
  const auto run = read_runs(records()).front();
  EXPECT_EQ(run.uid, static_cast<long>(nobody->uid));
  EXPECT_EQ(run.piped, "ctrl-tok");
  EXPECT_EQ(run.args, (std::vector<std::string>{"-c", (dir_.path() / "config.yaml").string(),
                                                "--web", "127.0.0.1:18080"}));
  sup.request_stop();
  sup.join();  // returns only once the framework was killed
  EXPECT_FALSE(logs.contains("框架进程退出，稍后重启"));
}
#endif

// A copy of the program the agent may write is started only while it is the program the
// agent started with: an app that rewrote it gets no code run by the next restart.
TEST_F(SupervisedStandinTest, AChangedProgramIsNotStarted) {
  LogCapture logs;
  ScopedEnv rec("STANDIN_DIR", records().string());
  std::jthread sup([&](std::stop_token st) {
    superviseFramework(st, bin_, "127.0.0.1:18080", "t", {.first_pause = 10ms});
  });
  ASSERT_TRUE(logs.wait_for("框架进程退出，稍后重启", 10s));
  std::ofstream(bin_, std::ios::app) << "implant";
  ASSERT_TRUE(logs.wait_for_prefix("框架启动失败: 框架程序已被改动", 10s));
  sup.request_stop();
  sup.join();
  EXPECT_GE(read_runs(records()).size(), 1u);
  const std::size_t runs = read_runs(records()).size();
  EXPECT_LE(runs, 2u) << "at most the one start that raced the rewrite";
}

// A framework left running by an agent before this one holds the data folder: it is taken
// over when it answers this agent's token, else stopped first. Never two on one folder.
class OrphanTest : public SupervisedStandinTest {
 protected:
  platform::Child start_holder() {
    fs::create_directories(dir_.path() / "data");
    platform::SpawnOptions opt;
    opt.env =
        std::vector<std::string>{"STANDIN_LOCK=" + (dir_.path() / "data" / "talvik.lock").string(),
                                 "STANDIN_SLEEP_MS=60000"};
    auto child = platform::spawn(bin_, opt);
    EXPECT_TRUE(child) << child.error().message();
    for (int i = 0; i < 1000 && !data_dir_holder((dir_.path() / "data").string()).value_or(0);
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(data_dir_holder((dir_.path() / "data").string()).value_or(0), child->pid());
    return std::move(*child);
  }
};

TEST_F(OrphanTest, OneThatIgnoresTheTokenIsStoppedFirst) {
  LogCapture logs;
  platform::Child holder = start_holder();
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv sleep("STANDIN_SLEEP_MS", "60000");
  std::vector<long> asked;
  SuperviseOptions opt{.first_pause = 10ms};
  opt.adopt = [&](long pid) {
    asked.push_back(pid);
    return false;
  };
  std::jthread sup(
      [&](std::stop_token st) { superviseFramework(st, bin_, "127.0.0.1:18080", "t", opt); });
#ifdef _WIN32
  // Windows has no polite stop for it: TerminateProcess ends it with code 1.
  EXPECT_EQ(holder.wait().value_or(-1), 1);
#else
  EXPECT_EQ(holder.wait().value_or(-1), 128 + SIGTERM);
#endif
  for (int i = 0; i < 1000 && read_runs(records()).empty(); ++i) std::this_thread::sleep_for(10ms);
  sup.request_stop();
  sup.join();
  EXPECT_EQ(asked, std::vector<long>{holder.pid()});
  EXPECT_TRUE(
      logs.contains(fmt::format("数据目录已被另一个框架进程使用 pid={}，先停止它", holder.pid())));
  EXPECT_EQ(read_runs(records()).size(), 1u);
}

TEST_F(OrphanTest, OneThatAnswersIsTakenOverAndWatched) {
  LogCapture logs;
  platform::Child holder = start_holder();
  ScopedEnv rec("STANDIN_DIR", records().string());
  ScopedEnv sleep("STANDIN_SLEEP_MS", "60000");
  std::atomic<int> starts{0};
  SuperviseOptions opt{.first_pause = 10ms};
  opt.adopt = [](long) { return true; };
  opt.started = [&] { ++starts; };
  std::jthread sup(
      [&](std::stop_token st) { superviseFramework(st, bin_, "127.0.0.1:18080", "t", opt); });
  ASSERT_TRUE(logs.wait_for(
      fmt::format("接管已在运行的框架 pid={}（它认得本代理的控制口令牌）", holder.pid()), 10s));
  EXPECT_TRUE(read_runs(records()).empty()) << "no second framework beside the adopted one";
  EXPECT_EQ(starts.load(), 0);
  // When the adopted one ends, the agent starts its own, as after any exit.
  (void)holder.kill();
  (void)holder.wait();
  for (int i = 0; i < 1000 && read_runs(records()).empty(); ++i) std::this_thread::sleep_for(10ms);
  sup.request_stop();
  sup.join();
  EXPECT_EQ(read_runs(records()).size(), 1u);
  EXPECT_EQ(starts.load(), 1);
}

}  // namespace
}  // namespace talvik::agent
