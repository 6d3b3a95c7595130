#include "platform/process.h"

#include "platform/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/eventually.h"
#include "core/testing/matchers.h"
namespace talvik::platform {
namespace {

using core::testing::HasError;

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("talvik-proc-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs a shell script in a child with the given options and returns its exit status.
  int run_sh(const std::string& script, SpawnOptions opt = {}) {
    opt.args.insert(opt.args.begin(), {"-c", script});
    auto child = spawn("/bin/sh", opt);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return -1;
    auto rc = child->wait();
    EXPECT_TRUE(rc.has_value());
    return rc.value_or(-1);
  }

  // A copy of sleep(1) named `name` in the test's folder: a program no other process runs.
  fs::path sleep_copy(const std::string& name) {
    fs::path bin = dir_ / name;
    fs::copy_file("/bin/sleep", bin);
    fs::permissions(bin, fs::perms::owner_all);
    return bin;
  }

  // Until a child has executed its program, /proc shows the caller's image.
  static void await_image(pid_t pid, const fs::path& bin) {
    const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
    std::error_code ec;
    (void)core::testing::eventually([&] { return fs::read_symlink(exe, ec) == bin; });
  }

  fs::path dir_;
};

TEST_F(ProcessTest, PassesArgumentsEnvironmentAndExitStatus) {
  fs::path out = dir_ / "out";
  SpawnOptions opt;
  opt.args = {"argv0", "two words", out.string()};
  opt.env = environment_with({"A=1", "KEEP=yes", "B=old"}, {"B=new", "C=x=y"});
  int rc = run_sh(
      "printf '%s|%s|%s|%s|%s|%s' \"$0\" \"$1\" \"$A\" \"$KEEP\" \"$B\" \"$C\" > \"$2\"; "
      "exit 7",
      opt);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(slurp(out), "argv0|two words|1|yes|new|x=y");
}

TEST_F(ProcessTest, EnvironmentWithOverridesEveryEarlierEntryOfTheName) {
  struct Case {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"X=1", "Y=2", "X=3", "XY=4"}, {"X=9", "Z=0"}, {"Y=2", "XY=4", "X=9", "Z=0"}},
      // Per-drive folders as Windows keeps them: the name is "=C:", not empty.
      {{"=C:=C:\\a", "=D:=D:\\b", "P=1"}, {"=C:=C:\\z"}, {"=D:=D:\\b", "P=1", "=C:=C:\\z"}},
      // An entry without '=' is all name; an empty value is still a value.
      {{"BARE", "EMPTY=", "KEEP=1"}, {"BARE=1", "EMPTY=2"}, {"KEEP=1", "BARE=1", "EMPTY=2"}},
      // Names compare exactly here.
      {{"path=/x", "PATH=/y"}, {"PATH=/z"}, {"path=/x", "PATH=/z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_with(c.base, c.extra), c.want);
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  // A descriptor the caller leaked without close-on-exec (a listening socket, say).
  // Numbered well above what the child itself opens first.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  fs::path out = dir_ / "fds";
  SpawnOptions opt;
  opt.args = {"sh", out.string()};
  int rc = run_sh("ls /proc/self/fd > \"$1\"", opt);
  ::close(leaked);
  ASSERT_EQ(rc, 0);
  std::istringstream lines(slurp(out));
  std::vector<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.push_back(l);
  // 0, 1, 2 and the directory that ls itself has open.
  EXPECT_LE(fds.size(), 4u) << slurp(out);
  for (const auto& fd : fds) EXPECT_NE(fd, std::to_string(leaked));
}

TEST_F(ProcessTest, NullStdinAndNewSession) {
  fs::path out = dir_ / "sess";
  SpawnOptions opt;
  opt.args = {"sh", out.string()};
  opt.new_session = true;
  opt.out = Stdio::kNull;
  // Field 6 of /proc/<pid>/stat is the session id; a session leader's equals its pid.
  int rc = run_sh(
      "read line; echo \"$?\" > \"$1\"; read p c s pp pg sid rest < /proc/$$/stat; "
      "echo \"$$ $sid\" >> \"$1\"; echo to-null",
      opt);
  ASSERT_EQ(rc, 0);
  std::istringstream in(slurp(out));
  int read_rc = -1;
  pid_t pid = 0, sid = 0;
  in >> read_rc >> pid >> sid;
  EXPECT_EQ(read_rc, 1);  // end of input at once
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, getsid(0));
}

// Ignored and blocked signals are the caller's business: a child (which may be a shell or a
// server) starts with every signal at its default and none blocked.
TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_alrm {};
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGALRM, &ignore, &old_alrm), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGWINCH);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  fs::path out = dir_ / "status";
  SpawnOptions opt;
  opt.args = {"sh", out.string()};
  int rc = run_sh("grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$1\"", opt);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGALRM, &old_alrm, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(rc, 0);
  std::istringstream in(slurp(out));
  std::string name, mask;
  int lines = 0;
  while (in >> name >> mask) {
    ++lines;
    // Bits 0 to 30 are signals 1 to 31; glibc sets its own two internal real-time signals.
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffu, 0u) << name << " " << mask;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(ProcessTest, StreamsToFilesAreAppended) {
  fs::path out = dir_ / "out.log";
  fs::path err = dir_ / "err.log";
  std::ofstream(out) << "before\n";
  SpawnOptions opt;
  opt.out = Stdio::kFile;
  opt.out_file = out;
  opt.err = Stdio::kFile;
  opt.err_file = err;
  EXPECT_EQ(run_sh("echo to-out; echo to-err >&2", opt), 0);
  EXPECT_EQ(slurp(out), "before\nto-out\n");
  EXPECT_EQ(slurp(err), "to-err\n");

  opt.err_file = dir_ / "missing-dir" / "err.log";
  auto child = spawn("/bin/true", opt);
  ASSERT_FALSE(child.has_value());  // the failed open is reported, not swallowed
}

