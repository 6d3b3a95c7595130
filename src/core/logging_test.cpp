#include "core/logging.h"
#include "core/testing/temp_dir.h"
#include "core/testing/eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace talvik::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything the daily writer wrote for `file`: the text of every "<file>.YYYY-MM-DD" beside
// it, oldest day first. Read whatever the day is, a run that crosses midnight still finds the
// records of both days.
std::string daily_text(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".";
  std::vector<fs::path> days;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 10) continue;
    const std::string date = name.substr(prefix.size());
    bool shaped = true;
    for (std::size_t i = 0; i < date.size(); ++i) {
      const auto c = static_cast<unsigned char>(date[i]);
      shaped = shaped && (i == 4 || i == 7 ? c == '-' : std::isdigit(c) != 0);
    }
    if (shaped) days.push_back(e.path());
  }
  std::sort(days.begin(), days.end());
  std::string text;
  for (const auto& d : days) text += read_all(d);
  return text;
}

// Sends what the process writes to standard output into a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(::fileno(stdout));
    FILE* f = std::fopen(path_.c_str(), "wb");
    ::dup2(::fileno(f), ::fileno(stdout));
    std::fclose(f);
  }
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_, ::fileno(stdout));
    ::close(saved_);
    return read_all(path_);
  }

 private:
  fs::path path_;
  int saved_;
};

