#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "launcher/files.h"
#include "launcher/process.h"

extern char** environ;

namespace talvik::launcher {
namespace fs = std::filesystem;

namespace {

// How long stopImage waits for the killed processes to be gone. A SIGKILL lands at once
// unless a process is stuck in the kernel; the start must not hang on one forever.
constexpr auto kStopWait = std::chrono::seconds(10);

std::string exeName(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  // A program whose file was replaced or removed while it runs.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string commName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

bool runsImage(pid_t pid, std::string_view image) {
  const std::string exe = exeName(pid);
  if (!exe.empty()) return exe == image;
  // The kernel keeps only 15 bytes of the name, so it identifies short names only.
  return image.size() <= 15 && commName(pid) == image;
}

// True once the process is gone or only a zombie waiting for its parent.
bool exited(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdKill(int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
}

}  // namespace

void stopImage(std::string_view image) {
  if (image.empty() || image.find('/') != std::string_view::npos) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  std::vector<int> pidfds;
  std::vector<pid_t> plain;  // killed without a pidfd (a kernel that has none)
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0 || value <= 0) continue;
    const auto pid = static_cast<pid_t>(value);
    if (pid == self || !runsImage(pid, image)) continue;
    const int fd = pidfdOpen(pid);
    if (fd < 0) {
      if (errno == ENOSYS && ::kill(pid, SIGKILL) == 0) plain.push_back(pid);
      continue;
    }
    // The number may have passed to another program between the scan and the open; the
    // pidfd pins the process, so a second look is conclusive.
    if (!runsImage(pid, image) || pidfdKill(fd) != 0) {
      ::close(fd);
      continue;
    }
    pidfds.push_back(fd);
  }
  ::closedir(proc);

  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (const int fd : pidfds) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  for (const pid_t pid : plain) {
    while (!exited(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Status startAgent(const fs::path& agent_in, const fs::path& framework, std::string_view token,
                  std::string_view panel, std::string_view web) {
  // The child changes folder before it executes the program, so a relative path would be
  // looked up from the wrong place.
  std::error_code ec;
  const fs::path agent = fs::absolute(agent_in, ec);
  if (ec) return make_error(ErrorCode::kInternal, "agent path: " + ec.message());
  const fs::path dir = agent.parent_path();

  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  const std::vector<std::string> env =
      agentEnvironment(inherited, token, panel, utf8FromPath(framework), web);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string arg0 = agent.string();
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else the launcher holds open belongs to the agent, which outlives it.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A session of its own: closing the launcher's terminal must not end the agent.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, agent.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return make_error(ErrorCode::kInternal,
                      "start " + utf8FromPath(agent) + ": " + std::strerror(err));
  }
  // The launcher keeps no contact with the agent, but while it runs it is the agent's
  // parent: reap it when it ends so that no zombie lingers.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace talvik::launcher
