// The process layer on Windows, against a small child program (testing/win32_child.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kChild = path_from_utf8(TALVIK_TEST_WIN32_CHILD);

std::string slurp(const fs::path& p) {
  auto text = read_file(p);
  return text ? *text : std::string();
}

// Waits (boundedly) until `p` exists, as a child writes it.
bool await_file(const fs::path& p) {
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// Until the process ends; false when it is still there after a generous while.
bool await_gone(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST(Win32ProcessTest, ArgumentsEnvironmentFolderAndExitStatus) {
  core::testing::TempDir dir("proc");
  const fs::path out = dir.path() / path_from_utf8("报告 1.txt");
  SpawnOptions opt;
  // Spaces, quotes, trailing backslashes and non-ASCII text survive the command line.
  opt.args = {"report",        path_to_utf8(out), "plain",     "two words",
              "quote\"inside", "trail\\",         "中文 参数", ""};
  opt.env = environment_with(current_environment(), {"TALVIK_CHILD_VALUE=值"});
  opt.cwd = dir.path();
  auto child = spawn(kChild, opt);
  ASSERT_TRUE(child) << child.error().message();
  auto rc = child->wait();
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  const std::string text = slurp(out);
  EXPECT_NE(
      text.find("arg=plain\narg=two words\narg=quote\"inside\narg=trail\\\narg=中文 参数\narg=\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("value=值\n"), std::string::npos) << text;
  fs::path cwd = dir.path();
  EXPECT_NE(text.find("cwd=" + path_to_utf8(cwd.make_preferred())), std::string::npos) << text;

  SpawnOptions exit_opt;
  exit_opt.args = {"exit", "7"};
  auto seven = spawn(kChild, exit_opt);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->wait().value_or(-1), 7);
  EXPECT_FALSE(seven->wait());  // reaped
}

// Every child starts without a window; an attached one is in the caller's kill-on-close job,
// a detached one (new_session) is not.
TEST(Win32ProcessTest, NoWindowAndJobByKind) {
  core::testing::TempDir dir("proc");
  for (bool detached : {false, true}) {
    const fs::path out = dir.path() / (detached ? "detached.txt" : "attached.txt");
    SpawnOptions opt;
    opt.args = {"report", path_to_utf8(out)};
    opt.new_session = detached;
    auto child = spawn(kChild, opt);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(child->wait().value_or(-1), 0);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("console=0\n"), std::string::npos) << text;
    BOOL self_in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &self_in_job);
    if (!self_in_job) {
      EXPECT_NE(text.find(detached ? "job=0\n" : "job=1\n"), std::string::npos)
          << (detached ? "detached: " : "attached: ") << text;
    }
  }
}

// The job's point: a supervisor that is killed takes its attached child with it.
TEST(Win32ProcessTest, AttachedChildEndsWithItsKilledSupervisor) {
  core::testing::TempDir dir("proc");
  const fs::path pid_file = dir.path() / "grandchild.pid";
  SpawnOptions opt;
  opt.args = {"supervise", path_to_utf8(pid_file), path_to_utf8(kChild)};
  opt.new_session = true;  // not in this test's own job
  auto supervisor = spawn(kChild, opt);
  ASSERT_TRUE(supervisor) << supervisor.error().message();
  ASSERT_TRUE(await_file(pid_file));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(slurp(pid_file)));
  EXPECT_TRUE(process_running(grandchild));
  ASSERT_TRUE(supervisor->kill());
  ASSERT_TRUE(supervisor->wait());
  EXPECT_TRUE(await_gone(grandchild));
}

TEST(Win32ProcessTest, StreamsToFilesAreAppended) {
  core::testing::TempDir dir("proc");
  const fs::path out = dir.path() / "out.log";
  const fs::path err = dir.path() / "err.log";
  ASSERT_TRUE(write_file_atomic(out, "before\n"));
  for (const char* text : {"one", "two"}) {
    SpawnOptions opt;
    opt.args = {"print", text};
    opt.out = Stdio::kFile;
    opt.out_file = out;
    opt.err = Stdio::kFile;
    opt.err_file = err;
    auto child = spawn(kChild, opt);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(child->wait().value_or(-1), 0);
  }
  // The C runtime writes text mode: a line ends in CR LF.
  EXPECT_EQ(slurp(out), "before\none\r\ntwo\r\n");
  EXPECT_EQ(slurp(err), "one\r\ntwo\r\n");
}

