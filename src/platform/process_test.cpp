#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace talvik::platform {
namespace {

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

  fs::path dir_;
};

TEST_F(ProcessTest, PassesArgumentsEnvironmentAndExitStatus) {
  fs::path out = dir_ / "out";
  SpawnOptions opt;
  opt.args = {"argv0", "two words", out.string()};
  opt.env = environment_with({"A=1", "KEEP=yes", "B=old"}, {"B=new", "C=x=y"});
  int rc = run_sh("printf '%s|%s|%s|%s|%s|%s' \"$0\" \"$1\" \"$A\" \"$KEEP\" \"$B\" \"$C\" > \"$2\"; "
                  "exit 7",
                  opt);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(slurp(out), "argv0|two words|1|yes|new|x=y");
}

TEST_F(ProcessTest, EnvironmentWithOverridesEveryEarlierEntryOfTheName) {
  auto env = environment_with({"X=1", "Y=2", "X=3", "XY=4"}, {"X=9", "Z=0"});
  EXPECT_EQ(env, (std::vector<std::string>{"Y=2", "XY=4", "X=9", "Z=0"}));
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
}

TEST_F(ProcessTest, SpawnFailuresNameTheReason) {
  auto missing = spawn(dir_ / "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);

  fs::path plain = dir_ / "plain.txt";
  std::ofstream(plain) << "not a program";
  auto denied = spawn(plain, {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code(), ErrorCode::kPermissionDenied);
}

TEST_F(ProcessTest, KillEndsAWaitingChild) {
  auto child = spawn("/bin/sleep", {.args = {"30"}});
  ASSERT_TRUE(child.has_value());
  std::thread killer([&] {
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
  fs::path bin = dir_ / name;
  fs::copy_file("/bin/sleep", bin);
  fs::permissions(bin, fs::perms::owner_all);
  auto a = spawn(bin, {.args = {"30"}});
  auto b = spawn(bin, {.args = {"30"}});
  auto other = spawn("/bin/sleep", {.args = {"30"}});
  ASSERT_TRUE(a && b && other);
  // Give both children time to exec so that /proc shows the new image.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

}  // namespace
}  // namespace talvik::platform
