#include "launcher/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <sstream>

#include <gtest/gtest.h>

#include "core/testing/eventually.h"
#include "launcher/files.h"
#include "launcher/process.h"
#include "launcher/test_util.h"

extern char** environ;

namespace talvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

constexpr const char* kPreparing = "正在准备，请稍等。";
constexpr const char* kTunnelDone = "已用平台转发启动，不需要公网。这个窗口可以关掉。";

// Records what the start flow asks of the system, and fails or holds on request.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> statuses;
  bool fail_extract = false;
  bool fail_start = false;
  // While set, extraction waits until `release` is called.
  bool hold_extract = false;
  std::condition_variable cv;
  fs::path run;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  void release() {
    std::lock_guard lock(mu);
    hold_extract = false;
    cv.notify_all();
  }
  Ops ops() {
    Ops o;
    o.pause = std::chrono::milliseconds(0);
    o.stop = [this](std::string_view image) { note("stop " + std::string(image)); };
    o.extract = [this](const fs::path& dir) -> Result<Extracted> {
      note("extract " + dir.filename().string());
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return !hold_extract; });
      run = dir;
      if (fail_extract) return make_error(ErrorCode::kInternal, "disk full");
      return Extracted{dir / "talvik.exe", dir / "talvik-node-agent.exe", {}};
    };
    o.start = [this](const fs::path& agent, const fs::path& framework, std::string_view token,
                     std::string_view panel, std::string_view web) -> Status {
      note("start " + agent.filename().string() + " " + framework.filename().string() + " " +
           std::string(token) + " " + std::string(panel) + " " + std::string(web));
      if (fail_start) return make_error(ErrorCode::kInternal, "no such file");
      return {};
    };
    return o;
  }
};

// A form whose status line is a list: the terminal form prints into a stream we read back.
struct Harness {
  TempDir dir;
  std::ostringstream out;
  Form form;
  Recorder rec;
  std::unique_ptr<Launcher> launcher;
  fs::path file() const { return dir.path() / "provider.json"; }

