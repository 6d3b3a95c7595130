// The process layer on POSIX systems: posix_spawn, and /proc for finding programs by name.
#include "platform/process.h"

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

std::string read_line(const std::string& path) {
  std::string line;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return line;
  char buf[512];
  if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
  std::fclose(f);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The file name of the program a process runs, from /proc/<pid>/exe.
std::string exe_name(pid_t pid) {
  char target[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view exe(target, static_cast<std::size_t>(n));
  // A running binary that was replaced on disk (the launcher rewrites it) shows so.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  auto slash = exe.rfind('/');
  return std::string(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
}

bool runs_image(pid_t pid, std::string_view name) {
  std::string exe = exe_name(pid);
  if (!exe.empty()) return exe == name;
  // Without access to the link only the kernel's short name is left; it holds at most 15
  // bytes, so only names that fit can be matched safely.
  return name.size() <= 15 && read_line(fmt::format("/proc/{}/comm", pid)) == name;
}

// True once the process is gone or only a zombie waiting for its parent.
bool exited(pid_t pid) {
  std::string stat = read_line(fmt::format("/proc/{}/stat", pid));
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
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
    case Stdio::kInherit: return 0;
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

// A descriptor of the caller's moved to 10 or above, close-on-exec, so that the child's dup2
// onto 0..3 cannot overwrite it before it is used.
Result<Fd> high_copy(int fd, const std::filesystem::path& program) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  if (!copy.valid()) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", program.string(), errno_text(errno)));
  }
  return copy;
}

// What the child's standard stream `fd` becomes; an invalid Fd leaves the caller's.
Result<Fd> open_stdio(int fd, Stdio mode, const std::filesystem::path& file,
                      const std::filesystem::path& program) {
  Fd opened;
  switch (mode) {
    case Stdio::kInherit: return Fd();
    case Stdio::kNull:
      opened = Fd(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      break;
    case Stdio::kFile:
      if (fd == 0 || file.empty()) {
        return make_error(ErrorCode::kInternal,
                          fmt::format("{}: {}", program.string(), errno_text(EINVAL)));
      }
      opened = Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      break;
  }
  if (!opened.valid()) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", program.string(), errno_text(errno)));
  }
  return high_copy(opened.get(), program);
}

ErrorCode exec_error_code(int err) {
  if (err == ENOENT || err == ENOTDIR) return ErrorCode::kNotFound;
  if (err == EACCES || err == EPERM || err == ENOEXEC) return ErrorCode::kPermissionDenied;
  return ErrorCode::kInternal;
}

// posix_spawn cannot change the account, so a child for another account is forked. Between
// fork and exec the child of a threaded caller may only make async-signal-safe calls: all it
// needs is opened, copied and laid out here, and the child makes raw system calls only (the
// library's setresuid would try to reach threads the child does not have).
Result<pid_t> fork_into_account(const std::filesystem::path& program, const SpawnOptions& options,
                                char* const argv[], char* const envp[]) {
  const Account& account = *options.account;
  std::array<Fd, 3> stdio;
  ASSIGN_OR_RETURN(stdio[0], open_stdio(0, options.in, {}, program));
  ASSIGN_OR_RETURN(stdio[1], open_stdio(1, options.out, options.out_file, program));
  ASSIGN_OR_RETURN(stdio[2], open_stdio(2, options.err, options.err_file, program));
  Fd pass;
  if (options.pass_fd >= 0) {
    ASSIGN_OR_RETURN(pass, high_copy(options.pass_fd, program));
  }
  // The child writes errno here when it fails before the program runs; exec closes it.
  ASSIGN_OR_RETURN(auto report_pipe, make_pipe());
  ASSIGN_OR_RETURN(Fd report_rd, high_copy(report_pipe.first.get(), program));
  ASSIGN_OR_RETURN(Fd report_wr, high_copy(report_pipe.second.get(), program));
  report_pipe.first = Fd();
  report_pipe.second = Fd();
  const std::string cwd = options.cwd.string();
  const char* path = argv[0];

  // No handler of the caller's may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int err) {
      (void)!::write(report_wr.get(), &err, sizeof err);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (options.new_session && ::setsid() < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (stdio[fd].valid() && ::dup2(stdio[fd].get(), fd) < 0) fail(errno);
    }
    if (pass.valid() && ::dup2(pass.get(), 3) < 0) fail(errno);
    const auto keep = static_cast<unsigned>(report_wr.get());
    const unsigned first = pass.valid() ? 4 : 3;
    if (first < keep) (void)::syscall(SYS_close_range, first, keep - 1, 0);
    (void)::syscall(SYS_close_range, keep + 1, ~0U, 0);
    // Group first: once the user has changed, the right to change the group is gone.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
        ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
      fail(errno);
    }
    // Entered as the account, so that it gets only into folders the account may enter.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    // A change between two accounts neither of them root clears no capability set, so the
    // child empties them all itself: permitted, effective and inheritable (and with them the
    // ambient set), or a program with file capabilities could take the caller's back.
    __user_cap_header_struct cap_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct cap_data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &cap_header, cap_data) != 0) fail(errno);
    // A kernel without ambient capabilities (before 4.3) has none to leave behind.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
      fail(errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    fail(errno);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return make_error(ErrorCode::kInternal, fmt::format("{}: {}", path, errno_text(fork_errno)));
  }
  report_wr = Fd();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_rd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // closed by exec: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return make_error(exec_error_code(err),
                    fmt::format("{} ({}): {}", path, account.name, errno_text(err)));
}

}  // namespace

