#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

extern char** environ;

namespace talvik::platform {

struct Child::State {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;  // under mu; once set, pid may belong to another process
};

namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// RAII for the two spawn attribute objects, which must be destroyed on every path.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

int add_stdio(posix_spawn_file_actions_t* actions, int fd, Stdio mode,
              const std::filesystem::path& file = {}) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kFile:
      if (fd == 0 || file.empty()) return EINVAL;
      return posix_spawn_file_actions_addopen(actions, fd, file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  return EINVAL;
}

}  // namespace

Result<Child> spawn(const std::filesystem::path& program, const SpawnOptions& options) {
  SpawnAttrs sa;
  int rc = 0;
  if ((rc = add_stdio(&sa.actions, 0, options.in)) != 0 ||
      (rc = add_stdio(&sa.actions, 1, options.out, options.out_file)) != 0 ||
      (rc = add_stdio(&sa.actions, 2, options.err, options.err_file)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3)) != 0) {
    return make_error(ErrorCode::kInternal, fmt::format("{}: {}", program.string(), errno_text(rc)));
  }
  if (!options.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd.c_str());
    if (rc != 0) {
      return make_error(ErrorCode::kInternal,
                        fmt::format("{}: {}", program.string(), errno_text(rc)));
    }
  }

  // Dispositions the caller set for itself (an ignored SIGPIPE, a blocked signal in a worker
  // thread) would otherwise carry over into the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(path.data());
  // posix_spawn takes char* const[] but never writes through it.
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp_ptr);
  if (rc != 0) {
    ErrorCode code = ErrorCode::kInternal;
    if (rc == ENOENT || rc == ENOTDIR) code = ErrorCode::kNotFound;
    if (rc == EACCES || rc == EPERM || rc == ENOEXEC) code = ErrorCode::kPermissionDenied;
    return make_error(code, fmt::format("{}: {}", path, errno_text(rc)));
  }
  Child child;
  child.state_ = std::make_shared<Child::State>();
  child.state_->pid = pid;
  return child;
}

pid_t Child::pid() const noexcept { return state_ ? state_->pid : -1; }

Result<int> Child::wait() {
  if (!state_) return make_error(ErrorCode::kFailedPrecondition, "no child process");
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return make_error(ErrorCode::kFailedPrecondition, "child already reaped");
  }
  // Wait without reaping first: until the zombie is reaped its id cannot be reused, so a
  // concurrent `kill` stays harmless; the reaping itself happens under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return make_error(ErrorCode::kFailedPrecondition, "waitid: " + errno_text(errno));
    }
  }
  std::lock_guard lock(state_->mu);
  int status = 0;
  pid_t r;
  while ((r = waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  if (r < 0) return make_error(ErrorCode::kFailedPrecondition, "waitpid: " + errno_text(errno));
  return decode_status(status);
}

Status Child::kill() {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return make_error(ErrorCode::kInternal, "kill: " + errno_text(errno));
  }
  return {};
}

void Child::detach() {
  if (!state_) return;
  std::thread([state = std::move(state_)] {
    int status = 0;
    while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(state->mu);
    state->reaped = true;
  }).detach();
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> environment_with(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  std::unordered_set<std::string_view> names;
  for (const auto& e : extra) names.insert(env_name(e));
  std::erase_if(base, [&](const std::string& e) { return names.contains(env_name(e)); });
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

int kill_by_image_name(std::string_view name) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  const pid_t self = getpid();
  int killed = 0;
  while (dirent* ent = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || pid <= 0 || pid == self) continue;

    std::string base;
    char target[4096];
    std::string link = fmt::format("/proc/{}/exe", pid);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string_view exe(target, static_cast<std::size_t>(n));
      // A running binary that was replaced on disk (the launcher rewrites it) shows so.
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
      auto slash = exe.rfind('/');
      base = std::string(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
    } else {
      // Without access to the link only the kernel's short name is left; it holds at most
      // 15 bytes, so only names that fit can be matched safely.
      if (name.size() > 15) continue;
      std::FILE* f = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "r");
      if (f == nullptr) continue;
      char comm[64] = {};
      if (std::fgets(comm, sizeof comm, f) != nullptr) base = comm;
      std::fclose(f);
      if (!base.empty() && base.back() == '\n') base.pop_back();
    }
    if (base != name) continue;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  }
  closedir(dir);
  return killed;
}

}  // namespace talvik::platform