TEST_F(ProcessTest, WorkingDirectory) {
  SpawnOptions opt;
  opt.cwd = dir_;
  EXPECT_EQ(run_sh("pwd > here", opt), 0);
  EXPECT_EQ(slurp(dir_ / "here"), fs::canonical(dir_).string() + "\n");

  // A relative program path names a file from the caller's folder, not from the child's:
  // from a folder deeper than the caller's, as many ".." as it takes stay inside dir_.
  fs::path deep = dir_;
  const fs::path here = fs::current_path();
  for (auto depth = std::distance(here.begin(), here.end()); depth >= 0; --depth) deep /= "d";
  fs::create_directories(deep);
  opt.cwd = deep;
  opt.args = {"-c", "pwd > here"};
  auto child = spawn(fs::relative("/bin/sh"), opt);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->wait().value_or(-1), 0);
  EXPECT_EQ(slurp(deep / "here"), fs::canonical(deep).string() + "\n");
}

TEST_F(ProcessTest, SpawnFailuresNameTheReason) {
  auto missing = spawn(dir_ / "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing, HasError(ErrorCode::kNotFound));
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);

  fs::path plain = dir_ / "plain.txt";
  std::ofstream(plain) << "not a program";
  auto denied = spawn(plain, {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(denied, HasError(ErrorCode::kPermissionDenied));
}

TEST_F(ProcessTest, KillEndsAWaitingChild) {
  auto child = spawn("/bin/sleep", {.args = {"30"}});
  ASSERT_TRUE(child.has_value());
  std::thread killer([&] {
    // Lets the wait begin first: the kill must end a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(child->kill().has_value());
  });
  auto rc = child->wait();
  killer.join();
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 128 + 9);
  // Killing a reaped child must not signal whatever now owns its pid.
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_FALSE(child->wait().has_value());
}

TEST_F(ProcessTest, KillByImageNameFindsRunningAndReplacedCopies) {
  // A unique name longer than the kernel's 15-byte short name, as the real ones are.
  std::string name = "talvik-kill-test-" + std::to_string(getpid());
  fs::path bin = sleep_copy(name);
  auto a = spawn(bin, {.args = {"30"}});
  auto b = spawn(bin, {.args = {"30"}});
  auto other = spawn("/bin/sleep", {.args = {"30"}});
  ASSERT_TRUE(a && b && other);
  await_image(a->pid(), bin);
  await_image(b->pid(), bin);
  // The launcher rewrites the binary while old copies still run.
  fs::remove(bin);
  fs::copy_file("/bin/sleep", bin);

  EXPECT_EQ(kill_by_image_name(name), 2);
  EXPECT_EQ(a->wait().value_or(-1), 128 + 9);
  EXPECT_EQ(b->wait().value_or(-1), 128 + 9);
  EXPECT_EQ(kill_by_image_name(name), 0);
  EXPECT_TRUE(other->kill().has_value());
  EXPECT_EQ(other->wait().value_or(-1), 128 + 9);
}

// With a wait the processes are gone (zombies at most) by the time the call returns; a path or
// an empty name matches nothing.
TEST_F(ProcessTest, KillByImageNameWaitsUntilGone) {
  std::string name = "talvik-wait-test-" + std::to_string(getpid());
  fs::path bin = sleep_copy(name);
  auto a = spawn(bin, {.args = {"30"}});
  ASSERT_TRUE(a.has_value());
  await_image(a->pid(), bin);
  auto state = [&] {
    std::string stat = slurp(fs::path("/proc") / std::to_string(a->pid()) / "stat");
    return stat.substr(stat.rfind(')') + 2, 1);
  };
  EXPECT_EQ(kill_by_image_name(""), 0);
  EXPECT_EQ(kill_by_image_name(bin.string()), 0);
  EXPECT_EQ(kill_by_image_name("./" + name), 0);
  EXPECT_NE(state(), "Z");

  EXPECT_EQ(kill_by_image_name(name, std::chrono::seconds(10)), 1);
  EXPECT_EQ(state(), "Z");  // no polling: gone when the call returned
  EXPECT_EQ(a->wait().value_or(-1), 128 + 9);
}

// The one descriptor passed on arrives as 3, readable, whatever its number was here; nothing
// else comes with it.
TEST_F(ProcessTest, APassedDescriptorArrivesAsThree) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_FALSE(write_all(pipe->second.get(), "secret-line\n"));
  fs::path out = dir_ / "passed";
  SpawnOptions opt;
  opt.args = {"sh", out.string()};
  opt.pass_fd = pipe->first.get();
  int rc = run_sh("read line <&3; echo \"$line\" > \"$1\"; ls /proc/self/fd >> \"$1\"", opt);
  ASSERT_EQ(rc, 0);
  std::istringstream lines(slurp(out));
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "secret-line");
  std::vector<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.push_back(l);
  EXPECT_LE(fds.size(), 5u) << slurp(out);  // 0, 1, 2, 3 and ls's own
  EXPECT_NE(std::find(fds.begin(), fds.end(), "3"), fds.end());
}