Result<Child> spawn(const std::filesystem::path& program_in, const SpawnOptions& options) {
  // The child changes folder before it executes the program, so a relative path would be
  // looked up from the wrong place.
  std::filesystem::path program = program_in;
  if (!options.cwd.empty() && program.is_relative()) {
    std::error_code ec;
    program = std::filesystem::absolute(program_in, ec);
    if (ec) {
      return make_error(ErrorCode::kInternal,
                        fmt::format("{}: {}", program_in.string(), ec.message()));
    }
  }
  std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(path.data());
  // execve takes char* const[] but never writes through it.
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

  if (options.account) {
    ASSIGN_OR_RETURN(pid_t pid, fork_into_account(program, options, argv.data(), envp_ptr));
    Child child;
    child.state_ = std::make_shared<Child::State>();
    child.state_->pid = pid;
    return child;
  }

  SpawnAttrs sa;
  int rc = 0;
  if ((rc = add_stdio(&sa.actions, 0, options.in)) != 0 ||
      (rc = add_stdio(&sa.actions, 1, options.out, options.out_file)) != 0 ||
      (rc = add_stdio(&sa.actions, 2, options.err, options.err_file)) != 0) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", program.string(), errno_text(rc)));
  }
  // dup2 onto itself would leave close-on-exec set: a descriptor that is already 3 goes by a
  // copy.
  Fd pass_copy;
  int pass = options.pass_fd;
  if (pass == 3) {
    pass_copy = Fd(::fcntl(pass, F_DUPFD_CLOEXEC, 10));
    if (!pass_copy.valid()) {
      return make_error(ErrorCode::kInternal,
                        fmt::format("{}: {}", program.string(), errno_text(errno)));
    }
    pass = pass_copy.get();
  }
  if ((pass >= 0 && (rc = posix_spawn_file_actions_adddup2(&sa.actions, pass, 3)) != 0) ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, pass >= 0 ? 4 : 3)) != 0) {
    return make_error(ErrorCode::kInternal,
                      fmt::format("{}: {}", program.string(), errno_text(rc)));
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
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, flags);

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp_ptr);
  if (rc != 0) return make_error(exec_error_code(rc), fmt::format("{}: {}", path, errno_text(rc)));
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

int kill_by_image_name(std::string_view name, std::chrono::milliseconds wait) {
  if (name.empty() || name.find('/') != std::string_view::npos) return 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  const pid_t self = getpid();
  int killed = 0;
  std::vector<int> pidfds;
  std::vector<pid_t> plain;  // signalled without a pidfd (a kernel that has none)
  while (const dirent* ent = readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || value <= 0) continue;
    const auto pid = static_cast<pid_t>(value);
    if (pid == self || !runs_image(pid, name)) continue;
    const int fd = pidfd_open(pid);
    if (fd < 0) {
      if (errno == ENOSYS && ::kill(pid, SIGKILL) == 0) {
        ++killed;
        plain.push_back(pid);
      }
      continue;
    }
    // The id may have passed to another program between the scan and the open; the pidfd
    // pins the process, so a second look is conclusive.
    if (!runs_image(pid, name) || pidfd_kill(fd) != 0) {
      ::close(fd);
      continue;
    }
    ++killed;
    pidfds.push_back(fd);
  }
  closedir(dir);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const int fd : pidfds) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // A pidfd reads as ready once its process has ended.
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
  return killed;
}

bool terminate_process(pid_t pid, std::string_view image_name, std::chrono::milliseconds grace) {
  if (pid <= 0 || pid == getpid()) return false;
  Fd fd(pidfd_open(pid));
  if (!fd.valid()) return errno == ESRCH;
  // Pinned by the pidfd: what runs under this id now is what gets signalled. The pidfd, not
  // /proc, tells whether it has ended (it reads as ready then): /proc may hide another
  // account's processes, and a hidden one is not an ended one.
  auto ended = [&] {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  if (ended()) return true;
  if (!runs_image(pid, image_name)) return false;
  auto wait_end = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd p{fd.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ended();
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return ended();
    }
  };
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0) != 0) {
    return errno == ESRCH;
  }
  if (wait_end(grace)) return true;
  if (pidfd_kill(fd.get()) != 0) return errno == ESRCH;
  return wait_end(std::chrono::seconds(5));
}

Result<Account> find_account(std::string_view name) {
  const std::string key(name);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(key.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1U << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return make_error(ErrorCode::kInternal, fmt::format("账户 {}: {}", key, errno_text(rc)));
  }
  if (found == nullptr) return make_error(ErrorCode::kNotFound, fmt::format("没有账户 {}", key));
  return Account{.name = key, .uid = entry.pw_uid, .gid = entry.pw_gid};
}

Status clear_ambient_capabilities() {
  // EINVAL: a kernel before 4.3, which has no ambient set.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return make_error(ErrorCode::kInternal, "prctl(PR_CAP_AMBIENT): " + errno_text(errno));
  }
  return {};
}

bool owned_by(const std::filesystem::path& path, const Account& account) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == account.uid;
}

Status forbid_inspection() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return make_error(ErrorCode::kInternal, "prctl(PR_SET_DUMPABLE): " + errno_text(errno));
  }
  return {};
}

}  // namespace talvik::platform