  Harness() {
    form.console.out = &out;
    launcher = std::make_unique<Launcher>(form, dir.path(), file(), rec.ops());
  }
  // Presses the button and waits for the start task to end.
  void press(std::string token, std::string access) {
    launcher->on_start({std::move(token), std::move(access)});
    launcher->wait();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

using Lines = std::vector<std::string>;

// True while the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const char state = stat[stat.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

TEST(StartFlow, RefusedInputChangesNothing) {
  struct Case {
    const char* token;
    const char* access;
    const char* status;
  } cases[] = {
      {"", "1.2.3.4:8080", "请填写节点令牌。"},
      {" \t\u3000", "garbage", "请填写节点令牌。"},  // the address is not examined
      {"tok", "1.2.3.4", "写成 公网IP:端口，例如 1.2.3.4:8080。没有公网就留空。"},
      {"tok", "localhost:8080", "地址不对。没有公网就留空，由平台转发。"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.press(c.token, c.access);
    EXPECT_EQ(h.statuses(), Lines{c.status}) << c.token << "|" << c.access;
    EXPECT_TRUE(h.rec.calls.empty());
    EXPECT_FALSE(fs::exists(h.file()));
    EXPECT_EQ(h.launcher->outcome(), Launcher::Outcome::kNone);
  }
}

TEST(StartFlow, SuccessfulStartsInOrder) {
  struct Case {
    const char* token;
    const char* access;
    const char* start_call;
    const char* final_status;
    const char* saved;
  } cases[] = {
      {"  tok\n", "", "start talvik-node-agent.exe talvik.exe tok tunnel://local 127.0.0.1:18080",
       kTunnelDone, "{\n  \"token\": \"tok\",\n  \"access\": \"\"\n}"},
      {"tok", " http://1.2.3.4:8080/ ",
       "start talvik-node-agent.exe talvik.exe tok http://1.2.3.4:8080 0.0.0.0:8080",
       "已在 http://1.2.3.4:8080 启动。安全组放行这一个端口即可。窗口可以关掉。",
       "{\n  \"token\": \"tok\",\n  \"access\": \"http://1.2.3.4:8080/\"\n}"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.press(c.token, c.access);
    EXPECT_EQ(h.statuses(), (Lines{kPreparing, c.final_status}));
    EXPECT_EQ(h.rec.calls, (Lines{"stop talvik-node-agent.exe", "stop talvik.exe", "extract run",
                                  c.start_call}));
    EXPECT_EQ(h.rec.run, h.dir.path() / "run");
    EXPECT_EQ(slurp(h.file()), c.saved);
    EXPECT_EQ(h.launcher->outcome(), Launcher::Outcome::kStarted);

    // Started: further presses do nothing at all.
    h.press("other", "");
    EXPECT_EQ(h.rec.calls.size(), 4u);
    EXPECT_EQ(h.statuses().size(), 2u);
  }
}

TEST(StartFlow, DoublePressStartsOneSequence) {
  Harness h;
  h.rec.hold_extract = true;  // the first start task is still busy
  h.launcher->on_start({"tok", ""});
  h.launcher->on_start({"tok", ""});
  h.launcher->on_start({"", ""});  // even invalid input is ignored while starting
  h.rec.release();
  h.launcher->wait();
  EXPECT_EQ(h.rec.calls, (Lines{"stop talvik-node-agent.exe", "stop talvik.exe", "extract run",
                                "start talvik-node-agent.exe talvik.exe tok tunnel://local "
                                "127.0.0.1:18080"}));
  EXPECT_EQ(h.statuses(), (Lines{kPreparing, kTunnelDone}));
}

TEST(StartFlow, FailedStartAllowsANewPress) {
  Harness h;
  h.rec.fail_start = true;
  h.press("tok", "");
  EXPECT_EQ(h.statuses(), (Lines{kPreparing, "启动失败。"}));
  EXPECT_TRUE(fs::exists(h.file()));  // written before the start
  EXPECT_EQ(h.launcher->outcome(), Launcher::Outcome::kFailed);

  h.rec.fail_start = false;
  h.press("tok2", "");
  EXPECT_EQ(h.rec.calls.size(), 8u);  // the whole sequence again, kills included
  EXPECT_EQ(h.rec.calls[4], "stop talvik-node-agent.exe");
  EXPECT_EQ(h.statuses().back(), kTunnelDone);
  EXPECT_NE(slurp(h.file()).find("tok2"), std::string::npos);
  EXPECT_EQ(h.launcher->outcome(), Launcher::Outcome::kStarted);
}

TEST(StartFlow, FailedExtractionWritesNoSettings) {
  Harness h;
  h.rec.fail_extract = true;
  h.press("tok", "");
  EXPECT_EQ(h.statuses(), (Lines{kPreparing, "准备程序失败。"}));
  EXPECT_EQ(h.rec.calls.back(), "extract run");  // no start
  EXPECT_FALSE(fs::exists(h.file()));
  h.rec.fail_extract = false;
  h.press("tok", "");
  EXPECT_EQ(h.statuses().back(), kTunnelDone);
}

TEST(StartFlow, UnwritableSettingsFileDoesNotStopTheStart) {
  Harness h;
  fs::create_directory(h.file());  // a folder where the file should go
  h.press("tok", "");
  EXPECT_EQ(h.statuses().back(), kTunnelDone);
}

// The real extraction and process start, with the stand-in agent: an agent file removed
// between extraction and start fails the start, and the next press writes it again.
// Starting the launcher stops every process of the agent's image name, test stand-ins of other
// tests included: tests that run a stand-in under that name take turns through a lock file
// (shared with copies of this test in other build folders).
class AgentImageLock {
 public:
  AgentImageLock() {
    fd_ = ::open("/tmp/talvik-provider-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~AgentImageLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AgentImageLock(const AgentImageLock&) = delete;
  AgentImageLock& operator=(const AgentImageLock&) = delete;

 private:
  int fd_ = -1;
};

TEST(StartFlow, DeletedAgentFileFailsThenRecovers) {
  AgentImageLock image_lock;
  TempDir dir;
  std::ostringstream out;
  Form form;
  form.console.out = &out;
  const std::string agent_image = slurp(TALVIK_TEST_STANDIN_AGENT);
  const std::string framework_image = slurp(TALVIK_TEST_STANDIN_FRAMEWORK);
  Ops ops;
  ops.pause = std::chrono::milliseconds(0);
  std::vector<std::string> stops;
  ops.stop = [&](std::string_view image) { stops.emplace_back(image); };
  ops.extract = [&](const fs::path& d) {
    return extractPayload(d, as_bytes(framework_image), as_bytes(agent_image));
  };
  bool remove_agent = true;
  ops.start = [&](const fs::path& agent, const fs::path& framework, std::string_view token,
                  std::string_view panel, std::string_view web) {
    if (remove_agent) fs::remove(agent);
    return startAgent(agent, framework, token, panel, web);
  };
  Launcher launcher(form, dir.path(), dir.path() / "provider.json", ops);
  launcher.on_start({"tok", "5.6.7.8:9000"});
  launcher.wait();
  EXPECT_NE(out.str().find("启动失败。"), std::string::npos);

  remove_agent = false;
  launcher.on_start({"tok", "5.6.7.8:9000"});
  launcher.wait();
  EXPECT_NE(out.str().find("已在 http://5.6.7.8:9000 启动。"), std::string::npos) << out.str();
  const fs::path report = dir.path() / "run" / "standin-agent.txt";
  (void)core::testing::eventually([&] { return fs::exists(report); });
  const std::string got = slurp(report);
  EXPECT_NE(got.find("TALVIK_FRAMEWORK_BIN=" + (dir.path() / "run" / "talvik.exe").string() + "\n"),
            std::string::npos);
  EXPECT_NE(got.find("TALVIK_WEB_ADDR=0.0.0.0:9000\n"), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "run" / "talvik.exe"), framework_image);
}

TEST(TerminalForm, ShowsSavedValuesAndReadsEdits) {
  Form form;
  build_form(form, Saved{"saved-token", "1.2.3.4:80"});
  std::istringstream in("\n-\nnew-token\n\n");
  std::ostringstream out;
  form.console.in = &in;
  form.console.out = &out;
  form.console.interactive = true;
  std::vector<std::vector<std::string>> presses;
  form.OnStart = [&](std::vector<std::string> v) { presses.push_back(std::move(v)); };
  form.Run();  // returns at the end of the input
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0], (Lines{"saved-token", ""}));  // kept, then cleared
  EXPECT_EQ(presses[1], (Lines{"new-token", ""}));
  const std::string shown = out.str();
  EXPECT_TRUE(shown.starts_with(
      "Talvik 服务商版\n节点令牌从服务商后台复制。没有公网时，下面这一项留空。\n"));
  EXPECT_NE(shown.find("节点令牌 [saved-token]："), std::string::npos);
  EXPECT_NE(shown.find("入站地址（没有公网就留空） [1.2.3.4:80]："), std::string::npos);
  EXPECT_NE(shown.find("[启动]"), std::string::npos);
}

TEST(TerminalForm, NonInteractiveTakesPresetsThenLinesThenSavedValues) {
  struct Case {
    std::optional<std::string> token, access;
    bool read_missing;
    std::string input;
    Lines want;
  } cases[] = {
      {"t", std::nullopt, false, "ignored\n", {"t", "saved-access"}},
      {std::nullopt, "a", true, "piped-token\r\nmore\n", {"piped-token", "a"}},
      {std::nullopt, std::nullopt, true, "", {"saved-token", "saved-access"}},
      {std::nullopt, std::nullopt, true, "only-token", {"only-token", "saved-access"}},
  };
  for (const Case& c : cases) {
    Form form;
    build_form(form, Saved{"saved-token", "saved-access"});
    std::istringstream in(c.input);
    std::ostringstream out;
    form.console.in = &in;
    form.console.out = &out;
    form.console.preset = {c.token, c.access};
    form.console.readMissing = c.read_missing;
    std::vector<Lines> presses;
    form.OnStart = [&](std::vector<std::string> v) { presses.push_back(std::move(v)); };
    form.Run();
    ASSERT_EQ(presses.size(), 1u) << c.input;
    EXPECT_EQ(presses[0], c.want) << c.input;
    EXPECT_EQ(out.str().find("saved-token"), std::string::npos);  // nothing echoes the token
  }
}

// The launcher program itself, carrying the stand-ins. It stops the fixed image names, so
// concurrent copies of this test (another build folder) take turns through a lock file.
class ProviderProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no stand-in agent behind.
    stopImage("talvik-node-agent.exe");
  }
  AgentImageLock lock_;

  struct Run {
    int status;
    std::string out;
  };
  // Runs the program with XDG_CONFIG_HOME=`config`, `input` on standard input (or, with
  // `terminal`, a pseudo-terminal that gives no input).
  Run run(const fs::path& config, const Lines& args, const std::string& input,
          const Lines& extra_env = {}, bool terminal = false) {
    TempDir io;
    spit(io.path() / "in", input);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) env.emplace_back(*e);
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = TALVIK_TEST_PROVIDER;
    argv.push_back(prog.data());
    Lines args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pty = -1;
    if (terminal) {
      pty = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(pty, 0);
      EXPECT_EQ(::grantpt(pty), 0);
      EXPECT_EQ(::unlockpt(pty), 0);
      posix_spawn_file_actions_addopen(&fa, 0, ::ptsname(pty), O_RDWR | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, (io.path() / "in").c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, (io.path() / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pty >= 0) ::close(pty);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(io.path() / "out")};
  }
};

TEST_F(ProviderProgram, StartsTheAgentAndSavesTheSettings) {
  TempDir config;
  const fs::path folder = config.path() / "TalvikProvider";
  const Run first = run(config.path(), {"--token", " tok ", "--access", ""}, "",
                        {"TALVIK_STANDIN_LINGER_MS=30000"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find(std::string(kPreparing) + "\n" + kTunnelDone + "\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(slurp(folder / "provider.json"), "{\n  \"token\": \"tok\",\n  \"access\": \"\"\n}");
  EXPECT_EQ(testing::mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(slurp(folder / "run" / "talvik-node-agent.exe"), slurp(TALVIK_TEST_STANDIN_AGENT));
  EXPECT_EQ(slurp(folder / "run" / "talvik.exe"), slurp(TALVIK_TEST_STANDIN_FRAMEWORK));

  const fs::path report = folder / "run" / "standin-agent.txt";
  (void)core::testing::eventually([&] { return fs::exists(report); });
  const std::string r1 = slurp(report);
  ASSERT_NE(r1.find("TALVIK_NODE_TOKEN=tok\n"), std::string::npos) << r1;
  const pid_t agent1 = static_cast<pid_t>(std::stol(r1.substr(r1.find("pid=") + 4)));
  EXPECT_TRUE(running(agent1));  // the agent outlives the launcher

  // A second start reads the token from standard input (kept out of the process list),
  // stops the running agent and starts a new one.
  fs::remove(report);
  const Run second = run(config.path(), {"--access", "9.9.9.9:18080"}, "tok-2\n");
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(
      second.out.find("已在 http://9.9.9.9:18080 启动。安全组放行这一个端口即可。窗口可以关掉。"),
      std::string::npos);
  EXPECT_EQ(second.out.find("tok-2"), std::string::npos);
  EXPECT_FALSE(running(agent1));
  (void)core::testing::eventually([&] { return fs::exists(report); });
  EXPECT_NE(slurp(report).find("TALVIK_NODE_TOKEN=tok-2\n"), std::string::npos);

  // A third takes it from the environment, also out of the process list.
  fs::remove(report);
  const Run third = run(config.path(), {"--access", ""}, "", {"TALVIK_NODE_TOKEN=tok-3"});
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(third.out.find("tok-3"), std::string::npos);
  (void)core::testing::eventually([&] { return fs::exists(report); });
  EXPECT_NE(slurp(report).find("TALVIK_NODE_TOKEN=tok-3\n"), std::string::npos);
}

// Run without a terminal, as a server runs it, the help points to the package's agent
// service; from a terminal (a desktop's) it does not.
TEST_F(ProviderProgram, HelpWithoutATerminalPointsLinuxServersToTheAgentService) {
  TempDir config;
  struct Case {
    bool terminal;
    bool hint;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal ? "terminal" : "no terminal");
    const Run r = run(config.path(), {"--help"}, "", {}, c.terminal);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("TALVIK_NODE_TOKEN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("systemctl enable --now talvik-node-agent") != std::string::npos, c.hint)
        << r.out;
    EXPECT_EQ(r.out.find("/etc/talvik/node.env") != std::string::npos, c.hint) << r.out;
  }
}

TEST_F(ProviderProgram, HelpNamesTheWaysToGiveTheToken) {
  TempDir config;
  const Run r = run(config.path(), {"--help"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("TALVIK_NODE_TOKEN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("标准输入"), std::string::npos) << r.out;
}

TEST_F(ProviderProgram, BadInputGivesTheStatusAndExitStatus1) {
  TempDir config;
  const fs::path folder = config.path() / "TalvikProvider";
  fs::create_directories(folder);
  spit(folder / "provider.json", "{\"token\": \"saved\", \"access\": 7");  // malformed

  // Malformed settings: nothing is pre-filled, so an empty token is refused.
  Run r = run(config.path(), {}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("请填写节点令牌。\n"), std::string::npos) << r.out;

  r = run(config.path(), {"--token", "t", "--access", "1.2.3.4"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("写成 公网IP:端口，例如 1.2.3.4:8080。没有公网就留空。\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "run"));

  // A run folder that cannot be created: preparing fails and the settings stay as they were.
  spit(folder / "run", "in the way");
  r = run(config.path(), {"--token", "t"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("准备程序失败。\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(folder / "provider.json"), "{\"token\": \"saved\", \"access\": 7");

  // An unusable configuration folder: the settings folder is not created, nothing starts.
  TempDir other;
  spit(other.path() / "cfg", "a file");
  r = run(other.path() / "cfg", {"--token", "t"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("准备程序失败。\n"), std::string::npos) << r.out;

  EXPECT_EQ(run(config.path(), {"--bogus"}, "").status, 2);
}

}  // namespace
}  // namespace talvik::launcher