// A child for another account runs as that account with nothing of the caller's: no
// capability, no supplementary group, no descriptor but the passed one, default signals; and
// the rest of SpawnOptions holds as it does for a child of the caller's own account.
TEST_F(ProcessTest, AChildUnderAnotherAccountKeepsNothingOfTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child under another account needs root";
  auto nobody = find_account("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  ASSERT_NE(nobody->uid, 0u);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_FALSE(write_all(pipe->second.get(), "token-line\n"));
  const int leaked = ::dup2(pipe->first.get(), 57);  // no close-on-exec
  ASSERT_EQ(leaked, 57);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // The account cannot write the caller's folder: the stream files are the caller's to open.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path out = dir_ / "out";
  SpawnOptions opt;
  opt.args = {"-c",
              "read line <&3; echo \"token $line\"; echo \"ids $(id -u) $(id -g) $(id -G)\"; "
              "echo \"pwd $(pwd)\"; "
              "grep -E '^(Cap(Inh|Prm|Eff|Amb)|Sig(Ign|Blk)):' /proc/self/status; "
              "echo fds; ls /proc/self/fd"};
  opt.pass_fd = pipe->first.get();
  opt.out = Stdio::kFile;
  opt.out_file = out;
  opt.cwd = dir_;
  opt.new_session = true;
  opt.account = *nobody;
  auto child = spawn("/bin/sh", opt);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(child->wait().value_or(-1), 0) << slurp(out);

  std::istringstream lines(slurp(out));
  std::map<std::string, std::string> seen;
  std::vector<std::string> fds;
  bool in_fds = false;
  for (std::string l; std::getline(lines, l);) {
    if (in_fds) {
      fds.push_back(l);
      continue;
    }
    if (l == "fds") {
      in_fds = true;
      continue;
    }
    const auto cut = l.find_first_of(" \t");
    std::string value = cut == std::string::npos ? "" : l.substr(l.find_first_not_of(" \t", cut));
    seen[l.substr(0, cut)] = value;
  }
  EXPECT_EQ(seen["token"], "token-line");
  const std::string ids = std::to_string(nobody->uid) + " " + std::to_string(nobody->gid);
  EXPECT_EQ(seen["ids"], ids + " " + std::to_string(nobody->gid)) << "only its primary group";
  EXPECT_EQ(seen["pwd"], fs::canonical(dir_).string());
  for (const char* caps : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
    EXPECT_EQ(std::stoull(seen[caps], nullptr, 16), 0u) << caps << " " << seen[caps];
  }
  for (const char* sigs : {"SigIgn:", "SigBlk:"}) {
    EXPECT_EQ(std::stoull(seen[sigs], nullptr, 16) & 0x7fffffffu, 0u) << sigs << " " << seen[sigs];
  }
  EXPECT_LE(fds.size(), 5u) << slurp(out);  // 0, 1, 2, 3 and ls's own
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end()) << slurp(out);
}

