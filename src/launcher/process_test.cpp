#include "launcher/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/eventually.h"
#include "launcher/test_util.h"

extern char** environ;

namespace talvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Waits up to 20 s for the stand-in agent's report in `dir`.
std::string await_report(const fs::path& dir) {
  const fs::path report = dir / "standin-agent.txt";
  (void)core::testing::eventually([&] { return fs::exists(report); });
  return slurp(report);
}

// Returns the lines after the "env:" marker, one entry each. For "pid=7\nenv:\nA=1\nB=2\n" the
// marker is found at 6, the rest starts at 11, and the result is A=1 and B=2. Without a marker the
// rest is empty and so is the result.
std::vector<std::string> env_of(const std::string& report) {
  std::vector<std::string> out;
  const std::size_t at = report.find("env:\n");
  std::string_view rest =
      std::string_view(report).substr(at == std::string::npos ? report.size() : at + 5);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    // A last line without a newline is taken whole, and the rest is then emptied so that the loop
    // ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state letter stands two places after the closing parenthesis of the program name, as in
  // "12 (a) b) S 1". The name may itself contain parentheses, so the search runs from the end.
  const char state = stat[stat.rfind(')') + 2];
  // A zombie counts as ended: it runs no code and only waits to be reaped, so the result does not
  // depend on how soon the parent does that.
  return state != 'Z' && state != 'X';
}

pid_t pid_of(const std::string& report) {
  const std::size_t at = report.find("pid=");
  // stol stops at the first character that is not a digit, so the rest of the report does no harm.
  // A missing field gives 0, which the callers reject as a process id.
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(report.substr(at + 4)));
}

// A copy of the stand-in agent under a name no other process on the machine has.
fs::path unique_copy(const fs::path& dir, const std::string& stem) {
  fs::create_directories(dir);
  // The process id keeps parallel test runs apart, and the clock digits keep apart copies made
  // within one run.
  const fs::path p =
      dir / (stem + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000) +
             ".exe");
  fs::copy_file(TALVIK_TEST_STANDIN_AGENT, p);
  return p;
}

TEST(AgentEnvironment, AppendsFiveEntriesThatWinOverInheritedOnes) {
  // Covers an entry to be replaced, a name differing only in case, which stays, an unrelated name
  // with the same prefix, an empty value, and a replaced name that has no equals sign at all.
  const std::vector<std::string> inherited = {
      "PATH=/bin",           "TALVIK_NODE_TOKEN=old", "talvik_node_token=other-case",
      "TALVIK_WEB_ADDR=old", "TALVIK_DATA=kept",      "EMPTY=",
      "TALVIK_CONTROL_ADDR"};
  const std::vector<std::string> want = {"PATH=/bin",
                                         "talvik_node_token=other-case",
                                         "TALVIK_DATA=kept",
                                         "EMPTY=",
                                         "TALVIK_NODE_TOKEN=tok",
                                         "TALVIK_PANEL_URL=tunnel://local",
                                         "TALVIK_FRAMEWORK_BIN=/run/talvik.exe",
                                         "TALVIK_WEB_ADDR=127.0.0.1:18080",
                                         "TALVIK_CONTROL_ADDR=127.0.0.1:8091"};
  EXPECT_EQ(
      agent_environment(inherited, "tok", "tunnel://local", "/run/talvik.exe", "127.0.0.1:18080"),
      want);
}