TEST(Win32ProcessTest, SpawnFailuresNameTheReason) {
  core::testing::TempDir dir("proc");
  auto missing = spawn(dir.path() / "none.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_TRUE(missing.error().message().starts_with(path_to_utf8(dir.path() / "none.exe") + ": "))
      << missing.error().message();
}

TEST(Win32ProcessTest, KillEndsAWaitingChild) {
  SpawnOptions opt;
  opt.args = {"sleep", "600000"};
  auto child = spawn(kChild, opt);
  ASSERT_TRUE(child);
  std::thread killer([&] { EXPECT_TRUE(child->kill()); });
  // The exit code of a killed child is not checked: Wine reports 0 for it (Windows says 1).
  EXPECT_TRUE(child->wait());
  killer.join();
  EXPECT_TRUE(child->kill());  // ended and reaped: no error
}

// taskkill /F /IM by image name, as the launcher stops running copies of its programs.
TEST(Win32ProcessTest, KillByImageNameEndsEveryCopy) {
  core::testing::TempDir dir("proc");
  const fs::path copy = dir.path() / "talvik-kill-me.exe";
  fs::copy_file(kChild, copy);
  std::vector<DWORD> pids;
  for (int i = 0; i < 2; ++i) {
    SpawnOptions opt;
    opt.args = {"sleep", "600000"};
    opt.new_session = true;
    auto child = spawn(copy, opt);
    ASSERT_TRUE(child) << child.error().message();
    pids.push_back(static_cast<DWORD>(child->pid()));
    child->detach();
  }
  EXPECT_EQ(kill_by_image_name("talvik-kill-me.exe"), 1);
  for (DWORD pid : pids) EXPECT_TRUE(await_gone(pid)) << pid;
  EXPECT_EQ(kill_by_image_name("talvik-kill-me.exe"), 0);
  EXPECT_EQ(kill_by_image_name("a\\b.exe"), 0);
}

// The data-folder lock: a second holder is refused with the first one's note, a look
// (lock_holder) does not take it, and a killed holder leaves nothing that blocks the next.
TEST(Win32ProcessTest, LockOfAKilledHolderIsDropped) {
  core::testing::TempDir dir("proc");
  const fs::path lock = dir.path() / "talvik.lock";
  const fs::path ready = dir.path() / "ready";
  SpawnOptions opt;
  opt.args = {"lock", path_to_utf8(lock), path_to_utf8(ready)};
  auto holder = spawn(kChild, opt);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(await_file(ready));
  const std::string pid = std::to_string(holder->pid());
  EXPECT_EQ(lock_holder(lock).value_or("<none>"), pid);
  auto second = lock_file(lock, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(second.error().message(), pid);
  ASSERT_TRUE(holder->kill());
  ASSERT_TRUE(holder->wait());
  auto mine = lock_file(lock, "mine");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(lock_holder(lock).value_or("<none>"), "mine");
  // The lock belongs to the open handle: a second one in the same process is refused too.
  auto again = lock_file(lock, "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::kAlreadyExists);
  mine->close();
  EXPECT_FALSE(lock_holder(lock));
}

// The control token's road: a pipe whose read end the child alone inherits, under the value
// the named variable gives; the child sees the end once the caller's end closes.
TEST(Win32ProcessTest, APassedPipeArrivesAndEndsWithItsWriter) {
  core::testing::TempDir dir("proc");
  const fs::path out = dir.path() / "line.txt";
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_FALSE(write_all(pipe->second.get(), "secret-line\nrest"));
  SpawnOptions opt;
  opt.args = {"passed", path_to_utf8(out)};
  opt.pass_fd = pipe->first.get();
  opt.pass_fd_env = "TALVIK_PASSED_FD";
  auto child = spawn(kChild, opt);
  ASSERT_TRUE(child) << child.error().message();
  pipe->first.close();
  ASSERT_TRUE(await_file(out));
  EXPECT_EQ(slurp(out), "secret-line");
  // The child reads on until the writer is gone: closing ours is what ends it.
  pipe->second.close();
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

// terminate_process ends only the program it is told, and counts a gone one as ended.
TEST(Win32ProcessTest, TerminateProcessEndsOnlyTheNamedProgram) {
  SpawnOptions opt;
  opt.args = {"sleep", "600000"};
  auto child = spawn(kChild, opt);
  ASSERT_TRUE(child) << child.error().message();
  const std::string name = path_to_utf8(kChild.filename());
  EXPECT_FALSE(terminate_process(child->pid(), "other.exe", std::chrono::seconds(1)));
  EXPECT_TRUE(process_running(static_cast<DWORD>(child->pid())));
  EXPECT_TRUE(terminate_process(child->pid(), name, std::chrono::seconds(1)));
  EXPECT_TRUE(child->wait());
  EXPECT_FALSE(
      terminate_process(static_cast<pid_t>(GetCurrentProcessId()), name, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace talvik::platform
