// The sandbox as a worker meets it: each case runs in a forked child that enters the sandbox
// and then tries something, and the parent reads how the child ended.
#include "platform/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace talvik::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/talvik-sandbox-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Runs `body` in a child after `enter_sandbox(policy)`; returns the raw wait status. The body
// returns the child's exit code.
int run_sandboxed(const SandboxPolicy& policy, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    SandboxReport r = enter_sandbox(policy);
    if (!r.seccomp && policy.seccomp) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

SandboxPolicy policy_for(const fs::path& app_dir, const fs::path& node_dir) {
  SandboxPolicy p;
  p.memory_bytes = 0;  // the sanitizer runtime of the test build cannot live under one
  p.read_write = {app_dir};
  p.hidden = {node_dir};
  return p;
}

bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

TEST(Sandbox, RefusesWhatReachesOutsideTheProcess) {
  TempDir node;
  fs::create_directories(node.path / "app");
  const SandboxPolicy p = policy_for(node.path / "app", node.path);
  struct Row {
    const char* what;
    std::function<int()> body;
  };
  const Row rows[] = {
      {"socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 1; }},
      {"exec",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execv("/bin/true", argv);
         return 1;
       }},
      {"fork", [] { return fork() >= 0 ? 0 : 1; }},
      {"signal to another process", [] { return ::kill(getppid(), 0) == 0 ? 0 : 1; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(killed_by(run_sandboxed(p, row.body), SIGSYS));
  }
}

TEST(Sandbox, ThreadsAndOwnFilesStillWork) {
  TempDir node;
  fs::create_directories(node.path / "app");
  const SandboxPolicy p = policy_for(node.path / "app", node.path);
  const fs::path own = node.path / "app" / "kv.txt";
  int status = run_sandboxed(p, [&] {
    int n = 0;
    std::thread t([&] { n = 1; });
    t.join();
    std::ofstream(own) << "mine";
    std::ifstream in(own);
    std::string s;
    in >> s;
    return n == 1 && s == "mine" ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The node's files stay unread whichever way the kernel holds file access.
TEST(Sandbox, NodeFilesStayUnread) {
  TempDir node;
  fs::create_directories(node.path / "app");
  fs::create_directories(node.path / "other");
  fs::create_directories(node.path / "trust");
  std::ofstream(node.path / "talvik.db") << "secret";
  std::ofstream(node.path / "other" / "kv") << "secret";
  std::ofstream(node.path / "trust" / "key") << "secret";
  for (bool landlock : {true, false}) {
    SCOPED_TRACE(landlock ? "landlock" : "namespaces");
    SandboxPolicy p = policy_for(node.path / "app", node.path);
    p.landlock = landlock;
    int status = run_sandboxed(p, [&] {
      for (const char* f : {"talvik.db", "other/kv", "trust/key"}) {
        std::ifstream in(node.path / f);
        std::string s;
        in >> s;
        if (s == "secret") return 2;
      }
      std::ifstream env(fmt::format("/proc/{}/environ", getppid()));
      std::string e;
      env >> e;
      if (!e.empty()) return 3;
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Sandbox, SpawnedWorkerHasOnlyItsChannel) {
  // The worker's descriptors: /dev/null thrice and the channel.
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not pass
  ASSERT_GE(leak, 0);
  auto w = spawn_worker("/bin/sh", {"-c", "ls /proc/self/fd | wc -l >&3; echo \"$SECRET\" >&3"},
                        {"PATH=/bin:/usr/bin"});
  ::close(leak);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(w->channel(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(w->wait().exit_code, 0);
  // 0, 1, 2, 3 and the descriptor `ls` reads the folder through.
  EXPECT_EQ(got, "5\n\n");
}

}  // namespace
}  // namespace talvik::platform