TEST(StartAgent, StartsDetachedWithFolderStreamsAndEnvironment) {
  TempDir dir;
  const fs::path agent = unique_copy(dir.path() / "run", "agent");
  ::setenv("TALVIK_NODE_TOKEN", "inherited-token", 1);
  ::setenv("TALVIK_TEST_INHERITED", "yes", 1);
  const Status st = startAgent(agent, dir.path() / "run" / "talvik.exe", "tok",
                               "http://1.2.3.4:8080", "0.0.0.0:8080");
  ::unsetenv("TALVIK_NODE_TOKEN");
  ::unsetenv("TALVIK_TEST_INHERITED");
  ASSERT_TRUE(st) << st.error().describe();

  const std::string report = await_report(dir.path() / "run");
  ASSERT_FALSE(report.empty());
  // The canonical path is compared because a process sees its working folder with symbolic links
  // resolved.
  EXPECT_NE(report.find("cwd=" + fs::canonical(dir.path() / "run").string() + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("session_leader=1\n"), std::string::npos) << report;
  // Descriptor 3 being closed shows that the agent gets nothing beyond the three standard streams.
  EXPECT_NE(report.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\nfd3=closed\n"),
            std::string::npos)
      << report;
  const std::vector<std::string> env = env_of(report);
  // Guards the step back by five from the end just below.
  ASSERT_GE(env.size(), 5u);
  const std::vector<std::string> last(env.end() - 5, env.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "TALVIK_NODE_TOKEN=tok", "TALVIK_PANEL_URL=http://1.2.3.4:8080",
                      "TALVIK_FRAMEWORK_BIN=" + (dir.path() / "run" / "talvik.exe").string(),
                      "TALVIK_WEB_ADDR=0.0.0.0:8080", "TALVIK_CONTROL_ADDR=127.0.0.1:8091"}));
  EXPECT_EQ(std::count(env.begin(), env.end(), "TALVIK_TEST_INHERITED=yes"), 1);
  // A second entry of the same name would leave it to the reader of the environment which token
  // counts.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("TALVIK_NODE_TOKEN="); }),
            1);
}

TEST(StartAgent, MissingProgramIsAnError) {
  TempDir dir;
  EXPECT_FALSE(startAgent(dir.path() / "talvik-node-agent.exe", dir.path() / "talvik.exe", "t",
                          "tunnel://local", "127.0.0.1:18080"));
  // Here the folder that would become the working directory is missing too.
  EXPECT_FALSE(startAgent(dir.path() / "gone" / "talvik-node-agent.exe", dir.path() / "talvik.exe",
                          "t", "tunnel://local", "127.0.0.1:18080"));
}

TEST(StopImage, EndsEveryCopyOfThatImageAndNoOther) {
  TempDir dir;
  ::setenv("TALVIK_STANDIN_LINGER_MS", "30000", 1);
  const fs::path target = unique_copy(dir.path() / "one", "stop-me");
  fs::create_directories(dir.path() / "two");
  const fs::path second = dir.path() / "two" / target.filename();  // same name elsewhere
  fs::copy_file(target, second);
  const fs::path bystander = unique_copy(dir.path() / "three", "keep-me");
  for (const fs::path& p : {target, second, bystander}) {
    ASSERT_TRUE(startAgent(p, "fw", "t", "tunnel://local", "127.0.0.1:18080"));
  }
  ::unsetenv("TALVIK_STANDIN_LINGER_MS");
  const pid_t a = pid_of(await_report(dir.path() / "one"));
  const pid_t b = pid_of(await_report(dir.path() / "two"));
  const pid_t c = pid_of(await_report(dir.path() / "three"));
  ASSERT_TRUE(a > 0 && b > 0 && c > 0);
  // Without this, the checks after stopImage would also pass for copies that had already ended by
  // themselves.
  ASSERT_TRUE(alive(a) && alive(b) && alive(c));

  stopImage(target.filename().string());
  // Gone by the time stopImage returns: no polling here.
  EXPECT_FALSE(alive(a));
  EXPECT_FALSE(alive(b));
  EXPECT_TRUE(alive(c));

  stopImage(target.filename().string());  // nothing left to stop: returns quietly
  stopImage("");
  // If the folder part were stripped before matching, this call would end the bystander.
  stopImage("../" + bystander.filename().string());  // a path is not an image name
  EXPECT_TRUE(alive(c));
  // Shows that the bystander could be matched all along, and leaves no process behind.
  stopImage(bystander.filename().string());
  EXPECT_FALSE(alive(c));
}

}  // namespace
}  // namespace talvik::launcher