// Standard output on a pseudo-terminal while it lives, as in a person's shell.
class TerminalCapture {
 public:
  TerminalCapture() {
    std::fflush(stdout);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  bool ok() const { return saved_ >= 0; }
  // What was written so far (a few KiB fit the terminal's buffer).
  std::string finish() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    std::string text;
    char buf[4096];
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(master_);
    return text;
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

class Capture : public log::Layer {
 public:
  void on_record(const log::Record& r) override {
    std::lock_guard lock(mu);
    messages.emplace_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InitLoggingTest, FileGetsFilteredTextRecordsAndExtraLayersToo) {
  TempDir dir;
  const fs::path file = dir.path() / "logs" / "deeper" / "fw.log";
  auto capture = std::make_shared<Capture>();
  StdoutCapture out(dir.path() / "stdout.txt");
  {
    ScopedEnv colour("NO_COLOR", nullptr);
    auto guard = init_logging({"info,talvik_pipeline=debug", "text", file.string()}, {capture});
    ASSERT_TRUE(guard) << guard.error().describe();
    log::debug("talvik_pipeline", "pipeline detail", {{"n", 1}});
    log::debug("talvik_store", "store detail");
    log::info("talvik_gateway::session", "网关会话已建立", {{"bot", "102005"}});
  }
  std::string console = out.finish();

  std::string text = daily_text(file);
  EXPECT_THAT(text, HasSubstr("DEBUG talvik_pipeline: pipeline detail n=1\n"));
  EXPECT_THAT(text, HasSubstr("INFO talvik_gateway::session: 网关会话已建立 bot=102005\n"));
  EXPECT_THAT(text, Not(HasSubstr("store detail")));
  EXPECT_THAT(text, Not(HasSubstr("\x1b[")));  // the file never gets colours

  // The console gets the same records, without colour codes since it is a file.
  EXPECT_THAT(console, HasSubstr("pipeline detail"));
  EXPECT_THAT(console, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(console, Not(HasSubstr("store detail")));

  std::lock_guard lock(capture->mu);
  EXPECT_EQ(capture->messages, (std::vector<std::string>{"pipeline detail", "网关会话已建立"}));
}

// Colour is for a terminal only, and NO_COLOR takes it away there too; a log file created by
// the writer is its owner's alone.
TEST(InitLoggingTest, ColourOnlyOnATerminalAndPrivateFiles) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  for (const Case c : {Case{nullptr, true}, Case{"1", false}}) {
    TempDir dir;
    const fs::path file = dir.path() / "fw.log";
    TerminalCapture tty;
    ASSERT_TRUE(tty.ok());
    {
      ScopedEnv colour("NO_COLOR", c.no_color);
      const mode_t old_mask = ::umask(022);
      auto guard = init_logging({"info", "text", file.string()}, {});
      ::umask(old_mask);
      ASSERT_TRUE(guard) << guard.error().describe();
      log::info("talvik_gateway::session", "网关会话已建立");
    }
    const std::string console = tty.finish();
    EXPECT_THAT(console, HasSubstr("网关会话已建立"));
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.coloured) << console;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.status().permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
  }
}

TEST(InitLoggingTest, JsonInAnyCaseAndNoColor) {
  TempDir dir;
  const fs::path file = dir.path() / "fw.log";
  StdoutCapture out(dir.path() / "stdout.txt");
  {
    ScopedEnv colour("NO_COLOR", "1");
    auto guard = init_logging({"not a directive!", "JSON", file.string()}, {});
    ASSERT_TRUE(guard) << guard.error().describe();
    log::debug("talvik_pipeline", "hidden at the info default");
    log::info("talvik_pipeline", "shown", {{"k", "v"}});
  }
  std::string console = out.finish();
  std::string text = daily_text(file);
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("level":"INFO","fields":{"message":"shown","k":"v"},"target":"talvik_pipeline"})"));
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(console, HasSubstr(R"("message":"shown")"));
  EXPECT_THAT(console, Not(HasSubstr("\x1b[")));
}

TEST(InitLoggingTest, GuardDrainsEveryQueuedRecord) {
  TempDir dir;
  const fs::path file = dir.path() / "drain.log";
  constexpr int kRecords = 5000;
  StdoutCapture out(dir.path() / "stdout.txt");
  {
    auto guard = init_logging({"info", "text", file.string()}, {});
    ASSERT_TRUE(guard);
    for (int i = 0; i < kRecords; ++i) log::info("talvik_test", "record", {{"i", i}});
    // Records sent after the guard is gone must not crash or reach the closed file.
  }
  log::info("talvik_test", "after the guard");
  out.finish();
  std::string text = daily_text(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRecords);
  EXPECT_THAT(text, HasSubstr("i=4999\n"));
  EXPECT_THAT(text, Not(HasSubstr("after the guard")));
}

TEST(InitLoggingTest, SecondSetUpWhileTheFirstLivesFails) {
  TempDir dir;
  StdoutCapture out(dir.path() / "stdout.txt");
  {
    auto first = init_logging({}, {});
    ASSERT_TRUE(first);
    auto second = init_logging({}, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "failed to set global default subscriber");
    // Moving the guard keeps logging set up.
    LogGuard moved = std::move(*first);
    EXPECT_FALSE(init_logging({}, {}));
  }
  auto again = init_logging({}, {});
  EXPECT_TRUE(again);
  out.finish();
}

TEST(InitLoggingTest, UnusableFileFolderFailsWithTheAppenderText) {
  TempDir dir;
  std::ofstream(dir.path() / "plainfile") << "x";
  auto guard = init_logging({"info", "text", (dir.path() / "plainfile" / "fw.log").string()}, {});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "initializing rolling file appender failed");
  // Nothing was installed, so the next set-up is free to run.
  StdoutCapture out(dir.path() / "stdout.txt");
  EXPECT_TRUE(init_logging({}, {}));
  out.finish();
}

TEST(InitLoggingTest, PercentAndBracesInTheFolderAreKeptLiterally) {
  TempDir dir;
  const fs::path file = dir.path() / "100%{x}" / "fw.log";
  StdoutCapture out(dir.path() / "stdout.txt");
  {
    auto guard = init_logging({"info", "text", file.string()}, {});
    ASSERT_TRUE(guard) << guard.error().describe();
    log::info("talvik_test", "literal");
  }
  out.finish();
  EXPECT_THAT(daily_text(file), HasSubstr("literal"));
}

void touch(const fs::path& p, std::chrono::hours age) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(CleanupLogFilesTest, DeletesOldFilesWithThePrefixOnly) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs / "fw.log.folder");
  fs::last_write_time(logs / "fw.log.folder",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  fs::create_directories(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", logs / "fw.log.linkdir");
  touch(logs / "fw.log.2020-01-01", std::chrono::hours(24 * 15));
  touch(logs / "fw.log.bak", std::chrono::hours(24 * 30));
  touch(logs / "fw.log.recent", std::chrono::hours(24 * 13));
  touch(logs / "fw.log.today", std::chrono::hours(0));
  touch(logs / "other.log.2020-01-01", std::chrono::hours(24 * 100));

  struct Case {
    const char* name;
    std::int64_t days;
    std::size_t deleted;
  };
  // Runs in order on the same folder.
  const Case cases[] = {
      {"negative retention keeps everything", -1, 0},
      {"a long retention keeps everything", 36600, 0},
      {"0 means 14 days", 0, 2},
      {"12 days", 12, 1},
      {"again: nothing left to delete", 12, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanup_log_files(logs / "fw.log", c.days), c.deleted) << c.name;
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"fw.log.folder", "fw.log.linkdir", "fw.log.today",
                                         "other.log.2020-01-01"}));
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