TEST_F(ProcessTest, StartsUnderAnotherAccountThatFailNameTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child under another account needs root";
  auto nobody = find_account("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  // A program only its owner may run, in a folder only its owner may enter.
  const fs::path private_dir = dir_ / "private";
  fs::create_directories(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all);
  const fs::path script = private_dir / "run.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* what;
    fs::path program;
    fs::path cwd;
    ErrorCode code;
  };
  const Case cases[] = {
      {"a program the account may not run", script, {}, ErrorCode::kPermissionDenied},
      {"a program that is not there", dir_ / "nope", {}, ErrorCode::kNotFound},
      {"a folder the account may not enter", "/bin/true", private_dir,
       ErrorCode::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SpawnOptions opt;
    opt.account = *nobody;
    opt.cwd = c.cwd;
    auto child = spawn(c.program, opt);
    ASSERT_FALSE(child) << c.what;
    EXPECT_THAT(child, HasError(c.code)) << c.what;
    EXPECT_NE(child.error().message().find("nobody"), std::string::npos)
        << c.what << ": " << child.error().message();
  }
}

TEST(FindAccount, KnowsTheSystemsAccountsAndNamesAMissingOne) {
  auto root = find_account("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  auto missing = find_account("no-such-account-here");
  EXPECT_THAT(missing, HasError(ErrorCode::kNotFound));
  EXPECT_NE(missing.error().message().find("no-such-account-here"), std::string::npos);
}

// terminate_process ends only the program it is told, with SIGTERM first.
TEST_F(ProcessTest, TerminateProcessEndsOnlyTheNamedProgram) {
  std::string name = "talvik-term-test-" + std::to_string(getpid());
  fs::path bin = sleep_copy(name);
  auto named = spawn(bin, {.args = {"30"}});
  auto other = spawn("/bin/sleep", {.args = {"30"}});
  ASSERT_TRUE(named && other);
  await_image(named->pid(), bin);
  await_image(other->pid(), "/usr/bin/sleep");
  EXPECT_FALSE(terminate_process(other->pid(), name, std::chrono::seconds(5)));
  EXPECT_TRUE(terminate_process(named->pid(), name, std::chrono::seconds(5)));
  EXPECT_EQ(named->wait().value_or(-1), 128 + SIGTERM);
  EXPECT_TRUE(other->kill().has_value());
  EXPECT_EQ(other->wait().value_or(-1), 128 + 9);
}

}  // namespace
}  // namespace talvik::platform