TEST(CleanupLogFilesTest, NothingToDoForEmptyOrMissingPaths) {
  TempDir dir;
  EXPECT_EQ(cleanup_log_files("", 0), 0u);
  EXPECT_EQ(cleanup_log_files(dir.path() / "missing" / "fw.log", 0), 0u);
  EXPECT_EQ(cleanup_log_files(dir.path() / "logs/", 0), 0u);
}

// ---- the console in a process of its own ----

// When TALVIK_CONSOLE_CHILD names a way to end, this test binary plays the child: it sets
// logging up, logs, and ends that way with standard output in the file the parent chose.
// Threads log concurrently; the parent checks that every line arrived, in each thread's order.
constexpr int kChildThreads = 4;
constexpr int kChildLines = 3000;

[[noreturn]] void console_child(std::string_view how) {
  auto guard = init_logging({"info", "text", ""}, {});
  if (!guard) std::_Exit(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kChildLines; ++i) log::info("talvik_test", "line", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  log::info("talvik_test", "last line");
  if (how == "exit") std::exit(0);  // no unwinding: the guard is never destroyed
  if (how == "linger") {
    std::this_thread::sleep_for(std::chrono::seconds(30));  // until the parent kills it
    std::_Exit(4);
  }
  {
    auto gone = std::move(*guard);  // the guard ends here, as at the end of main
  }
  log::info("talvik_test", "after the guard");
  std::_Exit(0);  // the guard wrote everything already; nothing else runs
}

TEST(ConsoleChild, Run) {
  const char* how = std::getenv("TALVIK_CONSOLE_CHILD");
  if (how == nullptr) GTEST_SKIP() << "only as the child of ConsoleTest";
  console_child(how);
}

pid_t spawn_console_child(const std::string& how, const fs::path& out) {
  // Everything the child needs is made before the fork: after it, only calls that are safe in
  // the child of a threaded process.
  std::vector<std::string> env = {"TALVIK_CONSOLE_CHILD=" + how, "NO_COLOR=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("TALVIK_CONSOLE_CHILD=") && !v.starts_with("NO_COLOR=")) env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=ConsoleChild.Run";
  char* argv[] = {exe, filter, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(5);
    ::execve(exe, argv, envp.data());
    ::_exit(6);
  }
  return pid;
}

// Every child line, and in each thread's order; the text from the child's "line" records.
void expect_every_line(const std::string& text) {
  std::vector<int> next(kChildThreads, 0);
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    const auto at = line.find("talvik_test: line t=");
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "talvik_test: line t=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kChildThreads) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, kChildThreads * kChildLines);
  EXPECT_THAT(text, HasSubstr("talvik_test: last line\n"));
}

TEST(ConsoleTest, HeldLinesAreWrittenWhenTheProcessEnds) {
  for (const std::string how : {"guard", "exit"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    const fs::path out = dir.path() / "child.out";
    const pid_t pid = spawn_console_child(how, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = read_all(out);
    expect_every_line(text);
    if (how == "guard") {
      EXPECT_THAT(text, HasSubstr("talvik_test: after the guard\n"));
    }
  }
}

// A process killed outright loses only the lines of its last moments: what it logged a short
// while before is in the output already.
TEST(ConsoleTest, LinesReachTheOutputWhileTheProcessRuns) {
  TempDir dir;
  const fs::path out = dir.path() / "child.out";
  const pid_t pid = spawn_console_child("linger", out);
  ASSERT_GT(pid, 0);
  (void)core::testing::eventually(
      [&] { return read_all(out).find("last line") != std::string::npos; });
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  expect_every_line(read_all(out));
}

}  // namespace
}  // namespace talvik::core
